// Top-ranked columns of each row of a topics x peaks matrix: value descending in the IEEE
// 754 total order (float32 widened first), ties by column ascending. Python-free.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/alloc.h"
#include "core/simd.h"
#include "core/view.h"

namespace activity {

// The best k = min(top_n, cols) column indices of every row, best first, as a rows x k
// row-major buffer. The order is strict, so the result is fully determined. Rows are
// ranked on the worker pool; touches no Python object. MemoryError when rows x k cannot
// be allocated. `simd` picks the instruction set (core::pick); every choice gives the same
// result.
template <class T>
core::Vec<std::uint64_t> candidate_top_index_rows(const core::View2<T>& topic_peak, std::uint64_t top_n,
                                                  core::Simd simd = core::best_simd());

}  // namespace activity
