// The regulon-name grammar. Every suffix is ASCII and trimming never splits a character,
// so cuts work on the UTF-8 bytes directly.
#include "module/regulon_names.h"

#include <array>

namespace core {

namespace {

// Each pass of the loop below tries every suffix, so the order here only decides which cut comes
// first within a pass.
constexpr std::array<std::string_view, 6> kSuffixes = {"_regulon", "_extended", "_activator", "_repressor", "(+)", "(-)"};

bool ends_with(std::string_view s, std::string_view suf) {
  return s.size() >= suf.size() && s.substr(s.size() - suf.size()) == suf;
}

}  // namespace

std::string tf_from_regulon_name_rs(std::string_view name) {
  std::string_view s = trim_unicode_ws(name);
  // Take "GATA1_extended (+)". The first pass cuts "(+)" and trims the space, giving
  // "GATA1_extended". The second pass cuts "_extended", giving "GATA1". The third pass changes
  // nothing, so the loop breaks.
  for (;;) {
    const std::size_t before = s.size();
    for (std::string_view suf : kSuffixes) {
      if (ends_with(s, suf)) s = trim_unicode_ws(s.substr(0, s.size() - suf.size()));
    }
    if (s.size() == before) break;
  }
  return std::string(s);
}

std::optional<std::string_view> regulon_polarity_rs(std::string_view name) {
  const std::string_view s = trim_unicode_ws(name);
  // Only the final suffix counts, and the repressor forms are tested first. For example,
  // "X(+)_regulon" has no polarity.
  if (ends_with(s, "_repressor") || ends_with(s, "(-)")) return std::string_view("repressor");
  if (ends_with(s, "_activator") || ends_with(s, "(+)")) return std::string_view("activator");
  return std::nullopt;
}

std::string vantile_tf_key_rs(std::string_view name, bool with_polarity) {
  std::string tf = tf_from_regulon_name_rs(name);
  if (with_polarity) {
    if (auto pol = regulon_polarity_rs(name)) {
      tf += '_';
      tf += *pol;
    }
  }
  return tf;
}

bool any_regulon_polarity(NameSpan names, std::size_t count) {
  // The count is clamped to the list size, so the default maximum scans every name.
  const std::size_t n = count < names.size() ? count : names.size();
  for (std::size_t i = 0; i < n; ++i)
    if (regulon_polarity_rs(names[i])) return true;
  return false;
}

}  // namespace core
