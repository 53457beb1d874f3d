// Checks of a float32 CSC expression matrix, in the fixed order callers rely on for their
// error messages; the maximum counts implicit zeros only when some cell is not stored.
#include "grn/csc_checks.h"

#include <cmath>
#include <limits>

#include "core/error.h"
#include "core/format.h"

namespace grn {

using core::cat;

// Runs every check over the full arrays before computing anything, so a throw means nothing is
// returned; the maximum is taken only after all values are known to be finite and non-negative.
float validate_csc_arrays(core::View1<std::uint64_t> indptr, core::View1<std::int32_t> indices,
                          core::View1<float> data, std::uint64_t n_cells, std::uint64_t n_genes) {
  const std::uint64_t want = n_genes + 1;  // wraps like the unsigned arithmetic it mirrors
  if (indptr.size() != want)
    core::raise_value(cat("indptr has length ", std::uint64_t(indptr.size()), " but expected n_genes + 1 = ", want));
  // The emptiness test also guards the reads of indptr[0] here and of the last offset below, e.g.
  // when n_genes + 1 wraps to 0 and an empty indptr passes the length check.
  if (indptr.empty() || indptr[0] != 0) core::raise_value("indptr[0] must be 0");
  for (std::size_t i = 0; i + 1 < indptr.size(); ++i) {
    if (indptr[i + 1] < indptr[i])
      core::raise_value(cat("indptr must be non-decreasing; indptr[", i + 1, "] = ", indptr[i + 1], " < indptr[", i,
                            "] = ", indptr[i]));
  }
  // The last offset must equal the stored count, so every column's range lies inside data and
  // indices.
  if (indptr[indptr.size() - 1] != data.size())
    core::raise_value(cat("indptr[-1] = ", indptr[indptr.size() - 1], " but data has length ", std::uint64_t(data.size())));
  if (indices.size() != data.size())
    core::raise_value(cat("indices has length ", std::uint64_t(indices.size()), " but data has length ",
                          std::uint64_t(data.size())));
  for (std::size_t i = 0; i < indices.size(); ++i) {
    const std::int32_t r = indices[i];
    // The sign test comes first because casting a negative index to unsigned would yield a huge
    // value.
    if (r < 0 || static_cast<std::uint64_t>(r) >= n_cells)
      core::raise_value(cat("indices[", i, "] = ", r, " is negative or exceeds n_cells = ", n_cells));
  }
  for (std::size_t i = 0; i < data.size(); ++i) {
    const float v = data[i];
    if (!std::isfinite(v)) core::raise_value(cat("sparse expression data contain NaN or Inf at position ", i, ": ", v));
    if (v < 0.0f)
      core::raise_value(cat("expression matrix is sparse and contains negative values at position ", i, ": ", v,
                            ". The sparse GRN path is for non-negative count/log-expression matrices where implicit "
                            "missing entries are true zeros. Pass a dense matrix for signed residuals or "
                            "centred/scaled expression."));
  }
  if (data.empty()) return 0.0f;
  std::uint64_t cells;
  // On overflow the cell count saturates, so the matrix counts as having unstored cells. E.g. 3
  // cells by 2 genes with 5 stored values starts at 0; with all 6 stored it starts at -infinity.
  if (__builtin_mul_overflow(n_cells, n_genes, &cells)) cells = std::numeric_limits<std::uint64_t>::max();
  float best = data.size() < cells ? 0.0f : -std::numeric_limits<float>::infinity();
  for (std::size_t i = 0; i < data.size(); ++i) {
    const float v = data[i];
    // Takes v on ties, and replaces the -infinity start with the first value.
    if (!(best > v)) best = v;
  }
  return best;
}

}  // namespace grn
