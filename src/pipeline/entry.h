// Pipeline staging entry points (declarations for the registration list). Typed families
// are one template over the element type each, registered from one type list.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "module/args.h"
#include "module/params.h"

namespace pipeline {

// ---- regulons from names

inline constexpr const char* kCandidateRegulonsFromGrnDoc =
    "Build top-target candidate regulons directly from GRN edge columns.\n"
    "\n"
    "In pandas terms the result equals a stable sort of the edge table by importance,\n"
    "descending (sort_values(\"importance\", ascending=False, kind=\"stable\")), followed by\n"
    "the first top_targets rows of every factor (groupby(\"TF\", sort=False).head(top_targets)),\n"
    "without re-sorting the factors: equal importances keep their input row order, and NaN\n"
    "importances sort last. Factors come in the order their best edge is taken; a factor\n"
    "with fewer than min_targets targets is dropped. Returns (names, target lists), each\n"
    "name being the factor name followed by \"_regulon\".";

// The bound arguments of call are listed in params, one entry per parameter, with the same name
// and in the same order; the other entry structs below follow the same shape.
struct CandidateRegulonsFromGrn {
  static constexpr bind::Param params[] = {
      {"grn_tfs"}, {"grn_targets"}, {"importances"}, {"top_targets"}, {"min_targets"}};
  // grn_tfs, grn_targets and importances must have one entry per edge, and importances must be
  // contiguous; the returned target lists hold the caller's own grn_targets strs.
  static bind::Obj call(bind::StrList grn_tfs, bind::StrList grn_targets, bind::Array1<double> importances,
                        std::uint64_t top_targets, std::uint64_t min_targets);
};

// call returns (regulon names, peak lists, features); grn_tfs must match grn_targets in length and
// enhancer_genes must match enhancer_peaks, and both the peak lists and the features are drawn
// from enhancer_peaks.
struct PeakRegulonsAndFeaturesFromEdges {
  static constexpr bind::Param params[] = {{"grn_tfs"}, {"grn_targets"}, {"enhancer_genes"}, {"enhancer_peaks"}};
  static bind::Obj call(bind::StrList grn_tfs, bind::StrList grn_targets, bind::StrList enhancer_genes,
                        bind::StrList enhancer_peaks);
};

struct UniqueRegulonFeatures {
  static constexpr bind::Param params[] = {{"regulon_genes"}};
  // The result is a list of the caller's strs from regulon_genes, picked at the positions the
  // kernel returns.
  static bind::Obj call(bind::StrLists regulon_genes);
};

// ---- ranking tables and cells

struct ProjectRankingColumns {
  static constexpr bind::Param params[] = {{"columns"}, {"requested_features"}, {"motif_col"}};
  // motif_col may be None; the result pairs names taken from columns with names taken from
  // requested_features.
  static bind::Obj call(bind::StrList columns, bind::StrList requested_features, std::optional<std::string> motif_col);
};

template <class T>
struct PackRankingColumns {
  static constexpr bind::Param params[] = {{"columns"}};
  // Every column must be contiguous, and the result is one two-dimensional array of T, shaped by
  // the rows and cols the packing kernel reports.
  static bind::Obj call(std::vector<bind::Array1<T>> columns);
};

struct MatchAtacCellIndices {
  static constexpr bind::Param params[] = {{"rna_cells"}, {"atac_cells"}};
  // Only the index array the kernel produces reaches the caller.
  static bind::Obj call(bind::StrList rna_cells, bind::StrList atac_cells);
};

// ---- region rows

template <class T>
struct FilterZandrelPeakRows {
  static constexpr bind::Param params[] = {{"row_regulons"}, {"row_motifs"},    {"row_peaks"},
                                           {"row_aucs"},     {"keep_regulons"}, {"keep_motifs"}};
  // row_aucs must be contiguous; row_peaks is taken as objects and only its length reaches the
  // kernel, and the kept peaks come back as the caller's strs.
  static bind::Obj call(bind::StrList row_regulons, bind::StrList row_motifs, bind::StrObjects row_peaks,
                        bind::Array1<T> row_aucs, bind::StrList keep_regulons, bind::StrList keep_motifs);
};

template <class T>
struct ExpandRegionZandrelRows {
  static constexpr bind::Param params[] = {
      {"row_indices"}, {"peak_ids"}, {"enriched_regulons"}, {"enriched_motifs"}, {"enriched_aucs"}};
  // row_indices and enriched_aucs must be contiguous; of the three object columns only their sizes
  // reach the kernel, and peak_ids comes back as the caller's own list.
  static bind::Obj call(bind::Array1<std::uint64_t> row_indices, bind::StrObjects peak_ids,
                        bind::StrObjects enriched_regulons, bind::StrObjects enriched_motifs,
                        bind::Array1<T> enriched_aucs);
};

template <class T>
struct AttributePeaksToZandrelRows {
  static constexpr bind::Param params[] = {{"enriched_regulons"}, {"enriched_motifs"}, {"enriched_aucs"},
                                           {"regulon_names"},     {"regulon_targets"}, {"enhancer_genes"},
                                           {"enhancer_peaks"}};
  // When enriched_motifs is absent, the kernel gets no motif count and every result row carries
  // None as its motif.
  static bind::Obj call(bind::StrList enriched_regulons, std::optional<bind::StrObjects> enriched_motifs,
                        bind::Array1<T> enriched_aucs, bind::StrList regulon_names, bind::StrLists regulon_targets,
                        bind::StrList enhancer_genes, bind::StrList enhancer_peaks);
};

}  // namespace pipeline
