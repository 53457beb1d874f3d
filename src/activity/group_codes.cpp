// Group coding: one pass registers labels in order of first appearance, a stable sort of
// the entry positions fixes the codes, and the provisional codes are remapped in place.
// The sort moves 32-bit positions only; labels stay where the caller's arena holds them.
#include "activity/group_codes.h"

#include <algorithm>
#include <limits>
#include <string_view>

#include "core/error.h"
#include "core/format.h"
#include "core/name_map.h"
#include "core/text.h"

namespace activity {

GroupCodes specificity_group_codes_order_impl(core::NameSpan labels, core::View1<std::uint8_t> missing,
                                              const std::optional<core::View1<double>>& numeric_values) {
  const std::size_t n = labels.size();
  if (missing.size() != n)
    core::raise_value(core::cat("labels has length ", n, " but missing has length ", missing.size()));
  if (numeric_values && numeric_values->size() != n)
    core::raise_value(core::cat("numeric_values has length ", numeric_values->size(), " but labels has length ", n));

  GroupCodes out;
  out.codes.resize(n);
  core::NameMap registry;
  core::Vec<std::string_view> entry_label;
  core::Vec<std::uint64_t> entry_first;
  core::Vec<std::uint64_t> entry_key;  // total-order key of the numeric value
  constexpr std::size_t kMaxGroups = std::size_t{std::numeric_limits<std::int32_t>::max()} + 1;
  for (std::size_t i = 0; i < n; ++i) {
    if (missing[i] != 0) {
      out.codes[i] = -1;
      continue;
    }
    const std::string_view label = labels[i];
    const std::size_t entry = core::dense_id(registry, label, core::hash_name(label), [&](std::size_t next) {
      if (next == kMaxGroups)
        core::raise_value(core::cat("labels has more than ", kMaxGroups, " distinct values; group codes are int32"));
      entry_label.push_back(label);
      entry_first.push_back(i);
      if (numeric_values) entry_key.push_back(core::total_order_key((*numeric_values)[i]));
    });
    out.codes[i] = static_cast<std::int32_t>(entry);
  }

  const std::size_t m = entry_label.size();
  core::Vec<std::uint32_t> order(m);
  for (std::size_t e = 0; e < m; ++e) order[e] = static_cast<std::uint32_t>(e);
  // Labels are distinct, so neither order ever falls through to the first index.
  if (numeric_values) {
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
      if (entry_key[a] != entry_key[b]) return entry_key[a] < entry_key[b];
      return entry_label[a] < entry_label[b];
    });
  } else {
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return entry_label[a] < entry_label[b]; });
  }

  core::Vec<std::int32_t> rank(m);
  out.first_indices.resize(m);
  for (std::size_t k = 0; k < m; ++k) {
    rank[order[k]] = static_cast<std::int32_t>(k);
    out.first_indices[k] = entry_first[order[k]];
  }
  for (std::int32_t& c : out.codes)
    if (c >= 0) c = rank[static_cast<std::size_t>(c)];
  return out;
}

}  // namespace activity
