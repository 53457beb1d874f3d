// The regulon-name grammar: factor name, polarity and grouping key of a regulon name such
// as "GATA1_extended (+)". Python-free, stateless, any thread.
#pragma once
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "core/names.h"
#include "core/text.h"

namespace core {

// The factor name: trimmed, with the listed suffixes cut (and re-trimmed) until none ends it.
std::string tf_from_regulon_name_rs(std::string_view name);
// "activator", "repressor", or none, from the very end of the trimmed name.
std::optional<std::string_view> regulon_polarity_rs(std::string_view name);
// "{factor}_{polarity}" when asked for and the name has a polarity, else the factor name.
std::string vantile_tf_key_rs(std::string_view name, bool with_polarity);
// Whether any of the first `count` names (all of them when there are fewer) has a
// polarity: a call keys all its regulons with polarity or none of them.
bool any_regulon_polarity(NameSpan names, std::size_t count = std::numeric_limits<std::size_t>::max());

}  // namespace core
