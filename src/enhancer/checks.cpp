// Linking input checks. Each walk reads an element once and stops at the first failure;
// positions print as unsigned integers, values as their own signed or unsigned type.
#include "enhancer/checks.h"

#include <cmath>

#include "core/error.h"
#include "core/format.h"

namespace enhancer {

using core::cat;

namespace {

constexpr std::uint64_t kRowLimit = std::uint64_t{1} << 32;  // rows 0 .. 2^32 - 1 fit in uint32

std::uint64_t len(std::size_t n) { return static_cast<std::uint64_t>(n); }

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
  for (std::size_t i = 0; i < n_peaks; ++i) {
    const std::int64_t s = in.peak_starts[i], e = in.peak_ends[i];
    if (e < s) core::raise_value(cat("peak_starts[", len(i), "] = ", s, " exceeds peak_ends[", len(i), "] = ", e));
  }

  const std::uint64_t n_cols = len(in.atac_offsets.size()) - 1;  // the conversion left at least one offset
  if (in.atac_peak_cols) {
    const core::View1<std::uint32_t>& cols = *in.atac_peak_cols;
    if (cols.size() != n_peaks)
      core::raise_value(cat("atac_peak_cols has length ", len(cols.size()), " but peak_chrom_codes has length ",
                            len(n_peaks)));
    for (std::size_t i = 0; i < cols.size(); ++i) {
      const std::uint32_t c = cols[i];
      if (c >= n_cols) core::raise_value(cat("atac_peak_cols[", len(i), "] = ", c, " exceeds ATAC n_cols = ", n_cols));
    }
  } else if (len(in.atac_offsets.size()) != len(n_peaks) + 1) {
    core::raise_value(cat("atac_indptr has length ", len(in.atac_offsets.size()), " but expected n_peaks + 1 = ",
                          len(n_peaks) + 1));
  }

  for (std::size_t i = 0; i < in.atac_indices.size(); ++i) {
    const std::int32_t r = in.atac_indices[i];
    if (r < 0) core::raise_value(cat("atac_indices[", len(i), "] = ", r, " must be non-negative"));
    if (static_cast<std::uint64_t>(r) >= n_cells)
      core::raise_value(cat("atac_indices[", len(i), "] = ", r, " exceeds n_cells = ", n_cells));
  }

  const std::size_t n_gene_rows = in.gene_chrom_codes.size();
  if (in.gene_tss.size() != n_gene_rows || in.gene_rna_cols.size() != n_gene_rows)
    core::raise_value(cat("gene arrays must have the same length; got chrom_codes=", len(n_gene_rows),
                          ", tss=", len(in.gene_tss.size()), ", rna_cols=", len(in.gene_rna_cols.size())));
  for (std::size_t i = 0; i < n_gene_rows; ++i) {
    const std::uint32_t c = in.gene_rna_cols[i];
    if (c >= n_genes) core::raise_value(cat("gene_rna_cols[", len(i), "] = ", c, " exceeds n_genes = ", n_genes));
  }
}

void validate_sparse_csc(const char* prefix, std::uint64_t n_rows, std::uint64_t n_cols,
                         core::View1<std::uint64_t> offsets, core::View1<std::int32_t> indices,
                         core::View1<float> data) {
  const std::uint64_t want = n_cols + 1;  // wraps for the largest n_cols, as the unsigned sum does
  if (len(offsets.size()) != want)
    core::raise_value(cat(prefix, "_indptr has length ", len(offsets.size()), " but expected n_cols + 1 = ", want));
  for (std::size_t c = 0; c + 1 < offsets.size(); ++c) {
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
  for (std::size_t i = 0; i < data.size(); ++i) {
    const float v = data[i];
    if (!std::isfinite(v)) core::raise_value(cat(prefix, "_data contains NaN or Inf at position ", len(i), ": ", v));
  }
}

}  // namespace enhancer
