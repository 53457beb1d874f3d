// Python objects from C++ results: scalars, lists, tuples and dicts; str objects for names
// given by id (the caller's own objects where the names came in as an argument); NumPy
// arrays that take over a result buffer without copying it. Everything here needs the
// interpreter lock.
#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/alloc.h"
#include "core/error.h"
#include "core/names.h"
#include "module/args.h"
#include "module/ndarray.h"
#include "module/py.h"

namespace bind {

// Python objects from C++ values: bool, integers, float/double, strings, std::optional
// (None), std::vector (list), std::tuple (tuple), Obj (as is).
Obj to_py(bool v);
Obj to_py(std::int64_t v);
Obj to_py(std::uint64_t v);
inline Obj to_py(std::int32_t v) { return to_py(static_cast<std::int64_t>(v)); }
inline Obj to_py(std::uint32_t v) { return to_py(static_cast<std::uint64_t>(v)); }
inline Obj to_py(long long v) { return to_py(static_cast<std::int64_t>(v)); }
inline Obj to_py(unsigned long long v) { return to_py(static_cast<std::uint64_t>(v)); }
Obj to_py(double v);
inline Obj to_py(float v) { return to_py(static_cast<double>(v)); }
Obj to_py(std::string_view v);
inline Obj to_py(const std::string& v) { return to_py(std::string_view(v)); }
inline Obj to_py(const char* v) { return to_py(std::string_view(v)); }
Obj to_py(std::nullopt_t);
inline Obj to_py(Obj o) { return o; }
Obj to_py(const StrList& v);       // the caller's own str objects, in a new list
Obj to_py(const core::Names& v);   // a new str per name
template <class T>
Obj to_py(const std::optional<T>& v);
template <class T, class A>
Obj to_py(const std::vector<T, A>& v);
template <class... T>
Obj to_py(const std::tuple<T...>& v);

Obj none();
Obj new_list(std::size_t n);
inline void list_set(const Obj& list, std::size_t i, Obj item) {
  // PyList_SetItem steals the item, also on failure.
  check(PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release()));
}

// A tuple of already-converted values.
template <class... T>
Obj tuple(T&&... items);

// A dict with fixed keys in the given order.
struct DictItem {
  const char* key;
  Obj value;
};
Obj dict(std::initializer_list<DictItem> items);

// A dict whose keys are made at run time: insertion order is kept, a repeated key keeps
// its first position and takes the last value (as Python's own d[k] = v does).
Obj new_dict();
void dict_set(const Obj& dict, const Obj& key, const Obj& value);

// The cyclic garbage collector paused while a result of many containers is built (millions
// of lists or dicts would otherwise trigger collections that only find them alive). The
// lock must stay held for the scope, so no other thread can see or change the setting.
class GcPause {
 public:
  GcPause() : was_enabled_(PyGC_Disable() == 1) {}
  ~GcPause() {
    if (was_enabled_) PyGC_Enable();
  }
  GcPause(const GcPause&) = delete;
  GcPause& operator=(const GcPause&) = delete;

 private:
  bool was_enabled_;
};

// Python str objects for names given by id, at most one object per distinct id: rows that
// repeat a name share its str (callers cannot tell but by `is`). Built from an argument
// list it hands back the caller's own objects; built from names a kernel made it creates
// each str on first use.
class StrTable {
 public:
  explicit StrTable(const StrList& source);
  explicit StrTable(const StrObjects& source);
  explicit StrTable(const StrLists& source);  // ids are flat positions
  explicit StrTable(core::NameSpan names);
  StrTable(const StrTable&) = delete;
  StrTable& operator=(const StrTable&) = delete;
  ~StrTable();

  std::size_t size() const { return n_; }
  // The str of name `id` (a new reference). An id outside the table is a panic.
  Obj get(std::size_t id) {
    if (id >= n_) out_of_table();
    if (borrowed_ != nullptr) return Obj::borrow(borrowed_[id]);
    return made(id);
  }

 private:
  [[noreturn]] static void out_of_table();
  Obj made(std::size_t id);

  PyObject* const* borrowed_ = nullptr;  // the caller's objects, or null
  core::Vec<PyObject*> listed_;          // borrowed_ of a StrObjects source
  core::NameSpan names_;
  core::Vec<PyObject*> made_;            // owned, made on first use
  std::size_t n_ = 0;
};

// A list of the names of `ids` in order.
template <class Ids>
Obj names(const Ids& ids, StrTable& table) {
  Obj list = new_list(std::size(ids));
  Py_ssize_t i = 0;
  for (const auto id : ids) {
    PyObject* name = table.get(static_cast<std::size_t>(id)).release();
    check(PyList_SetItem(list.get(), i++, name));  // steals the name, also on failure
  }
  return list;
}

// A list of name lists: list i holds the names of ids[offsets[i] .. offsets[i + 1]), so
// `offsets` has one more entry than there are lists.
template <class Offsets, class Ids>
Obj name_lists(const Offsets& offsets, const Ids& ids, StrTable& table);

// NumPy arrays that take over a buffer without copying it; the array's base object keeps
// the buffer alive.
template <class T, class A>
Obj array(std::vector<T, A>&& data);
template <class T, class A>
Obj array2(std::vector<T, A>&& data, std::size_t rows, std::size_t cols);  // C order

// ---------------------------------------------------------------------------------------
// Templates

template <class T>
Obj to_py(const std::optional<T>& v) {
  return v ? to_py(*v) : none();
}
template <class T, class A>
Obj to_py(const std::vector<T, A>& v) {
  Obj list = new_list(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) list_set(list, i, to_py(v[i]));
  return list;
}
Obj tuple_from(std::vector<Obj>&& items);
template <class... T>
Obj to_py(const std::tuple<T...>& v) {
  std::vector<Obj> items;
  std::apply([&](const auto&... x) { (items.push_back(to_py(x)), ...); }, v);
  return tuple_from(std::move(items));
}
template <class... T>
Obj tuple(T&&... items) {
  std::vector<Obj> v;
  v.reserve(sizeof...(T));
  (v.push_back(to_py(std::forward<T>(items))), ...);
  return tuple_from(std::move(v));
}

template <class T, class A>
Obj array(std::vector<T, A>&& data) {
  using Buffer = std::vector<T, A>;
  const std::size_t shape[1] = {data.size()};
  auto* owner = new Buffer(std::move(data));
  return detail::wrap_buffer(owner->data(), detail::numpy_type<T>(), 1, shape, owner,
                             [](void* p) { delete static_cast<Buffer*>(p); });
}
template <class T, class A>
Obj array2(std::vector<T, A>&& data, std::size_t rows, std::size_t cols) {
  std::size_t cells;
  if (__builtin_mul_overflow(rows, cols, &cells) || cells != data.size())
    core::panic("result buffer does not hold rows x cols elements");
  using Buffer = std::vector<T, A>;
  const std::size_t shape[2] = {rows, cols};
  auto* owner = new Buffer(std::move(data));
  return detail::wrap_buffer(owner->data(), detail::numpy_type<T>(), 2, shape, owner,
                             [](void* p) { delete static_cast<Buffer*>(p); });
}

template <class Offsets, class Ids>
Obj name_lists(const Offsets& offsets, const Ids& ids, StrTable& table) {
  if (std::size(offsets) == 0) core::panic("name list offsets must hold one more entry than there are lists");
  const std::size_t n = std::size(offsets) - 1;
  const GcPause gc_paused;  // one new list per entry, all of them alive to any collection
  Obj lists = new_list(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t b = offsets[i], e = offsets[i + 1];
    Obj list = new_list(e - b);
    for (std::size_t j = b; j < e; ++j) list_set(list, j - b, table.get(static_cast<std::size_t>(ids[j])));
    list_set(lists, i, std::move(list));
  }
  return lists;
}

}  // namespace bind
