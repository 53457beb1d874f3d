// enhancer_link_pearson / enhancer_link_pearson_sparse_rna: every check with the lock
// held, in the order callers see failures, then the kernel (links sorted included)
// without it, then the four result arrays.
#include "enhancer/checks.h"
#include "enhancer/entry.h"
#include "enhancer/link.h"
#include "module/gil.h"
#include "module/results.h"
#include "module/sparse.h"

namespace enhancer {

namespace {

using Csc = bind::SparseArrays<float>;

// Checks run in argument order, so when several arrays fail the error names the first one;
// atac_peak_cols is checked only when the caller passed one.
void require_peak_and_gene_contiguity(const bind::Array1<std::int32_t>& peak_chrom_codes,
                                      const bind::Array1<std::int64_t>& peak_starts,
                                      const bind::Array1<std::int64_t>& peak_ends,
                                      const bind::Array1<std::int32_t>& gene_chrom_codes,
                                      const bind::Array1<std::int64_t>& gene_tss,
                                      const bind::Array1<std::uint32_t>& gene_rna_cols,
                                      const std::optional<bind::Array1<std::uint32_t>>& atac_peak_cols) {
  bind::require_contiguous(peak_chrom_codes, "peak_chrom_codes");
  bind::require_contiguous(peak_starts, "peak_starts");
  bind::require_contiguous(peak_ends, "peak_ends");
  bind::require_contiguous(gene_chrom_codes, "gene_chrom_codes");
  bind::require_contiguous(gene_tss, "gene_tss");
  bind::require_contiguous(gene_rna_cols, "gene_rna_cols");
  if (atac_peak_cols) bind::require_contiguous(*atac_peak_cols, "atac_peak_cols");
}

// The peak, ATAC and gene arrays as the checks and the kernel read them.
LinkInputs link_inputs(const Csc& atac, const bind::Array1<std::int32_t>& peak_chrom_codes,
                       const bind::Array1<std::int64_t>& peak_starts, const bind::Array1<std::int64_t>& peak_ends,
                       const bind::Array1<std::int32_t>& gene_chrom_codes, const bind::Array1<std::int64_t>& gene_tss,
                       const bind::Array1<std::uint32_t>& gene_rna_cols,
                       const std::optional<bind::Array1<std::uint32_t>>& atac_peak_cols) {
  // The ATAC offsets come from the wrapper's offsets() rather than from the raw indptr argument.
  // An absent atac_peak_cols stays nullopt, which the kernel reads as peak p using ATAC column p.
  return {core::view_of(atac.offsets().data(), atac.offsets().size()),
          atac.indices().view,
          atac.values().view,
          peak_chrom_codes.view,
          peak_starts.view,
          peak_ends.view,
          gene_chrom_codes.view,
          gene_tss.view,
          gene_rna_cols.view,
          atac_peak_cols ? std::optional(atac_peak_cols->view) : std::nullopt};
}

// Entry i of each of the four arrays describes one link. The kernel hands them over sorted by
// descending absolute correlation, then peak row, then gene row.
bind::Obj link_rows_to_py(LinkRows&& rows) {
  return bind::tuple(bind::array(std::move(rows.peaks)), bind::array(std::move(rows.genes)),
                     bind::array(std::move(rows.distances)), bind::array(std::move(rows.correlations)));
}

}  // namespace

// Dense RNA is read as cells by genes: its row count is the cell count, and its column count is
// the number of genes that gene_rna_cols may index.
bind::Obj LinkPearson::call(bind::Array2<float> rna, bind::Any atac_indptr, bind::Array1<std::int32_t> atac_indices,
                            bind::Array1<float> atac_data, bind::Array1<std::int32_t> peak_chrom_codes,
                            bind::Array1<std::int64_t> peak_starts, bind::Array1<std::int64_t> peak_ends,
                            bind::Array1<std::int32_t> gene_chrom_codes, bind::Array1<std::int64_t> gene_tss,
                            bind::Array1<std::uint32_t> gene_rna_cols, std::int64_t max_distance, float min_abs_corr,
                            std::optional<bind::Array1<std::uint32_t>> atac_peak_cols) {
  Csc atac(atac_indptr, std::move(atac_indices), std::move(atac_data), "atac_indices", "atac_data");
  // The ATAC matrix is checked before any peak or gene array, so its errors reach the caller
  // first.
  atac.check();
  require_peak_and_gene_contiguity(peak_chrom_codes, peak_starts, peak_ends, gene_chrom_codes, gene_tss,
                                   gene_rna_cols, atac_peak_cols);
  const LinkInputs in = link_inputs(atac, peak_chrom_codes, peak_starts, peak_ends, gene_chrom_codes, gene_tss,
                                    gene_rna_cols, atac_peak_cols);
  // The shape and length checks need the RNA dimensions and every view, so they come after both
  // are known.
  validate_enhancer_pearson_inputs(rna.rows(), rna.cols(), in);
  // The kernel runs with the lock released and reads only the views captured by reference. Its
  // result vectors are turned into Python arrays only after the lock is held again.
  LinkRows rows = bind::without_gil([&] { return link_pearson_dense(rna.view, in, max_distance, min_abs_corr); });
  return link_rows_to_py(std::move(rows));
}

// This works like the dense call, except that RNA arrives as CSC arrays whose shape, n_cells by
// n_rna_genes, is stated by the caller rather than carried by the arrays.
bind::Obj LinkPearsonSparseRna::call(bind::Any rna_indptr, bind::Array1<std::int32_t> rna_indices,
                                     bind::Array1<float> rna_data, std::uint64_t n_cells, std::uint64_t n_rna_genes,
                                     bind::Any atac_indptr, bind::Array1<std::int32_t> atac_indices,
                                     bind::Array1<float> atac_data, bind::Array1<std::int32_t> peak_chrom_codes,
                                     bind::Array1<std::int64_t> peak_starts, bind::Array1<std::int64_t> peak_ends,
                                     bind::Array1<std::int32_t> gene_chrom_codes, bind::Array1<std::int64_t> gene_tss,
                                     bind::Array1<std::uint32_t> gene_rna_cols, std::int64_t max_distance,
                                     float min_abs_corr, std::optional<bind::Array1<std::uint32_t>> atac_peak_cols) {
  Csc rna(rna_indptr, std::move(rna_indices), std::move(rna_data), "rna_indices", "rna_data");
  Csc atac(atac_indptr, std::move(atac_indices), std::move(atac_data), "atac_indices", "atac_data");
  // Both matrices' arrays before either's offsets.
  rna.require_flat();
  atac.require_flat();
  // The offsets() passed to validate_sparse_csc and link_inputs below are read only after these
  // conversions.
  rna.convert_offsets();
  atac.convert_offsets();
  require_peak_and_gene_contiguity(peak_chrom_codes, peak_starts, peak_ends, gene_chrom_codes, gene_tss,
                                   gene_rna_cols, atac_peak_cols);
  // The RNA matrix is checked against the caller's n_cells and n_rna_genes before the peak and
  // gene inputs, which are then validated against the same two numbers.
  validate_sparse_csc("rna", n_cells, n_rna_genes, core::view_of(rna.offsets().data(), rna.offsets().size()),
                      rna.indices().view, rna.values().view);
  const LinkInputs in = link_inputs(atac, peak_chrom_codes, peak_starts, peak_ends, gene_chrom_codes, gene_tss,
                                    gene_rna_cols, atac_peak_cols);
  validate_enhancer_pearson_inputs(n_cells, n_rna_genes, in);
  // n_cells is narrowed only after validation. It sets the minor extent, which the sparse kernel
  // takes as the number of cells, with absent entries read as zero.
  const core::CompressedView<float> rna_view = rna.view(static_cast<std::size_t>(n_cells));
  // As in the dense call, no lock is held while linking; rna_view and in are borrowed by reference
  // from this frame.
  LinkRows rows = bind::without_gil([&] { return link_pearson_sparse(rna_view, in, max_distance, min_abs_corr); });
  return link_rows_to_py(std::move(rows));
}

}  // namespace enhancer
