#pragma once
// How a call of a Python extension module lives beside the interpreter's
// threads, signals, forks and exit. Compiled into each module, so that each
// has state of its own: the two modules never wait for each other.
//
// One call at a time. A call runs library code with the interpreter lock
// held and runs no Python code meanwhile, so each call is atomic to the
// other Python threads. Only while it sleeps waiting for another
// connection's database lock does a call let the interpreter lock go, and
// other calls run meanwhile (a writer in the same process may finish its
// transaction, even through this module). A call on an open data file that
// another thread's call is asleep in waits, without the interpreter lock,
// until that call has ended: the file's connection belongs to that call.
// Where that call is stranded (below), or once the interpreter finalizes, it
// waits no more: the library answers it at once as for an array of no open
// data file.
//
// Lock order. The only lock of the module's own (the count of ended calls)
// is held for a look, never while waiting for anything else. So Python code
// (a signal handler, a finalizer) may wait for any thread that waits for the
// module.
//
// Signals. Pending Python signal handlers run between a call's looks at the
// call in its file and after each of its sleeps, outside the library. One that raises
// (Ctrl-C) stops the call: a call not yet made is not made; a call asleep in
// a wait ends that wait and every later one at once, fails as a failed read
// would, and its wrapper returns with the exception. A handler that calls
// the module it interrupted gets RuntimeError: its thread is in that call.
//
// Who takes the interpreter lock back. A thread that let the interpreter
// lock go takes it back as long as the interpreter does not finalize: at
// exit, a call woken by an exit handler (one that lets a lock go and joins
// the worker) finishes, and an exit handler's own call works. Once the
// interpreter finalizes, only the finalizing thread may take it back: taking
// it would end any other thread (pthread_exit), so such a thread is stranded
// instead. It sleeps for ever, and keeps what its call holds
// (its file's connection, its arguments' references). A thread that found
// the interpreter not finalizing and then waits for the lock while
// finalization begins is ended by the interpreter all the same: its forced
// unwind passes the call as harmless (ThreadStranded: no Python object is
// released without the lock, no wait sleeps again, and its file is
// stranded; see ZELDataFileInterface.cpp).
//
// Fork. A child forked while any call of the parent's threads runs starts
// with the module's lock remade. The calls of the parent's other threads do
// not exist in the child (their files are stranded there).
//
// Exit. The module registers no exit callback: the interpreter's own order
// (threads joined, exit handlers run, then finalization) is what the rules
// above follow.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>

#include "foundation/CppSQLite3U.h"

#ifdef TLB_DB_READER_MODULE
#define TLB_MODULE_NAME "_zel_fennodb_parser"
#else
#define TLB_MODULE_NAME "_TandrelInterface"
#endif

namespace tlb_module {

// Whether this thread is stranded: it is being ended in the middle of a call
// (its forced unwind running), or must never take the interpreter lock back.
// Destructors that would release a Python object leak it instead.
[[nodiscard]] bool ThreadStranded();

// One release of the interpreter lock by a thread that is about to block.
class InterpreterLetGo {
 public:
  // REQUIRES: the interpreter lock is held.
  InterpreterLetGo();
  InterpreterLetGo(const InterpreterLetGo&) = delete;
  InterpreterLetGo& operator=(const InterpreterLetGo&) = delete;

  // Takes the lock back, or, where that would end the thread, strands it:
  // runs beforeStranding (which lets go of what others wait for) and sleeps
  // for ever.
  template <typename BeforeStranding>
  void TakeBack(BeforeStranding beforeStranding) {
    if (MustStrand()) {
      beforeStranding();
      Strand();
    }
    TakeBackOrEnd();
  }

 private:
  [[nodiscard]] bool MustStrand() const;
  [[noreturn]] static void Strand();
  void TakeBackOrEnd();

  // Once finalizing has begun, only the finalizing thread holds the
  // interpreter lock: a thread releasing it then is that thread.
  bool finalizingAtRelease_;
  PyThreadState* state_;
};

// One call into the library, the interpreter lock handled as above; made
// with the interpreter lock held. file, when given, is the
// handle of the open data file the call is on.
class ModuleCall final : private LockWaitHook {
 public:
  explicit ModuleCall(const double* file = nullptr) : file_(file) {}
  ~ModuleCall();
  ModuleCall(const ModuleCall&) = delete;
  ModuleCall& operator=(const ModuleCall&) = delete;

  // For a file, waits for another call in it to end, without the
  // interpreter lock in timed waits with signal checks between them. False,
  // with the Python error set, when a signal handler
  // raised meanwhile or when this thread is already inside a call of the
  // module. Once the interpreter finalizes, a call on a file that another
  // call is in goes on without waiting: the library answers it at once.
  [[nodiscard]] bool Enter();
  // Whether a signal handler raised during one of the call's waits; its
  // exception is then set.
  [[nodiscard]] bool StoppedBySignal() const { return stopped_; }

 private:
  void BeforeSleep() override;
  void AfterSleep() override;
  bool StopsWaiting() override;

  const double* file_;  // borrowed: a handle only, never read
  std::optional<InterpreterLetGo> sleep_;
  bool entered_ = false;
  bool stopped_ = false;
  std::optional<ScopedLockWaitHook> hookScope_;
};

// call() as a call of this module on file (or on none), the interpreter
// lock released only for its sleeps. Arguments are converted before, results
// built after: both may run Python code. Nothing, with the Python error set,
// when the call could not be made or a signal handler raised while it
// waited: the wrapper then returns NULL.
template <typename Call>
auto CallModule(const double* file, Call call) -> std::optional<decltype(call())> {
  ModuleCall module(file);
  if (!module.Enter()) return std::nullopt;
  auto result = call();
  if (module.StoppedBySignal()) return std::nullopt;
  return result;
}

// function(args...) as a call on no open data file.
template <typename Function, typename... Args>
auto CallAlone(Function function, Args... args) {
  return CallModule(nullptr, [&] { return function(args...); });
}

// function(values, args...) as a call on the open data file whose handle
// (value array) is values.
template <typename Function, typename... Args>
auto CallOnFile(Function function, double* values, Args... args) {
  return CallModule(values, [&] { return function(values, args...); });
}

// Has a forked child remake the module's lock (see Fork above). Once per process;
// false when the handlers could not be registered.
[[nodiscard]] bool InstallForkHandlers();

}  // namespace tlb_module
