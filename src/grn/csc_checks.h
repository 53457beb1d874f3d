// The one check of a float32 CscTriplet shared by the network functions. Python-free.
#pragma once
#include <cstdint>

#include "core/view.h"

namespace grn {

// Checks offsets against n_genes, row indices against n_cells and values for finiteness
// and sign, in that order; returns the largest value with implicit zeros counted.
// Throws ValueError with the first failure.
float validate_csc_arrays(core::View1<std::uint64_t> indptr, core::View1<std::int32_t> indices,
                          core::View1<float> data, std::uint64_t n_cells, std::uint64_t n_genes);

}  // namespace grn
