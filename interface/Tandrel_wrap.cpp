// Python method tables of the two extension modules, their argument
// conversions and result building, and the module init functions.
//
// This source is compiled once per module: with TLB_DB_READER_MODULE defined
// it becomes _zel_fennodb_parser (channel counting, validation and sequential
// reading), otherwise _TandrelInterface, which has every method.
//
// Calls into a module run one at a time, and each is atomic to other Python
// threads; only while it sleeps waiting for another connection's database
// lock does it let them run (see CallAlone). The C functions never raise, so
// the Python exceptions come from arguments that cannot be converted (and
// from NumPy failing to build the arrays of OpenDataFile), from a signal
// handler that raised while a call waited (Ctrl-C), and from a call that
// cannot be made at all (see ModuleCall::Enter).
//
// Reference kinds are marked where they are not obvious: "new reference"
// objects are released by their holder, "steals reference" calls take one.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <pthread.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <tuple>
#include <type_traits>

#include "foundation/CppSQLite3U.h"
#include "interface/AliasValidation.h"
#include "interface/HitExtraction.h"
#include "interface/MDF2DB.h"
#include "interface/ZELDataFileInterface.h"

#ifdef TLB_DB_READER_MODULE
#define TLB_MODULE_NAME "_zel_fennodb_parser"
#else
#define TLB_MODULE_NAME "_TandrelInterface"
#endif

namespace {

// ---------------------------------------------------------------------------
// Leaving the interpreter lock and taking it back.
//
// In a finalizing interpreter, taking the interpreter lock back ends every
// thread but the finalizing one (pthread_exit). Its
// forced unwind would leave SQLite's connection mutex locked when it starts
// in the busy handler, and release the wrappers' Python references without
// the interpreter lock; a catch-all on the way aborts the process. So a
// thread that would be ended parks instead, for good, as newer CPython
// versions park such threads themselves: it never takes the lock back and
// never returns into SQLite or Python, and keeps what it holds (the module's
// call lock, the connection of its call, its arguments' references). The
// exit clean-up of open data files leaves its file alone (see
// ZELDataFileInterface.cpp), and later calls do not wait for its call lock
// (ModuleCall::Enter).
//
// Asking the interpreter whether it finalizes does not do on its own: it may
// start to while a thread already waits for the lock. So each module has an
// exit callback, which the interpreter runs before it finalizes: it marks the
// module as closing and, without the interpreter lock, lets every thread
// already on its way back in have the lock. A thread that starts on its way
// back in later finds the mark and parks.

std::atomic<bool> interpreterClosing{false};
// The thread that ran the exit callback: the one that goes on to finalize,
// and so the one thread that may still take the lock back.
std::atomic<std::thread::id> closingThread{};
std::atomic<int> threadsComingBack{0};
// Set by a thread that parks holding the module's call lock: nothing can
// ever take that lock again.
std::atomic<bool> callStranded{false};

bool InterpreterFinalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

[[noreturn]] void ParkForGood(bool holdingCallLock) {
  if (holdingCallLock) callStranded.store(true);
  for (;;) pause();
}

// The module's exit callback (see above); runs with the interpreter lock held.
PyObject* OnInterpreterExit(PyObject*, PyObject*) {
  closingThread.store(std::this_thread::get_id());
  interpreterClosing.store(true);
  if (threadsComingBack.load() != 0) {
    Py_BEGIN_ALLOW_THREADS
    while (threadsComingBack.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Py_END_ALLOW_THREADS
  }
  Py_RETURN_NONE;
}

PyMethodDef onInterpreterExitDef = {"_on_interpreter_exit", OnInterpreterExit, METH_NOARGS, nullptr};

// One release of the interpreter lock by a thread that is about to block.
class InterpreterLockRelease {
 public:
  // REQUIRES: the interpreter lock is held.
  void Release() {
    // Once finalizing has begun, only the finalizing thread holds the
    // interpreter lock: a thread releasing it then is that thread.
    finalizingAtRelease_ = InterpreterFinalizing();
    saved_ = PyEval_SaveThread();
  }

  // Takes the interpreter lock back, or parks for good where that would end
  // the thread.
  void Retake(bool holdingCallLock) {
    threadsComingBack.fetch_add(1);
    if (MustStayOut()) {
      threadsComingBack.fetch_sub(1);
      ParkForGood(holdingCallLock);
    }
    PyEval_RestoreThread(saved_);
    threadsComingBack.fetch_sub(1);
  }

 private:
  [[nodiscard]] bool MustStayOut() const {
    if (interpreterClosing.load() && closingThread.load() != std::this_thread::get_id()) return true;
    return !finalizingAtRelease_ && InterpreterFinalizing();
  }

  PyThreadState* saved_ = nullptr;
  bool finalizingAtRelease_ = false;
};

// ---------------------------------------------------------------------------
// One call at a time.
//
// The interpreter lock alone once kept calls apart, but a call that keeps it
// while it waits for a database lock stalls every other Python thread, the
// writer it waits for among them: that writer cannot finish, and the call
// gives up after the whole busy time-out. So a call releases the
// interpreter lock for each sleep of such a wait, and a lock of the module's
// own keeps the calls apart instead: taken around every call into the
// library, held through its sleeps.
//
// Lock order: the module lock is only ever waited for without the
// interpreter lock; the interpreter lock may be waited for while holding the
// module lock (a call waking from a sleep, a call that has just taken the
// module lock). No thread can then wait for a lock that a thread waiting for
// one of its own holds. Python code never runs while the module lock is
// held, so a thread never waits for the module lock it holds itself.

// Each module is built from this source with its own copy: the two modules
// do not wait for each other.
std::timed_mutex moduleCallLock;

// Whether this thread is inside a call of this module. Python code runs
// inside a call only in signal handlers (see InterpreterReleasedForSleeps).
thread_local bool tInCall = false;

// How long a wait goes between two looks at Python's signals: a pending
// Ctrl-C stops it within about this time.
constexpr std::chrono::milliseconds kSignalCheckInterval{100};

// A thread of the parent that held the call lock at a fork does not exist in
// the child; a lock left held would block the child's first call for ever.
void RemakeCallLockInChild() {
  new (&moduleCallLock) std::timed_mutex();
  threadsComingBack.store(0);
  callStranded.store(false);
  // A signal handler that forks inside a call: that call goes on in the
  // child too, and will release the lock there.
  if (tInCall) moduleCallLock.lock();
}

// Lets other Python threads run while this call sleeps waiting for a
// database lock, and takes the interpreter lock back before SQLite goes on.
// Back with the lock, it runs pending Python signal handlers (on the main
// thread; elsewhere that is a quick no): one that raises (Ctrl-C) ends this
// wait and every later wait of the call at once, so the call fails as a
// failed read and returns while the exception is set. The check costs one
// look per sleep, nothing per record.
class InterpreterReleasedForSleeps final : public LockWaitHook {
 public:
  void BeforeSleep() override { release_.Release(); }
  void AfterSleep() override {
    release_.Retake(/*holdingCallLock=*/true);
    if (PyErr_CheckSignals() < 0) stopped_ = true;
  }
  bool StopsWaiting() override { return stopped_; }
  [[nodiscard]] bool stopped() const { return stopped_; }

 private:
  InterpreterLockRelease release_;
  bool stopped_ = false;
};

// The module lock and the sleep hook for one call into the library; made
// with the interpreter lock held.
class ModuleCall {
 public:
  ModuleCall() = default;
  ~ModuleCall() {
    if (!entered_) return;
    tInCall = false;
    moduleCallLock.unlock();
  }
  ModuleCall(const ModuleCall&) = delete;
  ModuleCall& operator=(const ModuleCall&) = delete;

  // Takes the module's call lock, waiting for it without the interpreter
  // lock in timed tries, so that Ctrl-C stops the wait too. False, with the
  // Python error set, when a signal handler raised meanwhile, when a call of
  // another thread holds the lock for good (stranded by the interpreter's
  // exit), or when this thread is already inside a call of the module.
  [[nodiscard]] bool Enter();
  // Whether a signal handler raised during one of the call's waits; its
  // exception is then set.
  [[nodiscard]] bool StoppedBySignal() const { return hook_.stopped(); }

 private:
  InterpreterReleasedForSleeps hook_;
  std::optional<ScopedLockWaitHook> hookScope_;
  bool entered_ = false;
};

bool ModuleCall::Enter() {
  if (tInCall) {
    PyErr_SetString(PyExc_RuntimeError,
                    TLB_MODULE_NAME " was called by a signal handler that interrupted a call of it");
    return false;
  }
  while (!moduleCallLock.try_lock()) {
    if (callStranded.load()) {
      PyErr_SetString(PyExc_RuntimeError,
                      TLB_MODULE_NAME " cannot be called: the interpreter's exit stopped a call of another thread");
      return false;
    }
    InterpreterLockRelease release;
    release.Release();
    const bool taken = moduleCallLock.try_lock_for(kSignalCheckInterval);
    release.Retake(taken);
    if (taken) break;
    if (PyErr_CheckSignals() < 0) return false;
  }
  entered_ = true;
  tInCall = true;
  hookScope_.emplace(hook_);
  return true;
}

// function(args...) as this module's only call, the interpreter lock
// released only for its sleeps. Arguments are converted before, results
// built after: both may run Python code. Nothing, with the Python error set,
// when the call could not be made or a signal handler raised while it
// waited: the wrapper then returns NULL.
template <typename Function, typename... Args>
auto CallAlone(Function function, Args... args) -> std::optional<decltype(function(args...))> {
  ModuleCall call;
  if (!call.Enter()) return std::nullopt;
  auto result = function(args...);
  if (call.StoppedBySignal()) return std::nullopt;
  return result;
}

// ---------------------------------------------------------------------------
// Argument conversions. Each reports failure by setting the Python error and
// answering false; nothing is called after a failed conversion.

// The method's name is what follows the colon of its parsing format, the
// same name the interpreter uses in its own argument-count errors.
const char* MethodName(const char* format) {
  const char* colon = std::strchr(format, ':');
  return colon != nullptr ? colon + 1 : format;
}

// A str (or subclass) as UTF-8. The text stays owned by the str object, which
// the argument tuple keeps alive for the whole call; the C functions read it
// up to its first NUL. A str that cannot be encoded (lone surrogates) raises
// the interpreter's UnicodeEncodeError.
[[nodiscard]] bool ToText(PyObject* object, const char* format, int position, const char** text) {
  if (!PyUnicode_Check(object)) {
    PyErr_Format(PyExc_TypeError, "in method '%s', argument %d of type 'char const *'", MethodName(format),
                 position);
    return false;
  }
  Py_ssize_t size = 0;
  *text = PyUnicode_AsUTF8AndSize(object, &size);
  return *text != nullptr;
}

// A float taken as it is, or an int (bool included) rounded to the nearest
// double; an int beyond the double range is a type error like any other.
[[nodiscard]] bool ToNumber(PyObject* object, const char* format, int position, double* number) {
  if (PyFloat_Check(object)) {
    *number = PyFloat_AsDouble(object);
    return !(*number == -1.0 && PyErr_Occurred());
  }
  if (PyLong_Check(object)) {
    *number = PyLong_AsDouble(object);
    if (!(*number == -1.0 && PyErr_Occurred())) return true;
    PyErr_Clear();
  }
  PyErr_Format(PyExc_TypeError, "in method '%s', argument %d of type 'double'", MethodName(format), position);
  return false;
}

// An array argument as a contiguous one-dimensional float64 array. A float64
// C-contiguous array is used as it is (so its data address can be the handle
// of an open data file); anything else is converted or copied by NumPy, and
// such a new array is released with the holder.
class ArrayArg {
 public:
  ArrayArg() = default;
  ~ArrayArg() { Py_XDECREF(array_); }
  ArrayArg(const ArrayArg&) = delete;
  ArrayArg& operator=(const ArrayArg&) = delete;

  [[nodiscard]] bool Convert(PyObject* object) {
    array_ = reinterpret_cast<PyArrayObject*>(
        PyArray_FROM_OTF(object, NPY_DOUBLE, NPY_ARRAY_IN_ARRAY));  // new reference
    if (array_ == nullptr) return false;  // NumPy's own exception
    if (PyArray_NDIM(array_) != 1) {
      PyErr_Format(PyExc_TypeError, "Array must have %d dimensions.  Given array has %d dimensions", 1,
                   PyArray_NDIM(array_));
      return false;
    }
    return true;
  }

  [[nodiscard]] double* data() const { return static_cast<double*>(PyArray_DATA(array_)); }
  // The C functions ignore the count; a length beyond int is clamped rather
  // than wrapped.
  [[nodiscard]] int size() const {
    const npy_intp n = PyArray_DIM(array_, 0);
    return n > INT_MAX ? INT_MAX : static_cast<int>(n);
  }

 private:
  PyArrayObject* array_ = nullptr;  // owned (new reference)
};

PyObject* ToPython(int value) { return PyLong_FromLong(value); }
PyObject* ToPython(double value) { return PyFloat_FromDouble(value); }
// A CallAlone answer; NULL, its error set, for none.
template <typename Result>
PyObject* ToPython(const std::optional<Result>& result) {
  return result ? ToPython(*result) : nullptr;
}

// ---------------------------------------------------------------------------
// Shared wrapper shapes.

// A method whose arguments are all texts and whose result is an int: parse,
// convert each text in order (the first failure ends the call), call, and
// return the int.
template <typename... Texts>
PyObject* TextsToInt(PyObject* args, const char* format, int (*function)(Texts...)) {
  static_assert((std::is_same_v<Texts, const char*> && ...), "every argument must be a text");
  constexpr size_t kCount = sizeof...(Texts);
  std::array<PyObject*, kCount> objects{};  // borrowed from args
  const bool parsed =
      std::apply([&](auto&... object) { return PyArg_ParseTuple(args, format, &object...) != 0; }, objects);
  if (!parsed) return nullptr;
  std::array<const char*, kCount> texts{};
  for (size_t i = 0; i < kCount; ++i) {
    if (!ToText(objects[i], format, static_cast<int>(i) + 1, &texts[i])) return nullptr;
  }
  return ToPython(std::apply([function](auto... text) { return CallAlone(function, text...); }, texts));
}

// A method whose only argument is the value array.
template <typename Result>
PyObject* ArrayOnly(PyObject* args, const char* format, Result (*function)(double*, int)) {
  PyObject* object = nullptr;  // borrowed
  if (!PyArg_ParseTuple(args, format, &object)) return nullptr;
  ArrayArg values;
  if (!values.Convert(object)) return nullptr;
  return ToPython(CallAlone(function, values.data(), values.size()));
}

// A method taking the value array and a time.
PyObject* ArrayAndTime(PyObject* args, const char* format, double (*function)(double*, int, double)) {
  PyObject* object = nullptr;  // borrowed
  PyObject* timeObject = nullptr;  // borrowed
  if (!PyArg_ParseTuple(args, format, &object, &timeObject)) return nullptr;
  ArrayArg values;
  double t = 0.0;
  if (!values.Convert(object) || !ToNumber(timeObject, format, 3, &t)) return nullptr;
  return ToPython(CallAlone(function, values.data(), values.size(), t));
}

// ---------------------------------------------------------------------------
// The arrays handed out by OpenDataFile.
//
// They are views on the open data file's own buffers, so every cursor call
// shows through them without copying. Their base object is a capsule holding
// a share of those buffers: an array kept after CloseDataFile (or after the
// registry is torn down at exit) still reads and writes live memory, and
// while it lives its address cannot come back as the handle of a later open.

constexpr const char* kArraysCapsuleName = "tlb.DataArrays";

void ReleaseArraysShare(PyObject* capsule) {
  delete static_cast<std::shared_ptr<DataArrays>*>(PyCapsule_GetPointer(capsule, kArraysCapsuleName));
}

// A new reference to a capsule owning one share of the buffers, or nullptr
// with the error set.
PyObject* NewArraysCapsule(const std::shared_ptr<DataArrays>& arrays) {
  auto* share = new (std::nothrow) std::shared_ptr<DataArrays>(arrays);
  if (share == nullptr) return PyErr_NoMemory();
  PyObject* capsule = PyCapsule_New(share, kArraysCapsuleName, ReleaseArraysShare);  // new reference
  if (capsule == nullptr) delete share;
  return capsule;
}

// A new reference to a one-dimensional float64 view on data, kept alive by
// owner (a new reference is taken on it); nullptr with the error set.
PyObject* NewView(double* data, int count, PyObject* owner) {
  npy_intp length = count;
  PyObject* view = PyArray_SimpleNewFromData(1, &length, NPY_DOUBLE, data);  // new reference
  if (view == nullptr) return nullptr;
  Py_INCREF(owner);
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(view), owner) < 0) {  // steals owner, even on failure
    Py_DECREF(view);
    return nullptr;
  }
  return view;
}

// The value and time-stamp arrays of a successful open, as new references;
// arrays is the open file's share of its buffers.
bool NewOpenFileArrays(const std::shared_ptr<DataArrays>& arrays, double* values, double* timeStamps, int count,
                       PyObject** valueArray, PyObject** timeArray) {
  if (arrays == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "opened data file is not registered");
    return false;
  }
  PyObject* capsule = NewArraysCapsule(arrays);  // new reference
  if (capsule == nullptr) return false;
  *valueArray = NewView(values, count, capsule);
  *timeArray = *valueArray != nullptr ? NewView(timeStamps, count, capsule) : nullptr;
  Py_DECREF(capsule);
  if (*timeArray == nullptr) {
    Py_CLEAR(*valueArray);
    return false;
  }
  return true;
}

// Two empty float64 arrays, the answer of a failed open.
bool NewEmptyArrays(PyObject** valueArray, PyObject** timeArray) {
  npy_intp zero = 0;
  *valueArray = PyArray_SimpleNew(1, &zero, NPY_DOUBLE);  // new reference
  *timeArray = *valueArray != nullptr ? PyArray_SimpleNew(1, &zero, NPY_DOUBLE) : nullptr;  // new reference
  if (*timeArray == nullptr) {
    Py_CLEAR(*valueArray);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// The wrappers, in method-table order.

PyObject* Py_GetNumChannels(PyObject*, PyObject* args) {
  return TextsToInt(args, "O:GetNumChannels", GetNumChannels);
}

PyObject* Py_ValidateSignals(PyObject*, PyObject* args) {
  return TextsToInt(args, "OOO:ValidateSignals", ValidateSignals);
}

// Closes an open data file whose handle the caller never gets, keeping the
// Python error that is already set.
void CloseUnseen(double* values, int count) {
#if PY_VERSION_HEX >= 0x030C0000
  PyObject* raised = PyErr_GetRaisedException();  // new reference
  (void)CallAlone(CloseDataFile, values, count);
  PyErr_SetRaisedException(raised);  // steals reference
#else
  PyObject* type = nullptr;       // new reference
  PyObject* value = nullptr;      // new reference
  PyObject* traceback = nullptr;  // new reference
  PyErr_Fetch(&type, &value, &traceback);
  (void)CallAlone(CloseDataFile, values, count);
  PyErr_Restore(type, value, traceback);  // steals references
#endif
}

// [start time (or 0.0 / -3.0), value array, time-stamp array]
PyObject* Py_OpenDataFile(PyObject*, PyObject* args) {
  static const char* const kFormat = "OO:OpenDataFile";
  PyObject* dbObject = nullptr;      // borrowed
  PyObject* scriptObject = nullptr;  // borrowed
  if (!PyArg_ParseTuple(args, kFormat, &dbObject, &scriptObject)) return nullptr;
  const char* dbPath = nullptr;
  const char* script = nullptr;
  if (!ToText(dbObject, kFormat, 1, &dbPath) || !ToText(scriptObject, kFormat, 2, &script)) return nullptr;

  double* values = nullptr;
  double* timeStamps = nullptr;
  int valueCount = 0;
  int timeCount = 0;
  std::shared_ptr<DataArrays> arrays;
  const std::optional<double> result = CallAlone([&] {
    const double start = OpenDataFile(dbPath, script, &values, &valueCount, &timeStamps, &timeCount);
    if (values != nullptr && PyErr_Occurred()) {
      // A signal handler raised while the open waited, and a later try got
      // the database nonetheless: the caller gets the exception, never the
      // handle, so the file must not stay open (and keep its read).
      CloseDataFile(values, valueCount);
      values = nullptr;
      return start;
    }
    // Within the same call: the file is found as the open left it.
    const FileInfo* file = values != nullptr ? FindDataFile(values) : nullptr;
    if (file != nullptr) arrays = file->ShareArrays();
    return start;
  });
  if (!result) return nullptr;

  PyObject* valueArray = nullptr;  // new reference
  PyObject* timeArray = nullptr;   // new reference
  const bool built = values != nullptr
                         ? NewOpenFileArrays(arrays, values, timeStamps, valueCount, &valueArray, &timeArray)
                         : NewEmptyArrays(&valueArray, &timeArray);
  PyObject* list = built ? PyList_New(3) : nullptr;  // new reference
  PyObject* start = list != nullptr ? PyFloat_FromDouble(*result) : nullptr;  // new reference
  if (start == nullptr) {
    // The caller never sees the handle, so nothing could ever close the
    // file: close it here rather than leave it open for the process's life.
    if (values != nullptr) CloseUnseen(values, valueCount);
    Py_XDECREF(list);
    Py_XDECREF(valueArray);
    Py_XDECREF(timeArray);
    return nullptr;
  }
  PyList_SET_ITEM(list, 0, start);       // steals reference
  PyList_SET_ITEM(list, 1, valueArray);  // steals reference
  PyList_SET_ITEM(list, 2, timeArray);   // steals reference
  return list;
}

// [1 or 0, start, end]; both times stay 0.0 for an unregistered array.
PyObject* Py_GetMeasurementTimeBounds(PyObject*, PyObject* args) {
  PyObject* object = nullptr;  // borrowed
  if (!PyArg_ParseTuple(args, "O:GetMeasurementTimeBounds", &object)) return nullptr;
  ArrayArg values;
  if (!values.Convert(object)) return nullptr;
  double start = 0.0;
  double end = 0.0;
  const std::optional<int> result = CallAlone(GetMeasurementTimeBounds, values.data(), values.size(), &start, &end);
  if (!result) return nullptr;
  return Py_BuildValue("[idd]", *result, start, end);  // new reference
}

PyObject* Py_SetActiveMask(PyObject*, PyObject* args) {
  static const char* const kFormat = "OO:SetActiveMask";
  PyObject* object = nullptr;      // borrowed
  PyObject* maskObject = nullptr;  // borrowed
  if (!PyArg_ParseTuple(args, kFormat, &object, &maskObject)) return nullptr;
  ArrayArg values;
  const char* mask = nullptr;
  if (!values.Convert(object) || !ToText(maskObject, kFormat, 3, &mask)) return nullptr;
  return ToPython(CallAlone(SetActiveMask, values.data(), values.size(), mask));
}

PyObject* Py_JumpBeforeTimestamp(PyObject*, PyObject* args) {
  return ArrayAndTime(args, "OO:JumpBeforeTimestamp", JumpBeforeTimestamp);
}

PyObject* Py_JumpAfterTimestamp(PyObject*, PyObject* args) {
  return ArrayAndTime(args, "OO:JumpAfterTimestamp", JumpAfterTimestamp);
}

PyObject* Py_GetNextRecord(PyObject*, PyObject* args) { return ArrayOnly(args, "O:GetNextRecord", GetNextRecord); }

PyObject* Py_GetNextChangedRecord(PyObject*, PyObject* args) {
  return ArrayOnly(args, "O:GetNextChangedRecord", GetNextChangedRecord);
}

PyObject* Py_GetNextValidRecord(PyObject*, PyObject* args) {
  return ArrayOnly(args, "O:GetNextValidRecord", GetNextValidRecord);
}

PyObject* Py_SetCursorsToStart(PyObject*, PyObject* args) {
  return ArrayOnly(args, "O:SetCursorsToStart", SetCursorsToStart);
}

PyObject* Py_CloseDataFile(PyObject*, PyObject* args) { return ArrayOnly(args, "O:CloseDataFile", CloseDataFile); }

#ifndef TLB_DB_READER_MODULE
// The main module's conversion, channel-list and hit methods: texts in, int out.

PyObject* Py_CreateDatabase(PyObject*, PyObject* args) {
  return TextsToInt(args, "OO:CreateDatabase", CreateDatabase);
}

PyObject* Py_CreateDatabaseForSignals(PyObject*, PyObject* args) {
  return TextsToInt(args, "OOO:CreateDatabaseForSignals", CreateDatabaseForSignals);
}

PyObject* Py_GetChannels(PyObject*, PyObject* args) { return TextsToInt(args, "OO:GetChannels", GetChannels); }

PyObject* Py_GetChannelStatistics(PyObject*, PyObject* args) {
  return TextsToInt(args, "OO:GetChannelStatistics", GetChannelStatistics);
}

PyObject* Py_OutputHitsToFile(PyObject*, PyObject* args) {
  return TextsToInt(args, "OO:OutputHitsToFile", OutputHitsToFile);
}
#endif

// ---------------------------------------------------------------------------
// Method tables. Both modules share rows 1 to 12 in this order; the main
// module appends its own rows after them.
//
// A main-module method whose arguments are all texts and whose result is an
// int takes one wrapper line and one row, e.g. for CreateDatabase:
//   PyObject* Py_CreateDatabase(PyObject*, PyObject* args) {
//     return TextsToInt(args, "OO:CreateDatabase", CreateDatabase);
//   }
//   {"CreateDatabase", Py_CreateDatabase, METH_VARARGS, nullptr},
// TextsToInt derives the TypeError messages from the format.

#define TLB_METHOD(name) {#name, Py_##name, METH_VARARGS, nullptr}

PyMethodDef methods[] = {
    TLB_METHOD(GetNumChannels),
    TLB_METHOD(ValidateSignals),
    TLB_METHOD(OpenDataFile),
    TLB_METHOD(GetMeasurementTimeBounds),
    TLB_METHOD(SetActiveMask),
    TLB_METHOD(JumpBeforeTimestamp),
    TLB_METHOD(JumpAfterTimestamp),
    TLB_METHOD(GetNextRecord),
    TLB_METHOD(GetNextChangedRecord),
    TLB_METHOD(GetNextValidRecord),
    TLB_METHOD(SetCursorsToStart),
    TLB_METHOD(CloseDataFile),
#ifndef TLB_DB_READER_MODULE
    TLB_METHOD(CreateDatabase),
    TLB_METHOD(CreateDatabaseForSignals),
    TLB_METHOD(GetChannels),
    TLB_METHOD(GetChannelStatistics),
    TLB_METHOD(OutputHitsToFile),
#endif
    {nullptr, nullptr, 0, nullptr},
};

#undef TLB_METHOD

PyModuleDef moduleDef = {
    PyModuleDef_HEAD_INIT,
    TLB_MODULE_NAME,
    nullptr,  // no documentation text
    -1,       // no per-module state
    methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Has the interpreter run OnInterpreterExit before it finalizes; false with
// the error set.
bool RegisterExitCallback() {
  PyObject* atexit = PyImport_ImportModule("atexit");  // new reference
  if (atexit == nullptr) return false;
  PyObject* callback = PyCFunction_New(&onInterpreterExitDef, nullptr);  // new reference
  PyObject* registered =
      callback != nullptr ? PyObject_CallMethod(atexit, "register", "O", callback) : nullptr;  // new reference
  Py_XDECREF(registered);
  Py_XDECREF(callback);
  Py_DECREF(atexit);
  return registered != nullptr;
}

// Builds the module and imports NumPy's C interface; without NumPy the
// import fails with NumPy's own error printed first.
PyObject* CreateModule() {
  PyObject* module = PyModule_Create(&moduleDef);  // new reference
  if (module == nullptr) return nullptr;
  if (_import_array() < 0) {
    PyErr_Print();
    PyErr_SetString(PyExc_ImportError, "numpy.core.multiarray failed to import");
    Py_DECREF(module);
    return nullptr;
  }
  if (!RegisterExitCallback()) {
    Py_DECREF(module);
    return nullptr;
  }
  // Once per process: an init that runs again (another interpreter) must
  // not add a second handler.
  static const int forkHandler = pthread_atfork(nullptr, nullptr, RemakeCallLockInChild);
  if (forkHandler != 0) {
    Py_DECREF(module);
    return PyErr_NoMemory();
  }
  return module;
}

}  // namespace

#ifdef TLB_DB_READER_MODULE
PyMODINIT_FUNC PyInit__zel_fennodb_parser() { return CreateModule(); }
#else
PyMODINIT_FUNC PyInit__TandrelInterface() { return CreateModule(); }
#endif
