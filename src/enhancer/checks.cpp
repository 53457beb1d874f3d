// Linking input checks. Long arrays are scanned in chunks on the worker pool (the caller
// keeps the interpreter lock; pool threads never touch Python), each a block at a time
// with a branch-free test that vectorises; the first chunk holding a failure is walked
// element by element for it, so the failure reported is always the first in order.
// Positions print as unsigned integers, values as their own type.
#include "enhancer/checks.h"

#include <algorithm>
#include <bit>

#include "core/alloc.h"
#include "core/error.h"
#include "core/format.h"
#include "core/parallel.h"

namespace enhancer {

using core::cat;

namespace {

constexpr std::uint64_t kRowLimit = std::uint64_t{1} << 32;  // rows 0 .. 2^32 - 1 fit in uint32

std::uint64_t len(std::size_t n) { return static_cast<std::uint64_t>(n); }

constexpr std::size_t kNone = ~std::size_t{0};
constexpr std::size_t kBlock = 2048;
constexpr std::size_t kChunk = std::size_t{1} << 18;  // elements per pool task

// The first of n_chunks results of find(c) that is not kNone (kNone if all are); the
// chunks are searched on the pool when there are several.
template <class Find>
std::size_t first_found(std::size_t n_chunks, const Find& find) {
  if (n_chunks <= 1) return n_chunks == 1 ? find(0) : kNone;
  core::Vec<std::size_t> found(n_chunks, kNone);
  core::parallel_for_each(n_chunks, 1, [&](std::size_t c) { found[c] = find(c); });
  for (const std::size_t f : found)
    if (f != kNone) return f;
  return kNone;
}

// Position of the first element of v (4-byte elements) for which bad(v[i]) is 1, or
// kNone. bad returns a 32-bit 0 or 1 so that the block test vectorises.
template <class T, class Bad>
std::size_t first_bad(core::View1<T> v, const Bad& bad) {
  static_assert(sizeof(T) == 4);
  const std::size_t n = v.size();
  if (!v.contiguous() || n == 0) {
    for (std::size_t i = 0; i < n; ++i)
      if (bad(v[i])) return i;
    return kNone;
  }
  const T* p = v.flat();
  return first_found((n + kChunk - 1) / kChunk, [&](std::size_t c) {
    const std::size_t end = std::min(n, (c + 1) * kChunk);
    for (std::size_t b = c * kChunk; b < end; b += kBlock) {
      const std::size_t e = std::min(end, b + kBlock);
      std::uint32_t any = 0;
      for (std::size_t i = b; i < e; ++i) any |= bad(p[i]);
      if (any == 0) continue;
      for (std::size_t i = b; i < e; ++i)
        if (bad(p[i])) return i;
    }
    return kNone;
  });
}

// A row count as the bound of a 32-bit test: no int32 row reaches more than 2^31 rows.
std::uint32_t row_bound(std::uint64_t n_rows) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n_rows, std::uint64_t{1} << 31));
}

// 1 for a negative row or one at or past the bound (negative rows wrap above 2^31).
struct RowOutside {
  std::uint32_t bound;
  std::uint32_t operator()(std::int32_t r) const { return static_cast<std::uint32_t>(r) >= bound; }
};

// 1 for a column index at or past n_cols (none is when n_cols passes the uint32 range).
struct ColOutside {
  std::uint32_t bound, active;
  explicit ColOutside(std::uint64_t n_cols)
      : bound(static_cast<std::uint32_t>(std::min<std::uint64_t>(n_cols, UINT32_MAX))), active(n_cols <= UINT32_MAX) {}
  std::uint32_t operator()(std::uint32_t c) const { return (c >= bound) & active; }
};

std::uint32_t non_finite(float v) { return (std::bit_cast<std::uint32_t>(v) & 0x7f800000u) == 0x7f800000u; }

// Whether rows [begin, end) of a CSC column all lie in [0, n_rows) and strictly ascend.
bool column_ok(const std::int32_t* rows, std::uint64_t begin, std::uint64_t end, std::uint32_t bound) {
  std::uint32_t bad = 0;
  for (std::uint64_t i = begin; i < end; ++i) bad |= static_cast<std::uint32_t>(rows[i]) >= bound;
  for (std::uint64_t i = begin + 1; i < end; ++i) bad |= rows[i] <= rows[i - 1];
  return bad == 0;
}

}  // namespace

void validate_enhancer_pearson_inputs(std::uint64_t n_cells, std::uint64_t n_genes, const LinkInputs& in) {
  const std::size_t n_peaks = in.peak_chrom_codes.size();
  if (len(n_peaks) > kRowLimit)
    core::raise_value(cat("peak_chrom_codes has ", len(n_peaks), " entries, exceeding the uint32 peak-row limit"));
  if (len(in.gene_chrom_codes.size()) > kRowLimit)
    core::raise_value(cat("gene_chrom_codes has ", len(in.gene_chrom_codes.size()),
                          " entries, exceeding the uint32 gene-row limit"));

  if (in.peak_starts.size() != n_peaks)
    core::raise_value(cat("peak_starts has length ", len(in.peak_starts.size()), " but peak_chrom_codes has length ",
                          len(n_peaks)));
  if (in.peak_ends.size() != n_peaks)
    core::raise_value(cat("peak_ends has length ", len(in.peak_ends.size()), " but peak_chrom_codes has length ",
                          len(n_peaks)));
  for (std::size_t i = 0; i < n_peaks; ++i) {  // a few hundred thousand peaks at most: no fast path
    const std::int64_t s = in.peak_starts[i], e = in.peak_ends[i];
    if (e < s) core::raise_value(cat("peak_starts[", len(i), "] = ", s, " exceeds peak_ends[", len(i), "] = ", e));
  }

  const std::uint64_t n_cols = len(in.atac_offsets.size()) - 1;  // the conversion left at least one offset
  if (in.atac_peak_cols) {
    const core::View1<std::uint32_t>& cols = *in.atac_peak_cols;
    if (cols.size() != n_peaks)
      core::raise_value(cat("atac_peak_cols has length ", len(cols.size()), " but peak_chrom_codes has length ",
                            len(n_peaks)));
    const std::size_t i = first_bad(cols, ColOutside(n_cols));
    if (i != kNone)
      core::raise_value(cat("atac_peak_cols[", len(i), "] = ", cols[i], " exceeds ATAC n_cols = ", n_cols));
  } else if (len(in.atac_offsets.size()) != len(n_peaks) + 1) {
    core::raise_value(cat("atac_indptr has length ", len(in.atac_offsets.size()), " but expected n_peaks + 1 = ",
                          len(n_peaks) + 1));
  }

  const std::size_t bad_row = first_bad(in.atac_indices, RowOutside{row_bound(n_cells)});
  if (bad_row != kNone) {
    const std::int32_t r = in.atac_indices[bad_row];
    if (r < 0) core::raise_value(cat("atac_indices[", len(bad_row), "] = ", r, " must be non-negative"));
    core::raise_value(cat("atac_indices[", len(bad_row), "] = ", r, " exceeds n_cells = ", n_cells));
  }

  check_gene_array_lengths(in.gene_chrom_codes.size(), in.gene_tss.size(), in.gene_rna_cols.size(), "rna_cols");
  const std::size_t bad_col = first_bad(in.gene_rna_cols, ColOutside(n_genes));
  if (bad_col != kNone)
    core::raise_value(cat("gene_rna_cols[", len(bad_col), "] = ", in.gene_rna_cols[bad_col],
                          " exceeds n_genes = ", n_genes));
}

void check_gene_array_lengths(std::size_t n_codes, std::size_t n_tss, std::size_t n_cols, const char* cols_name) {
  if (n_tss != n_codes || n_cols != n_codes)
    core::raise_value(cat("gene arrays must have the same length; got chrom_codes=", len(n_codes), ", tss=", len(n_tss),
                          ", ", cols_name, "=", len(n_cols)));
}

void validate_sparse_csc(const char* prefix, std::uint64_t n_rows, std::uint64_t n_cols,
                         core::View1<std::uint64_t> offsets, core::View1<std::int32_t> indices,
                         core::View1<float> data) {
  const std::uint64_t want = n_cols + 1;  // wraps for the largest n_cols, as the unsigned sum does
  if (len(offsets.size()) != want)
    core::raise_value(cat(prefix, "_indptr has length ", len(offsets.size()), " but expected n_cols + 1 = ", want));
  // The first column holding a failure is found on the pool, by runs of columns of about
  // a chunk's entries, and then walked entry by entry.
  const std::size_t n_given = offsets.size() - 1;
  std::size_t first_col = 0;
  if (indices.contiguous() && n_given > 0) {
    const std::int32_t* flat = indices.flat();
    const std::uint32_t bound = row_bound(n_rows);
    const std::size_t per_chunk = std::max<std::size_t>(1, n_given / std::max<std::size_t>(1, indices.size() / kChunk));
    first_col = first_found((n_given + per_chunk - 1) / per_chunk, [&](std::size_t k) {
      const std::size_t c1 = std::min(n_given, (k + 1) * per_chunk);
      for (std::size_t c = k * per_chunk; c < c1; ++c)
        if (!column_ok(flat, offsets[c], offsets[c + 1], bound)) return c;
      return kNone;
    });
    if (first_col == kNone) first_col = n_given;
  }
  for (std::size_t c = first_col; c < n_given; ++c) {
    const std::uint64_t begin = offsets[c], end = offsets[c + 1];
    std::int32_t prev = 0;
    for (std::uint64_t i = begin; i < end; ++i) {
      const std::int32_t r = indices[i];
      if (r < 0) core::raise_value(cat(prefix, "_indices[", i, "] = ", r, " must be non-negative"));
      if (static_cast<std::uint64_t>(r) >= n_rows)
        core::raise_value(cat(prefix, "_indices[", i, "] = ", r, " exceeds n_rows = ", n_rows));
      if (i > begin && r <= prev) core::raise_value(cat(prefix, " CSC columns must have strictly increasing row indices"));
      prev = r;
    }
  }
  const std::size_t i = first_bad(data, non_finite);
  if (i != kNone) core::raise_value(cat(prefix, "_data contains NaN or Inf at position ", len(i), ": ", data[i]));
}

}  // namespace enhancer
