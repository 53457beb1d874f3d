// Dense de-duplication: columns that share a group are summed, row by row, into one
// output column. Python-free; calling thread only; returns the rows x n_groups C-order
// buffer.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/alloc.h"
#include "core/view.h"

namespace dedupe {

// out[r, g] = ((0 + x1) + x2) + ... over the columns of group g in increasing column order,
// in T's own arithmetic (integers wrap). `group_of` holds one entry per column of x, each
// below n_groups.
template <class T>
core::RawVec<T> dedupe_dense_columns(const core::View2<T>& x, const core::Vec<std::uint64_t>& group_of,
                                  std::size_t n_groups);

}  // namespace dedupe
