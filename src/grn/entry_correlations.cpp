// grn_correlations_dense / grn_correlations_sparse_csc: every check with the lock held,
// then the kernel without it, then labels and results with it again.
#include "core/finite.h"
#include "grn/correlation.h"
#include "grn/csc_checks.h"
#include "grn/entry.h"
#include "module/gil.h"
#include "module/results.h"
#include "module/sparse.h"

namespace grn {

namespace {
// Labels are computed from rho before rho is moved into its array, so these two steps must stay in
// this order; the result is the tuple (values, int8 labels).
bind::Obj result(core::Vec<double>&& rho, double threshold) {
  core::Vec<std::int8_t> labels = regulations_from_correlations(rho, threshold);
  return bind::tuple(bind::array(std::move(rho)), bind::array(std::move(labels)));
}
}  // namespace

bind::Obj CorrelationsDense::call(bind::Array2<float> expression, bind::Array1<std::int64_t> tf_indices,
                                  bind::Array1<std::int64_t> target_indices, double rho_threshold,
                                  bool mask_dropouts) {
  // Rejects non-finite values before any work; the maximum it returns is not needed here.
  core::validate_finite_array2_max(expression.view);
  // Both index arrays must be contiguous before their views are passed on.
  bind::require_contiguous(tf_indices, "tf_indices");
  bind::require_contiguous(target_indices, "target_indices");
  // Pairs are built from the index arrays and the gene column count while the lock is still held,
  // so any error they raise comes before the kernel runs.
  const core::Vec<GenePair> pairs =
      correlation_pairs_from_arrays(tf_indices.view, target_indices.view, expression.cols(), rho_threshold);
  // The kernel reads only the borrowed view and the pairs, so it runs with the lock released.
  core::Vec<double> rho =
      bind::without_gil([&] { return correlations_dense_view(expression.view, pairs, mask_dropouts); });
  return result(std::move(rho), rho_threshold);
}

bind::Obj CorrelationsSparseCsc::call(bind::Any indptr, bind::Array1<std::int32_t> indices, bind::Array1<float> data,
                                      std::uint64_t n_cells, std::uint64_t n_genes,
                                      bind::Array1<std::int64_t> tf_indices,
                                      bind::Array1<std::int64_t> target_indices, double rho_threshold,
                                      bool mask_dropouts) {
  // indptr is converted to owned offsets; check() and validate_csc_arrays then test the triplet
  // against n_cells and n_genes before any view is made.
  bind::SparseArrays<float> sparse(indptr, std::move(indices), std::move(data), "indices", "data");
  sparse.check();
  const core::Vec<std::uint64_t>& offsets = sparse.offsets();
  validate_csc_arrays(core::view_of(offsets.data(), offsets.size()), sparse.indices().view, sparse.values().view,
                      n_cells, n_genes);
  // The offsets were just checked to hold n_genes + 1 entries.
  const core::CompressedView<float> csc = sparse.view(static_cast<std::size_t>(n_cells));
  // Row indices must be sorted within each column before the sparse kernel runs.
  check_csc_rows_sorted(csc);
  bind::require_contiguous(tf_indices, "tf_indices");
  bind::require_contiguous(target_indices, "target_indices");
  // The bound for pair indices here is n_genes, the validated column count.
  const core::Vec<GenePair> pairs =
      correlation_pairs_from_arrays(tf_indices.view, target_indices.view, n_genes, rho_threshold);
  core::Vec<double> rho =
      bind::without_gil([&] { return correlations_sparse_csc(csc, n_cells, pairs, mask_dropouts); });
  return result(std::move(rho), rho_threshold);
}

}  // namespace grn
