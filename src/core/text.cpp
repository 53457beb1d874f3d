// Text rules shared by several subsystems. Trimming works on UTF-8 bytes directly: white
// space is at most three bytes long, so a cut never splits a character.
#include "core/text.h"

namespace core {

namespace {

bool is_ws(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Length in bytes of a white-space character starting at s[i], or 0.
std::size_t ws_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return is_ws(b) ? 1 : 0;
  if ((b & 0xE0) == 0xC0 && i + 1 < s.size()) {
    const char32_t c = (char32_t(b & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F);
    return is_ws(c) ? 2 : 0;
  }
  if ((b & 0xF0) == 0xE0 && i + 2 < s.size()) {
    const char32_t c = (char32_t(b & 0x0F) << 12) | (char32_t(static_cast<unsigned char>(s[i + 1]) & 0x3F) << 6) |
                       (static_cast<unsigned char>(s[i + 2]) & 0x3F);
    return is_ws(c) ? 3 : 0;
  }
  return 0;
}

// Length of a white-space character ending at s[end-1], or 0 (white space is 1 to 3 bytes).
std::size_t ws_before(std::string_view s, std::size_t end) {
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    const std::size_t start = end - len;
    const auto b = static_cast<unsigned char>(s[start]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: the character starts further back
    return ws_at(s, start) == len ? len : 0;
  }
  return 0;
}

}  // namespace

std::string_view trim_unicode_ws(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    const std::size_t n = ws_at(s, b);
    if (n == 0) break;
    b += n;
  }
  std::size_t e = s.size();
  while (e > b) {
    const std::size_t n = ws_before(s, e);
    if (n == 0) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

std::string normalise_chrom_name(std::string_view name) {
  std::string_view s = trim_unicode_ws(name);
  if (s.size() >= 3 && (s[0] | 0x20) == 'c' && (s[1] | 0x20) == 'h' && (s[2] | 0x20) == 'r') s.remove_prefix(3);
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (out == "M") out = "MT";
  return out;
}

}  // namespace core
