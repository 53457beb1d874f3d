// The registration list: the single place that names each function, gives its docstring
// and fixes the order of creation (and so of __all__). Functions not built yet stay as
// comments in their place so the order is never in doubt.
#include "module/registry.h"

#include <cstdint>

#include "enhancer/entry.h"
#include "grn/entry.h"
#include "motif/entry.h"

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
  // 16. topics_fit (docstring)
  // 17. topics_fit_gibbs (docstring)
  // 18. topics_npmi (docstring)
  // 19. topics_cell_assignment (docstring)
  // 20. specificity_group_codes_with_order
  // 21. specificity_group_codes_with_numeric_order
  // 22. specificity_rss_f32
  // 23. specificity_rss
  // 24. specificity_candidate_top_indices_f32
  // 25. specificity_candidate_top_indices
  // 26. specificity_candidate_enhancers_f32
  // 27. specificity_candidate_enhancers
  r.add<enhancer::AlignCellIndices>(
      "enhancer_align_cell_indices",
      "Return matched RNA/ATAC cell indices in RNA barcode order.");
  r.add<enhancer::NormaliseChromCodes>(
      "enhancer_normalise_chrom_codes",
      "Normalise gene/peak chromosome names and assign shared integer codes.");
  r.add<enhancer::ParsePeakNames>(
      "enhancer_parse_peak_names",
      "Parse peak identifiers such as `chr1:100-200` into coordinate arrays.\n"
      "\n"
      "The caller keeps the table assembly and metadata handling; this function owns the\n"
      "linear parse-and-validate loop, so large lists of ATAC feature names do not pay a\n"
      "per-name regular-expression cost before enhancer linking starts.");
  r.add<enhancer::MatchGeneCoordsToRna>(
      "enhancer_match_gene_coords_to_rna",
      "Match gene-coordinate rows to RNA feature columns.\n"
      "\n"
      "Duplicate RNA gene names map to the last feature column, as a Python dict built from\n"
      "the names would. The order of the gene-coordinate rows is preserved.");
  r.add<enhancer::MatchPeakCoordsToAtac>(
      "enhancer_match_peak_coords_to_atac",
      "Match peak-coordinate rows to ATAC peak columns in ATAC peak order.\n"
      "\n"
      "Duplicate peak-coordinate names map to the last row, the same duplicate-name rule as\n"
      "`enhancer_match_gene_coords_to_rna`.");
  r.add<enhancer::PrepareGeneOrder>(
      "enhancer_prepare_gene_order",
      "Prepare sorted gene coordinate arrays for enhancer linking.\n"
      "\n"
      "The caller extracts the table metadata; this function owns the scale-sensitive\n"
      "lexicographic sort, the peak/gene chromosome overlap check, and the count of unique RNA\n"
      "columns used by the caller's warning about dense materialisation.");
  r.add<enhancer::LinkPearson>(
      "enhancer_link_pearson",
      "Pearson enhancer-to-gene linking core for the sparse-ATAC path.\n"
      "\n"
      "Python prepares and passes:\n"
      "- dense, C-contiguous RNA expression, cells × genes;\n"
      "- ATAC CSC arrays for cells × peaks, with signed indices;\n"
      "- peak chromosome codes with start and end coordinates;\n"
      "- sorted gene chromosome codes, TSS positions and RNA column indices.\n"
      "\n"
      "Returns row indices into the peak and sorted-gene frames plus the signed distance and\n"
      "the correlation. This keeps the heavy per-pair loop out of Python while preserving the\n"
      "public data-frame contract.");
  r.add<enhancer::LinkPearsonSparseRna>(
      "enhancer_link_pearson_sparse_rna",
      "Pearson enhancer-to-gene linking for sparse ATAC and sparse RNA.\n"
      "\n"
      "Computes the same Pearson correlation over implicit zeros as [`enhancer_link_pearson`]\n"
      "without requiring Python to materialise dense RNA blocks. RNA and ATAC are both CSC,\n"
      "cells × features.");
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
  // 86. gene_duplicate_summary
  // 87. gene_dedupe_dense_f32
  // 88. gene_dedupe_dense_f64
  // 89. gene_dedupe_dense_i32
  // 90. gene_dedupe_dense_i64
  // 91. gene_dedupe_dense_u32
  // 92. gene_dedupe_dense_u64
  // 93. gene_dedupe_sparse_csc_f32
  // 94. gene_dedupe_sparse_csc_f64
  // 95. gene_dedupe_sparse_csc_i32
  // 96. gene_dedupe_sparse_csc_i64
  // 97. gene_dedupe_sparse_csc_u32
  // 98. gene_dedupe_sparse_csc_u64
}

}  // namespace bind
