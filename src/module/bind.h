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
#include "core/error.h"
#include "core/view.h"
#include "module/py.h"

namespace bind {

// ---------------------------------------------------------------------------------------
// Parameters

struct Param {
  const char* name;
  const char* default_text = nullptr;  // Python literal: None, True, False, 5, 0.03, "text"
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

template <class T>
struct Array1 {
  core::View1<T> view;
  PyObject* obj = nullptr;  // borrowed from the call's arguments
  Borrow borrow;

  std::size_t size() const { return view.len; }
  T operator[](std::size_t i) const { return view[i]; }
  bool contiguous() const { return view.contiguous(); }
  const T* flat() const { return view.flat(); }
};

template <class T>
struct Array2 {
  core::View2<T> view;
  PyObject* obj = nullptr;
  Borrow borrow;

  std::size_t rows() const { return view.rows; }
  std::size_t cols() const { return view.cols; }
};

// Any Python object, unconverted (the body converts it itself, e.g. an IndexPointerArray).
struct Any {
  PyObject* obj = nullptr;
};

// A file-system path (str, bytes or os.PathLike), in the file-system encoding.
struct Path {
  std::string value;
};

using StrList = std::vector<std::string>;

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

// A dict with keys in the given order.
struct DictItem {
  const char* key;
  Obj value;
};
Obj dict(std::initializer_list<DictItem> items);

// NumPy arrays that take over a buffer without copying it; the array's base object keeps
// the buffer alive.
template <class T>
Obj array(core::Vec<T>&& data);
template <class T>
Obj array2(core::Vec<T>&& data, std::size_t rows, std::size_t cols);  // C order

// ---------------------------------------------------------------------------------------
// The interpreter lock

// Releases the lock for the scope; it is taken back on every way out, including an
// exception, so errors found while released are raised with the lock held.
class Unlocked {
 public:
  Unlocked() : state_(PyEval_SaveThread()) {}
  ~Unlocked() { PyEval_RestoreThread(state_); }
  Unlocked(const Unlocked&) = delete;
  Unlocked& operator=(const Unlocked&) = delete;

 private:
  PyThreadState* state_;
};

template <class F>
decltype(auto) without_gil(F&& f) {
  Unlocked u;
  return std::forward<F>(f)();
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
template <>
struct From<bool> {
  static bool convert(PyObject* o) { return detail::to_bool(o); }
};
template <>
struct From<double> {
  static double convert(PyObject* o) { return detail::to_f64(o); }
};
// A number rounded to the nearest float32.
template <>
struct From<float> {
  static float convert(PyObject* o) { return static_cast<float>(detail::to_f64(o)); }
};
template <>
struct From<std::string> {
  static std::string convert(PyObject* o) { return detail::to_str(o); }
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
template <class T>
struct From<Array1<T>> {
  static Array1<T> convert(PyObject* o) {
    detail::ensure_numpy();
    PyObject* a = detail::match_array(o, detail::numpy_type<T>(), 1);
    if (a == nullptr) detail::raise_not_instance(o, detail::array_type_text(detail::numpy_type<T>(), 1));
    Array1<T> r;
    std::size_t shape[1];
    std::ptrdiff_t strides[1];
    detail::array_layout(a, &r.view.data, shape, strides);
    r.view.len = shape[0];
    r.view.stride = strides[0];
    r.obj = a;
    r.borrow = Borrow(a);
    return r;
  }
};
template <class T>
struct From<Array2<T>> {
  static Array2<T> convert(PyObject* o) {
    detail::ensure_numpy();
    PyObject* a = detail::match_array(o, detail::numpy_type<T>(), 2);
    if (a == nullptr) detail::raise_not_instance(o, detail::array_type_text(detail::numpy_type<T>(), 2));
    Array2<T> r;
    std::size_t shape[2];
    std::ptrdiff_t strides[2];
    detail::array_layout(a, &r.view.data, shape, strides);
    r.view.rows = shape[0];
    r.view.cols = shape[1];
    r.view.row_stride = strides[0];
    r.view.col_stride = strides[1];
    r.obj = a;
    r.borrow = Borrow(a);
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

template <class T>
Obj array(core::Vec<T>&& data) {
  const std::size_t shape[1] = {data.size()};
  auto* owner = new core::Vec<T>(std::move(data));
  return detail::wrap_buffer(owner->data(), detail::numpy_type<T>(), 1, shape, owner,
                             [](void* p) { delete static_cast<core::Vec<T>*>(p); });
}
template <class T>
Obj array2(core::Vec<T>&& data, std::size_t rows, std::size_t cols) {
  const std::size_t shape[2] = {rows, cols};
  auto* owner = new core::Vec<T>(std::move(data));
  return detail::wrap_buffer(owner->data(), detail::numpy_type<T>(), 2, shape, owner,
                             [](void* p) { delete static_cast<core::Vec<T>*>(p); });
}

template <class T>
void require_contiguous(const Array1<T>& a, std::string_view name) {
  if (!a.contiguous()) core::raise_value(std::string(name) + " must be contiguous");
}

}  // namespace bind
