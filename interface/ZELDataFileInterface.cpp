// The sequential-reading C functions and the registry of open data files.
//
// Every function has C linkage and catches whatever its callees throw: no
// exception reaches a C caller or the Python wrappers. The one thing let
// through is the forced unwind that ends a thread (pthread_exit,
// pthread_cancel): swallowing it aborts the process. The "W" functions do the
// work; the narrow ones widen their text arguments and call them.

#include "interface/ZELDataFileInterface.h"

#include <cxxabi.h>
#include <pthread.h>

#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "foundation/LibUtils.h"

// Destroying the registry at process exit destroys the FileInfo objects
// still in it, so their databases are closed and their memory released;
// those with a call in flight are taken out before (FilesInCallLeftAtExit).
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

// Moves the registered files with a call in flight to StrandedFiles.
// REQUIRES: mapFilesLock is held, or no other thread runs.
void StrandFilesInCall() {
  for (auto it = mapFiles.begin(); it != mapFiles.end();) {
    if (it->second->callsInFlight.load(std::memory_order_acquire) == 0) {
      ++it;
      continue;
    }
    StrandedFiles().push_back(std::move(it->second));
    it = mapFiles.erase(it);
  }
}

// At exit, a call may still be in flight on a thread that will never run
// again (a Python thread parked as its interpreter finalized). Destroyed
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
class FileInCall {
 public:
  explicit FileInCall(const double* values) {
    const std::lock_guard<std::mutex> hold(mapFilesLock);
    auto it = mapFiles.find(const_cast<double*>(values));
    if (it == mapFiles.end()) return;
    file_ = it->second.get();
    file_->callsInFlight.fetch_add(1, std::memory_order_relaxed);
  }
  ~FileInCall() {
    if (file_ != nullptr && !forGood_) file_->callsInFlight.fetch_sub(1, std::memory_order_release);
  }
  FileInCall(const FileInCall&) = delete;
  FileInCall& operator=(const FileInCall&) = delete;

  [[nodiscard]] FileInfo* get() const { return file_; }
  // For a call that never ends properly: the file stays counted as in it.
  void KeepForGood() { forGood_ = true; }

 private:
  FileInfo* file_ = nullptr;  // borrowed from the registry
  bool forGood_ = false;
};
}  // namespace

FileInfo* FindDataFile(const double* values) {
  const std::lock_guard<std::mutex> hold(mapFilesLock);
  auto it = mapFiles.find(const_cast<double*>(values));
  return it == mapFiles.end() ? nullptr : it->second.get();
}

namespace {

const wchar_t* OrEmpty(const wchar_t* text) { return text != nullptr ? text : L""; }

// Runs op on the open data file behind values, counted as in a call;
// failed for an unregistered array or an unexpected failure. A thread ended
// in the middle of op (its forced unwind passing through here) leaves the
// file's connection as that call left it, possibly with SQLite's connection
// mutex held: the file stays counted as in a call, so that nothing closes it.
template <typename Result, typename Op>
Result OnFile(const double* values, Result failed, Op op) {
  std::optional<FileInCall> file;
  try {
    file.emplace(values);
    return file->get() != nullptr ? op(*file->get()) : failed;
  } catch (const abi::__forced_unwind&) {
    if (file) file->KeepForGood();
    throw;
  } catch (...) {
    return failed;
  }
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
  } catch (const abi::__forced_unwind&) {
    throw;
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
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return 0.0;
  }
}

int GetNumChannelsW(const wchar_t* script) {
  try {
    std::vector<CChannelInfo> channels;
    if (!ReadChannelsFromJson(OrEmpty(script), channels)) return 0;
    return static_cast<int>(channels.size());
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return 0;
  }
}

int GetNumChannels(const char* script) {
  try {
    return GetNumChannelsW(widestring(script).c_str());
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return 0;
  }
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
  try {
    std::unique_ptr<FileInfo> file;
    bool inCall = false;
    {
      const std::lock_guard<std::mutex> hold(mapFilesLock);
      auto it = mapFiles.find(values);
      if (it != mapFiles.end()) {
        // A call of another thread still in the file (one that will never
        // end, or a caller that broke the one-thread rule) would have its
        // connection closed under it: the file is only unregistered.
        inCall = it->second->callsInFlight.load(std::memory_order_acquire) != 0;
        if (inCall) {
          StrandedFiles().push_back(std::move(it->second));
        } else {
          file = std::move(it->second);
        }
        mapFiles.erase(it);
      }
    }
    if (inCall) return 0;
    if (file == nullptr) {
      DebugOutput("Could not find data file!");
      return 0;
    }
    // A failing close still frees and unregisters the file.
    return file->Close() ? 1 : 0;
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return 0;
  }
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
