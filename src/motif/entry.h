// Motif enrichment and target pruning entry points (declarations for the registration
// list). Each family is one template over the element type; its twins are registered
// from one type list.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "module/args.h"
#include "module/params.h"

namespace motif {

// ---- enrichment and rankings conversion

template <class T>
struct EnrichmentFromRankings {
  // Entries line up with call's parameters position by position, so a new parameter must go in
  // both lists at the same place. The second string is the default; here only the four thresholds
  // and fractions have one.
  static constexpr bind::Param params[] = {{"rankings"},
                                           {"motif_names"},
                                           {"regulon_names"},
                                           {"regulon_gene_indices"},
                                           {"top_frac", "0.05"},
                                           {"auc_threshold", "0.05"},
                                           {"nes_threshold", "None"},
                                           {"nes_min_motifs", "30"}};
  // Checks the inputs, runs the AUC pass with the lock released, then builds the enriched rows and
  // returns them as a 6-tuple. It is instantiated for int16, int32 and int64 rankings only.
  static bind::Obj call(bind::Array2<T> rankings, bind::StrList motif_names, bind::StrList regulon_names,
                        std::vector<std::vector<std::uint64_t>> regulon_gene_indices, float top_frac,
                        float auc_threshold, std::optional<float> nes_threshold, std::uint64_t nes_min_motifs);
};

// Same path as EnrichmentFromRankings, but each ranking row covers only some of a larger gene
// universe.
template <class T>
struct EnrichmentFromProjectedRankings {
  // rank_universe_size has no default and sits between the index lists and top_frac, matching
  // call.
  static constexpr bind::Param params[] = {{"rankings"},
                                           {"motif_names"},
                                           {"regulon_names"},
                                           {"regulon_gene_indices"},
                                           {"rank_universe_size"},
                                           {"top_frac", "0.05"},
                                           {"auc_threshold", "0.05"},
                                           {"nes_threshold", "None"},
                                           {"nes_min_motifs", "30"}};
  // rank_universe_size replaces the column count in the rank limit and is checked after the shared
  // input checks.
  static bind::Obj call(bind::Array2<T> rankings, bind::StrList motif_names, bind::StrList regulon_names,
                        std::vector<std::vector<std::uint64_t>> regulon_gene_indices,
                        std::uint64_t rank_universe_size, float top_frac, float auc_threshold,
                        std::optional<float> nes_threshold, std::uint64_t nes_min_motifs);
};

// Instantiated for float and double: it converts a ranking matrix to int32 of the same shape,
// checking every value.
template <class F>
struct RankingsToI32 {
  static constexpr bind::Param params[] = {{"rankings"}};
  static bind::Obj call(bind::Array2<F> rankings);
};

// ---- target pruning

// Ranked (Projected = false) or projected pruning; one entry template, two families.
template <class T, bool Projected>
struct PruneRegulonTargetsEntry {
  // None of the nine parameters has a default.
  static constexpr bind::Param params[] = {{"rankings"},        {"motif_names"},     {"gene_names"},
                                           {"candidate_names"}, {"candidate_genes"}, {"pruned_regulons"},
                                           {"pruned_motifs"},   {"rank_cutoff"},     {"min_genes"}};
  // Returns a 2-tuple of kept regulon names and their target name lists.
  static bind::Obj call(bind::Array2<T> rankings, bind::StrList motif_names, bind::StrList gene_names,
                        bind::StrList candidate_names, bind::StrLists candidate_genes,
                        bind::StrList pruned_regulons, bind::StrList pruned_motifs, std::uint64_t rank_cutoff,
                        std::uint64_t min_genes);
};
// The ranked family: the Projected = false branch of call.
template <class T>
using PruneRegulonTargets = PruneRegulonTargetsEntry<T, false>;
// The projected family: the same entry with Projected = true.
template <class T>
using PruneRegulonTargetsProjected = PruneRegulonTargetsEntry<T, true>;

// Prunes from names alone, with no ranking matrix and no element type, so it is a plain struct
// rather than a template.
struct PruneRegulonTargetsUnranked {
  static constexpr bind::Param params[] = {
      {"candidate_names"}, {"candidate_genes"}, {"pruned_regulons"}, {"min_genes"}};
  static bind::Obj call(bind::StrList candidate_names, bind::StrLists candidate_genes,
                        bind::StrList pruned_regulons, std::uint64_t min_genes);
};

}  // namespace motif
