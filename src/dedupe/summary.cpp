// One tally entry per distinct name (count, first position) through the keyed name map;
// only the repeated names are sorted.
#include "dedupe/summary.h"

#include <algorithm>

#include "core/name_map.h"

namespace dedupe {

DuplicateTally duplicate_gene_summary_rs(const core::Names& names, std::uint64_t max_examples) {
  DuplicateTally out;
  const std::size_t n = names.size();
  core::NameMap index(n);
  core::Vec<std::uint64_t> count, first;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t next = count.size();
    const std::size_t t = index.insert_first(names[i], next);
    if (t == next) {
      count.push_back(1);
      first.push_back(i);
    } else {
      ++count[t];
    }
  }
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
