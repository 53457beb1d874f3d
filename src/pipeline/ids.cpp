// Interning, grouping and key ordering for the staging kernels. The key
// order is a least-significant-digit radix sort that skips every digit all keys share;
// 32-bit keys travel with their position in one 64-bit word.
#include "pipeline/ids.h"

#include <algorithm>
#include <numeric>
#include <type_traits>
#include <utility>

#include "core/buckets.h"

namespace pipeline {

core::Vec<std::size_t> intern_all(core::NameSpan names, core::NameInterner& interner) {
  return core::dense_ids<std::size_t>(names.size(), interner, [&](std::size_t i) { return names[i]; });
}

core::Vec<std::size_t> find_all(core::NameSpan names, const core::NameInterner& interner) {
  core::Vec<std::size_t> ids(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) ids[i] = interner.find(names[i]);
  return ids;
}

Groups group_positions(const core::Vec<std::size_t>& ids, std::size_t n_groups) {
  Groups g;
  g.offsets = core::bucket_offsets(ids, n_groups);  // kNoId is past every group: left out
  g.members = core::bucket_positions(ids, g.offsets);
  return g;
}

GeneLinks distinct_gene_links(const core::Vec<std::size_t>& gene_of, std::size_t n_genes,
                              const core::Vec<std::size_t>& peak_of, core::Vec<std::size_t>& peak_mark) {
  GeneLinks out;
  const Groups by_gene = group_positions(gene_of, n_genes);
  out.offsets.reserve(n_genes + 1);
  out.rows.reserve(gene_of.size());
  for (std::size_t g = 0; g < n_genes; ++g) {
    for (std::size_t j = by_gene.begin(g); j < by_gene.end(g); ++j) {
      const std::size_t row = by_gene.members[j];
      if (peak_mark[peak_of[row]] == g + 1) continue;
      peak_mark[peak_of[row]] = g + 1;
      out.rows.push_back(row);
    }
    out.offsets.push_back(out.rows.size());
  }
  return out;
}

namespace {

// Below this many keys the histograms cost more than the comparisons they save.
constexpr std::size_t kRadixMin = 1024;
constexpr unsigned kDigitBits = 11;
constexpr std::size_t kBuckets = std::size_t{1} << kDigitBits;

// Least-significant-digit radix sort of `items` by n_digits digits of kDigitBits bits,
// digit(item, d) giving digit d. Stable; a digit that all items share moves nothing.
template <class T, class Digit>
void radix_sort(core::Vec<T>& items, unsigned n_digits, Digit digit) {
  const std::size_t n = items.size();
  core::Vec<std::size_t> counts(std::size_t{n_digits} * kBuckets, 0);
  for (const T& x : items)
    for (unsigned d = 0; d < n_digits; ++d) ++counts[d * kBuckets + digit(x, d)];
  core::Vec<T> out(n);
  for (unsigned d = 0; d < n_digits; ++d) {
    std::size_t* c = counts.data() + std::size_t{d} * kBuckets;
    if (std::any_of(c, c + kBuckets, [n](std::size_t v) { return v == n; })) continue;
    std::size_t sum = 0;
    for (std::size_t b = 0; b < kBuckets; ++b) sum += std::exchange(c[b], sum);
    for (const T& x : items) out[c[digit(x, d)]++] = x;
    items.swap(out);
  }
}

template <class K>
core::Vec<std::size_t> merge_order(const K& keys) {
  core::Vec<std::size_t> order(keys.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  return order;
}

}  // namespace

core::Vec<std::size_t> stable_order_by_key(core::Vec<std::uint64_t>&& keys) {
  const std::size_t n = keys.size();
  if (n < kRadixMin) return merge_order(keys);
  struct Item {
    std::uint64_t key;
    std::size_t pos;
  };
  core::Vec<Item> items(n);
  for (std::size_t i = 0; i < n; ++i) items[i] = Item{keys[i], i};
  keys = core::Vec<std::uint64_t>();
  constexpr unsigned kDigits = (64 + kDigitBits - 1) / kDigitBits;
  radix_sort(items, kDigits, [](const Item& x, unsigned d) { return (x.key >> (d * kDigitBits)) & (kBuckets - 1); });
  core::Vec<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = items[i].pos;
  return order;
}

core::Vec<std::size_t> stable_order_by_key(const core::Vec<std::uint32_t>& keys) {
  const std::size_t n = keys.size();
  if (n < kRadixMin || n > std::size_t{UINT32_MAX}) return merge_order(keys);
  // Key and position in one word: a position below the key bits costs no second stream.
  core::Vec<std::uint64_t> packed(n);
  for (std::size_t i = 0; i < n; ++i) packed[i] = (std::uint64_t{keys[i]} << 32) | i;
  constexpr unsigned kDigits = (32 + kDigitBits - 1) / kDigitBits;
  radix_sort(packed, kDigits,
             [](std::uint64_t x, unsigned d) { return (x >> (32 + d * kDigitBits)) & (kBuckets - 1); });
  // The positions, in place of the packed words (std::size_t is the 64-bit word here).
  static_assert(std::is_same_v<std::size_t, std::uint64_t>);
  for (std::uint64_t& x : packed) x &= 0xffffffffu;
  return packed;
}

}  // namespace pipeline
