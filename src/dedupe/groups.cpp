// Grouping by exact bytes through the keyed name map; a group is remembered by the column
// of its first occurrence, so the caller can hand back the caller's own str objects.
#include "dedupe/groups.h"

#include "core/name_map.h"

namespace dedupe {

GeneGroups dedupe_gene_groups(const core::Names& names) {
  GeneGroups out;
  const std::size_t n = names.size();
  out.group_of.resize(n);
  core::NameMap index(n);
  for (std::size_t c = 0; c < n; ++c) {
    const std::size_t next = out.first_column.size();
    const std::size_t g = index.insert_first(names[c], next);
    if (g == next) out.first_column.push_back(c);
    out.group_of[c] = g;
  }
  return out;
}

}  // namespace dedupe
