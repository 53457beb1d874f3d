// enhancer_link_pearson / enhancer_link_pearson_sparse_rna: every check with the lock
// held, in the order callers see failures, then the kernel (links sorted included)
// without it, then the four result arrays.
#include "enhancer/checks.h"
#include "enhancer/entry.h"
#include "enhancer/link.h"
#include "module/validators.h"

namespace enhancer {

namespace {

// The converted offsets with the index and value arrays of one CSC argument, as the
// kernel reads it. Kept in one place so a shared sparse-argument type can replace it.
core::CompressedView<float> csc_view(const core::Vec<std::uint64_t>& offsets, const bind::Array1<std::int32_t>& indices,
                                     const bind::Array1<float>& data, std::uint64_t n_rows) {
  return {offsets.data(), offsets.size() - 1, static_cast<std::size_t>(n_rows), indices.flat(), data.flat(),
          data.size()};
}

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

bind::Obj link_rows_to_py(LinkRows&& rows) {
  return bind::tuple(bind::array(std::move(rows.peaks)), bind::array(std::move(rows.genes)),
                     bind::array(std::move(rows.distances)), bind::array(std::move(rows.correlations)));
}

}  // namespace

bind::Obj LinkPearson::call(bind::Array2<float> rna, bind::Any atac_indptr, bind::Array1<std::int32_t> atac_indices,
                            bind::Array1<float> atac_data, bind::Array1<std::int32_t> peak_chrom_codes,
                            bind::Array1<std::int64_t> peak_starts, bind::Array1<std::int64_t> peak_ends,
                            bind::Array1<std::int32_t> gene_chrom_codes, bind::Array1<std::int64_t> gene_tss,
                            bind::Array1<std::uint32_t> gene_rna_cols, std::int64_t max_distance, float min_abs_corr,
                            std::optional<bind::Array1<std::uint32_t>> atac_peak_cols) {
  bind::require_contiguous(atac_indices, "atac_indices");
  bind::require_contiguous(atac_data, "atac_data");
  const core::Vec<std::uint64_t> atac_offsets =
      bind::row_ptr_any_to_usize(atac_indptr.obj, atac_indices.size(), atac_data.size());
  require_peak_and_gene_contiguity(peak_chrom_codes, peak_starts, peak_ends, gene_chrom_codes, gene_tss,
                                   gene_rna_cols, atac_peak_cols);
  const LinkInputs in{core::view_of(atac_offsets.data(), atac_offsets.size()),
                      atac_indices.view,
                      atac_data.view,
                      peak_chrom_codes.view,
                      peak_starts.view,
                      peak_ends.view,
                      gene_chrom_codes.view,
                      gene_tss.view,
                      gene_rna_cols.view,
                      atac_peak_cols ? std::optional(atac_peak_cols->view) : std::nullopt};
  validate_enhancer_pearson_inputs(rna.rows(), rna.cols(), in);
  LinkRows rows = bind::without_gil([&] { return link_pearson_dense(rna.view, in, max_distance, min_abs_corr); });
  return link_rows_to_py(std::move(rows));
}

bind::Obj LinkPearsonSparseRna::call(bind::Any rna_indptr, bind::Array1<std::int32_t> rna_indices,
                                     bind::Array1<float> rna_data, std::uint64_t n_cells, std::uint64_t n_rna_genes,
                                     bind::Any atac_indptr, bind::Array1<std::int32_t> atac_indices,
                                     bind::Array1<float> atac_data, bind::Array1<std::int32_t> peak_chrom_codes,
                                     bind::Array1<std::int64_t> peak_starts, bind::Array1<std::int64_t> peak_ends,
                                     bind::Array1<std::int32_t> gene_chrom_codes, bind::Array1<std::int64_t> gene_tss,
                                     bind::Array1<std::uint32_t> gene_rna_cols, std::int64_t max_distance,
                                     float min_abs_corr, std::optional<bind::Array1<std::uint32_t>> atac_peak_cols) {
  bind::require_contiguous(rna_indices, "rna_indices");
  bind::require_contiguous(rna_data, "rna_data");
  bind::require_contiguous(atac_indices, "atac_indices");
  bind::require_contiguous(atac_data, "atac_data");
  const core::Vec<std::uint64_t> rna_offsets =
      bind::row_ptr_any_to_usize(rna_indptr.obj, rna_indices.size(), rna_data.size());
  const core::Vec<std::uint64_t> atac_offsets =
      bind::row_ptr_any_to_usize(atac_indptr.obj, atac_indices.size(), atac_data.size());
  require_peak_and_gene_contiguity(peak_chrom_codes, peak_starts, peak_ends, gene_chrom_codes, gene_tss,
                                   gene_rna_cols, atac_peak_cols);
  validate_sparse_csc("rna", n_cells, n_rna_genes, core::view_of(rna_offsets.data(), rna_offsets.size()),
                      rna_indices.view, rna_data.view);
  const LinkInputs in{core::view_of(atac_offsets.data(), atac_offsets.size()),
                      atac_indices.view,
                      atac_data.view,
                      peak_chrom_codes.view,
                      peak_starts.view,
                      peak_ends.view,
                      gene_chrom_codes.view,
                      gene_tss.view,
                      gene_rna_cols.view,
                      atac_peak_cols ? std::optional(atac_peak_cols->view) : std::nullopt};
  validate_enhancer_pearson_inputs(n_cells, n_rna_genes, in);
  const core::CompressedView<float> rna = csc_view(rna_offsets, rna_indices, rna_data, n_cells);
  LinkRows rows = bind::without_gil([&] { return link_pearson_sparse(rna, in, max_distance, min_abs_corr); });
  return link_rows_to_py(std::move(rows));
}

}  // namespace enhancer
