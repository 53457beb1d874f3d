// Text rules shared by several subsystems: Unicode white-space trimming, chromosome-name
// normalisation, and sort keys that put floats in IEEE 754 total order. Texts are UTF-8
// bytes; std::string_view's own comparison is the bytewise order (unsigned bytes, a proper
// prefix first) wherever names are sorted. Python-free, stateless.
#pragma once
#include <bit>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace core {

// Trims characters with the Unicode White_Space property from both ends of UTF-8 text.
std::string_view trim_unicode_ws(std::string_view s);

// Trimmed; a leading "chr" in any ASCII case dropped; ASCII letters upper-cased; "M" -> "MT".
std::string normalise_chrom_name(std::string_view name);

namespace detail {
template <class Bits>
struct KeyLane {  // a GCC vector: its element type
  using type = std::remove_cvref_t<decltype(std::declval<Bits&>()[0])>;
};
template <std::unsigned_integral U>
struct KeyLane<U> {
  using type = U;
};
}  // namespace detail

// Unsigned keys whose order is the IEEE 754 total order of the value: -NaN < -inf < ...
// < -0.0 < +0.0 < ... < +inf < +NaN. total_order_bits keys the bit pattern of a float of
// its width (std::uint32_t for float32, std::uint64_t for float64), or several side by
// side as a GCC vector of such lanes, so vector kernels key exactly as scalar code does. A
// caller with a tie rule of its own (-0.0 with +0.0, NaN last) applies it to the value
// first and keys the result. (Always inlined, so no vector crosses a call and GCC's note on
// the vector ABI does not apply.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
template <class Bits>
[[gnu::always_inline]] inline Bits total_order_bits(const Bits& b) {
  using Lane = typename detail::KeyLane<Bits>::type;
  constexpr unsigned top = 8 * sizeof(Lane) - 1;
  const Bits negative = Bits{} - (b >> top);  // all ones where the sign bit is set
  return b ^ (negative | (Lane{1} << top));
}

// The bit pattern whose key is k.
template <class Bits>
[[gnu::always_inline]] inline Bits from_total_order_bits(const Bits& k) {
  using Lane = typename detail::KeyLane<Bits>::type;
  constexpr unsigned top = 8 * sizeof(Lane) - 1;
  return k ^ (((k >> top) - 1) | (Lane{1} << top));
}
#pragma GCC diagnostic pop

// The key of a value; float32 values widen to float64 first, so both widths share one key
// space.
inline std::uint64_t total_order_key(double v) { return total_order_bits(std::bit_cast<std::uint64_t>(v)); }
inline std::uint64_t total_order_key(float v) { return total_order_key(static_cast<double>(v)); }

}  // namespace core
