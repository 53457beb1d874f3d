// Text rules shared by several subsystems: Unicode white-space trimming, chromosome-name
// normalisation, and sort keys that put floats in IEEE 754 total order. Texts are UTF-8
// bytes; std::string_view's own comparison is the bytewise order (unsigned bytes, a proper
// prefix first) wherever names are sorted. Python-free, stateless.
#pragma once
#include <bit>
#include <cstdint>
#include <string>
#include <string_view>

namespace core {

// Trims characters with the Unicode White_Space property from both ends of UTF-8 text.
std::string_view trim_unicode_ws(std::string_view s);

// Trimmed; a leading "chr" in any ASCII case dropped; ASCII letters upper-cased; "M" -> "MT".
std::string normalise_chrom_name(std::string_view name);

// Unsigned keys whose order is the IEEE 754 total order of the value: -NaN < -inf < ...
// < -0.0 < +0.0 < ... < +inf < +NaN. Float32 values widen to float64 first, so both
// widths share one key space.
inline std::uint64_t total_order_key(double v) {
  const std::uint64_t b = std::bit_cast<std::uint64_t>(v);
  return (b >> 63) ? ~b : (b | (std::uint64_t{1} << 63));
}
inline std::uint64_t total_order_key(float v) { return total_order_key(static_cast<double>(v)); }

}  // namespace core
