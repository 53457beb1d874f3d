// One tally entry per distinct name (count, first position) from the name grouping; only
// the repeated names are sorted.
#include "dedupe/summary.h"

#include <algorithm>

#include "dedupe/groups.h"

namespace dedupe {

DuplicateTally duplicate_gene_summary_rs(const core::Names& names, std::uint64_t max_examples) {
  DuplicateTally out;
  const GeneGroups groups = dedupe_gene_groups(names);
  const core::Vec<std::uint64_t>& first = groups.first_column;
  core::Vec<std::uint64_t> count(groups.n_groups(), 0);
  for (const std::uint64_t g : groups.group_of) ++count[g];
  const std::size_t n = names.size();
  out.surplus = n - count.size();
  if (max_examples == 0 || out.surplus == 0) return out;
  core::Vec<std::size_t> repeated;
  for (std::size_t t = 0; t < count.size(); ++t)
    if (count[t] >= 2) repeated.push_back(t);
  // First positions are distinct, so the order is total.
  std::sort(repeated.begin(), repeated.end(), [&](std::size_t a, std::size_t b) {
    return count[a] != count[b] ? count[a] > count[b] : first[a] < first[b];
  });
  const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(max_examples, repeated.size()));
  for (std::size_t j = 0; j < k; ++j) out.example_first.push_back(first[repeated[j]]);
  return out;
}

}  // namespace dedupe
