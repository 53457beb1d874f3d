// Result buffers handed to NumPy without a copy: each array's base object is an instance
// of a small holder type (made on first use) whose deallocation drops the buffer.
#include "module/ndarray.h"
#include "module/numpy_api.h"

namespace bind::detail {

namespace {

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

}  // namespace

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

}  // namespace bind::detail
