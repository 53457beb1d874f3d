// NumPy through its API capsule, imported on first use so that importing the module
// alone does not import numpy. Also the registry of read borrows and the holder type
// whose instances own result buffers handed to NumPy.
#include <cstring>
#include <string>
#include <unordered_map>

#include "module/bind.h"
#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL morvane_ARRAY_API
#include <numpy/arrayobject.h>

namespace bind {

namespace detail {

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

// ---- holder of result buffers --------------------------------------------------------

struct Holder {
  PyObject_HEAD
  void* owner;
  void (*drop)(void*);
};

void holder_dealloc(PyObject* self) {
  auto* h = reinterpret_cast<Holder*>(self);
  if (h->drop != nullptr) h->drop(h->owner);
  PyTypeObject* tp = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(tp);
}

PyObject* holder_type() {
  static PyObject* type = nullptr;
  if (type != nullptr) return type;
  static PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(&holder_dealloc)}, {0, nullptr}};
  static PyType_Spec holder_def = {"_morvane.BufferHolder", static_cast<int>(sizeof(Holder)), 0,
                                   Py_TPFLAGS_DEFAULT, slots};
  type = check(PyType_FromSpec(&holder_def));
  return type;
}

Obj wrap_buffer(void* data, int typenum, int ndim, const std::size_t* shape, void* owner, void (*drop)(void*)) {
  // The owner is dropped on every failure path below.
  struct Guard {
    void* owner;
    void (*drop)(void*);
    ~Guard() {
      if (owner) drop(owner);
    }
  } guard{owner, drop};
  ensure_numpy();
  npy_intp dims[2] = {0, 0};
  std::size_t total = 1;
  for (int i = 0; i < ndim; ++i) {
    dims[i] = static_cast<npy_intp>(shape[i]);
    total *= shape[i];
  }
  if (total == 0 || data == nullptr) {
    // Nothing to hand over: an empty array of its own.
    return Obj::checked(PyArray_Zeros(ndim, dims, PyArray_DescrFromType(typenum), 0));
  }
  PyObject* type = holder_type();
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(reinterpret_cast<PyTypeObject*>(type), Py_tp_alloc));
  Obj holder = Obj::checked(alloc(reinterpret_cast<PyTypeObject*>(type), 0));
  auto* h = reinterpret_cast<Holder*>(holder.get());
  h->owner = guard.owner;
  h->drop = guard.drop;
  guard.owner = nullptr;
  Obj arr = Obj::checked(PyArray_New(&PyArray_Type, ndim, dims, typenum, nullptr, data, 0, NPY_ARRAY_CARRAY, nullptr));
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(arr.get()), holder.release()) < 0) throw PyErrorSet{};
  return arr;
}

}  // namespace detail

// ---- read borrows ----------------------------------------------------------------------
// Keyed by the object that owns the memory (the end of the array's base chain). Every
// borrow is shared and read-only, so taking one never fails; the registry lets a later
// exclusive borrow see them. Touched only with the interpreter lock held.

namespace {
std::unordered_map<void*, std::size_t>& borrow_registry() {
  static auto* m = new std::unordered_map<void*, std::size_t>();
  return *m;
}

void* borrow_key(PyObject* array) {
  PyObject* cur = array;
  while (PyArray_Check(cur)) {
    PyObject* base = PyArray_BASE(reinterpret_cast<PyArrayObject*>(cur));
    if (base == nullptr) break;
    cur = base;
  }
  return cur;
}
}  // namespace

Borrow::Borrow(PyObject* array) : key_(borrow_key(array)) { ++borrow_registry()[key_]; }

Borrow& Borrow::operator=(Borrow&& o) noexcept {
  if (this != &o) {
    this->~Borrow();
    key_ = std::exchange(o.key_, nullptr);
  }
  return *this;
}

Borrow::~Borrow() {
  if (key_ == nullptr) return;
  auto& reg = borrow_registry();
  auto it = reg.find(key_);
  if (it != reg.end() && --it->second == 0) reg.erase(it);
  key_ = nullptr;
}

std::size_t active_borrows() {
  std::size_t n = 0;
  for (const auto& kv : borrow_registry()) n += kv.second;
  return n;
}

}  // namespace bind
