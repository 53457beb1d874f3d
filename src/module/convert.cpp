// Conversions of scalar and sequence arguments, and of plain results. Wording of errors
// follows the interpreter's own where the contract leaves it open.
#include <cmath>
#include <string>

#include "module/bind.h"

namespace bind {

std::string type_name(PyObject* o) {
  Obj q = Obj::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__qualname__"));
  if (q && PyUnicode_Check(q.get())) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(q.get(), &n);
    if (s != nullptr) return std::string(s, static_cast<std::size_t>(n));
  }
  PyErr_Clear();
  return "object";
}

namespace detail {

void raise_not_instance(PyObject* obj, std::string_view wanted) {
  std::string msg = "'";
  msg += type_name(obj);
  msg += "' object is not an instance of '";
  msg.append(wanted);
  msg += '\'';
  core::raise_type(std::move(msg));
}

void raise_bare_str() { core::raise_type("expected a sequence of str, got a bare str"); }

std::int64_t to_i64(PyObject* o) {
  Obj idx = Obj::checked(PyNumber_Index(o));
  const long long v = PyLong_AsLongLong(idx.get());
  if (v == -1 && PyErr_Occurred()) throw PyErrorSet{};
  return v;
}

std::uint64_t to_u64(PyObject* o) {
  Obj idx = Obj::checked(PyNumber_Index(o));
  const unsigned long long v = PyLong_AsUnsignedLongLong(idx.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PyErrorSet{};
  return v;
}

double to_f64(PyObject* o) {
  const double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) throw PyErrorSet{};
  return v;
}

std::string to_str(PyObject* o) {
  if (!PyUnicode_Check(o)) raise_not_instance(o, "str");
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &n);
  if (s == nullptr) throw PyErrorSet{};
  return std::string(s, static_cast<std::size_t>(n));
}

bool to_bool(PyObject* o) {
  if (o == Py_True) return true;
  if (o == Py_False) return false;
  raise_not_instance(o, "bool");
}

std::string to_path(PyObject* o) {
  Obj p = Obj::checked(PyOS_FSPath(o));
  Obj bytes;
  if (PyUnicode_Check(p.get())) {
    bytes = Obj::checked(PyUnicode_EncodeFSDefault(p.get()));
  } else {
    bytes = p;
  }
  char* s = nullptr;
  Py_ssize_t n = 0;
  if (PyBytes_AsStringAndSize(bytes.get(), &s, &n) < 0) throw PyErrorSet{};
  return std::string(s, static_cast<std::size_t>(n));
}

std::size_t sequence_length(PyObject* o) {
  if (PyUnicode_Check(o)) raise_bare_str();
  if (!PySequence_Check(o)) raise_not_instance(o, "Sequence");
  const Py_ssize_t n = PySequence_Size(o);
  if (n < 0) throw PyErrorSet{};
  return static_cast<std::size_t>(n);
}

Obj sequence_item(PyObject* o, std::size_t i) {
  // Lists and tuples (the usual arguments) are indexed directly; names lists run to millions.
  if (PyList_Check(o)) return Obj::borrow(check(PyList_GetItem(o, static_cast<Py_ssize_t>(i))));
  if (PyTuple_Check(o)) return Obj::borrow(check(PyTuple_GetItem(o, static_cast<Py_ssize_t>(i))));
  return Obj::checked(PySequence_GetItem(o, static_cast<Py_ssize_t>(i)));
}

}  // namespace detail

// ---- results ---------------------------------------------------------------------------

Obj to_py(bool v) { return Obj::borrow(v ? Py_True : Py_False); }
Obj to_py(std::int64_t v) { return Obj::checked(PyLong_FromLongLong(v)); }
Obj to_py(std::uint64_t v) { return Obj::checked(PyLong_FromUnsignedLongLong(v)); }
Obj to_py(double v) { return Obj::checked(PyFloat_FromDouble(v)); }
Obj to_py(std::string_view v) {
  return Obj::checked(PyUnicode_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size())));
}
Obj to_py(std::nullopt_t) { return none(); }
Obj none() { return Obj::borrow(Py_None); }

Obj new_list(std::size_t n) { return Obj::checked(PyList_New(static_cast<Py_ssize_t>(n))); }

void list_set(const Obj& list, std::size_t i, Obj item) {
  // PyList_SetItem steals the item, also on failure.
  check(PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release()));
}

Obj tuple_from(std::vector<Obj>&& items) {
  Obj t = Obj::checked(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  for (std::size_t i = 0; i < items.size(); ++i)
    check(PyTuple_SetItem(t.get(), static_cast<Py_ssize_t>(i), items[i].release()));
  return t;
}

Obj dict(std::initializer_list<DictItem> items) {
  Obj d = Obj::checked(PyDict_New());
  for (const auto& it : items) check(PyDict_SetItemString(d.get(), it.key, it.value.get()));
  return d;
}

}  // namespace bind
