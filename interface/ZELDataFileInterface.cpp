// The sequential-reading C functions and the registry of open data files.
//
// Every function has C linkage and catches whatever its callees throw: no
// exception reaches a C caller or the Python wrappers. The "W" functions do
// the work; the narrow ones widen their text arguments and call them.

#include "interface/ZELDataFileInterface.h"

#include <mutex>

#include "foundation/LibUtils.h"

// Destroying the registry at process exit destroys the FileInfo objects
// still in it, so their databases are closed and their memory released.
std::map<double*, std::unique_ptr<FileInfo>> mapFiles;

namespace {
// Guards mapFiles itself: files may be opened and closed on several threads
// at once. Each FileInfo is used by one thread at a time, so the lock is
// held only while the map is searched or changed.
std::mutex mapFilesLock;
}  // namespace

FileInfo* FindDataFile(const double* values) {
  const std::lock_guard<std::mutex> hold(mapFilesLock);
  auto it = mapFiles.find(const_cast<double*>(values));
  return it == mapFiles.end() ? nullptr : it->second.get();
}

namespace {

const wchar_t* OrEmpty(const wchar_t* text) { return text != nullptr ? text : L""; }

// Runs a cursor operation on the open data file behind values; the marker
// for an unregistered array or an unexpected failure.
template <typename Op>
double WithFile(const double* values, Op op) noexcept {
  try {
    FileInfo* file = FindDataFile(values);
    return file != nullptr ? op(*file) : kNoValue;
  } catch (...) {
    return kNoValue;
  }
}

// A jump request before the start time counts as relative to it (absolute
// times count from 2007, so any time taken from the start of a recording is
// smaller); the chosen base holds for the following steps.
template <typename Jump>
double JumpInChosenBase(FileInfo& file, double t, Jump jump) {
  if (t < file.startTime) {
    file.SetAbsoluteTimeStamps(false);
    return jump(file, t + file.startTime) - file.startTime;
  }
  file.SetAbsoluteTimeStamps(true);
  return jump(file, t);
}

}  // namespace

extern "C" {

double OpenDataFileW(const wchar_t* dbPath, const wchar_t* script, double** values, double** timeStamps,
                     int* count) {
  try {
    if (values != nullptr) *values = nullptr;
    if (count != nullptr) *count = 0;
    script = OrEmpty(script);
    dbPath = OrEmpty(dbPath);

    auto file = std::make_unique<FileInfo>();
    if (!ReadChannelsFromJson(script, file->channels)) {
      DebugOutput1("Invalid JSON file %s", mbstring(script).c_str());
      return -3.0;
    }
    const int scriptChannels = static_cast<int>(file->channels.size());
    if (!file->ResolveEveryChannel(dbPath)) {
      file.reset();
      DebugOutput1("File does not have enough signals for script %s", mbstring(script).c_str());
      return 0.0;
    }
    file->AllocPointers();
    file->SetCursorsToStart();

    double* handle = file->GetDataPtr();
    double* stamps = file->GetTsPtr();
    const double start = file->startTime;
    {
      const std::lock_guard<std::mutex> hold(mapFilesLock);
      mapFiles[handle] = std::move(file);
    }
    if (values != nullptr) *values = handle;
    if (timeStamps != nullptr) *timeStamps = stamps;
    if (count != nullptr) *count = scriptChannels;
    return start;
  } catch (...) {
    // Only allocation can throw here; whatever was built is released.
    return 0.0;
  }
}

double OpenDataFile(const char* dbPath, const char* script, double** values, int* valueCount, double** timeStamps,
                    int* timeStampCount) {
  try {
    int count = 0;
    int* counted = timeStampCount != nullptr ? timeStampCount : &count;
    const double result =
        OpenDataFileW(widestring(dbPath).c_str(), widestring(script).c_str(), values, timeStamps, counted);
    if (valueCount != nullptr) *valueCount = *counted;
    return result;
  } catch (...) {
    return 0.0;
  }
}

int GetNumChannelsW(const wchar_t* script) {
  try {
    std::vector<CChannelInfo> channels;
    if (!ReadChannelsFromJson(OrEmpty(script), channels)) return 0;
    return static_cast<int>(channels.size());
  } catch (...) {
    return 0;
  }
}

int GetNumChannels(const char* script) {
  try {
    return GetNumChannelsW(widestring(script).c_str());
  } catch (...) {
    return 0;
  }
}

int SetActiveMask(double* values, int /*count*/, const char* mask) {
  try {
    FileInfo* file = FindDataFile(values);
    if (file == nullptr) return 0;
    return file->SetActiveMask(mask != nullptr ? mask : "") ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

double JumpAfterTimestamp(double* values, int /*count*/, double t) {
  return WithFile(values, [t](FileInfo& file) {
    return JumpInChosenBase(file, t, [](FileInfo& f, double at) { return f.JumpAfterTimeStamp(at); });
  });
}

double JumpBeforeTimestamp(double* values, int /*count*/, double t) {
  return WithFile(values, [t](FileInfo& file) {
    return JumpInChosenBase(file, t, [](FileInfo& f, double at) { return f.JumpBeforeTimeStamp(at); });
  });
}

double SetCursorsToStart(double* values, int /*count*/) {
  return WithFile(values, [](FileInfo& file) { return file.SetCursorsToStart(); });
}

double GetNextRecord(double* values, int /*count*/) {
  return WithFile(values, [](FileInfo& file) { return file.GetNextRecord(); });
}

double GetNextChangedRecord(double* values, int /*count*/) {
  return WithFile(values, [](FileInfo& file) { return file.GetNextChangedRecord(); });
}

double GetNextValidRecord(double* values, int /*count*/) {
  return WithFile(values, [](FileInfo& file) { return file.GetNextValidRecord(); });
}

int CloseDataFile(double* values, int /*count*/) {
  try {
    std::unique_ptr<FileInfo> file;
    {
      const std::lock_guard<std::mutex> hold(mapFilesLock);
      auto it = mapFiles.find(values);
      if (it != mapFiles.end()) {
        file = std::move(it->second);
        mapFiles.erase(it);
      }
    }
    if (file == nullptr) {
      DebugOutput("Could not find data file!");
      return 0;
    }
    // A failing close still frees and unregisters the file.
    return file->Close() ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

int GetMeasurementTimeBounds(double* values, int /*count*/, double* start, double* end) {
  try {
    const FileInfo* file = FindDataFile(values);
    if (file == nullptr) return 0;
    if (start != nullptr) *start = file->startTime;
    if (end != nullptr) *end = file->endTime;
    return 1;
  } catch (...) {
    return 0;
  }
}

}  // extern "C"
