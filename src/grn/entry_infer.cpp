// grn_infer / grn_infer_sparse_csc: checks with the lock held; factor resolution,
// binning, the fit of all targets and the summary without it; edge filtering and the
// 8-tuple with it again. The cell-count limit is checked before binning so no buffer is
// ever sized from a count the fit would refuse.
#include <optional>
#include <string>
#include <utility>

#include "core/error.h"
#include "core/format.h"
#include "core/finite.h"
#include "grn/csc_checks.h"
#include "grn/entry.h"
#include "grn/gbm.h"
#include "grn/lib.h"
#include "module/gil.h"
#include "module/results.h"
#include "module/sparse.h"

namespace grn {

namespace {

// What the lock-free part hands back: the edges and the factor overlap, whose fit summary is
// filled only when a fit ran.
struct Inferred {
  core::Vec<IndexedAdjacency> edges;
  TfOverlapSummary overlap;
};

// Resolves factors, bins their columns and then fits every gene column as a target, reading
// targets from the same source. If no factor name is found, it returns no edges and the default
// summary, before the row-limit check.
template <class Source>
Inferred infer(const bind::StrList& gene_names, const bind::StrList& tf_names, std::size_t n_rows,
               std::size_t n_genes, const GbmParams& params, const Source& source) {
  ResolvedTfs resolved = resolve_tf_cols_with_summary(gene_names, tf_names);
  Inferred out;
  out.overlap = std::move(resolved.overlap);
  if (resolved.tf_cols.empty()) return out;
  // The same limit and message are enforced again by GbmScratch and the fit; row samples store row
  // numbers as uint32.
  if (n_rows > 0xffffffffull) core::panic("GRN supports at most 2^32-1 cells");
  const BinnedMatrix binned = BinnedMatrix::from_source(source, n_rows, resolved.tf_cols);
  // n_genes targets: every gene column is fitted, factor columns included.
  FitAll fit = fit_all_targets(binned, resolved.tf_cols, n_genes, params, source);
  out.overlap.summary = GrnFitSummary::from_counts(fit.tree_counts);
  out.edges = std::move(fit.edges);
  return out;
}

// Builds the result tuple: factor names, target names, float32 importances, the edge count before
// filtering, the number of found factor names, up to five missing names, the expression maximum as
// a Python float, and the fit summary dict.
bind::Obj grn_edges_to_py(const bind::StrList& gene_names, core::Vec<IndexedAdjacency>&& edges,
                          std::optional<float> min_importance, std::optional<std::uint64_t> top_targets_per_tf,
                          float expression_max, const TfOverlapSummary& overlap) {
  // Counted before filter_grn_edges consumes the vector.
  const std::uint64_t n_edges_before_filtering = edges.size();
  const core::Vec<IndexedAdjacency> kept = filter_grn_edges(std::move(edges), min_importance, top_targets_per_tf);
  // Edge rows repeat factor and target names: each row refers to the caller's str.
  bind::StrTable genes(gene_names);
  bind::Obj tfs = bind::new_list(kept.size());
  bind::Obj targets = bind::new_list(kept.size());
  core::Vec<float> importances(kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    bind::list_set(tfs, i, genes.get(kept[i].tf));
    bind::list_set(targets, i, genes.get(kept[i].target));
    importances[i] = kept[i].importance;
  }
  const GrnFitSummary& s = overlap.summary;
  bind::Obj summary = bind::dict({{"target_count", bind::to_py(s.target_count)},
                                  {"fitted_trees_min", bind::to_py(s.fitted_trees_min)},
                                  {"fitted_trees_max", bind::to_py(s.fitted_trees_max)},
                                  {"fitted_trees_mean", bind::to_py(s.fitted_trees_mean)},
                                  {"fitted_trees_median", bind::to_py(s.fitted_trees_median)}});
  return bind::tuple(std::move(tfs), std::move(targets), bind::array(std::move(importances)),
                     n_edges_before_filtering, overlap.n_tfs_found, overlap.missing_examples,
                     static_cast<double>(expression_max), std::move(summary));
}

// The mode is parsed first, so a bad string raises before any fitting. GbmParams is filled by
// position in field declaration order, so reordering its fields would swap same-typed values
// without any error.
GbmParams make_params(std::uint64_t n_estimators, float learning_rate, float max_features, float subsample,
                      std::uint64_t max_depth, std::uint64_t early_stop_window, const std::string& early_stop_mode,
                      std::uint64_t seed) {
  const EarlyStopMode mode = parse_early_stop_mode(early_stop_mode);
  return GbmParams{n_estimators, max_depth, early_stop_window, seed, learning_rate, max_features, subsample, mode};
}

}  // namespace

bind::Obj Infer::call(bind::Array2<float> expression, bind::StrList gene_names, bind::StrList tf_names,
                      std::uint64_t n_estimators, float learning_rate, float max_features, float subsample,
                      std::uint64_t max_depth, std::uint64_t early_stop_window, std::string early_stop_mode,
                      std::uint64_t seed, std::uint64_t /*target_block_size*/,
                      std::optional<std::uint64_t> top_targets_per_tf, std::optional<float> min_importance) {
  const core::View2<float>& x = expression.view;
  // gene_names must name every column, because both targets and factors are looked up by column.
  if (gene_names.size() != x.cols)
    core::raise_value(core::cat("gene_names.len() = ", std::uint64_t(gene_names.size()), " but expression has ",
                                std::uint64_t(x.cols), " gene columns"));
  // Rejects non-finite values and keeps the maximum for the result tuple.
  const float expression_max = core::validate_finite_array2_max(x);
  const GbmParams params = make_params(n_estimators, learning_rate, max_features, subsample, max_depth,
                                       early_stop_window, early_stop_mode, seed);
  Inferred result = bind::without_gil([&] {
    // A C-contiguous matrix is read with a fixed stride of n_cols; any other layout is read
    // through its strides.
    if (x.c_contiguous())
      return infer(gene_names, tf_names, x.rows, x.cols, params, DenseColumns{x.ptr(), x.rows, x.cols});
    return infer(gene_names, tf_names, x.rows, x.cols, params, StridedColumns{x});
  });
  return grn_edges_to_py(gene_names, std::move(result.edges), min_importance, top_targets_per_tf, expression_max,
                         result.overlap);
}

bind::Obj InferSparseCsc::call(bind::Any indptr, bind::Array1<std::int32_t> indices, bind::Array1<float> data,
                               std::uint64_t n_cells, std::uint64_t n_genes, bind::StrList gene_names,
                               bind::StrList tf_names, std::uint64_t n_estimators, float learning_rate,
                               float max_features, float subsample, std::uint64_t max_depth,
                               std::uint64_t early_stop_window, std::string early_stop_mode, std::uint64_t seed,
                               std::uint64_t /*target_block_size*/, std::optional<std::uint64_t> top_targets_per_tf,
                               std::optional<float> min_importance) {
  // Checked before the sparse arrays are converted, so a length mismatch raises without touching
  // them.
  if (gene_names.size() != n_genes)
    core::raise_value(core::cat("gene_names.len() = ", std::uint64_t(gene_names.size()),
                                " but sparse matrix has ", n_genes, " gene columns"));
  bind::SparseArrays<float> sparse(indptr, std::move(indices), std::move(data), "indices", "data");
  sparse.check();
  const core::Vec<std::uint64_t>& offsets = sparse.offsets();
  // The float that validate_csc_arrays returns is reported as expression_max.
  const float expression_max = validate_csc_arrays(core::view_of(offsets.data(), offsets.size()),
                                                   sparse.indices().view, sparse.values().view, n_cells, n_genes);
  const GbmParams params = make_params(n_estimators, learning_rate, max_features, subsample, max_depth,
                                       early_stop_window, early_stop_mode, seed);
  // Offsets point into sparse's owned vector, and indices and values point into the borrowed
  // arrays; sparse lives until after the lock-free call below, so these pointers stay valid for
  // it.
  const CscColumns csc{offsets.data(), sparse.indices().flat(), sparse.values().flat(), sparse.nnz(),
                       static_cast<std::size_t>(n_cells), static_cast<std::size_t>(n_genes)};
  Inferred result =
      bind::without_gil([&] { return infer(gene_names, tf_names, csc.n_rows, csc.n_cols, params, csc); });
  return grn_edges_to_py(gene_names, std::move(result.edges), min_importance, top_targets_per_tf, expression_max,
                         result.overlap);
}

}  // namespace grn
