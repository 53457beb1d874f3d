// Result objects: scalars, containers and the str objects of names given by id.
#include "module/results.h"

namespace bind {

StrTable::StrTable(const StrList& source) : borrowed_(source.items()), n_(source.size()) {}
StrTable::StrTable(const StrObjects& source) : listed_(source.size()), n_(source.size()) {
  for (std::size_t i = 0; i < n_; ++i) listed_[i] = source.item(i);
  borrowed_ = listed_.data();
}
StrTable::StrTable(const StrLists& source) : borrowed_(source.items()), n_(source.groups().all().size()) {}
StrTable::StrTable(core::NameSpan names) : names_(names), made_(names.size(), nullptr), n_(names.size()) {}
StrTable::~StrTable() {
  for (PyObject* p : made_) Py_XDECREF(p);
}

void StrTable::out_of_table() { core::panic("name id outside its table"); }

Obj StrTable::made(std::size_t id) {
  PyObject*& slot = made_[id];
  if (slot == nullptr) slot = to_py(names_[id]).release();
  return Obj::borrow(slot);
}

Obj to_py(bool v) { return Obj::borrow(v ? Py_True : Py_False); }
Obj to_py(std::int64_t v) { return Obj::checked(PyLong_FromLongLong(v)); }
Obj to_py(std::uint64_t v) { return Obj::checked(PyLong_FromUnsignedLongLong(v)); }
Obj to_py(double v) { return Obj::checked(PyFloat_FromDouble(v)); }
Obj to_py(std::string_view v) {
  return Obj::checked(PyUnicode_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size())));
}
Obj to_py(std::nullopt_t) { return none(); }
Obj to_py(const StrList& v) {
  Obj list = new_list(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) list_set(list, i, Obj::borrow(v.item(i)));
  return list;
}
Obj to_py(const core::Names& v) {
  Obj list = new_list(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) list_set(list, i, to_py(v[i]));
  return list;
}
Obj none() { return Obj::borrow(Py_None); }

Obj new_list(std::size_t n) {
  // PyList_New takes its slots from calloc, and the filling (PyList_SetItem reads each slot
  // before it writes it) then faults every fresh page twice, once to read zeros and once to
  // write. A long list is made by repeating None instead, which writes its slots at once.
  if (n < (std::size_t{1} << 14)) return Obj::checked(PyList_New(static_cast<Py_ssize_t>(n)));
  Obj one = Obj::checked(PyList_New(1));
  check(PyList_SetItem(one.get(), 0, none().release()));
  return Obj::checked(PySequence_Repeat(one.get(), static_cast<Py_ssize_t>(n)));
}

Obj tuple_from(std::vector<Obj>&& items) {
  Obj t = Obj::checked(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  for (std::size_t i = 0; i < items.size(); ++i)
    check(PyTuple_SetItem(t.get(), static_cast<Py_ssize_t>(i), items[i].release()));
  return t;
}

Obj new_dict() { return Obj::checked(PyDict_New()); }

void dict_set(const Obj& dict, const Obj& key, const Obj& value) {
  check(PyDict_SetItem(dict.get(), key.get(), value.get()));
}

Obj dict(std::initializer_list<DictItem> items) {
  Obj d = Obj::checked(PyDict_New());
  for (const auto& it : items) check(PyDict_SetItemString(d.get(), it.key, it.value.get()));
  return d;
}

}  // namespace bind
