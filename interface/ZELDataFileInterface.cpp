// The sequential-reading C functions and the registry of open data files.
//
// Every function has C linkage and runs its work through AtCBoundary: no
// exception reaches a C caller or the Python wrappers. The "W" functions do
// the work; the narrow ones widen their text arguments and call them.
//
// A call is stranded when it will never end properly: its thread was ended
// in the middle of it (a forced unwind), will never run again (stopped as
// its interpreter finalized), or does not exist (in a forked child). Its file's
// connection is as the call left it, possibly with SQLite's connection mutex
// held, so nothing may use or close that file again: it is taken out of the
// registry into StrandedFiles and kept there.

#include "interface/ZELDataFileInterface.h"

#include <pthread.h>

#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "foundation/CBoundary.h"
#include "foundation/LibUtils.h"

// Destroying the registry at process exit destroys the FileInfo objects
// still in it, so their databases are closed and their memory released;
// those with a call in them are stranded before (FilesInCallLeftAtExit).
std::map<double*, std::unique_ptr<FileInfo>> mapFiles;

namespace {
// Guards mapFiles itself: files may be opened and closed on several threads
// at once. Each FileInfo is used by one thread at a time, so the lock is
// held only while the map is searched or changed.
std::mutex mapFilesLock;

// Files taken out of the registry while a call of theirs may never end:
// closing one would finalize statements in the middle of a step, or wait
// for ever on the connection's mutex that the call holds. They are kept,
// never freed, so their handles are never given out again; allocated once
// and never destroyed, so that no clean-up at exit touches them.
// REQUIRES: mapFilesLock is held, or no other thread runs.
std::vector<std::unique_ptr<FileInfo>>& StrandedFiles() {
  static auto* stranded = new std::vector<std::unique_ptr<FileInfo>>();
  return *stranded;
}

using Registry = std::map<double*, std::unique_ptr<FileInfo>>;

// Moves the registered file at it to StrandedFiles; answers the next entry.
// REQUIRES: mapFilesLock is held, or no other thread runs.
Registry::iterator Strand(Registry::iterator it) {
  StrandedFiles().push_back(std::move(it->second));
  return mapFiles.erase(it);
}

[[nodiscard]] bool InCall(const FileInfo& file) { return file.callsInFlight.load(std::memory_order_acquire) != 0; }

// Strands the registered files with a call in them, for where no other
// thread runs any more (exit, a forked child): those calls never end.
// REQUIRES: mapFilesLock is held, or no other thread runs.
void StrandFilesInCall() {
  for (auto it = mapFiles.begin(); it != mapFiles.end();) {
    it = InCall(*it->second) ? Strand(it) : std::next(it);
  }
}

// At exit, a call may still be in a file on a thread that will never run
// again (a Python thread stranded as its interpreter finalized). Destroyed
// before mapFiles, as it is defined after it.
struct FilesInCallLeftAtExit {
  FilesInCallLeftAtExit() = default;
  FilesInCallLeftAtExit(const FilesInCallLeftAtExit&) = delete;
  FilesInCallLeftAtExit& operator=(const FilesInCallLeftAtExit&) = delete;
  ~FilesInCallLeftAtExit() {
    const std::lock_guard<std::mutex> hold(mapFilesLock);
    StrandFilesInCall();
  }
} filesInCallLeftAtExit;

// A fork copies the registry as it is at that moment: held through the
// fork, the lock keeps it from being copied halfway through a change. In
// the child the threads of the parent are gone, their calls with them.
void HoldRegistryForFork() { mapFilesLock.lock(); }
void ReleaseRegistryAfterFork() { mapFilesLock.unlock(); }
void RemakeRegistryInChild() {
  new (&mapFilesLock) std::mutex();
  StrandFilesInCall();
}
[[maybe_unused]] const int registryForkHandlers =
    pthread_atfork(HoldRegistryForFork, ReleaseRegistryAfterFork, RemakeRegistryInChild);

// The registry's file for values, counted as in a call while this lives.
// None for an array of no registered file, and for a file that another call
// is in: that call holds the file's connection (it may be asleep in a wait,
// or stranded), so this one must not wait for it, nor use the file's state
// beside it.
class FileInCall {
 public:
  explicit FileInCall(const double* values) {
    const std::lock_guard<std::mutex> hold(mapFilesLock);
    auto it = mapFiles.find(const_cast<double*>(values));
    if (it == mapFiles.end() || InCall(*it->second)) return;
    file_ = it->second.get();
    file_->callsInFlight.fetch_add(1, std::memory_order_relaxed);
  }
  ~FileInCall() {
    if (file_ != nullptr && !stranded_) file_->callsInFlight.fetch_sub(1, std::memory_order_release);
  }
  FileInCall(const FileInCall&) = delete;
  FileInCall& operator=(const FileInCall&) = delete;

  [[nodiscard]] FileInfo* get() const { return file_; }
  // For a call whose thread is being ended in its middle: the file stays
  // counted as in it, out of the registry, so that later calls answer at
  // once as for an array of no open data file.
  void Strand() {
    if (file_ == nullptr) return;
    stranded_ = true;
    const std::lock_guard<std::mutex> hold(mapFilesLock);
    auto it = mapFiles.find(file_->GetDataPtr());
    if (it != mapFiles.end() && it->second.get() == file_) ::Strand(it);
  }

 private:
  FileInfo* file_ = nullptr;  // borrowed from the registry
  bool stranded_ = false;
};

// Takes the file registered at values out of the registry, if arrays is
// null or the file's arrays are those. Answers the file for the caller to
// close; null when none is registered so (found is then false) and when a
// call is in the file, which is stranded instead: its connection would be
// closed under it.
std::unique_ptr<FileInfo> Unregister(double* values, const DataArrays* arrays, bool& found) {
  const std::lock_guard<std::mutex> hold(mapFilesLock);
  auto it = mapFiles.find(values);
  found = it != mapFiles.end() && (arrays == nullptr || it->second->ShareArrays().get() == arrays);
  if (!found) return nullptr;
  if (InCall(*it->second)) {
    Strand(it);
    return nullptr;
  }
  std::unique_ptr<FileInfo> file = std::move(it->second);
  mapFiles.erase(it);
  return file;
}
}  // namespace

FileInfo* FindDataFile(const double* values) {
  const std::lock_guard<std::mutex> hold(mapFilesLock);
  auto it = mapFiles.find(const_cast<double*>(values));
  return it == mapFiles.end() ? nullptr : it->second.get();
}

bool DataFileInCall(const double* values) {
  const std::lock_guard<std::mutex> hold(mapFilesLock);
  auto it = mapFiles.find(const_cast<double*>(values));
  return it != mapFiles.end() && InCall(*it->second);
}

void CloseDataFileOfArrays(const DataArrays& arrays) {
  AtCBoundary(false, [&arrays] {
    bool found = false;
    std::unique_ptr<FileInfo> file = Unregister(const_cast<double*>(arrays.values.data()), &arrays, found);
    return file != nullptr && file->Close();
  });
}

namespace {

const wchar_t* OrEmpty(const wchar_t* text) { return text != nullptr ? text : L""; }

// Runs op on the open data file behind values, counted as in a call;
// failed for an array of no registered file, a file another call is in, or
// an unexpected failure. A thread ended in the middle of op (its forced
// unwind passing through here) strands its call.
template <typename Result, typename Op>
Result OnFile(const double* values, Result failed, Op op) {
  std::optional<FileInCall> file;
  return AtCBoundary(
      failed,
      [&] {
        file.emplace(values);
        return file->get() != nullptr ? op(*file->get()) : failed;
      },
      [&] {
        if (file) file->Strand();
      });
}

// A cursor operation: the marker where there is no answer.
template <typename Op>
double WithFile(const double* values, Op op) {
  return OnFile(values, kNoValue, op);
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
  // Only allocation can throw; whatever was built is released.
  return AtCBoundary(0.0, [&]() -> double {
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
    bool resolved = false;
    {
      // The resolution and the positioning at the start are one call: a
      // failure both meet is said once.
      const CCallLines call(*file);
      resolved = file->ResolveEveryChannel(dbPath);
      if (resolved) {
        file->AllocPointers();
        file->SetCursorsToStart();
      }
    }
    if (!resolved) {
      file.reset();
      DebugOutput1("File does not have enough signals for script %s", mbstring(script).c_str());
      return 0.0;
    }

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
  });
}

double OpenDataFile(const char* dbPath, const char* script, double** values, int* valueCount, double** timeStamps,
                    int* timeStampCount) {
  return AtCBoundary(0.0, [&] {
    int count = 0;
    int* counted = timeStampCount != nullptr ? timeStampCount : &count;
    const double result =
        OpenDataFileW(widestring(dbPath).c_str(), widestring(script).c_str(), values, timeStamps, counted);
    if (valueCount != nullptr) *valueCount = *counted;
    return result;
  });
}

int GetNumChannelsW(const wchar_t* script) {
  return AtCBoundary(0, [&] {
    std::vector<CChannelInfo> channels;
    if (!ReadChannelsFromJson(OrEmpty(script), channels)) return 0;
    return static_cast<int>(channels.size());
  });
}

int GetNumChannels(const char* script) {
  return AtCBoundary(0, [&] { return GetNumChannelsW(widestring(script).c_str()); });
}

int SetActiveMask(double* values, int /*count*/, const char* mask) {
  return OnFile(values, 0, [mask](FileInfo& file) { return file.SetActiveMask(mask != nullptr ? mask : "") ? 1 : 0; });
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
  return AtCBoundary(0, [values] {
    bool found = false;
    // A file with a call still in it (a stranded call, or a caller that
    // broke the one-thread rule) is only unregistered.
    std::unique_ptr<FileInfo> file = Unregister(values, nullptr, found);
    if (!found) {
      DebugOutput("Could not find data file!");
      return 0;
    }
    // A failing close still frees and unregisters the file.
    return file != nullptr && file->Close() ? 1 : 0;
  });
}

int GetMeasurementTimeBounds(double* values, int /*count*/, double* start, double* end) {
  return OnFile(values, 0, [start, end](FileInfo& file) {
    if (file.RefusedAfterFork()) return 0;
    if (start != nullptr) *start = file.startTime;
    if (end != nullptr) *end = file.endTime;
    return 1;
  });
}

}  // extern "C"
