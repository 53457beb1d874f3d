// Message formatting. Numbers are written the one way every message needs: integers in
// decimal, floats as the shortest text that reads back to the same value of their own
// width, never in exponent form, "NaN" / "inf" / "-inf" for the non-finite ones.
#pragma once
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace core {

std::string format_f64(double v);
std::string format_f32(float v);

namespace detail {
inline void append(std::string& out, std::string_view s) { out.append(s); }
inline void append(std::string& out, const char* s) { out.append(s); }
inline void append(std::string& out, const std::string& s) { out.append(s); }
inline void append(std::string& out, char c) { out.push_back(c); }
inline void append(std::string& out, double v) { out.append(format_f64(v)); }
inline void append(std::string& out, float v) { out.append(format_f32(v)); }
template <std::integral I>
  requires(!std::same_as<I, char> && !std::same_as<I, bool>)
void append(std::string& out, I v) {
  out.append(std::to_string(v));
}
inline void append(std::string& out, bool b) { out.append(b ? "true" : "false"); }
}  // namespace detail

// cat("row_ptr[", i, "] = ", v): concatenates pieces, formatting numbers as above.
template <class... A>
std::string cat(const A&... pieces) {
  std::string out;
  (detail::append(out, pieces), ...);
  return out;
}

// A text written as a double-quoted literal with escapes: \" \\ \t \r \n \0, and
// \u{hex} for other control characters, non-printable characters and combining marks.
std::string quote_debug(std::string_view utf8);

}  // namespace core
