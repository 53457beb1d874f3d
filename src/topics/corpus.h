// The documents x words matrix the topic functions share: its layout, the input checks of
// the three functions that take one, and the size check of buffers made from it. Python-free.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/view.h"

namespace topics {

// A documents x words matrix with converted offsets. The offsets are owned by the caller
// and were checked (0 first, non-decreasing, last = nnz); col_idx and counts are the
// caller's buffers, which another thread may write while a kernel runs, so kernels bound
// every word index they read instead of trusting the earlier validation.
struct Corpus {
  const std::uint64_t* offsets = nullptr;  // n_docs + 1 entries
  std::size_t n_docs = 0;
  std::uint64_t n_words = 0;
  const std::int32_t* col_idx = nullptr;
  const float* counts = nullptr;  // null for a pattern-only corpus (coherence)
  std::size_t nnz = 0;
};

// ValueError on the first failed check, in order: at least one row, every column index in
// [0, n_words), then (only when counts is not empty) finite counts, non-negative counts
// and, with require_integer, whole counts within the float32 tolerance 1e-6.
void validate_topic_csr(std::uint64_t row_ptr_len, const core::View1<std::int32_t>& col_idx,
                        const core::View1<float>& counts, std::uint64_t n_words, bool require_integer);

// n x m, the element count of a buffer of elements of `elem` bytes; the panic "capacity
// overflow" when its byte count leaves the signed 64-bit range.
std::size_t checked_product_or_panic(std::uint64_t n, std::uint64_t m, std::size_t elem);

}  // namespace topics
