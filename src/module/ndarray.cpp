// NumPy through its API capsule, imported on first use so that importing the module
// alone does not import numpy; the test an array argument must pass, and the words for
// an array that fails it.
#include "module/ndarray.h"

#include <string>

#define MORVANE_NUMPY_API_HOME
#include "module/numpy_api.h"

namespace bind::detail {

// PyArray_API is the table that _import_array fills, shared by every includer of numpy_api.h. It
// stays null until the first import succeeds, so later calls return at once. A failed import
// leaves its Python exception set, and PyErrorSet carries that exception out. The array tests
// below read this table, so this must run before them.
void ensure_numpy() {
  if (PyArray_API != nullptr) return;
  if (_import_array() < 0) throw PyErrorSet{};
}

// The checks run from cheapest to dearest: array type, then dimension count, then dtype. For
// example, a 2-d float32 array tested against (NPY_DOUBLE, 2) passes the first two checks and
// fails only at the equivalence test. The object comes back as passed, with no new reference.
PyObject* match_array(PyObject* obj, int typenum, int ndim) {
  if (!PyArray_Check(obj)) return nullptr;
  auto* a = reinterpret_cast<PyArrayObject*>(obj);
  if (PyArray_NDIM(a) != ndim) return nullptr;
  PyArray_Descr* want = PyArray_DescrFromType(typenum);
  // An unknown type code gives null with an error set. Clearing that error lets the caller see a
  // plain "no match" rather than a pending exception.
  if (want == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  const bool ok = PyArray_EquivTypes(PyArray_DESCR(a), want);
  Py_DECREF(want);
  return ok ? obj : nullptr;
}

// The caller supplies shape and strides arrays with at least as many entries as the array has
// dimensions. The strides are byte steps, copied as NumPy reports them.
void array_layout(PyObject* arr, const std::byte** data, std::size_t* shape, std::ptrdiff_t* strides) {
  auto* a = reinterpret_cast<PyArrayObject*>(arr);
  *data = static_cast<const std::byte*>(PyArray_DATA(a));
  const int nd = PyArray_NDIM(a);
  for (int i = 0; i < nd; ++i) {
    shape[i] = static_cast<std::size_t>(PyArray_DIMS(a)[i]);
    strides[i] = static_cast<std::ptrdiff_t>(PyArray_STRIDES(a)[i]);
  }
}

namespace {
// Our element types, each with the code NumPy gives it.
constexpr int kOurTypes[] = {NPY_BOOL, NPY_BYTE,  NPY_UBYTE, NPY_SHORT, NPY_USHORT, NPY_INT,
                             NPY_UINT, NPY_LONG,  NPY_ULONG, NPY_FLOAT, NPY_DOUBLE};
}  // namespace

// Each name gives the width that ndarray.h pairs with that code. Any code outside kOurTypes gets
// "?".
const char* dtype_name(int typenum) {
  switch (typenum) {
    case NPY_BOOL: return "bool";
    case NPY_BYTE: return "int8";
    case NPY_UBYTE: return "uint8";
    case NPY_SHORT: return "int16";
    case NPY_USHORT: return "uint16";
    case NPY_INT: return "int32";
    case NPY_UINT: return "uint32";
    case NPY_LONG: return "int64";
    case NPY_ULONG: return "uint64";
    case NPY_FLOAT: return "float32";
    case NPY_DOUBLE: return "float64";
    default: return "?";
  }
}

// For example, (NPY_DOUBLE, 2) gives "ndarray[float64, ndim=2]".
std::string array_type_text(int typenum, int ndim) {
  return std::string("ndarray[") + dtype_name(typenum) + ", ndim=" + std::to_string(ndim) + "]";
}

bool describe_array(PyObject* obj, HeldArray* out) {
  if (!PyArray_Check(obj)) return false;
  auto* a = reinterpret_cast<PyArrayObject*>(obj);
  PyArray_Descr* held = PyArray_DESCR(a);
  out->ndim = PyArray_NDIM(a);
  out->typenum = -1;
  // The first equivalent code wins and stops the scan. When none matches, typenum keeps its -1.
  for (const int code : kOurTypes) {
    PyArray_Descr* ours = PyArray_DescrFromType(code);
    if (ours == nullptr) {
      PyErr_Clear();
      continue;
    }
    const bool same = PyArray_EquivTypes(held, ours);
    Py_DECREF(ours);
    if (same) {
      out->typenum = code;
      break;
    }
  }
  PyObject* descr = reinterpret_cast<PyObject*>(held);
  const Obj isnative = Obj::steal(PyObject_GetAttrString(descr, "isnative"));
  // A missing attribute or a failed truth test gives -1. The error is cleared, and the dtype is
  // then worded by its name.
  const int native = isnative ? PyObject_IsTrue(isnative.get()) : -1;
  if (native < 0) PyErr_Clear();
  // Only a definite non-native dtype takes its byte-order code (such as ">f4"). When the text
  // comes back empty, "?" stands in its place.
  out->dtype = attr_text(descr, native == 0 ? "str" : "name");
  if (out->dtype.empty()) out->dtype.assign(1, '?');
  return true;
}

}  // namespace bind::detail
