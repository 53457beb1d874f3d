// Unicode default lower-casing of UTF-8 text: full mappings (one character may become
// several), the Final_Sigma condition, no language tailoring. Python-free, stateless, any
// thread. The one place that reaches the Unicode library, so nothing else includes it.
#pragma once
#include <string>
#include <string_view>

namespace core {

// ASCII text is mapped byte by byte without the library. Raises ValueError for a
// non-ASCII text of 2 GiB or more (beyond the library's lengths).
std::string lower_full(std::string_view utf8);

}  // namespace core
