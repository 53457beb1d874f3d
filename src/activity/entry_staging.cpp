// stage_prepare_regulon_indices, its coverage variant and stage_regulon_coverage_counts:
// the length check with the lock held, the mapping without it, then the lists and arrays.
// Kept regulons come back by position and are named with the caller's own str objects.
#include "activity/entry.h"
#include "activity/staging.h"
#include "core/format.h"
#include "module/gil.h"
#include "module/results.h"

namespace activity {

namespace {

// Shared front of both preparation entries. The length check runs with the lock held; mapping and
// counting run without it.
StagedRegulons stage(const bind::StrList& gene_names, const bind::StrList& regulon_names,
                     const bind::StrLists& regulon_genes) {
  if (regulon_names.size() != regulon_genes.size())
    core::raise_value(core::cat("regulon arrays must have the same length; got names=", regulon_names.size(),
                                " genes=", regulon_genes.size()));
  // Both entries use the coverage-producing mapping. The plain entry simply leaves n_found and
  // n_total unused.
  return bind::without_gil([&] { return prepare_regulon_indices_and_coverage_rs(gene_names, regulon_genes); });
}

bind::Obj kept_names(const StagedRegulons& s, const bind::StrList& regulon_names) {
  bind::StrTable table(regulon_names);
  // s.kept holds positions into regulon_names, and each is looked up in the table.
  return bind::names(s.kept, table);
}

bind::Obj kept_indices(const StagedRegulons& s) {
  bind::Obj lists = bind::new_list(s.kept.size());
  for (std::size_t r = 0; r < s.kept.size(); ++r) {
    // kept_offsets works as CSR offsets and has one more entry than kept. Regulon r's indices are
    // kept_indices[kept_offsets[r], kept_offsets[r + 1]). For example, offsets {0, 3, 3, 5} give
    // regulons of 3, 0 and 2 genes.
    const std::size_t lo = s.kept_offsets[r], hi = s.kept_offsets[r + 1];
    bind::Obj list = bind::new_list(hi - lo);
    // Each gene index becomes a Python int at its place within the inner list.
    for (std::size_t j = lo; j < hi; ++j) bind::list_set(list, j - lo, bind::to_py(s.kept_indices[j]));
    bind::list_set(lists, r, std::move(list));
  }
  return lists;
}

}  // namespace

bind::Obj StagePrepareRegulonIndices::call(bind::StrList gene_names, bind::StrList regulon_names,
                                           bind::StrLists regulon_genes) {
  StagedRegulons s = stage(gene_names, regulon_names, regulon_genes);
  return bind::tuple(kept_names(s, regulon_names), kept_indices(s), s.n_dropped);
}

bind::Obj StagePrepareRegulonIndicesWithCoverage::call(bind::StrList gene_names, bind::StrList regulon_names,
                                                       bind::StrLists regulon_genes) {
  StagedRegulons s = stage(gene_names, regulon_names, regulon_genes);
  // Names and indices are built as locals first, so their creation order is fixed; the coverage
  // arrays then take over s's vectors.
  bind::Obj names = kept_names(s, regulon_names);
  bind::Obj indices = kept_indices(s);
  return bind::tuple(std::move(names), std::move(indices), bind::array(std::move(s.n_found)),
                     bind::array(std::move(s.n_total)), s.n_dropped);
}

bind::Obj StageRegulonCoverageCounts::call(bind::StrList gene_names, bind::StrLists regulon_genes) {
  // Counting runs wholly without the lock; there are no regulon names to check lengths against.
  CoverageCounts c = bind::without_gil([&] { return regulon_coverage_counts(gene_names, regulon_genes); });
  return bind::tuple(bind::array(std::move(c.n_found)), bind::array(std::move(c.n_total)));
}

}  // namespace activity
