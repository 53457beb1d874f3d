// Regulon pairs from columns. Labels and members are interned to dense ids; rows are put in
// label order by a stable counting sort, and each label's repeated members are dropped with
// one array stamped by label instead of a hash set per label.
#include "assembly/pairs.h"

#include <algorithm>
#include <string>

#include "core/buckets.h"
#include "core/checked.h"
#include "core/error.h"
#include "core/format.h"
#include "core/name_map.h"

namespace assembly {

void validate_regulon_pair_lengths(std::size_t groups, std::size_t features) {
  if (groups != features)
    core::raise_value(core::cat("groups length ", groups, " does not match features length ", features));
}

RegulonPairs regulon_pairs_from_columns(const core::Names& groups, const core::Names& features,
                                        bool suffix_with_index) {
  const std::size_t n = std::min(groups.size(), features.size());
  core::NameInterner group_ids, feature_ids;
  core::Vec<std::size_t> row_group(n), row_feature(n), feature_first;
  for (std::size_t i = 0; i < n; ++i) {
    row_group[i] = group_ids.intern(groups[i]);
    const std::string_view feature = features[i];
    row_feature[i] = core::dense_id(feature_ids, feature, core::hash_name(feature),
                                    [&](std::size_t) { feature_first.push_back(i); });
  }
  const std::size_t n_groups = group_ids.size();

  const core::Vec<std::size_t> offsets = core::bucket_offsets(row_group, n_groups);
  const core::Vec<std::size_t> by_group = core::bucket_values(row_group, row_feature, offsets);

  RegulonPairs out;
  out.feature_offsets.reserve(n_groups + 1);
  out.feature_offsets.push_back(0);
  core::Vec<std::size_t> taken_by(feature_ids.size(), 0);  // 1 + the last group that took it
  for (std::size_t g = 0; g < n_groups; ++g) {
    for (std::size_t j = offsets[g]; j < offsets[g + 1]; ++j) {
      const std::size_t f = by_group[j];
      if (taken_by[f] == g + 1) continue;
      taken_by[f] = g + 1;
      out.features.push_back(feature_first[f]);
    }
    out.feature_offsets.push_back(out.features.size());
  }

  std::string name;
  for (std::size_t g = 0; g < n_groups; ++g) {
    name.assign(group_ids.name(g));
    name += "_vantile";
    if (suffix_with_index) name += core::cat("_", g);
    out.names.push_back(name);
  }
  return out;
}

}  // namespace assembly
