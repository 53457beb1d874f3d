// zandrel_prune_regulon_targets{,_projected}_{i32,i16,i64,f32,f64} and _unranked: the lock
// is released before any check (a failed check is raised once it is taken back), and a
// str object is made once per distinct target name, then shared by every list it is in.
#include <utility>

#include "module/gil.h"
#include "module/results.h"
#include "motif/entry.h"
#include "motif/pruning.h"

namespace motif {

namespace {

// Shared by the ranked, projected and unranked families, so all three return the same 2-tuple
// shape.
bind::Obj pruned_to_py(const PrunedRegulons& r, const bind::StrList& candidate_names) {
  // r.regulons holds positions into candidate_names, so this table must be built from the same
  // list the pruning saw.
  bind::StrTable regulon_table(candidate_names);
  bind::Obj names = bind::names(r.regulons, regulon_table);
  bind::StrTable genes(r.gene_names.span());
  // Each regulon's targets become one list of names looked up through the gene table.
  bind::Obj targets = bind::name_lists(r.target_offsets, r.target_ids, genes);
  return bind::tuple(std::move(names), std::move(targets));
}

}  // namespace

template <class T, bool Projected>
bind::Obj PruneRegulonTargetsEntry<T, Projected>::call(bind::Array2<T> rankings, bind::StrList motif_names,
                                                       bind::StrList gene_names, bind::StrList candidate_names,
                                                       bind::StrLists candidate_genes,
                                                       bind::StrList pruned_regulons, bind::StrList pruned_motifs,
                                                       std::uint64_t rank_cutoff, std::uint64_t min_genes) {
  // PruneNames is gathered while the lock is still held. The unlocked lambda then works only from
  // it, the rankings view and the two numbers.
  const PruneNames names{motif_names.names(), gene_names.names(),      candidate_names.names(),
                         candidate_genes.groups(), pruned_regulons.names(), pruned_motifs.names()};
  PrunedRegulons pruned = bind::without_gil([&] {
    // The branch is picked at compile time, so each instantiation compiles only one of the two
    // implementations.
    if constexpr (Projected) {
      return prune_regulon_targets_projected_impl(rankings.view, names, rank_cutoff, min_genes);
    } else {
      return prune_regulon_targets_impl(rankings.view, names, rank_cutoff, min_genes);
    }
  });
  return pruned_to_py(pruned, candidate_names);
}

// Ten instantiations: five element types for each of the two families.
template struct PruneRegulonTargetsEntry<std::int32_t, false>;
template struct PruneRegulonTargetsEntry<std::int16_t, false>;
template struct PruneRegulonTargetsEntry<std::int64_t, false>;
template struct PruneRegulonTargetsEntry<float, false>;
template struct PruneRegulonTargetsEntry<double, false>;
template struct PruneRegulonTargetsEntry<std::int32_t, true>;
template struct PruneRegulonTargetsEntry<std::int16_t, true>;
template struct PruneRegulonTargetsEntry<std::int64_t, true>;
template struct PruneRegulonTargetsEntry<float, true>;
template struct PruneRegulonTargetsEntry<double, true>;

bind::Obj PruneRegulonTargetsUnranked::call(bind::StrList candidate_names, bind::StrLists candidate_genes,
                                            bind::StrList pruned_regulons, std::uint64_t min_genes) {
  // No ranking matrix: regulons are pruned using only the candidate lists, the pruned regulon
  // names and min_genes.
  PrunedRegulons pruned = bind::without_gil(
      [&] { return prune_regulon_targets_unranked(candidate_names, candidate_genes, pruned_regulons, min_genes); });
  return pruned_to_py(pruned, candidate_names);
}

}  // namespace motif
