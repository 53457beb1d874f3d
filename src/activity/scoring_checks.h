// The input checks of cell scoring, run with the interpreter lock held, in the order the
// entry points call them; each raises ValueError on the first failure and touches no
// Python object. The two scans of the matrix values run on the worker pool in blocks and
// report what a walk in element order would: the first failure and the first-found maximum.
#pragma once
#include <cstddef>
#include <cstdint>

#include "activity/ravelo.h"
#include "core/simd.h"
#include "core/view.h"

namespace activity {

// Gene positions are 32-bit in the kernels: n_genes must stay below 2^32.
void check_gene_count(std::uint64_t n_genes);

// "len(regulon_names)={} mismatch len(regulon_gene_indices)={}".
void check_regulon_count(std::size_t n_names, std::size_t n_lists);

// The first index >= n_genes in regulon order, then list order.
void check_regulon_indices(const IndexLists& lists, std::uint64_t n_genes);

// core::validate_finite_array2_max on the pool: the first NaN or infinity in row-major
// order raises its ValueError; else the largest value, the first one found in row-major
// order among equals (so -0.0 or 0.0 as that order meets them), 0.0 when empty. `simd`
// picks the scans' instruction set (core::pick); every choice gives the same result.
float expression_max(const core::View2<float>& m, core::Simd simd = core::best_simd());

// The stored values, then the column indices, each checked in stored order ("expression
// data contains NaN or Inf at position {}: {}", "col_idx[{}] = {} must be non-negative",
// "col_idx[{}] = {} exceeds n_genes = {}"). Returns the matrix's largest value, implicit
// zeros included: 0.0 when nothing is stored; otherwise the first-found largest stored
// value, raised to 0.0 when some row leaves a column unstored. `simd` as above.
float csr_checked_max(const core::CompressedView<float>& csr, std::uint64_t n_genes,
                      core::Simd simd = core::best_simd());

}  // namespace activity
