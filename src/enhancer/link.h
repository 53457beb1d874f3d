// Pearson links between peaks and the genes whose TSS lies within a distance of the
// peak's centre, for dense or CSC RNA. Python-free.
//
// Ownership: the kernels read the caller's views (checked beforehand by checks.h) and
// return owned columns. Threading: they run their loops on the worker pool and may run
// with the interpreter lock released; every link is summed by one sequential loop in ATAC
// storage order and the links come out fully sorted, so the result does not depend on the
// pool. A concurrent writer to an input can change numbers, never reach outside a buffer.
#pragma once
#include <cstdint>

#include "core/alloc.h"
#include "core/view.h"
#include "enhancer/checks.h"

namespace enhancer {

// EnhancerLinkRows in index form, ordered by |correlation| descending, then peak row,
// then gene row.
struct LinkRows {
  core::Vec<std::uint32_t> peaks;
  core::Vec<std::uint32_t> genes;
  core::Vec<std::int64_t> distances;  // peak centre minus TSS, saturating
  core::Vec<float> correlations;
};

// rna: cells x genes, any strides. Requires validate_enhancer_pearson_inputs(rna.rows, rna.cols, in).
LinkRows link_pearson_dense(const core::View2<float>& rna, const LinkInputs& in, std::int64_t max_distance,
                            float min_abs_corr);

// rna: CSC with n_major = its columns and n_minor = n_cells. Requires validate_sparse_csc on
// it and validate_enhancer_pearson_inputs(n_cells, its columns, in). ATAC columns may hold
// their rows in any order: each link sums in ATAC storage order, as the dense form does.
LinkRows link_pearson_sparse(const core::CompressedView<float>& rna, const LinkInputs& in,
                             std::int64_t max_distance, float min_abs_corr);

}  // namespace enhancer
