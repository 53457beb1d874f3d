// Pearson correlation of factor-target gene pairs over cells, from raw float64 sums in
// row order, for a dense matrix view or a CSC matrix. Python-free. The kernels run their
// loops on the worker pool; each pair is summed by one sequential loop, so the result
// does not depend on scheduling, and dense and CSC input give bit-identical values.
#pragma once
#include <cstdint>

#include "core/alloc.h"
#include "core/simd.h"
#include "core/view.h"

namespace grn {

struct GenePair {
  std::uint64_t tf;
  std::uint64_t target;
};

// Checks the threshold, the equal lengths and every index against n_genes; the pair list
// in input order. ValueError on the first failure.
core::Vec<GenePair> correlation_pairs_from_arrays(core::View1<std::int64_t> tf_indices,
                                                  core::View1<std::int64_t> target_indices,
                                                  std::uint64_t n_genes, double rho_threshold);

// How the dense kernel may run: Auto (the fastest the layout allows), Gather (products
// per pair only, never over a factor's whole span of columns) or Generic (the plain
// grouped loop, sums per pair); every path gives the same bits.
enum class CorrelationPath : std::uint8_t { Auto, Gather, Generic };

// rho per pair. Requires every pair index < expression.cols. Runs on the worker pool; the
// result does not depend on its size. Memory and time follow the pairs and rows, not the
// column count. `simd` picks the instruction set of the pair loops (core::pick); every
// choice gives the same bits.
core::Vec<double> correlations_dense_view(const core::View2<float>& expression, const core::Vec<GenePair>& pairs,
                                          bool mask_dropouts, CorrelationPath path = CorrelationPath::Auto,
                                          core::Simd simd = core::best_simd());

// rho per pair. Requires offsets of n_genes + 1 entries, equal index/value lengths, every
// pair index < n_genes and strictly increasing rows within each column.
core::Vec<double> correlations_sparse_csc(const core::CompressedView<float>& csc, std::uint64_t n_cells,
                                          const core::Vec<GenePair>& pairs, bool mask_dropouts);

// +1 above threshold, -1 below its negative, else 0 (NaN included). threshold > 0, finite.
core::Vec<std::int8_t> regulations_from_correlations(const core::Vec<double>& rho, double threshold);

// Column-wise check that row indices increase strictly (ValueError otherwise).
void check_csc_rows_sorted(const core::CompressedView<float>& csc);

}  // namespace grn
