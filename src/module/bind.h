// The binding layer: how an entry point declares its parameters, how Python arguments
// become C++ values, and how C++ results become Python objects. An entry point is a
// struct with a parameter list and a static call():
//
//   struct CorrelationsDense {
//     static constexpr bind::Param params[] = {
//         {"expression"}, {"tf_indices"}, {"target_indices"},
//         {"rho_threshold", "0.03"}, {"mask_dropouts", "False"}};
//     static bind::Obj call(bind::Array2<float> expression, bind::Array1<std::int64_t> tf,
//                           bind::Array1<std::int64_t> target, double rho, bool mask);
//   };
//
// The names and default texts are the text signature; the C++ parameter types of call()
// choose the converters; defaults are parsed from their text and converted like any
// passed value. Registration (module/registry.cpp) gives the Python name.
#pragma once
#include <array>
#include <cstddef>
#include <cxxabi.h>
#include <exception>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/alloc.h"
#include "core/checked.h"
#include "core/error.h"
#include "core/names.h"
#include "core/view.h"
#include "module/py.h"

namespace bind {

namespace detail {
struct StrListBuilder;
}

// ---------------------------------------------------------------------------------------
// Parameters

namespace detail {
// Whether a default's text is one of the literals the binder parses: None, True, False, a
// double-quoted text, an integer, or a decimal float (inf and nan too).
consteval bool is_default_literal(const char* t) {
  auto eq = [](const char* a, const char* b) {
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
  };
  if (eq(t, "None") || eq(t, "True") || eq(t, "False") || eq(t, "inf") || eq(t, "nan")) return true;
  std::size_t n = 0;
  while (t[n]) ++n;
  if (n >= 2 && t[0] == '"' && t[n - 1] == '"') {
    for (std::size_t i = 1; i + 1 < n; ++i)
      if (t[i] == '"' || t[i] == '\\') return false;
    return true;
  }
  std::size_t i = (t[0] == '-') ? 1 : 0;
  auto digits = [&] {
    const std::size_t start = i;
    while (t[i] >= '0' && t[i] <= '9') ++i;
    return i > start;
  };
  if (!digits()) return false;
  if (t[i] == '.' && (++i, !digits())) return false;
  if (t[i] == 'e' || t[i] == 'E') {
    ++i;
    if (t[i] == '+' || t[i] == '-') ++i;
    if (!digits()) return false;
  }
  return t[i] == '\0';
}
}  // namespace detail

// One parameter: its name and the Python literal of its default (none: required). A
// default the binder could not parse fails to compile.
struct Param {
  const char* name;
  const char* default_text = nullptr;

  consteval Param(const char* n, const char* d = nullptr) : name(n), default_text(d) {
    if (d != nullptr && !detail::is_default_literal(d)) throw "a default must be a Python literal the binder parses";
  }
};

// ---------------------------------------------------------------------------------------
// Argument types (what call() may take)

// A shared read borrow of an array's buffer, released when the argument is destroyed.
class Borrow {
 public:
  Borrow() = default;
  explicit Borrow(PyObject* array);
  Borrow(Borrow&& o) noexcept : key_(std::exchange(o.key_, nullptr)) {}
  Borrow& operator=(Borrow&& o) noexcept;
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;
  ~Borrow();

 private:
  void* key_ = nullptr;
};

// Number of read borrows currently held (for tests of the release paths).
std::size_t active_borrows();

// Array arguments own a strong reference for the whole call: converting a later argument
// runs Python code (__index__, a lazy sequence's __getitem__) that could otherwise resize
// or free an array we already hold a view of. NumPy refuses to resize a referenced array.
template <class T>
struct Array1 {
  core::View1<T> view;
  Obj obj;
  Borrow borrow;

  std::size_t size() const { return view.len; }
  T operator[](std::size_t i) const { return view[i]; }
  bool contiguous() const { return view.contiguous(); }
  const T* flat() const { return view.flat(); }
};

template <class T>
struct Array2 {
  core::View2<T> view;
  Obj obj;
  Borrow borrow;

  std::size_t rows() const { return view.rows; }
  std::size_t cols() const { return view.cols; }
};

// A 1-D NumPy bool array read as bytes: nonzero = true (a bool array may hold any byte
// when it views other memory, and loading such a byte as C++ bool is undefined).
struct Flags {
  core::View1<std::uint8_t> view;
  Obj obj;
  Borrow borrow;

  std::size_t size() const { return view.len; }
  bool operator[](std::size_t i) const { return view[i] != 0; }
  bool contiguous() const { return view.contiguous(); }
  const std::uint8_t* flat() const { return view.flat(); }
};

// An integer converted to a signed 64-bit value first (TypeError for a non-integer,
// OverflowError beyond 64 bits), then narrowed to T with the OverflowError "out of range
// integral type conversion attempted".
template <class T>
struct Narrowed {
  T value{};
};

// Any Python object, unconverted (the body converts it itself, e.g. an IndexPointerArray).
struct Any {
  PyObject* obj = nullptr;
};

// A file-system path (str, bytes or os.PathLike), in the file-system encoding.
struct Path {
  std::string value;
};

// A sequence of str, its UTF-8 bytes packed into one arena (core::Names). It also keeps a
// reference to each caller's str, so results naming the same texts can hand back the
// caller's own objects (see StrTable).
class StrList {
 public:
  std::size_t size() const { return names_.size(); }
  bool empty() const { return names_.empty(); }
  std::string_view operator[](std::size_t i) const { return names_[i]; }
  core::NameSpan::iterator begin() const { return names_.begin(); }
  core::NameSpan::iterator end() const { return names_.end(); }
  const core::Names& names() const { return names_; }
  operator const core::Names&() const { return names_; }
  operator core::NameSpan() const { return names_.span(); }
  // The caller's str object of element i (borrowed; alive while this list lives).
  PyObject* item(std::size_t i) const { return items_[i]; }
  PyObject* const* items() const { return items_.data(); }

  StrList() = default;
  StrList(StrList&&) noexcept = default;
  StrList& operator=(StrList&& o) noexcept;
  StrList(const StrList&) = delete;
  StrList& operator=(const StrList&) = delete;
  ~StrList();

 private:
  friend struct detail::StrListBuilder;
  core::Names names_;
  core::Vec<PyObject*> items_;  // owned references
};

// A sequence of sequences of str, in one arena (core::NameGroups); element (g, j) is also
// reachable by its flat position group_begin(g) + j, which is how StrTable indexes it.
class StrLists {
 public:
  std::size_t size() const { return groups_.size(); }
  bool empty() const { return groups_.empty(); }
  core::NameSpan operator[](std::size_t g) const { return groups_[g]; }
  const core::NameGroups& groups() const { return groups_; }
  operator const core::NameGroups&() const { return groups_; }
  PyObject* item(std::size_t flat) const { return items_[flat]; }
  PyObject* const* items() const { return items_.data(); }

  StrLists() = default;
  StrLists(StrLists&&) noexcept = default;
  StrLists& operator=(StrLists&& o) noexcept;
  StrLists(const StrLists&) = delete;
  StrLists& operator=(const StrLists&) = delete;
  ~StrLists();

 private:
  friend struct detail::StrListBuilder;
  core::NameGroups groups_;
  core::Vec<PyObject*> items_;  // owned references, flat
};

// Raises ValueError "{name} must be contiguous" unless the 1-D array is a flat run.
template <class T>
void require_contiguous(const Array1<T>& a, std::string_view name);

// ---------------------------------------------------------------------------------------
// Results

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
void list_set(const Obj& list, std::size_t i, Obj item);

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

// Python str objects for names given by id, at most one object per distinct id: rows that
// repeat a name share its str (callers cannot tell but by `is`). Built from an argument
// list it hands back the caller's own objects; built from names a kernel made it creates
// each str on first use. Needs the interpreter lock.
class StrTable {
 public:
  explicit StrTable(const StrList& source);
  explicit StrTable(const StrLists& source);  // ids are flat positions
  explicit StrTable(core::NameSpan names);
  StrTable(const StrTable&) = delete;
  StrTable& operator=(const StrTable&) = delete;
  ~StrTable();

  std::size_t size() const { return n_; }
  // The str of name `id` (a new reference). An id outside the table is a panic.
  Obj get(std::size_t id);

 private:
  PyObject* const* borrowed_ = nullptr;  // the caller's objects, or null
  core::NameSpan names_;
  core::Vec<PyObject*> made_;            // owned, made on first use
  std::size_t n_ = 0;
};

// A list of the names of `ids` in order.
template <class Ids>
Obj names(const Ids& ids, StrTable& table) {
  Obj list = new_list(std::size(ids));
  std::size_t i = 0;
  for (const auto id : ids) list_set(list, i++, table.get(static_cast<std::size_t>(id)));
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
// The interpreter lock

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

// Runs f with the lock released and takes it back on every way out; an exception thrown
// by f is raised again once the lock is held. Taking the lock back may end the thread
// (a daemon thread while the interpreter finalises): that forced unwind must pass through
// us, so it is never started while another exception is in flight and nothing swallows it.
template <class F>
MORVANE_PASSES_FORCED_UNWIND decltype(auto) without_gil(F&& f) {
  using R = std::invoke_result_t<F>;
  PyThreadState* state = PyEval_SaveThread();
  std::exception_ptr failure;
  if constexpr (std::is_void_v<R>) {
    try {
      std::forward<F>(f)();
    } catch (abi::__forced_unwind&) {
      PyEval_RestoreThread(state);
      throw;
    } catch (...) {
      failure = std::current_exception();
    }
    PyEval_RestoreThread(state);
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<R> result;
    try {
      result.emplace(std::forward<F>(f)());
    } catch (abi::__forced_unwind&) {
      PyEval_RestoreThread(state);
      throw;
    } catch (...) {
      failure = std::current_exception();
    }
    PyEval_RestoreThread(state);
    if (failure) std::rethrow_exception(failure);
    return R(std::move(*result));
  }
}

// ---------------------------------------------------------------------------------------
// Implementation details used by the templates below.

namespace detail {

// The contract's argument-error texts.
[[noreturn]] void raise_not_instance(PyObject* obj, std::string_view wanted);
[[noreturn]] void raise_bare_str();

void ensure_numpy();
// Accepts obj when it is an ndarray (subclass too) of exactly `ndim` dimensions whose
// dtype equals or is equivalent to `typenum`; returns null otherwise.
PyObject* match_array(PyObject* obj, int typenum, int ndim);
// Shape, strides and data of an accepted array.
void array_layout(PyObject* arr, const std::byte** data, std::size_t* shape, std::ptrdiff_t* strides);
std::string array_type_text(int typenum, int ndim);
Obj wrap_buffer(void* data, int typenum, int ndim, const std::size_t* shape, void* owner,
                void (*drop)(void*));

template <class T>
constexpr int numpy_type();
template <> constexpr int numpy_type<float>() { return 11; }           // NPY_FLOAT
template <> constexpr int numpy_type<double>() { return 12; }          // NPY_DOUBLE
template <> constexpr int numpy_type<std::int8_t>() { return 1; }      // NPY_BYTE
template <> constexpr int numpy_type<std::uint8_t>() { return 2; }     // NPY_UBYTE
template <> constexpr int numpy_type<std::int16_t>() { return 3; }     // NPY_SHORT
template <> constexpr int numpy_type<std::uint16_t>() { return 4; }    // NPY_USHORT
template <> constexpr int numpy_type<std::int32_t>() { return 5; }     // NPY_INT
template <> constexpr int numpy_type<std::uint32_t>() { return 6; }    // NPY_UINT
template <> constexpr int numpy_type<std::int64_t>() { return 7; }     // NPY_LONG (LP64)
template <> constexpr int numpy_type<std::uint64_t>() { return 8; }    // NPY_ULONG (LP64)
template <> constexpr int numpy_type<bool>() { return 0; }             // NPY_BOOL

std::int64_t to_i64(PyObject* o);
std::uint64_t to_u64(PyObject* o);
double to_f64(PyObject* o);
std::string to_str(PyObject* o);
bool to_bool(PyObject* o);
std::string to_path(PyObject* o);
// Length of a sequence argument, refusing a bare str and non-sequences.
std::size_t sequence_length(PyObject* o);
Obj sequence_item(PyObject* o, std::size_t i);

}  // namespace detail

// ---------------------------------------------------------------------------------------
// Converters: From<T>::convert(PyObject*) -> T, throwing core::Error or PyErrorSet.

template <class T, class = void>
struct From;

template <class T>
struct From<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static T convert(PyObject* o) {
    if constexpr (std::is_signed_v<T>) {
      const std::int64_t v = detail::to_i64(o);
      if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          v > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
        core::raise_overflow("int too big to convert");
      return static_cast<T>(v);
    } else {
      const std::uint64_t v = detail::to_u64(o);
      if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        core::raise_overflow("int too big to convert");
      return static_cast<T>(v);
    }
  }
};
template <class T>
struct From<Narrowed<T>> {
  static Narrowed<T> convert(PyObject* o) {
    const std::int64_t v = detail::to_i64(o);
    if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        v > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
      core::raise_overflow("out of range integral type conversion attempted");
    return Narrowed<T>{static_cast<T>(v)};
  }
};
template <>
struct From<bool> {
  static bool convert(PyObject* o) { return detail::to_bool(o); }
};
template <>
struct From<double> {
  static double convert(PyObject* o) { return detail::to_f64(o); }
};
// A number rounded to the nearest float32 (beyond its range: an infinity, as NumPy does).
template <>
struct From<float> {
  static float convert(PyObject* o) { return core::narrow_to_f32(detail::to_f64(o)); }
};
template <>
struct From<std::string> {
  static std::string convert(PyObject* o) { return detail::to_str(o); }
};
namespace detail {
struct StrListBuilder {
  static StrList list(PyObject* o);
  static StrLists lists(PyObject* o);
};
}  // namespace detail
template <>
struct From<StrList> {
  static StrList convert(PyObject* o) { return detail::StrListBuilder::list(o); }
};
template <>
struct From<StrLists> {
  static StrLists convert(PyObject* o) { return detail::StrListBuilder::lists(o); }
};
template <>
struct From<Any> {
  static Any convert(PyObject* o) { return Any{o}; }
};
template <>
struct From<Path> {
  static Path convert(PyObject* o) { return Path{detail::to_path(o)}; }
};
template <class T>
struct From<std::optional<T>> {
  static std::optional<T> convert(PyObject* o) {
    if (o == Py_None) return std::nullopt;
    return From<T>::convert(o);
  }
};
template <class T>
struct From<std::vector<T>> {
  static std::vector<T> convert(PyObject* o) {
    const std::size_t n = detail::sequence_length(o);
    std::vector<T> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      Obj item = detail::sequence_item(o, i);
      out.push_back(From<T>::convert(item.get()));
    }
    return out;
  }
};
namespace detail {
// The array argument `o` with exactly `ndim` dimensions of element type `typenum`, held
// (a strong reference and a read borrow) by `held`; the binding layer's TypeError else.
template <class View, class Held>
void accept_array(PyObject* o, int typenum, int ndim, std::size_t* shape, std::ptrdiff_t* strides, View& view,
                  Held& held) {
  ensure_numpy();
  PyObject* a = match_array(o, typenum, ndim);
  if (a == nullptr) raise_not_instance(o, array_type_text(typenum, ndim));
  array_layout(a, &view.data, shape, strides);
  held.obj = Obj::borrow(a);
  held.borrow = Borrow(a);
}
template <class A, class T>
A accept_array1(PyObject* o, int typenum) {
  A r;
  std::size_t shape[1];
  std::ptrdiff_t strides[1];
  accept_array(o, typenum, 1, shape, strides, r.view, r);
  r.view.len = shape[0];
  r.view.stride = strides[0];
  return r;
}
}  // namespace detail

template <class T>
struct From<Array1<T>> {
  static Array1<T> convert(PyObject* o) { return detail::accept_array1<Array1<T>, T>(o, detail::numpy_type<T>()); }
};
template <>
struct From<Flags> {
  static Flags convert(PyObject* o) { return detail::accept_array1<Flags, bool>(o, detail::numpy_type<bool>()); }
};
template <class T>
struct From<Array2<T>> {
  static Array2<T> convert(PyObject* o) {
    Array2<T> r;
    std::size_t shape[2];
    std::ptrdiff_t strides[2];
    detail::accept_array(o, detail::numpy_type<T>(), 2, shape, strides, r.view, r);
    r.view.rows = shape[0];
    r.view.cols = shape[1];
    r.view.row_stride = strides[0];
    r.view.col_stride = strides[1];
    return r;
  }
};

// Tries the conversion without raising: the array if `o` is a 1-D array of T.
template <class T>
std::optional<Array1<T>> try_array1(PyObject* o) {
  detail::ensure_numpy();
  if (detail::match_array(o, detail::numpy_type<T>(), 1) == nullptr) return std::nullopt;
  return From<Array1<T>>::convert(o);
}

// ---------------------------------------------------------------------------------------
// Result templates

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

template <class T>
void require_contiguous(const Array1<T>& a, std::string_view name) {
  if (!a.contiguous()) core::raise_value(std::string(name) + " must be contiguous");
}

}  // namespace bind
