// Conversions of scalar and sequence arguments, and the type names and texts of their
// errors. Wording follows the interpreter's own where the contract leaves it open.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>

#include "module/convert.h"
#include "module/panic.h"
#include "module/results.h"

namespace bind {

std::string attr_text(PyObject* o, const char* attr) {
  Obj a = Obj::steal(PyObject_GetAttrString(o, attr));
  if (a && PyUnicode_Check(a.get())) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(a.get(), &n);
    if (s != nullptr) return std::string(s, static_cast<std::size_t>(n));
  }
  PyErr_Clear();
  return {};
}

std::string type_name(PyObject* o) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(o));
  std::string name = attr_text(type, "__qualname__");
  if (name.empty()) return "object";
  // A type that shares a built-in's name (numpy.bool, numpy.int_ ...) is named with its
  // module, as its package spells it, so "'bool' object is not an instance of 'bool'"
  // never happens.
  const std::string module = attr_text(type, "__module__");
  if (!module.empty() && module != "builtins") {
    // Looked up with a str of our own: PyDict_GetItemString would intern one per call,
    // churning the interpreter's table of interned strings.
    PyObject* builtins = PyEval_GetBuiltins();
    Obj key = Obj::steal(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
    if (builtins != nullptr && key && PyDict_GetItemWithError(builtins, key.get()) != nullptr)
      return module + "." + name;
    PyErr_Clear();
  }
  return name;
}

namespace detail {

namespace {
std::string not_instance_text(std::string_view received, std::string_view wanted) {
  std::string msg = "'";
  msg.append(received);
  msg += "' object is not an instance of '";
  msg.append(wanted);
  msg += '\'';
  return msg;
}
}  // namespace

void raise_not_instance(PyObject* obj, std::string_view wanted) {
  core::raise_type(not_instance_text(type_name(obj), wanted));
}

ArrayMismatch array_mismatch(PyObject* o, int typenum, int ndim) {
  ArrayMismatch e;
  e.wanted = array_type_text(typenum, ndim);
  HeldArray held;
  if (describe_array(o, &held)) {
    e.received = type_name(o) + "[" + held.dtype + ", ndim=" + std::to_string(held.ndim) + "]";
    if (held.typenum >= 0) e.held = {held.typenum, held.ndim};
  } else {
    e.received = type_name(o);
  }
  return e;
}

void set_array_mismatch(const ArrayMismatch& e, std::span<const Twin> twins, std::size_t param) {
  std::string msg = not_instance_text(e.received, e.wanted);
  if (e.held.typenum >= 0) {
    for (const Twin& t : twins) {
      if (param < t.needs.size() && t.needs[param] == e.held) {
        msg += " (" + t.name + " takes " + dtype_name(e.held.typenum) + ")";
        break;
      }
    }
  }
  set_error_text(PyExc_TypeError, msg);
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
  // The OS would read the path only up to a NUL: refuse it rather than open another file.
  if (std::memchr(s, '\0', static_cast<std::size_t>(n)) != nullptr) core::raise_value("embedded null byte");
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

namespace {

// Calls visit(item) for each of the first n items of a sequence in order, the item
// borrowed for the call. A list or a tuple is read in place, the objects a few items ahead
// prefetched meanwhile: names lists run to millions of str objects scattered over the
// heap, and meeting each one's cache miss in turn would cost more than all else done with
// it. Anything else goes through its __getitem__. `visit` must run no Python code.
template <class F>
void for_each_item(PyObject* o, std::size_t n, F&& visit) {
  const bool list = PyList_Check(o);
  if (!list && !PyTuple_Check(o)) {
    for (std::size_t i = 0; i < n; ++i) visit(sequence_item(o, i).get());
    return;
  }
  // A subclass's __len__ may claim more items than are present: reading past them raises
  // at that item, as it always has, and only the items present are read ahead.
  const Py_ssize_t held = list ? PyList_Size(o) : PyTuple_Size(o);
  const std::size_t present = std::min(n, static_cast<std::size_t>(held < 0 ? 0 : held));
  const auto at = [&](std::size_t i) {
    const auto k = static_cast<Py_ssize_t>(i);
    return check(list ? PyList_GetItem(o, k) : PyTuple_GetItem(o, k));
  };
  // A str's kind bits lie 32 bytes past its start, in the next cache line for half of
  // them (objects are 16-byte aligned): that line is fetched too.
  const auto fetch = [](PyObject* p) {
    __builtin_prefetch(p, 1);
    __builtin_prefetch(reinterpret_cast<const char*>(p) + 32, 0);
    return p;
  };
  constexpr std::size_t kAhead = 16;  // a power of two
  PyObject* ahead[kAhead];
  for (std::size_t i = 0; i < present && i < kAhead; ++i) ahead[i] = fetch(at(i));
  for (std::size_t i = 0; i < n; ++i) {
    if (i >= present) at(i);  // raises
    PyObject* item = ahead[i % kAhead];
    if (i + kAhead < present) ahead[i % kAhead] = fetch(at(i + kAhead));
    visit(item);
  }
}

// The items of a sequence, in order.
template <class F>
void for_each_item(PyObject* o, F&& visit) {
  for_each_item(o, sequence_length(o), std::forward<F>(visit));
}

// The UTF-8 of an item that must be a str. Also asked of a str kept only as an object, so
// a text that has no UTF-8 (a lone surrogate) is refused alike by both kinds.
std::string_view str_utf8(PyObject* item) {
  if (!Py_IS_TYPE(item, &PyUnicode_Type) && !PyUnicode_Check(item)) raise_not_instance(item, "str");
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(item, &n);
  if (s == nullptr) throw PyErrorSet{};
  return {s, static_cast<std::size_t>(n)};
}

// Appends the UTF-8 of a str to the arena; the str must be one.
void append_str(core::Names& names, PyObject* item) { names.push_back(str_utf8(item)); }

// A length is only a claim until the items are read: room for at most a million names is
// taken up front, the rest as they come.
std::size_t reserve_hint(std::size_t n) { return std::min<std::size_t>(n, std::size_t{1} << 20); }

void release_items(core::Vec<PyObject*>& items) {
  for (PyObject* p : items) Py_XDECREF(p);
  items.clear();
}

}  // namespace

StrList StrListBuilder::list(PyObject* o) {
  StrList out;
  const std::size_t n = sequence_length(o);
  const std::size_t hint = reserve_hint(n);
  out.items_.reserve(hint);
  out.names_.reserve(hint, hint * 16);
  for_each_item(o, n, [&](PyObject* item) {
    append_str(out.names_, item);
    out.items_.push_back(Obj::borrow(item).release());
  });
  return out;
}

StrLists StrListBuilder::lists(PyObject* o) {
  StrLists out;
  const std::size_t n = sequence_length(o);
  out.groups_.reserve_groups(n);
  for (std::size_t g = 0; g < n; ++g) {
    Obj inner = sequence_item(o, g);
    for_each_item(inner.get(), [&](PyObject* item) {
      append_str(out.groups_.names(), item);
      out.items_.push_back(Obj::borrow(item).release());
    });
    out.groups_.end_group();
  }
  return out;
}

StrObjects StrListBuilder::objects(PyObject* o) {
  const std::size_t n = sequence_length(o);
  // A plain list or tuple (its length is its true one, and no code of its own runs) is
  // copied into our list and checked in the same pass, one visit to each object. Each item
  // is stored, and so held, before it is checked: the check allocates nothing that the
  // collector counts, so no finalizer can change the caller's sequence meanwhile.
  // Anything else is held item by item first, since its length is only a claim and its
  // items may come from its own code.
  if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
    Obj copy = new_list(n);
    PyObject_GC_UnTrack(copy.get());  // ours alone until a result takes it
    std::size_t i = 0;
    for_each_item(o, n, [&](PyObject* item) {
      list_set(copy, i++, Obj::borrow(item));
      str_utf8(item);
    });
    return StrObjects(std::move(copy), n);
  }
  core::Vec<PyObject*> held;  // owned references until the list takes them
  struct Release {
    core::Vec<PyObject*>& items;
    ~Release() { release_items(items); }
  } release{held};
  held.reserve(reserve_hint(n));
  for_each_item(o, n, [&](PyObject* item) {
    str_utf8(item);
    held.push_back(Obj::borrow(item).release());
  });
  Obj list = new_list(held.size());
  for (std::size_t i = 0; i < held.size(); ++i) list_set(list, i, Obj::steal(std::exchange(held[i], nullptr)));
  return StrObjects(std::move(list), held.size());
}

}  // namespace detail

StrList& StrList::operator=(StrList&& o) noexcept {
  if (this != &o) {
    detail::release_items(items_);
    names_ = std::move(o.names_);
    items_ = std::move(o.items_);
  }
  return *this;
}
StrList::~StrList() { detail::release_items(items_); }

StrLists& StrLists::operator=(StrLists&& o) noexcept {
  if (this != &o) {
    detail::release_items(items_);
    groups_ = std::move(o.groups_);
    items_ = std::move(o.items_);
  }
  return *this;
}
StrLists::~StrLists() { detail::release_items(items_); }

StrObjects::StrObjects(Obj list, std::size_t n) : list_(std::move(list)), n_(n) {
  // Out of the collector's reach until a result takes it: a finalizer run by a later
  // conversion could otherwise find the list and change it under us.
  PyObject_GC_UnTrack(list_.get());
}

PyObject* StrObjects::item(std::size_t i) const {
  if (i >= n_) core::panic("str object index outside its list");
  return check(PyList_GetItem(list_.get(), static_cast<Py_ssize_t>(i)));
}

Obj StrObjects::take_list() {
  if (!list_) core::panic("a list of str objects handed over twice");
  PyObject_GC_Track(list_.get());
  n_ = 0;
  return std::move(list_);
}

}  // namespace bind
