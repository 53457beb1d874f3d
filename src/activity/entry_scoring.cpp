// ravelo_score / ravelo_score_sparse_csr: every check with the lock held (the value scans
// on the pool), the scoring kernel without it, the result with it again.
#include "activity/entry.h"
#include "activity/ravelo.h"
#include "activity/scoring_checks.h"
#include "core/format.h"
#include "module/gil.h"
#include "module/results.h"
#include "module/sparse.h"

namespace activity {

bind::Obj RaveloScore::call(bind::Array2<float> expression, bind::StrList regulon_names,
                            std::vector<std::vector<std::uint64_t>> regulon_gene_indices, float top_frac) {
  // First: a zero-stride view can be that wide, and scanning it would be the whole call.
  check_gene_count(expression.cols());
  const float max = expression_max(expression.view);
  check_regulon_count(regulon_names.size(), regulon_gene_indices.size());
  check_regulon_indices(regulon_gene_indices, expression.cols());
  core::RawVec<float> scores =
      bind::without_gil([&] { return ravelo_view(expression.view, regulon_gene_indices, top_frac); });
  return bind::tuple(bind::array2(std::move(scores), expression.rows(), regulon_gene_indices.size()), max);
}

bind::Obj RaveloScoreSparseCsr::call(bind::Any row_ptr, bind::Array1<std::int32_t> col_idx, bind::Array1<float> data,
                                     std::uint64_t n_genes, bind::StrList regulon_names,
                                     std::vector<std::vector<std::uint64_t>> regulon_gene_indices, float top_frac) {
  check_gene_count(n_genes);
  bind::SparseArrays<float> arrays(row_ptr, std::move(col_idx), std::move(data), "col_idx", "data");
  arrays.require_flat();
  arrays.require_same_length();
  check_regulon_count(regulon_names.size(), regulon_gene_indices.size());
  arrays.convert_offsets();
  const core::CompressedView<float> csr = arrays.view(static_cast<std::size_t>(n_genes));
  const float max = csr_checked_max(csr, n_genes);
  check_regulon_indices(regulon_gene_indices, n_genes);
  core::RawVec<float> scores =
      bind::without_gil([&] { return ravelo_sparse_csr(csr, n_genes, regulon_gene_indices, top_frac); });
  return bind::tuple(bind::array2(std::move(scores), csr.n_major, regulon_gene_indices.size()), max);
}

}  // namespace activity
