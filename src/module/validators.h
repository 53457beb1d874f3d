// Checks shared by the entry points of several subsystems, so every sparse matrix and
// every dense expression matrix is refused with the same words.
#pragma once
#include <cstdint>

#include "core/alloc.h"
#include "core/finite.h"
#include "core/view.h"
#include "module/py.h"

namespace bind {

// Converts an IndexPointerArray (1-D int32, int64 or uint64, any strides) to owned u64
// offsets: first 0, non-decreasing, last equal to both lengths. Messages always speak of
// row_ptr, col_idx and counts. Needs the interpreter lock.
core::Vec<std::uint64_t> row_ptr_any_to_usize(PyObject* obj, std::uint64_t col_idx_len, std::uint64_t counts_len);

}  // namespace bind
