// The addition rule and the creation of function objects, shared by every module that
// registers functions through a Registrar.
#include "module/entry.h"
#include "module/panic.h"

namespace bind {

// The addition rule: append the name to __all__ (creating it when absent), then set the
// attribute.
void add_to_module(PyObject* module, PyObject* name, PyObject* value) {
  Obj all = Obj::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyErrorSet{};
    PyErr_Clear();
    all = Obj::checked(PyList_New(0));
    check(PyObject_SetAttrString(module, "__all__", all.get()));
  } else if (!PyList_Check(all.get())) {
    detail::raise_not_instance(all.get(), "list");
  }
  if (PyList_Append(all.get(), name) < 0) {
    PyErr_Clear();
    core::panic("could not append __name__ to __all__");
  }
  check(PyObject_SetAttr(module, name, value));
}

void Registrar::add_function(PyMethodDef* def) {
  Obj modname = Obj::checked(PyObject_GetAttrString(module_, "__name__"));
  Obj fn = Obj::checked(PyCMethod_New(def, module_, modname.get(), nullptr));
  Obj name = Obj::checked(PyObject_GetAttrString(fn.get(), "__name__"));
  if (!PyUnicode_Check(name.get())) detail::raise_not_instance(name.get(), "str");
  add_to_module(module_, name.get(), fn.get());
}

}  // namespace bind
