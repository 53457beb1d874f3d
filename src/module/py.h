// The CPython API as the binding layer uses it: owned references and the marker
// exception for "a Python error is already set". Only stable-ABI entries are used
// (Py_LIMITED_API is defined by the build).
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <utility>

// A thread that the interpreter ends while it finalises unwinds with no exception object,
// so `catch (abi::__forced_unwind&)` binds a reference to null; the few functions that let
// that unwind pass are exempt from the sanitizer's null-reference check.
#define MORVANE_PASSES_FORCED_UNWIND __attribute__((no_sanitize("null")))

namespace bind {

// Thrown when a CPython call failed and left its exception set; the boundary leaves it.
struct PyErrorSet {};

// An owned reference.
class Obj {
 public:
  Obj() = default;
  static Obj steal(PyObject* p) { return Obj(p); }
  static Obj borrow(PyObject* p) {
    Py_XINCREF(p);
    return Obj(p);
  }
  // Steals a new reference, throwing PyErrorSet when it is null.
  static Obj checked(PyObject* p) {
    if (p == nullptr) throw PyErrorSet{};
    return Obj(p);
  }
  Obj(const Obj& o) : p_(o.p_) { Py_XINCREF(p_); }
  Obj(Obj&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Obj& operator=(Obj o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Obj() { Py_XDECREF(p_); }
  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit Obj(PyObject* p) : p_(p) {}
  PyObject* p_ = nullptr;
};

inline PyObject* check(PyObject* p) {
  if (p == nullptr) throw PyErrorSet{};
  return p;
}
inline void check(int rc) {
  if (rc < 0) throw PyErrorSet{};
}

// The qualified name of an object's type, for messages.
std::string type_name(PyObject* o);
// A str attribute of an object as UTF-8; empty when there is none (the lookup's error is
// cleared).
std::string attr_text(PyObject* o, const char* attr);

}  // namespace bind
