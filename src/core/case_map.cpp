// Lower-casing through ICU's case mapper with the root locale: an explicit "" rather than
// the process default, which would tailor the mapping to a Turkish or Lithuanian locale.
#include "core/case_map.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>
#include <unicode/utypes.h>

#include <cstdint>
#include <limits>

#include "core/error.h"
#include "core/format.h"

namespace core {

std::string lower_full(std::string_view utf8) {
  bool ascii = true;
  for (const char ch : utf8) ascii &= static_cast<unsigned char>(ch) < 0x80;
  if (ascii) {
    std::string out(utf8);
    for (char& ch : out)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return out;
  }
  if (utf8.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    raise_value(cat("text of ", utf8.size(), " bytes is too long to lower-case"));
  std::string out;
  out.reserve(utf8.size() + 8);
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(utf8.data(), static_cast<std::int32_t>(utf8.size())), sink,
                            nullptr, status);
  if (status == U_MEMORY_ALLOCATION_ERROR) raise_out_of_memory(utf8.size() * 3);
  if (U_FAILURE(status)) panic(cat("lower-casing failed: ICU error ", static_cast<int>(status)));
  return out;
}

}  // namespace core
