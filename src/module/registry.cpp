// The registration list: the single place that names each function, gives its docstring
// and fixes the order of creation (and so of __all__). Functions not built yet stay as
// comments in their place so the order is never in doubt.
#include "module/registry.h"

#include <cstdint>

#include "activity/entry.h"
#include "dedupe/entry.h"
#include "grn/entry.h"
#include "motif/entry.h"
#include "topics/entry.h"

namespace bind {

void register_functions(Registrar& r) {
  r.add<grn::Infer>("grn_infer");
  r.add<grn::InferSparseCsc>("grn_infer_sparse_csc");
  r.add<grn::CorrelationsDense>("grn_correlations_dense");
  r.add<grn::CorrelationsSparseCsc>("grn_correlations_sparse_csc");
  //  5. pipeline_candidate_regulons_from_grn (docstring)
  //  6. ravelo_score (docstring)
  //  7. ravelo_score_sparse_csr (docstring)
  r.add_twins<motif::EnrichmentFromRankings, std::int16_t, std::int32_t, std::int64_t>(
      "zandrel_enrichment_from_rankings");
  r.add_twins<motif::EnrichmentFromProjectedRankings, std::int16_t, std::int32_t, std::int64_t>(
      "zandrel_enrichment_from_projected_rankings");
  r.add_twins<motif::RankingsToI32, float, double>("zandrel_rankings_to_i32");
  r.add<topics::Fit>("topics_fit", topics::kFitDoc);
  r.add<topics::FitGibbs>("topics_fit_gibbs", topics::kFitGibbsDoc);
  r.add<topics::Npmi>("topics_npmi", topics::kNpmiDoc);
  r.add<topics::CellAssignmentEntry>("topics_cell_assignment", topics::kCellAssignmentDoc);
  r.add<activity::GroupCodesWithOrder>("specificity_group_codes_with_order");
  r.add<activity::GroupCodesWithNumericOrder>("specificity_group_codes_with_numeric_order");
  r.add_twins<activity::Rss, float, Unsuffixed<double>>("specificity_rss");
  r.add_twins<activity::CandidateTopIndices, float, Unsuffixed<double>>("specificity_candidate_top_indices");
  r.add_twins<activity::CandidateEnhancers, float, Unsuffixed<double>>("specificity_candidate_enhancers");
  // 28. enhancer_align_cell_indices (docstring)
  // 29. enhancer_normalise_chrom_codes (docstring)
  // 30. enhancer_parse_peak_names (docstring)
  // 31. enhancer_match_gene_coords_to_rna (docstring)
  // 32. enhancer_match_peak_coords_to_atac (docstring)
  // 33. enhancer_prepare_gene_order (docstring)
  // 34. enhancer_link_pearson (docstring)
  // 35. enhancer_link_pearson_sparse_rna (docstring)
  // 36. vantile_assemble_f32
  // 37. vantile_assemble (docstring)
  // 38. vantile_assemble_summary_f32
  // 39. vantile_assemble_summary (docstring)
  // 40. vantile_regulon_pairs_from_columns
  // 41. pipeline_match_atac_cell_indices (docstring)
  // 42. pipeline_attribute_peaks_to_zandrel_rows_f32
  // 43. pipeline_attribute_peaks_to_zandrel_rows_f64
  // 44. pipeline_expand_region_zandrel_rows_f32
  // 45. pipeline_expand_region_zandrel_rows_f64
  // 46. zandrel_motif_annotation_prune_rows_filtered_f32
  // 47. zandrel_motif_annotation_prune_rows_filtered_f64
  // 48. zandrel_motif_annotation_prune_standard_rows_f32
  // 49. zandrel_motif_annotation_prune_standard_rows_f64
  // 50. pipeline_filter_zandrel_peak_rows_f32
  // 51. pipeline_filter_zandrel_peak_rows_f64
  // 52. stage_prepare_regulon_indices (docstring)
  // 53. stage_prepare_regulon_indices_with_coverage (docstring)
  // 54. stage_regulon_coverage_counts (docstring)
  r.add_twins<motif::PruneRegulonTargets, std::int32_t, std::int16_t, std::int64_t, float, double>(
      "zandrel_prune_regulon_targets");
  r.add_twins<motif::PruneRegulonTargetsProjected, std::int32_t, std::int16_t, std::int64_t, float, double>(
      "zandrel_prune_regulon_targets_projected");
  r.add<motif::PruneRegulonTargetsUnranked>("zandrel_prune_regulon_targets_unranked");
  // 66. pipeline_peak_regulons_and_features_from_edges
  // 67. pipeline_unique_regulon_features
  // 68. pipeline_project_ranking_columns
  // 69. pipeline_pack_ranking_columns_i16
  // 70. pipeline_pack_ranking_columns_i32
  // 71. pipeline_pack_ranking_columns_i64
  // 72. pipeline_pack_ranking_columns_f32
  // 73. pipeline_pack_ranking_columns_f64
  // 74. zandrel_region_attribution_i16
  // 75. zandrel_region_attribution_i32
  // 76. zandrel_region_attribution_i64
  // 77. zandrel_region_attribution_peak_values_i16
  // 78. zandrel_region_attribution_peak_values_i32
  // 79. zandrel_region_attribution_peak_values_i64
  // 80. preproc_fragments_to_matrix
  // 81. preproc_peak_coords_for_names (docstring)
  // 82. preproc_insert_size_stats (docstring)
  // 83. preproc_frip (docstring)
  // 84. preproc_tss_enrichment (docstring)
  // 85. preproc_call_peaks (docstring)
  r.add<dedupe::DuplicateSummary>("gene_duplicate_summary");
  r.add_twins<dedupe::DedupeDense, float, double, std::int32_t, std::int64_t, std::uint32_t, std::uint64_t>(
      "gene_dedupe_dense");
  r.add_twins<dedupe::DedupeSparseCsc, float, double, std::int32_t, std::int64_t, std::uint32_t, std::uint64_t>(
      "gene_dedupe_sparse_csc");
}

}  // namespace bind
