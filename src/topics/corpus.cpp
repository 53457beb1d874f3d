// The shared input checks of the topic functions, each a full pass over its array in the
// stated order, and the size check of the buffers the fits make.
#include "topics/corpus.h"

#include <cmath>
#include <limits>

#include "core/error.h"
#include "core/format.h"

namespace topics {

// Each check is a full pass of its own, so the first failure of an earlier kind wins over any
// later kind. For example, counts [-1, NaN] report the non-finite counts[1] and not the negative
// counts[0]. An empty counts view, as coherence passes, skips every count check.
void validate_topic_csr(std::uint64_t row_ptr_len, const core::View1<std::int32_t>& col_idx,
                        const core::View1<float>& counts, std::uint64_t n_words, bool require_integer) {
  if (row_ptr_len < 2) core::raise_value("CSR matrix must contain at least one row");
  for (std::size_t j = 0; j < col_idx.size(); ++j) {
    // The index is widened to 64 bits before the comparison, so a negative value is caught by w <
    // 0 and never wraps into a huge unsigned index.
    const std::int64_t w = col_idx[j];
    if (w < 0 || static_cast<std::uint64_t>(w) >= n_words)
      core::raise_value(core::cat("col_idx[", j, "] = ", w, " is negative or exceeds n_words = ", n_words));
  }
  for (std::size_t i = 0; i < counts.size(); ++i) {
    const float c = counts[i];
    if (!std::isfinite(c)) core::raise_value(core::cat("input counts must be finite; counts[", i, "] = ", c));
  }
  for (std::size_t i = 0; i < counts.size(); ++i) {
    const float c = counts[i];
    if (c < 0.0f) core::raise_value(core::cat("input counts must be non-negative; counts[", i, "] = ", c));
  }
  if (!require_integer) return;
  // The tolerance is absolute. At or above 2^23 every float32 is whole, so this check can only
  // fail for smaller counts; 2.5 fails it.
  const float tolerance = 1e-6f;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    const float c = counts[i];
    if (std::fabs(c - std::round(c)) > tolerance)
      core::raise_value(core::cat("Gibbs LDA counts must be integer values; counts[", i, "] = ", c));
  }
}

std::size_t checked_product_or_panic(std::uint64_t n, std::uint64_t m, std::size_t elem) {
  // The byte count is formed in 128 bits so that it can be compared against the signed 64-bit
  // limit instead of wrapping. For example, n = m = 2^32 with elem = 4 gives 2^66 bytes, which
  // panics.
  const unsigned __int128 bytes = static_cast<unsigned __int128>(n) * m * elem;
  if (bytes > static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max()))
    core::panic("capacity overflow");
  // This is the element count, not the byte count. When elem is at least 1, n*m is no larger than
  // the byte count that just passed, so this 64-bit product does not wrap.
  return static_cast<std::size_t>(n * m);
}

}  // namespace topics
