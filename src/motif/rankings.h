// Strict conversion of float ranking matrices to int32. Python-free; runs on the calling
// thread. The walk follows the memory layout, but a failure is always reported for the
// first offending value in row-major order of the logical indices.
#pragma once
#include <cstdint>

#include "core/alloc.h"
#include "core/simd.h"
#include "core/view.h"

namespace motif {

// rankings (float or double, any strides) as a new row-major int32 buffer of rows x cols.
// Each value must be finite (ValueError), whole (TypeError) and within int32 (OverflowError),
// tested in that order on the first value, in row-major order, that fails any of them.
// `simd` picks the instruction set of the conversion passes (core::pick); all give the same.
template <class F>
core::RawVec<std::int32_t> rankings_to_i32(const core::View2<F>& rankings, core::Simd simd = core::best_simd());

}  // namespace motif
