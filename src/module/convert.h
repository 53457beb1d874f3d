// Converters: From<T>::convert(PyObject*) -> T for every argument kind of module/args.h,
// throwing core::Error or PyErrorSet. The binder (module/entry.h) picks one per parameter
// from the C++ type of call()'s parameter. Needs the interpreter lock.
#pragma once
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/checked.h"
#include "core/error.h"
#include "module/args.h"
#include "module/ndarray.h"
#include "module/py.h"

namespace bind {

// The array a parameter takes: its element type code and dimensionality (no array: a code
// of -1). A sequence or an optional of arrays takes what its members take.
struct ArrayNeed {
  int typenum = -1;
  int ndim = 0;
  bool operator==(const ArrayNeed&) const = default;
};

// One typed twin of a registered function: its name and the array each parameter takes.
struct Twin {
  std::string name;
  std::vector<ArrayNeed> needs;
};

// An array argument refused by its requirement, raised once the binder knows which
// parameter it was and which twins the function has (module/entry.h).
struct ArrayMismatch {
  std::string received;  // "ndarray[float32, ndim=2]", or the type's name for a non-array
  std::string wanted;    // "ndarray[float64, ndim=2]"
  ArrayNeed held;        // what the received array holds, when one of our types in native order
};

namespace detail {

// The contract's argument-error texts.
[[noreturn]] void raise_not_instance(PyObject* obj, std::string_view wanted);
[[noreturn]] void raise_bare_str();
// Sets the TypeError of a refused array: "'{received}' object is not an instance of
// '{wanted}'", then " ({twin} takes {dtype})" when a twin takes the received array at
// parameter `param`.
void set_array_mismatch(const ArrayMismatch& e, std::span<const Twin> twins = {}, std::size_t param = 0);
ArrayMismatch array_mismatch(PyObject* o, int typenum, int ndim);

std::int64_t to_i64(PyObject* o);
std::uint64_t to_u64(PyObject* o);
double to_f64(PyObject* o);
std::string to_str(PyObject* o);
bool to_bool(PyObject* o);
std::string to_path(PyObject* o);
// Length of a sequence argument, refusing a bare str and non-sequences.
std::size_t sequence_length(PyObject* o);
Obj sequence_item(PyObject* o, std::size_t i);

struct StrListBuilder {
  static StrList list(PyObject* o);
  static StrLists lists(PyObject* o);
  static StrObjects objects(PyObject* o);
};

}  // namespace detail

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
template <>
struct From<StrList> {
  static StrList convert(PyObject* o) { return detail::StrListBuilder::list(o); }
};
template <>
struct From<StrObjects> {
  static StrObjects convert(PyObject* o) { return detail::StrListBuilder::objects(o); }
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
  if (a == nullptr) throw array_mismatch(o, typenum, ndim);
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

// The array parameter type P takes (module/entry.h records it for every twin).
template <class P>
struct NeedOf {
  static constexpr ArrayNeed value{};
};
template <class T>
struct NeedOf<Array1<T>> {
  static constexpr ArrayNeed value{detail::numpy_type<T>(), 1};
};
template <class T>
struct NeedOf<Array2<T>> {
  static constexpr ArrayNeed value{detail::numpy_type<T>(), 2};
};
template <>
struct NeedOf<Flags> {
  static constexpr ArrayNeed value{detail::numpy_type<bool>(), 1};
};
template <class T>
struct NeedOf<std::vector<T>> : NeedOf<T> {};
template <class T>
struct NeedOf<std::optional<T>> : NeedOf<T> {};

// Tries the conversion without raising: the array if `o` is a 1-D array of T.
template <class T>
std::optional<Array1<T>> try_array1(PyObject* o) {
  detail::ensure_numpy();
  if (detail::match_array(o, detail::numpy_type<T>(), 1) == nullptr) return std::nullopt;
  return From<Array1<T>>::convert(o);
}

}  // namespace bind
