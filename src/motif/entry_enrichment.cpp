// zandrel_enrichment_from_rankings_*, zandrel_enrichment_from_projected_rankings_* and
// zandrel_rankings_to_i32_*. Enrichment checks its inputs with the lock held and releases
// it for the AUC pass only; the conversion checks every value with the lock released.
#include "module/gil.h"
#include "module/results.h"
#include "motif/enrichment.h"
#include "motif/entry.h"
#include "motif/rankings.h"

namespace motif {

namespace {

// The 6-tuple: rows become names again here, each the caller's own str.
bind::Obj zandrel_rows_to_py(EnrichmentRows&& rows, const bind::StrList& motif_names,
                             const bind::StrList& regulon_names) {
  // Positions in the rows index these tables, so the caller's lists must be the ones the positions
  // were counted against.
  bind::StrTable regulon_table(regulon_names), motif_table(motif_names);
  bind::Obj regulons = bind::names(rows.regulons, regulon_table);
  bind::Obj motifs = bind::names(rows.motifs, motif_table);
  // Tuple order: regulon names, motif names, AUCs, NES, degenerate regulon ids, then the
  // nes_skipped flag.
  return bind::tuple(std::move(regulons), std::move(motifs), bind::array(std::move(rows.aucs)),
                     bind::array(std::move(rows.nes)), bind::array(std::move(rows.degenerate_regulons)),
                     rows.nes_skipped);
}

}  // namespace

template <class T>
bind::Obj EnrichmentFromRankings<T>::call(bind::Array2<T> rankings, bind::StrList motif_names,
                                          bind::StrList regulon_names,
                                          std::vector<std::vector<std::uint64_t>> regulon_gene_indices,
                                          float top_frac, float auc_threshold, std::optional<float> nes_threshold,
                                          std::uint64_t nes_min_motifs) {
  // This runs with the lock held, so a ValueError is raised directly. It also establishes the AUC
  // pass's precondition that every index is below rankings.cols().
  validate_zandrel_ranking_inputs(rankings.rows(), rankings.cols(), motif_names.size(), regulon_names.size(),
                                  regulon_gene_indices);
  // The lambda captures by reference. The view and index lists belong to this frame and outlive
  // the unlocked call.
  const core::Vec<float> auc = bind::without_gil(
      [&] { return zandrel_auc_from_integer_rankings(rankings.view, regulon_gene_indices, top_frac); });
  // The motif count is rankings.rows(), which validation matched against motif_names. The regulon
  // count comes from the name list, which was matched against the index lists. Row building runs
  // with the lock held again.
  EnrichmentRows rows = zandrel_enrichment_rows_impl(auc, rankings.rows(), regulon_names.size(), auc_threshold,
                                                     nes_threshold, nes_min_motifs);
  return zandrel_rows_to_py(std::move(rows), motif_names, regulon_names);
}

template <class T>
bind::Obj EnrichmentFromProjectedRankings<T>::call(bind::Array2<T> rankings, bind::StrList motif_names,
                                                   bind::StrList regulon_names,
                                                   std::vector<std::vector<std::uint64_t>> regulon_gene_indices,
                                                   std::uint64_t rank_universe_size, float top_frac,
                                                   float auc_threshold, std::optional<float> nes_threshold,
                                                   std::uint64_t nes_min_motifs) {
  validate_zandrel_ranking_inputs(rankings.rows(), rankings.cols(), motif_names.size(), regulon_names.size(),
                                  regulon_gene_indices);
  // This check comes after the shared checks, so a bad regulon index is reported before a bad
  // universe size.
  validate_projected_rank_universe(rankings.cols(), rank_universe_size);
  const core::Vec<float> auc = bind::without_gil([&] {
    // The rank limit is taken from rank_universe_size instead of the column count, for rankings
    // that hold only a projection.
    return zandrel_auc_from_projected_integer_rankings(rankings.view, regulon_gene_indices, top_frac,
                                                       rank_universe_size);
  });
  EnrichmentRows rows = zandrel_enrichment_rows_impl(auc, rankings.rows(), regulon_names.size(), auc_threshold,
                                                     nes_threshold, nes_min_motifs);
  return zandrel_rows_to_py(std::move(rows), motif_names, regulon_names);
}

template <class F>
bind::Obj RankingsToI32<F>::call(bind::Array2<F> rankings) {
  // A failed value check throws while unlocked; it is raised once the lock is back.
  core::RawVec<std::int32_t> out = bind::without_gil([&] { return rankings_to_i32(rankings.view); });
  // The output keeps the input's rows x cols shape, so each int32 value sits where its float value
  // was.
  return bind::array2(std::move(out), rankings.rows(), rankings.cols());
}

// Explicit instantiations: registration can only use the element types listed here, three integer
// widths for each enrichment family and two float types for the conversion.
template struct EnrichmentFromRankings<std::int16_t>;
template struct EnrichmentFromRankings<std::int32_t>;
template struct EnrichmentFromRankings<std::int64_t>;
template struct EnrichmentFromProjectedRankings<std::int16_t>;
template struct EnrichmentFromProjectedRankings<std::int32_t>;
template struct EnrichmentFromProjectedRankings<std::int64_t>;
template struct RankingsToI32<float>;
template struct RankingsToI32<double>;

}  // namespace motif
