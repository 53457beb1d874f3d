// Integer-id tools shared by the staging kernels: names interned once into dense ids,
// stable grouping of positions by id, and a stable order of integer keys. The kernels work on ids throughout and touch name bytes only when they intern,
// look up or sort names. Python-free; calling thread only.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/alloc.h"
#include "core/name_map.h"
#include "core/names.h"

namespace pipeline {

inline constexpr std::size_t kNoId = core::NameInterner::kAbsent;

// The id of every name in `names`, in order, interning each new name (core::dense_ids).
core::Vec<std::size_t> intern_all(core::NameSpan names, core::NameInterner& interner);

// The id of every name in `names` that `interner` holds, kNoId for the others.
core::Vec<std::size_t> find_all(core::NameSpan names, const core::NameInterner& interner);

// Positions 0..n-1 grouped by ids[position] (< n_groups, or kNoId: left out), each group
// keeping position order: group g is members[offsets[g] .. offsets[g + 1]).
struct Groups {
  core::Vec<std::size_t> offsets;
  core::Vec<std::size_t> members;
  std::size_t begin(std::size_t g) const { return offsets[g]; }
  std::size_t end(std::size_t g) const { return offsets[g + 1]; }
};
Groups group_positions(const core::Vec<std::size_t>& ids, std::size_t n_groups);

// Per gene, the link rows that first pair it with each of its peaks, in row order: gene g
// holds rows[offsets[g] .. offsets[g + 1]). gene_of and peak_of give each link row's ids;
// peak_mark has one zeroed entry per peak and is left marked.
struct GeneLinks {
  core::Vec<std::size_t> offsets{0};
  core::Vec<std::size_t> rows;
};
GeneLinks distinct_gene_links(const core::Vec<std::size_t>& gene_of, std::size_t n_genes,
                              const core::Vec<std::size_t>& peak_of, core::Vec<std::size_t>& peak_mark);

// The positions of `keys` ordered by key ascending, equal keys in position order. A radix
// sort over the digits that differ; short inputs use a merge sort. The 64-bit form
// consumes its keys; the 32-bit one is about three times faster.
core::Vec<std::size_t> stable_order_by_key(core::Vec<std::uint64_t>&& keys);
core::Vec<std::size_t> stable_order_by_key(const core::Vec<std::uint32_t>& keys);

}  // namespace pipeline
