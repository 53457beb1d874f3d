// Pruning of candidate regulon targets to the genes that the regulon's enriched motifs rank
// at the top (ranked), below a rank bound (projected), or not at all (unranked). Python-free.
// Gene names are copied once per distinct name into an arena; regulons in results are
// positions in the caller's candidate list.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/alloc.h"
#include "core/names.h"
#include "core/simd.h"
#include "core/view.h"

namespace motif {

// Candidate target lists with every name kept once, at its first occurrence in its own
// list. Each distinct name of all lists is interned once: list i holds the name ids
// ids[offsets[i] .. offsets[i + 1]), and names[id] are its bytes.
struct CandidateLists {
  core::Names names;  // every distinct name, once, by id
  core::Vec<std::size_t> offsets;  // one more than the number of lists
  core::Vec<std::size_t> ids;

  std::size_t n_lists() const { return offsets.size() - 1; }
  std::size_t begin(std::size_t i) const { return offsets[i]; }
  std::size_t end(std::size_t i) const { return offsets[i + 1]; }
  std::size_t size(std::size_t i) const { return offsets[i + 1] - offsets[i]; }
};

// Linear in the number of names: one hash probe per name. Cannot fail but for memory.
CandidateLists deduplicate_candidate_gene_lists(const core::NameGroups& candidate_genes);

// The kept regulons, in the order of their first resolving enriched row, and the kept
// targets of regulon i as the name ids target_ids[target_offsets[i] .. target_offsets[i + 1])
// into gene_names (in de-duplicated candidate order). Built once the lock is released;
// the caller turns it into Python objects.
struct PrunedRegulons {
  core::Vec<std::size_t> regulons;  // positions in candidate_names
  core::Vec<std::size_t> target_offsets;
  core::Vec<std::size_t> target_ids;
  core::Names gene_names;  // by name id
};

// The name lists of one ranked or projected pruning call, as converted.
struct PruneNames {
  const core::Names& motif_names;      // one per row of the rankings
  const core::Names& gene_names;       // one per column
  const core::Names& candidate_names;
  const core::NameGroups& candidate_genes;
  const core::Names& pruned_regulons;  // the enriched rows
  const core::Names& pruned_motifs;
};

// Top sets are held as bit sets over the columns; at most this many bytes of them at once.
inline constexpr std::size_t kTopSetBytes = std::size_t{64} << 20;

// A target is kept when its column is among the rank_cutoff best of some enriched motif
// row (value, then column). Checks first (finiteness for float T, then the lengths) and
// throws ValueError on the first failure. Runs on the calling thread; lock-free.
// top_set_bytes only bounds memory (tests shrink it to walk the motifs in many blocks);
// `simd` picks the instruction set of the top-set passes (core::pick), all giving the same sets.
template <class T>
PrunedRegulons prune_regulon_targets_impl(const core::View2<T>& rankings, const PruneNames& names,
                                          std::uint64_t rank_cutoff, std::uint64_t min_genes,
                                          std::size_t top_set_bytes = kTopSetBytes,
                                          core::Simd simd = core::best_simd());

// A target is kept when 0 <= rank < rank_cutoff in some enriched motif row (exact for
// integer T, against the nearest T to rank_cutoff for float T). Same checks as above.
template <class T>
PrunedRegulons prune_regulon_targets_projected_impl(const core::View2<T>& rankings, const PruneNames& names,
                                                    std::uint64_t rank_cutoff, std::uint64_t min_genes);

// Every enriched regulon once, in first-row order, with its whole de-duplicated list when
// that holds at least min_genes names. ValueError when the candidate lists' lengths differ.
PrunedRegulons prune_regulon_targets_unranked(const core::Names& candidate_names,
                                              const core::NameGroups& candidate_genes,
                                              const core::Names& pruned_regulons, std::uint64_t min_genes);

}  // namespace motif
