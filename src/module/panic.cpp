// The panic exception type, created on first use, and raising it with its text echoed to
// standard error (the one report a broken invariant leaves outside the exception).
#include "module/panic.h"

#include <cstdio>
#include <string>

namespace bind {

PyObject* panic_type() {
  static PyObject* type = nullptr;
  if (type == nullptr) {
    type = PyErr_NewException("_morvane.PanicException", PyExc_BaseException, nullptr);
  }
  return type;
}

void raise_panic(std::string_view text) {
  const std::string msg(text);
  std::fprintf(stderr, "_morvane panicked: %s\n", msg.c_str());
  std::fflush(stderr);
  PyObject* type = panic_type();
  if (type == nullptr) return;  // the creation failure is the pending exception
  PyErr_SetString(type, msg.c_str());
}

}  // namespace bind
