// Module entry: multi-phase initialisation with one exec step that adds __version__ and
// the functions in registration order, each addition appending its name to __all__.
#include <string>

#include "module/entry.h"
#include "module/panic.h"
#include "module/registry.h"

namespace bind {

namespace {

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

}  // namespace bind

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__morvane(void) {
  return PyModuleDef_Init(&bind::module_def);
}
