// Cell scoring, specificity scores and top-region selection with their instruction set
// forced (None for the best this processor has), each doing what its public function does,
// so pytest can hold every compiled variant against the public result.
#include "testing/probe_activity.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "activity/ravelo.h"
#include "activity/scoring_checks.h"
#include "activity/specificity.h"
#include "activity/top_regions.h"
#include "core/error.h"
#include "module/gil.h"
#include "module/results.h"
#include "module/sparse.h"
#include "testing/probe_simd.h"

namespace probe {

namespace {

using bind::Obj;
using Lists = std::vector<std::vector<std::uint64_t>>;

// ravelo_score without the names: (scores, maximum).
struct RaveloScoreAt {
  static constexpr bind::Param params[] = {{"expression"}, {"regulon_gene_indices"}, {"top_frac"}, {"simd"}};
  static Obj call(bind::Array2<float> expression, Lists lists, float top_frac, std::optional<std::uint64_t> simd) {
    // The level is resolved once and reused for the maximum; the scoring kernel takes it too.
    const core::Simd level = simd_level(simd);
    // All three checks run with the lock held and raise before any score is computed.
    activity::check_gene_count(expression.cols());
    // The maximum is found at the forced level and returned beside the scores, so variants can be
    // compared on it as well.
    const float max = activity::expression_max(expression.view, level);
    activity::check_regulon_indices(lists, expression.cols());
    core::RawVec<float> scores =
        bind::without_gil([&] { return activity::ravelo_view(expression.view, lists, top_frac, level); });
    // Scores are shaped expression rows by regulon lists.
    return bind::tuple(bind::array2(std::move(scores), expression.rows(), lists.size()), max);
  }
};

// ravelo_score_sparse_csr without the names: (scores, maximum).
struct RaveloScoreSparseCsrAt {
  static constexpr bind::Param params[] = {{"row_ptr"}, {"col_idx"},  {"data"},
                                           {"n_genes"}, {"regulon_gene_indices"}, {"top_frac"},
                                           {"simd"}};
  static Obj call(bind::Any row_ptr, bind::Array1<std::int32_t> col_idx, bind::Array1<float> data,
                  std::uint64_t n_genes, Lists lists, float top_frac, std::optional<std::uint64_t> simd) {
    activity::check_gene_count(n_genes);
    // row_ptr arrives as any object. It is checked for flatness, then col_idx and data must have
    // equal lengths, then the offsets are converted, all before a view is built.
    bind::SparseArrays<float> arrays(row_ptr, std::move(col_idx), std::move(data), "col_idx", "data");
    arrays.require_flat();
    arrays.require_same_length();
    arrays.convert_offsets();
    // n_genes fixes the column dimension of the view, and csr.n_major supplies the row count for
    // the result shape.
    const core::CompressedView<float> csr = arrays.view(static_cast<std::size_t>(n_genes));
    // The maximum over stored values is the only step here run at the forced level.
    const float max = activity::csr_checked_max(csr, n_genes, simd_level(simd));
    activity::check_regulon_indices(lists, n_genes);
    // The sparse scoring kernel takes no level argument, unlike the dense one.
    core::RawVec<float> scores =
        bind::without_gil([&] { return activity::ravelo_sparse_csr(csr, n_genes, lists, top_frac); });
    return bind::tuple(bind::array2(std::move(scores), csr.n_major, lists.size()), max);
  }
};

template <class T>
struct SpecificityRssAt {
  static constexpr bind::Param params[] = {{"auc"}, {"group_codes"}, {"n_groups"}, {"simd"}};
  static Obj call(bind::Array2<T> auc, bind::Array1<std::int32_t> group_codes, std::uint64_t n_groups,
                  std::optional<std::uint64_t> simd) {
    bind::require_contiguous(group_codes, "group_codes");
    // Each AUC row needs one code; for example, 5 AUC rows need 5 codes.
    if (group_codes.size() != auc.rows()) core::raise_value("group_codes must have one code per auc row");
    core::Vec<double> scores = bind::without_gil(
        [&] { return activity::specificity_rss_scores(auc.view, group_codes.view, n_groups, simd_level(simd)); });
    // The result is n_groups by AUC columns in double, whichever T the input has.
    return bind::array2(std::move(scores), static_cast<std::size_t>(n_groups), auc.cols());
  }
};

template <class T>
struct CandidateTopIndicesAt {
  static constexpr bind::Param params[] = {{"topic_peak"}, {"top_n"}, {"simd"}};
  static Obj call(bind::Array2<T> topic_peak, std::uint64_t top_n, std::optional<std::uint64_t> simd) {
    core::Vec<std::uint64_t> top = bind::without_gil(
        [&] { return activity::candidate_top_index_rows(topic_peak.view, top_n, simd_level(simd)); });
    // The row width is capped at the column count. For example, top_n=10 over 4 columns gives rows
    // of 4 indices.
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(top_n, topic_peak.cols()));
    return bind::array2(std::move(top), topic_peak.rows(), k);
  }
};

}  // namespace

// The two add_twins calls register float and double forms under one name, with the double form
// marked Unsuffixed.
void add_activity_probes(bind::Registrar& r) {
  r.add<RaveloScoreAt>("ravelo_score_at");
  r.add<RaveloScoreSparseCsrAt>("ravelo_score_sparse_csr_at");
  r.add_twins<SpecificityRssAt, float, bind::Unsuffixed<double>>("specificity_rss_at");
  r.add_twins<CandidateTopIndicesAt, float, bind::Unsuffixed<double>>("candidate_top_indices_at");
}

}  // namespace probe
