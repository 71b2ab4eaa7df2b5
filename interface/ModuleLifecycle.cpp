// A module call's waits, sleeps, signal checks, fork handlers and stranding
// (see ModuleLifecycle.h).

#include "interface/ModuleLifecycle.h"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>

#include "interface/ZELDataFileInterface.h"

namespace tlb_module {
namespace {

// How long a wait goes between two looks at Python's signals: a pending
// Ctrl-C stops it within about this time.
constexpr std::chrono::milliseconds kSignalCheckInterval{100};

// Whether this thread is inside a call of this module. Python code runs
// inside a call only in signal handlers run after its sleeps.
thread_local bool tInCall = false;
thread_local bool tStranded = false;

bool InterpreterFinalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

// The count of this module's calls that have ended, for a call that waits
// for the call in its file to end. Its mutex is held only for a look at the
// count, never while waiting for anything else.
class CallEnds {
 public:
  void Note() {
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      ++count_;
    }
    changed_.notify_all();
  }

  [[nodiscard]] uint64_t Count() {
    const std::lock_guard<std::mutex> hold(mutex_);
    return count_;
  }

  // Until a call has ended since Count answered seen, or interval has
  // passed. REQUIRES: the interpreter lock is not held.
  void Await(uint64_t seen, std::chrono::milliseconds interval) {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait_for(hold, interval, [this, seen] { return count_ != seen; });
  }

  // Held through a fork, so that the child's copy is whole; the child's
  // copy of a mutex or condition variable another thread used is remade.
  void HoldForFork() { mutex_.lock(); }
  void ReleaseAfterFork() { mutex_.unlock(); }
  void RemakeInChild() {
    new (&mutex_) std::mutex();
    new (&changed_) std::condition_variable();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t count_ = 0;
};

CallEnds callEnds;

void HoldForFork() { callEnds.HoldForFork(); }
void ReleaseAfterFork() { callEnds.ReleaseAfterFork(); }
void RemakeInChild() { callEnds.RemakeInChild(); }

}  // namespace

bool ThreadStranded() { return tStranded; }

// ---------------------------------------------------------------------------
// InterpreterLetGo

InterpreterLetGo::InterpreterLetGo()
    : finalizingAtRelease_(InterpreterFinalizing()), state_(PyEval_SaveThread()) {}

bool InterpreterLetGo::MustStrand() const { return !finalizingAtRelease_ && InterpreterFinalizing(); }

void InterpreterLetGo::Strand() {
  tStranded = true;
  for (;;) pause();
}

void InterpreterLetGo::TakeBackOrEnd() {
  // Finalization may begin while this thread waits for the lock: the
  // interpreter then ends it in there, and its forced unwind runs stranded.
  tStranded = true;
  PyEval_RestoreThread(state_);
  tStranded = false;
}

// ---------------------------------------------------------------------------
// ModuleCall

ModuleCall::~ModuleCall() {
  hookScope_.reset();
  if (!entered_) return;
  tInCall = false;
  callEnds.Note();
}

bool ModuleCall::Enter() {
  if (tInCall) {
    PyErr_SetString(PyExc_RuntimeError,
                    TLB_MODULE_NAME " was called by a signal handler that interrupted a call of it");
    return false;
  }
  // The file's connection belongs to the call asleep in it, which needs the
  // interpreter lock to wake: wait for it to end without that lock. (That
  // call ends, and the count moves, only with the interpreter lock held.)
  for (;;) {
    const uint64_t seen = callEnds.Count();
    if (file_ == nullptr || InterpreterFinalizing() || !DataFileInCall(file_)) break;
    InterpreterLetGo letGo;
    callEnds.Await(seen, kSignalCheckInterval);
    letGo.TakeBack([] {});
    if (PyErr_CheckSignals() < 0) {
      stopped_ = true;
      return false;
    }
  }
  entered_ = true;
  tInCall = true;
  hookScope_.emplace(static_cast<LockWaitHook&>(*this));
  return true;
}

void ModuleCall::BeforeSleep() { sleep_.emplace(); }

// Back with the interpreter lock, pending signal handlers run: one that
// raises (Ctrl-C) ends this wait and every later wait of the call at once,
// so the call fails as a failed read. One look per sleep, nothing per
// record.
void ModuleCall::AfterSleep() {
  sleep_->TakeBack([] {});
  sleep_.reset();
  if (!stopped_ && PyErr_CheckSignals() < 0) stopped_ = true;
}

// A stranded thread's unwind may reach SQLite again (a destructor ending a
// read): it must not sleep, which would touch the interpreter lock.
bool ModuleCall::StopsWaiting() { return stopped_ || tStranded; }

bool InstallForkHandlers() {
  static const int installed = pthread_atfork(HoldForFork, ReleaseAfterFork, RemakeInChild);
  return installed == 0;
}

}  // namespace tlb_module
