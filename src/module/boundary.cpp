// Argument binding with the interpreter's wording, defaults parsed from their text, the
// exception note of a failed conversion, and the single place where C++ exceptions turn
// into Python exceptions (including the panic exception and out-of-memory).
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/format.h"
#include "module/entry.h"
#include "module/panic.h"

namespace core {
// Throws a Memory-kind core::Error, which translate_current_exception turns into a MemoryError
// through python_type.
void raise_out_of_memory(std::uint64_t bytes) {
  throw Error(ErrorKind::Memory, cat("memory allocation of ", bytes, " bytes failed"));
}
}  // namespace core

namespace bind {

namespace {

// Maps an error kind to the Python exception type to raise. Panic yields null because
// translate_current_exception sends that kind to raise_panic before it ever asks for a type.
PyObject* python_type(core::ErrorKind k) {
  switch (k) {
    case core::ErrorKind::Value: return PyExc_ValueError;
    case core::ErrorKind::Type: return PyExc_TypeError;
    case core::ErrorKind::Overflow: return PyExc_OverflowError;
    case core::ErrorKind::Index: return PyExc_IndexError;
    case core::ErrorKind::Runtime: return PyExc_RuntimeError;
    case core::ErrorKind::Memory: return PyExc_MemoryError;
    case core::ErrorKind::Panic: return nullptr;
  }
  // Reached only by a kind value outside the listed enumerators, which then surfaces as
  // RuntimeError.
  return PyExc_RuntimeError;
}

// Every argument-binding failure is a TypeError, as with the interpreter's own calls.
[[noreturn]] void raise_binding(const std::string& msg) { core::raise_type(msg); }

std::string quoted_list(const std::vector<const char*>& names) {
  // 'a'; 'a' and 'b'; 'a', 'b', and 'c' (the interpreter's wording)
  std::string s;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() == 2) s += " and ";
      else if (i + 1 == names.size()) s += ", and ";
      else s += ", ";
    }
    s += "'";
    s += names[i];
    s += "'";
  }
  return s;
}

}  // namespace

namespace detail {

// Rethrows the exception in flight so that it can be dispatched by type, so it must run inside a
// catch block. A forced unwind is passed on untouched so the thread can finish unwinding.
// bad_alloc and length_error must be caught before std::exception, which they derive from, or they
// would become panics instead of MemoryError.
MORVANE_PASSES_FORCED_UNWIND void translate_current_exception() {
  try {
    throw;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const ArrayMismatch& e) {
    set_array_mismatch(e);
  } catch (const PyErrorSet&) {
    // PyErrorSet promises an already pending Python error. Without one, returning null would break
    // the C-API rule, so a panic is raised instead.
    if (!PyErr_Occurred()) raise_panic("a Python error was reported but none was set");
  } catch (const core::Error& e) {
    if (e.kind() == core::ErrorKind::Panic) {
      raise_panic(e.message());
    } else {
      set_error_text(python_type(e.kind()), e.message());
    }
  } catch (const std::bad_alloc&) {
    PyErr_SetString(PyExc_MemoryError, "memory allocation failed");
  } catch (const std::length_error& e) {
    PyErr_SetString(PyExc_MemoryError, "memory allocation failed: capacity overflow");
  } catch (const std::exception& e) {
    raise_panic(e.what());
  } catch (...) {
    raise_panic("unknown internal failure");
  }
}

// Does nothing when no error is pending. Normalizing first guarantees that value is an exception
// instance that may carry add_note.
void note_conversion_failure(const char* param_name) {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) return;
  PyErr_NormalizeException(&type, &value, &tb);
  if (value != nullptr && PyObject_HasAttrString(value, "add_note")) {
    const std::string note = std::string("while processing '") + param_name + "'";
    PyObject* r = PyObject_CallMethod(value, "add_note", "s", note.c_str());
    // A failure inside add_note is discarded so that the original exception, restored below, is
    // the one the caller sees.
    if (r == nullptr) PyErr_Clear();
    Py_XDECREF(r);
  }
  PyErr_Restore(type, value, tb);
}

void bind_arguments(const char* fn_name, const Param* params, std::size_t n, PyObject* const* defaults,
                    PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** slots) {
  // Messages are built only on the failing paths; a good call allocates nothing here.
  const auto fn = [&] { return std::string(fn_name) + "()"; };
  // n_required is one past the last parameter without a default, so for (a, b=1, c) it is 3, and
  // for (a, b, c=0) it is 2.
  std::size_t n_required = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (params[i].default_text == nullptr) n_required = i + 1;

  // With n=3, n_required=2 and nargs=4, this gives "f() takes from 2 to 3 positional arguments but
  // 4 were given".
  if (static_cast<std::size_t>(nargs) > n) {
    const std::string given = std::to_string(nargs) + (nargs == 1 ? " was" : " were");
    if (n_required == n) {
      raise_binding(fn() + " takes " + std::to_string(n) + " positional arguments but " + given + " given");
    }
    raise_binding(fn() + " takes from " + std::to_string(n_required) + " to " + std::to_string(n) +
                  " positional arguments but " + given + " given");
  }
  // Positional values are placed first, so a keyword naming the same parameter is caught as a
  // duplicate below. slots must arrive all null.
  for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];

  if (kwnames != nullptr) {
    const Py_ssize_t nkw = PyTuple_Size(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GetItem(kwnames, k);
      // A key that cannot be encoded (a lone surrogate) matches no parameter name.
      Py_ssize_t klen = 0;
      const char* kname = PyUnicode_AsUTF8AndSize(key, &klen);
      if (kname == nullptr) PyErr_Clear();
      std::size_t hit = n;
      // Comparing by length and bytes keeps a key with an embedded NUL from matching a shorter
      // name.
      for (std::size_t i = 0; kname != nullptr && i < n; ++i) {
        if (std::strlen(params[i].name) == static_cast<std::size_t>(klen) &&
            std::memcmp(params[i].name, kname, static_cast<std::size_t>(klen)) == 0) {
          hit = i;
          break;
        }
      }
      // The key object itself goes into the message, so a NUL or a surrogate in it is
      // quoted whole, as the interpreter does.
      if (hit == n) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fn_name, key);
        throw PyErrorSet{};
      }
      if (slots[hit] != nullptr) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%U'", fn_name, key);
        throw PyErrorSet{};
      }
      // In the fast-call layout, keyword values follow the positional ones, so key k sits at
      // args[nargs + k].
      slots[hit] = args[nargs + k];
    }
  }

  // Defaults fill only slots still empty after keywords. Missing names are then listed in
  // parameter order, e.g. "f() missing 2 required positional arguments: 'b' and 'c'".
  bool any_missing = false;
  for (std::size_t i = 0; i < n; ++i) {
    if (slots[i] != nullptr) continue;
    if (params[i].default_text == nullptr) {
      any_missing = true;
    } else {
      slots[i] = defaults[i];
    }
  }
  if (any_missing) {
    std::vector<const char*> missing;
    for (std::size_t i = 0; i < n; ++i)
      if (slots[i] == nullptr) missing.push_back(params[i].name);
    raise_binding(fn() + " missing " + std::to_string(missing.size()) + " required positional argument" +
                  (missing.size() == 1 ? "" : "s") + ": " + quoted_list(missing));
  }
}

// Each default's text picks its type. "None", "True" and "False" map to the singletons. Text in
// double quotes becomes a str of the inner bytes, with no escape processing. Text containing '.',
// 'e' or 'E', or equal to "inf" or "nan", becomes a float, so "1e3" gives 1000.0. Anything else
// becomes a base-10 int, e.g. "-5". Parameters without a default keep the null from
// value-initialization.
PyObject* const* parse_defaults(const Param* params, std::size_t n) {
  // Kept for the life of the process, like the function objects that use them.
  auto* out = new PyObject*[n > 0 ? n : 1]();
  for (std::size_t i = 0; i < n; ++i) {
    const char* t = params[i].default_text;
    if (t == nullptr) continue;
    const std::string s(t);
    PyObject* v = nullptr;
    if (s == "None") {
      v = Py_None;
      Py_INCREF(v);
    } else if (s == "True" || s == "False") {
      v = s == "True" ? Py_True : Py_False;
      Py_INCREF(v);
    } else if (s.size() >= 2 && s.front() == '"' && s.back() == '"') {
      v = PyUnicode_FromStringAndSize(s.data() + 1, static_cast<Py_ssize_t>(s.size() - 2));
    } else if (s.find_first_of(".eE") != std::string::npos || s == "inf" || s == "nan") {
      Obj str = Obj::checked(PyUnicode_FromString(s.c_str()));
      v = PyFloat_FromString(str.get());
    } else {
      v = PyLong_FromString(s.c_str(), nullptr, 10);
    }
    // The Python error from the failed parse stays pending for the caller.
    if (v == nullptr) throw PyErrorSet{};
    out[i] = v;
  }
  return out;
}

}  // namespace detail

// For f with params a and b="x", this yields "f(a, b=\"x\")" followed by "\n--\n\n". That is the
// CPython convention that lets __text_signature__ read the signature from the start of the
// docstring.
std::string Registrar::text_signature(const char* name, const Param* params, std::size_t n) {
  std::string s = std::string(name) + "(";
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) s += ", ";
    s += params[i].name;
    if (params[i].default_text != nullptr) {
      s += "=";
      s += params[i].default_text;
    }
  }
  s += ")\n--\n\n";
  return s;
}

}  // namespace bind
