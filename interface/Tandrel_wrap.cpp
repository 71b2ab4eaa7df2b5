// Python method tables of the two extension modules, their argument
// conversions and result building, and the module init functions.
//
// This source is compiled once per module: with TLB_DB_READER_MODULE defined
// it becomes _zel_fennodb_parser (channel counting, validation and sequential
// reading), otherwise _TandrelInterface, which has every method.
//
// Every call into the library goes through CallAlone or CallOnFile
// (ModuleLifecycle.h), which keep calls apart and let the interpreter lock
// go while a call sleeps in a wait. The C functions never raise, so the
// Python exceptions come from arguments that cannot be converted (and from
// NumPy failing to build the arrays of OpenDataFile), from a signal handler
// that raised while a call waited (Ctrl-C), and from a call that cannot be
// made at all (see ModuleCall::Enter).
//
// Reference kinds are marked where they are not obvious: "new reference"
// objects are released by their holder, "steals reference" calls take one.

#include "interface/ModuleLifecycle.h"

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <array>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <tuple>
#include <type_traits>

#include "interface/AliasValidation.h"
#include "interface/HitExtraction.h"
#include "interface/MDF2DB.h"
#include "interface/ZELDataFileInterface.h"

namespace {

using tlb_module::CallAlone;
using tlb_module::CallOnFile;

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
// such a new array is released with the holder, except by a stranded thread,
// which has no interpreter lock to release it with.
class ArrayArg {
 public:
  ArrayArg() = default;
  ~ArrayArg() {
    if (!tlb_module::ThreadStranded()) Py_XDECREF(array_);
  }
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
  return ToPython(CallOnFile(function, values.data(), values.size()));
}

// A method taking the value array and a time.
PyObject* ArrayAndTime(PyObject* args, const char* format, double (*function)(double*, int, double)) {
  PyObject* object = nullptr;  // borrowed
  PyObject* timeObject = nullptr;  // borrowed
  if (!PyArg_ParseTuple(args, format, &object, &timeObject)) return nullptr;
  ArrayArg values;
  double t = 0.0;
  if (!values.Convert(object) || !ToNumber(timeObject, format, 3, &t)) return nullptr;
  return ToPython(CallOnFile(function, values.data(), values.size(), t));
}

// ---------------------------------------------------------------------------
// The arrays handed out by OpenDataFile.
//
// They are views on the open data file's own buffers, so every cursor call
// shows through them without copying. Their base object is a capsule holding
// a share of those buffers: an array kept after CloseDataFile (or after the
// registry is torn down at exit) still reads and writes live memory, and
// while it lives its address cannot come back as the handle of a later open.
//
// The capsule also owns the open: once no array views the buffers, nothing
// can name the file any more, and the capsule's end closes it. So an open
// whose arrays the caller dropped without CloseDataFile, or never got
// (Python raised after the call returned), keeps no read of its database.

constexpr const char* kArraysCapsuleName = "tlb.DataArrays";

// Runs with the interpreter lock held, possibly inside other Python code, so
// it must not wait for a call of the module: it needs the registry's lock
// only.
// No call of this module can be in the file, since a call holds its array
// argument; one that is (a stranded call, a C caller) strands the file.
void ReleaseArraysShare(PyObject* capsule) {
  auto* share = static_cast<std::shared_ptr<DataArrays>*>(PyCapsule_GetPointer(capsule, kArraysCapsuleName));
  if (share == nullptr) return;
  CloseDataFileOfArrays(**share);
  delete share;
}

// A new reference to a capsule owning one share of the buffers and the
// open, or nullptr with the error set.
PyObject* NewArraysCapsule(const std::shared_ptr<DataArrays>& arrays) {
  if (arrays == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "opened data file is not registered");
    return nullptr;
  }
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

// The value and time-stamp arrays of a successful open, as new references
// viewing through capsule.
bool NewOpenFileArrays(PyObject* capsule, double* values, double* timeStamps, int count, PyObject** valueArray,
                       PyObject** timeArray) {
  *valueArray = NewView(values, count, capsule);
  *timeArray = *valueArray != nullptr ? NewView(timeStamps, count, capsule) : nullptr;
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
  (void)CallOnFile(CloseDataFile, values, count);
  PyErr_SetRaisedException(raised);  // steals reference
#else
  PyObject* type = nullptr;       // new reference
  PyObject* value = nullptr;      // new reference
  PyObject* traceback = nullptr;  // new reference
  PyErr_Fetch(&type, &value, &traceback);
  (void)CallOnFile(CloseDataFile, values, count);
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
  bool built = false;
  if (values == nullptr) {
    built = NewEmptyArrays(&valueArray, &timeArray);
  } else {
    PyObject* capsule = NewArraysCapsule(arrays);  // new reference
    if (capsule == nullptr) {
      // Nothing owns the open: close it here rather than leave it open for
      // the process's life.
      CloseUnseen(values, valueCount);
      return nullptr;
    }
    built = NewOpenFileArrays(capsule, values, timeStamps, valueCount, &valueArray, &timeArray);
    Py_DECREF(capsule);  // closes the file when no array took it
  }
  PyObject* list = built ? PyList_New(3) : nullptr;  // new reference
  PyObject* start = list != nullptr ? PyFloat_FromDouble(*result) : nullptr;  // new reference
  if (start == nullptr) {
    // Dropping the arrays closes the file, whose handle the caller never sees.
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
  const std::optional<int> result = CallOnFile(GetMeasurementTimeBounds, values.data(), values.size(), &start, &end);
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
  return ToPython(CallOnFile(SetActiveMask, values.data(), values.size(), mask));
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
  if (!tlb_module::InstallForkHandlers()) {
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
