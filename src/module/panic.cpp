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
  std::fprintf(stderr, "_morvane panicked: ");
  std::fwrite(msg.data(), 1, msg.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  PyObject* type = panic_type();
  if (type == nullptr) return;  // the creation failure is the pending exception
  PyObject* value = PyUnicode_DecodeUTF8(msg.data(), static_cast<Py_ssize_t>(msg.size()), "replace");
  if (value == nullptr) return;
  PyErr_SetObject(type, value);
  Py_DECREF(value);
}

}  // namespace bind
