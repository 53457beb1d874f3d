// The registration list: the single place that names each function, gives its docstring
// and fixes the order of creation (and so of __all__). Functions not built yet stay as
// comments in their place so the order is never in doubt.
#include "module/registry.h"

#include <cstdint>

#include "activity/entry.h"
#include "assembly/entry.h"
#include "dedupe/entry.h"
#include "enhancer/entry.h"
#include "grn/entry.h"
#include "motif/entry.h"
#include "pipeline/entry.h"
#include "preproc/entry.h"
#include "region/entry.h"
#include "topics/entry.h"

namespace bind {

// Each call adds its functions in call order. When this runs, exec_module has already put
// __version__ first in __all__, so grn_infer follows it. Moving a line moves its names in __all__.
// A throw from any call stops the list at that point, and the functions added before it stay on
// the module.
void register_functions(Registrar& r) {
  // Python names must stay distinct. add_to_module appends to __all__ without checking for
  // repeats, so a repeated name would be listed twice while the attribute keeps only the later
  // function.
  r.add<grn::Infer>("grn_infer");
  r.add<grn::InferSparseCsc>("grn_infer_sparse_csc");
  r.add<grn::CorrelationsDense>("grn_correlations_dense");
  r.add<grn::CorrelationsSparseCsc>("grn_correlations_sparse_csc");
  // The optional second argument is the docstring. Entries without one pass only their name.
  r.add<pipeline::CandidateRegulonsFromGrn>("pipeline_candidate_regulons_from_grn",
                                            pipeline::kCandidateRegulonsFromGrnDoc);
  r.add<activity::RaveloScore>("ravelo_score", activity::kRaveloScoreDoc);
  r.add<activity::RaveloScoreSparseCsr>("ravelo_score_sparse_csr", activity::kRaveloScoreSparseCsrDoc);
  // add_twins takes the entry template followed by a list of element types, and one Python name
  // that covers all of them.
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
  // Here double is wrapped in Unsuffixed, while the pipeline and region entries further down list
  // a bare double. Each list must be kept exactly as written.
  r.add_twins<activity::Rss, float, Unsuffixed<double>>("specificity_rss");
  r.add_twins<activity::CandidateTopIndices, float, Unsuffixed<double>>("specificity_candidate_top_indices");
  r.add_twins<activity::CandidateEnhancers, float, Unsuffixed<double>>("specificity_candidate_enhancers");
  r.add<enhancer::AlignCellIndices>("enhancer_align_cell_indices", enhancer::kAlignCellIndicesDoc);
  r.add<enhancer::NormaliseChromCodes>("enhancer_normalise_chrom_codes", enhancer::kNormaliseChromCodesDoc);
  r.add<enhancer::ParsePeakNames>("enhancer_parse_peak_names", enhancer::kParsePeakNamesDoc);
  r.add<enhancer::MatchGeneCoordsToRna>("enhancer_match_gene_coords_to_rna", enhancer::kMatchGeneCoordsToRnaDoc);
  r.add<enhancer::MatchPeakCoordsToAtac>("enhancer_match_peak_coords_to_atac", enhancer::kMatchPeakCoordsToAtacDoc);
  r.add<enhancer::PrepareGeneOrder>("enhancer_prepare_gene_order", enhancer::kPrepareGeneOrderDoc);
  r.add<enhancer::LinkPearson>("enhancer_link_pearson", enhancer::kLinkPearsonDoc);
  r.add<enhancer::LinkPearsonSparseRna>("enhancer_link_pearson_sparse_rna", enhancer::kLinkPearsonSparseRnaDoc);
  // For add_twins the docstring goes in a braced pair after the name, here with an empty first
  // text.
  r.add_twins<assembly::Assemble, float, Unsuffixed<double>>("vantile_assemble", {"", assembly::kAssembleDoc});
  r.add_twins<assembly::AssembleSummary, float, Unsuffixed<double>>("vantile_assemble_summary",
                                                                    {"", assembly::kAssembleSummaryDoc});
  r.add<assembly::RegulonPairsFromColumns>("vantile_regulon_pairs_from_columns");
  r.add<pipeline::MatchAtacCellIndices>("pipeline_match_atac_cell_indices");
  r.add_twins<pipeline::AttributePeaksToZandrelRows, float, double>("pipeline_attribute_peaks_to_zandrel_rows");
  r.add_twins<pipeline::ExpandRegionZandrelRows, float, double>("pipeline_expand_region_zandrel_rows");
  r.add_twins<region::MotifAnnotationPruneRowsFiltered, float, double>("zandrel_motif_annotation_prune_rows_filtered");
  r.add_twins<region::MotifAnnotationPruneStandardRows, float, double>("zandrel_motif_annotation_prune_standard_rows");
  r.add_twins<pipeline::FilterZandrelPeakRows, float, double>("pipeline_filter_zandrel_peak_rows");
  r.add<activity::StagePrepareRegulonIndices>("stage_prepare_regulon_indices", activity::kStagePrepareRegulonIndicesDoc);
  r.add<activity::StagePrepareRegulonIndicesWithCoverage>("stage_prepare_regulon_indices_with_coverage",
                                                          activity::kStagePrepareRegulonIndicesWithCoverageDoc);
  r.add<activity::StageRegulonCoverageCounts>("stage_regulon_coverage_counts", activity::kStageRegulonCoverageCountsDoc);
  // These type lists start with std::int32_t, whereas the enrichment entries above start with
  // std::int16_t. Each list is kept exactly as written.
  r.add_twins<motif::PruneRegulonTargets, std::int32_t, std::int16_t, std::int64_t, float, double>(
      "zandrel_prune_regulon_targets");
  r.add_twins<motif::PruneRegulonTargetsProjected, std::int32_t, std::int16_t, std::int64_t, float, double>(
      "zandrel_prune_regulon_targets_projected");
  r.add<motif::PruneRegulonTargetsUnranked>("zandrel_prune_regulon_targets_unranked");
  r.add<pipeline::PeakRegulonsAndFeaturesFromEdges>("pipeline_peak_regulons_and_features_from_edges");
  r.add<pipeline::UniqueRegulonFeatures>("pipeline_unique_regulon_features");
  r.add<pipeline::ProjectRankingColumns>("pipeline_project_ranking_columns");
  r.add_twins<pipeline::PackRankingColumns, std::int16_t, std::int32_t, std::int64_t, float, double>(
      "pipeline_pack_ranking_columns");
  r.add_twins<region::AttributionIndices, std::int16_t, std::int32_t, std::int64_t>("zandrel_region_attribution");
  r.add_twins<region::AttributionPeakValues, std::int16_t, std::int32_t, std::int64_t>(
      "zandrel_region_attribution_peak_values");
  // Most preproc entries carry a docstring constant, but FragmentsToMatrix has none.
  r.add<preproc::FragmentsToMatrix>("preproc_fragments_to_matrix");
  r.add<preproc::PeakCoordsForNames>("preproc_peak_coords_for_names", preproc::kPeakCoordsForNamesDoc);
  r.add<preproc::InsertSizeStats>("preproc_insert_size_stats", preproc::kInsertSizeStatsDoc);
  r.add<preproc::Frip>("preproc_frip", preproc::kFripDoc);
  r.add<preproc::TssEnrichment>("preproc_tss_enrichment", preproc::kTssEnrichmentDoc);
  r.add<preproc::CallPeaks>("preproc_call_peaks", preproc::kCallPeaksDoc);
  r.add<dedupe::DuplicateSummary>("gene_duplicate_summary");
  // This entry and the next share one list of six element types, covering both the floating and
  // the integer widths.
  r.add_twins<dedupe::DedupeDense, float, double, std::int32_t, std::int64_t, std::uint32_t, std::uint64_t>(
      "gene_dedupe_dense");
  r.add_twins<dedupe::DedupeSparseCsc, float, double, std::int32_t, std::int64_t, std::uint32_t, std::uint64_t>(
      "gene_dedupe_sparse_csc");
}

}  // namespace bind
