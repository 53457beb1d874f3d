// The input checks of the two linking functions, in the order their callers report
// failures. Python-free; they read the views given and raise ValueError on the first
// failure, so they run with the interpreter lock held, before the kernel starts.
#pragma once
#include <cstdint>
#include <optional>

#include "core/view.h"

namespace enhancer {

// The peak, ATAC and gene arrays of one linking call (flat views, already found
// contiguous) with the converted ATAC offsets.
struct LinkInputs {
  core::View1<std::uint64_t> atac_offsets;  // n_cols + 1 entries, checked by row_ptr_any_to_usize
  core::View1<std::int32_t> atac_indices;
  core::View1<float> atac_data;
  core::View1<std::int32_t> peak_chrom_codes;
  core::View1<std::int64_t> peak_starts;
  core::View1<std::int64_t> peak_ends;
  core::View1<std::int32_t> gene_chrom_codes;
  core::View1<std::int64_t> gene_tss;
  core::View1<std::uint32_t> gene_rna_cols;
  std::optional<core::View1<std::uint32_t>> atac_peak_cols;  // none: peak row i reads column i
};

// Peak and gene row counts, ATAC column mapping, ATAC rows against n_cells, gene lengths
// and gene columns against n_genes. Peak and gene rows are returned as 32-bit values, so
// more than 2^32 of either is refused first, before any array is walked.
void validate_enhancer_pearson_inputs(std::uint64_t n_cells, std::uint64_t n_genes, const LinkInputs& in);

// ValueError unless the three gene arrays have one length; the third is named cols_name.
void check_gene_array_lengths(std::size_t n_codes, std::size_t n_tss, std::size_t n_cols, const char* cols_name);

// One CSC triplet whose offsets are already converted: offset count, row signs and range,
// strictly ascending rows per column, finite values. Messages start with `prefix`.
void validate_sparse_csc(const char* prefix, std::uint64_t n_rows, std::uint64_t n_cols,
                         core::View1<std::uint64_t> offsets, core::View1<std::int32_t> indices,
                         core::View1<float> data);

}  // namespace enhancer
