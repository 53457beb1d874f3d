// Grouping by exact bytes through the keyed name map; a group is remembered by the column
// of its first occurrence, so the caller can hand back the caller's own str objects.
#include "dedupe/groups.h"

#include "core/name_map.h"

namespace dedupe {

GeneGroups dedupe_gene_groups(const core::Names& names) {
  GeneGroups out;
  core::NameMap index(names.size());
  out.group_of = core::dense_ids<std::uint64_t>(
      names.size(), index, [&](std::size_t c) { return names[c]; },
      [&](std::size_t c, std::size_t) { out.first_column.push_back(c); });
  return out;
}

}  // namespace dedupe
