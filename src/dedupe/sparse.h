// Sparse CSC de-duplication: the columns of a group merge into one column, rows summed.
// Python-free; calling thread only; returns owned output vectors.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/alloc.h"
#include "core/view.h"

namespace dedupe {

template <class T>
struct DedupedCsc {
  core::RawVec<T> values;  // written in full: never zero-filled
  core::RawVec<std::int32_t> rows;
  core::Vec<std::int64_t> offsets;  // n_groups + 1
};

// A group of one column is copied as stored (order, repeats and explicit zeros kept). A
// group of several sums per row, the first value found taken as is and each later one
// added as x + sum, member columns ascending and entries in stored order; its rows come
// out ascending, zero sums kept. Requires offsets.size() == group_of.size() + 1, offsets
// non-decreasing and ending at nnz, and every row in [0, row_span) (row_span: one more than
// the largest row stored). Rows are read again here: one that a racing writer moved out of
// that range is left out of a merged group.
template <class T>
DedupedCsc<T> dedupe_sparse_csc_columns(const core::Vec<std::uint64_t>& offsets, const std::int32_t* indices,
                                        const T* values, std::size_t nnz, const core::Vec<std::uint64_t>& group_of,
                                        std::size_t n_groups, std::size_t row_span);

}  // namespace dedupe
