// Size arithmetic on input-derived numbers, and float-to-integer conversions. Sizes that
// overflow become MemoryError instead of a wrapped allocation; float conversions
// saturate and send NaN to 0, since a plain cast of those values is undefined behaviour.
#pragma once
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "core/error.h"

namespace core {

// a * b, raising MemoryError (with the saturated byte count) when it overflows.
inline std::size_t mul_size(std::size_t a, std::size_t b) {
  std::size_t r;
  if (__builtin_mul_overflow(a, b, &r)) raise_out_of_memory(std::numeric_limits<std::uint64_t>::max());
  return r;
}
inline std::size_t add_size(std::size_t a, std::size_t b) {
  std::size_t r;
  if (__builtin_add_overflow(a, b, &r)) raise_out_of_memory(std::numeric_limits<std::uint64_t>::max());
  return r;
}
// Bytes for n elements of T, overflow-checked.
template <class T>
std::size_t bytes_for(std::size_t n) {
  return mul_size(n, sizeof(T));
}

// Saturating float -> integer conversion: truncates toward zero, clamps to the target
// range, NaN gives 0.
template <class I, class F>
I saturating_cast(F v) {
  static_assert(std::is_integral_v<I> && std::is_floating_point_v<F>);
  if (std::isnan(v)) return 0;
  constexpr I lo = std::numeric_limits<I>::min();
  constexpr I hi = std::numeric_limits<I>::max();
  // 2^digits is exactly representable in F; anything at or above it saturates.
  const F upper = std::ldexp(F(1), std::numeric_limits<I>::digits);
  if (v >= upper) return hi;
  if constexpr (std::is_signed_v<I>) {
    if (v <= F(lo)) return lo;  // lo = -2^digits is exact
  } else {
    if (v <= F(0)) return 0;
  }
  return static_cast<I>(v);
}

// a + b in T's own arithmetic: floats round as usual, integers wrap (added as unsigned,
// where overflow is defined) instead of being undefined behaviour.
template <class T>
inline T wrapping_add(T a, T b) {
  if constexpr (std::is_integral_v<T>) {
    using U = std::make_unsigned_t<T>;
    return static_cast<T>(static_cast<U>(a) + static_cast<U>(b));
  } else {
    return a + b;
  }
}

// A float64 rounded to the nearest float32, defined for every input: beyond the float32
// range it becomes an infinity of the same sign, as NumPy's conversion does (a plain cast
// of such a value is undefined behaviour).
inline float narrow_to_f32(double v) {
  // Halfway between FLT_MAX and the next power of two rounds up (FLT_MAX is odd).
  constexpr double kOverflow = 0x1.ffffffp127;
  if (v >= kOverflow) return std::numeric_limits<float>::infinity();
  if (v <= -kOverflow) return -std::numeric_limits<float>::infinity();
  if (v > static_cast<double>(std::numeric_limits<float>::max())) return std::numeric_limits<float>::max();
  if (v < -static_cast<double>(std::numeric_limits<float>::max())) return -std::numeric_limits<float>::max();
  return static_cast<float>(v);
}

}  // namespace core
