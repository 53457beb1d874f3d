// Module entry: multi-phase initialisation with one exec step that adds __version__ and
// the functions in registration order, each addition appending its name to __all__.
#include <string>

#include "module/entry.h"
#include "module/panic.h"
#include "module/registry.h"

namespace bind {

namespace {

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

int exec_module(PyObject* module) {
  PyObject* r = guarded([&]() -> PyObject* {
    if (!PyModule_Check(module)) detail::raise_not_instance(module, "module");
    Obj key = Obj::checked(PyUnicode_FromString("__version__"));
    Obj version = Obj::checked(PyUnicode_FromString("0.5.0"));
    add_to_module(module, key.get(), version.get());
    Registrar registrar(module);
    register_functions(registrar);
    return Py_None;
  });
  return r == nullptr ? -1 : 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_morvane",
    "",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

void Registrar::add_function(PyMethodDef* def) {
  Obj modname = Obj::checked(PyObject_GetAttrString(module_, "__name__"));
  Obj fn = Obj::checked(PyCMethod_New(def, module_, modname.get(), nullptr));
  Obj name = Obj::checked(PyObject_GetAttrString(fn.get(), "__name__"));
  if (!PyUnicode_Check(name.get())) detail::raise_not_instance(name.get(), "str");
  add_to_module(module_, name.get(), fn.get());
}

}  // namespace bind

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__morvane(void) {
  return PyModuleDef_Init(&bind::module_def);
}
