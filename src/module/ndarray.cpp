// NumPy through its API capsule, imported on first use so that importing the module
// alone does not import numpy; and the test an array argument must pass.
#include "module/ndarray.h"

#define MORVANE_NUMPY_API_HOME
#include "module/numpy_api.h"

namespace bind::detail {

void ensure_numpy() {
  if (PyArray_API != nullptr) return;
  if (_import_array() < 0) throw PyErrorSet{};
}

PyObject* match_array(PyObject* obj, int typenum, int ndim) {
  if (!PyArray_Check(obj)) return nullptr;
  auto* a = reinterpret_cast<PyArrayObject*>(obj);
  if (PyArray_NDIM(a) != ndim) return nullptr;
  PyArray_Descr* want = PyArray_DescrFromType(typenum);
  if (want == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  const bool ok = PyArray_EquivTypes(PyArray_DESCR(a), want);
  Py_DECREF(want);
  return ok ? obj : nullptr;
}

void array_layout(PyObject* arr, const std::byte** data, std::size_t* shape, std::ptrdiff_t* strides) {
  auto* a = reinterpret_cast<PyArrayObject*>(arr);
  *data = static_cast<const std::byte*>(PyArray_DATA(a));
  const int nd = PyArray_NDIM(a);
  for (int i = 0; i < nd; ++i) {
    shape[i] = static_cast<std::size_t>(PyArray_DIMS(a)[i]);
    strides[i] = static_cast<std::ptrdiff_t>(PyArray_STRIDES(a)[i]);
  }
}

std::string array_type_text(int typenum, int ndim) {
  const char* name = "?";
  switch (typenum) {
    case NPY_BOOL: name = "bool"; break;
    case NPY_BYTE: name = "int8"; break;
    case NPY_UBYTE: name = "uint8"; break;
    case NPY_SHORT: name = "int16"; break;
    case NPY_USHORT: name = "uint16"; break;
    case NPY_INT: name = "int32"; break;
    case NPY_UINT: name = "uint32"; break;
    case NPY_LONG: name = "int64"; break;
    case NPY_ULONG: name = "uint64"; break;
    case NPY_FLOAT: name = "float32"; break;
    case NPY_DOUBLE: name = "float64"; break;
    default: break;
  }
  return std::string("ndarray[") + name + ", ndim=" + std::to_string(ndim) + "]";
}

}  // namespace bind::detail
