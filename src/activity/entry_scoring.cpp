// ravelo_score / ravelo_score_sparse_csr: every check with the lock held (the value scans
// on the pool), the scoring kernel without it, the result with it again.
#include "activity/entry.h"
#include "activity/ravelo.h"
#include "activity/scoring_checks.h"
#include "core/format.h"
#include "module/validators.h"

namespace activity {

bind::Obj RaveloScore::call(bind::Array2<float> expression, bind::StrList regulon_names,
                            std::vector<std::vector<std::uint64_t>> regulon_gene_indices, float top_frac) {
  // First: a zero-stride view can be that wide, and scanning it would be the whole call.
  check_gene_count(expression.cols());
  const float max = expression_max(expression.view);
  check_regulon_count(regulon_names.size(), regulon_gene_indices.size());
  check_regulon_indices(regulon_gene_indices, expression.cols());
  core::Vec<float> scores =
      bind::without_gil([&] { return ravelo_view(expression.view, regulon_gene_indices, top_frac); });
  return bind::tuple(bind::array2(std::move(scores), expression.rows(), regulon_gene_indices.size()), max);
}

bind::Obj RaveloScoreSparseCsr::call(bind::Any row_ptr, bind::Array1<std::int32_t> col_idx, bind::Array1<float> data,
                                     std::uint64_t n_genes, bind::StrList regulon_names,
                                     std::vector<std::vector<std::uint64_t>> regulon_gene_indices, float top_frac) {
  check_gene_count(n_genes);
  bind::require_contiguous(col_idx, "col_idx");
  bind::require_contiguous(data, "data");
  if (col_idx.size() != data.size())
    core::raise_value(core::cat("col_idx length ", col_idx.size(), " differs from data length ", data.size()));
  check_regulon_count(regulon_names.size(), regulon_gene_indices.size());
  const core::Vec<std::uint64_t> offsets = bind::row_ptr_any_to_usize(row_ptr.obj, data.size(), data.size());
  const core::CompressedView<float> csr{offsets.data(), offsets.size() - 1, static_cast<std::size_t>(n_genes),
                                        col_idx.flat(), data.flat(), data.size()};
  const float max = csr_checked_max(csr, n_genes);
  check_regulon_indices(regulon_gene_indices, n_genes);
  core::Vec<float> scores =
      bind::without_gil([&] { return ravelo_sparse_csr(csr, n_genes, regulon_gene_indices, top_frac); });
  return bind::tuple(bind::array2(std::move(scores), csr.n_major, regulon_gene_indices.size()), max);
}

}  // namespace activity
