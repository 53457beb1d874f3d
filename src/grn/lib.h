// The frame of one network inference call: factor columns from names, the parallel fit of
// every target, the fit summary and the edge filters. Python-free. The fit runs targets
// on the worker pool in any order and any cut; each target writes only its own slot and
// edges are joined in target order, so the result does not depend on the pool.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/alloc.h"
#include "core/names.h"
#include "grn/gbm.h"
#include "grn/histogram.h"

namespace grn {

struct IndexedAdjacency {
  std::uint64_t tf;
  std::uint64_t target;
  float importance;
};

struct GrnFitSummary {
  std::uint64_t target_count = 0;
  std::uint64_t fitted_trees_min = 0;
  std::uint64_t fitted_trees_max = 0;
  double fitted_trees_mean = 0.0;
  double fitted_trees_median = 0.0;

  static GrnFitSummary from_counts(const core::Vec<std::uint64_t>& counts);
};

struct TfOverlapSummary {
  std::vector<std::string> missing_examples;
  std::uint64_t n_tfs_found = 0;
  GrnFitSummary summary;
};

struct ResolvedTfs {
  std::vector<std::uint64_t> tf_cols;
  TfOverlapSummary overlap;
};

// tf_cols in first-appearance order (a repeated gene name resolves to its last column),
// the number of names found (repeats counted) and up to five missing names.
ResolvedTfs resolve_tf_cols_with_summary(const core::Names& gene_names, const core::Names& tf_names);

struct FitAll {
  core::Vec<IndexedAdjacency> edges;  // target ascending, then tf_cols order
  core::Vec<std::uint64_t> tree_counts;
};

// Fits every gene column 0 .. n_targets - 1 of `source` on the worker pool.
template <class Source>
FitAll fit_all_targets(const BinnedMatrix& binned, const std::vector<std::uint64_t>& tf_cols, std::size_t n_targets,
                       const GbmParams& params, const Source& source);

// Both optional filters (minimum importance, then the k best targets per factor, the
// latter ordered by importance across factors); the kept edges in their final order.
core::Vec<IndexedAdjacency> filter_grn_edges(core::Vec<IndexedAdjacency> edges, std::optional<float> min_importance,
                                             std::optional<std::uint64_t> top_targets_per_tf);

}  // namespace grn
