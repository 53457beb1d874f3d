// The panic exception type, created on first use, and raising it with its text echoed to
// standard error (the one report a broken invariant leaves outside the exception).
#include "module/panic.h"

#include <cstdio>

namespace bind {

PyObject* panic_type() {
  static PyObject* type = nullptr;
  if (type == nullptr) {
    type = PyErr_NewException("_morvane.PanicException", PyExc_BaseException, nullptr);
  }
  return type;
}

void set_error_text(PyObject* type, std::string_view msg) {
  PyObject* text = PyUnicode_DecodeUTF8(msg.data(), static_cast<Py_ssize_t>(msg.size()), "replace");
  if (text == nullptr) return;  // the decoding failure (memory) is the pending exception
  PyErr_SetObject(type, text);
  Py_DECREF(text);
}

void raise_panic(std::string_view text) {
  std::fprintf(stderr, "_morvane panicked: ");
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  PyObject* type = panic_type();
  if (type == nullptr) return;  // the creation failure is the pending exception
  set_error_text(type, text);
}

}  // namespace bind
