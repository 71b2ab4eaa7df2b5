// A module call's gate, sleeps, signal checks, fork handlers and stranding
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

// The module's call gate: taken by the call that runs library code. Its
// mutex is held only for a look at the state, never while waiting for
// anything else, so it may be taken with the interpreter lock held.
class CallGate {
 public:
  [[nodiscard]] bool TryTake() {
    const std::lock_guard<std::mutex> hold(mutex_);
    return TakeIfFree();
  }

  // REQUIRES: the interpreter lock is not held.
  [[nodiscard]] bool TakeWithin(std::chrono::milliseconds interval) {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait_for(hold, interval, [this] { return !taken_; });
    return TakeIfFree();
  }

  // callEnded: the call is over, not merely asleep; calls waiting for a call
  // in their file to end look again.
  void Leave(bool callEnded) {
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      taken_ = false;
      if (callEnded) ++callsEnded_;
    }
    changed_.notify_all();
  }

  [[nodiscard]] uint64_t CallsEnded() {
    const std::lock_guard<std::mutex> hold(mutex_);
    return callsEnded_;
  }

  // Until a call has ended since CallsEnded answered seen, or interval has
  // passed. REQUIRES: the interpreter lock is not held.
  void AwaitCallEnd(uint64_t seen, std::chrono::milliseconds interval) {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait_for(hold, interval, [this, seen] { return callsEnded_ != seen; });
  }

  // Held through a fork, so that the child's copy of the state is whole.
  void HoldForFork() { mutex_.lock(); }
  void ReleaseAfterFork() { mutex_.unlock(); }
  // In the child the parent's other threads are gone: a gate one of them
  // held is free; one the forking thread holds stays its own.
  void RemakeInChild() {
    new (&mutex_) std::mutex();
    new (&changed_) std::condition_variable();
    taken_ = taken_ && pthread_equal(holder_, pthread_self()) != 0;
  }

 private:
  bool TakeIfFree() {
    if (taken_) return false;
    taken_ = true;
    holder_ = pthread_self();
    return true;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool taken_ = false;
  pthread_t holder_{};
  uint64_t callsEnded_ = 0;
};

CallGate gate;

void HoldGateForFork() { gate.HoldForFork(); }
void ReleaseGateAfterFork() { gate.ReleaseAfterFork(); }
void RemakeGateInChild() { gate.RemakeInChild(); }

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
  if (entered_) tInCall = false;
  if (holdsGate_) LeaveGate(/*callEnded=*/true);
}

bool ModuleCall::Enter() {
  if (tInCall) {
    PyErr_SetString(PyExc_RuntimeError,
                    TLB_MODULE_NAME " was called by a signal handler that interrupted a call of it");
    return false;
  }
  for (;;) {
    if (!TakeGate(/*stopOnSignal=*/true)) return false;
    // The file's connection belongs to the call asleep in it, which needs
    // the interpreter lock to wake: wait for it to end without either lock.
    if (file_ == nullptr || InterpreterFinalizing() || !DataFileInCall(file_)) break;
    const uint64_t seen = gate.CallsEnded();
    LeaveGate(/*callEnded=*/false);
    InterpreterLetGo letGo;
    gate.AwaitCallEnd(seen, kSignalCheckInterval);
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

bool ModuleCall::TakeGate(bool stopOnSignal) {
  holdsGate_ = gate.TryTake();
  while (!holdsGate_) {
    InterpreterLetGo letGo;
    holdsGate_ = gate.TakeWithin(kSignalCheckInterval);
    letGo.TakeBack([this] {
      if (holdsGate_) LeaveGate(/*callEnded=*/false);
    });
    if (holdsGate_ || stopped_) continue;
    if (PyErr_CheckSignals() < 0) {
      stopped_ = true;
      if (stopOnSignal) return false;
    }
  }
  return true;
}

void ModuleCall::LeaveGate(bool callEnded) {
  holdsGate_ = false;
  gate.Leave(callEnded);
}

void ModuleCall::BeforeSleep() {
  LeaveGate(/*callEnded=*/false);
  sleep_.emplace();
}

// Back with the interpreter lock, pending signal handlers run without the
// gate: one that raises (Ctrl-C) ends this wait and every later wait of the
// call at once, so the call fails as a failed read. The gate is taken back
// all the same, before SQLite goes on. One look per sleep, nothing per
// record.
void ModuleCall::AfterSleep() {
  sleep_->TakeBack([] {});
  sleep_.reset();
  if (!stopped_ && PyErr_CheckSignals() < 0) stopped_ = true;
  (void)TakeGate(/*stopOnSignal=*/false);
}

// A stranded thread's unwind may reach SQLite again (a destructor ending a
// read): it must not sleep, which would touch the interpreter lock.
bool ModuleCall::StopsWaiting() { return stopped_ || tStranded; }

bool InstallForkHandlers() {
  static const int installed = pthread_atfork(HoldGateForFork, ReleaseGateAfterFork, RemakeGateInChild);
  return installed == 0;
}

}  // namespace tlb_module
