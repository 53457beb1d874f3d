// specificity_group_codes_*, specificity_rss*, specificity_candidate_*. Group coding runs
// entirely under the interpreter lock; the others check their inputs with it held and
// release it around the kernel only.
#include <algorithm>
#include <optional>

#include "activity/entry.h"
#include "activity/group_codes.h"
#include "activity/specificity.h"
#include "activity/top_regions.h"
#include "core/format.h"
#include "module/gil.h"
#include "module/results.h"

namespace activity {

namespace {

// Moves both vectors into arrays and packs them as (codes, first_indices).
bind::Obj group_codes_to_py(GroupCodes&& g) {
  return bind::tuple(bind::array(std::move(g.codes)), bind::array(std::move(g.first_indices)));
}

}  // namespace

bind::Obj GroupCodesWithOrder::call(bind::StrList labels, bind::Flags missing) {
  // Only contiguity is checked here; the grouping itself checks lengths against labels.
  if (!missing.contiguous()) core::raise_value("missing must be contiguous");
  return group_codes_to_py(specificity_group_codes_order_impl(labels, missing.view, std::nullopt));
}

bind::Obj GroupCodesWithNumericOrder::call(bind::StrList labels, bind::Flags missing,
                                           bind::Array1<double> numeric_values) {
  if (!missing.contiguous()) core::raise_value("missing must be contiguous");
  bind::require_contiguous(numeric_values, "numeric_values");
  return group_codes_to_py(specificity_group_codes_order_impl(labels, missing.view, numeric_values.view));
}

template <class T>
bind::Obj Rss<T>::call(bind::Array2<T> auc, bind::Array1<std::int32_t> group_codes, std::uint64_t n_groups) {
  bind::require_contiguous(group_codes, "group_codes");
  // Each auc row is one cell and needs its code. n_groups and the code values are passed on
  // unchecked here.
  if (group_codes.size() != auc.rows())
    core::raise_value(core::cat("group_codes has length ", group_codes.size(), " but auc has ", auc.rows(), " cells"));
  core::Vec<double> scores =
      bind::without_gil([&] { return specificity_rss_scores(auc.view, group_codes.view, n_groups); });
  // The kernel's flat scores are shaped with n_groups rows and one column per auc column.
  return bind::array2(std::move(scores), static_cast<std::size_t>(n_groups), auc.cols());
}

template <class T>
bind::Obj CandidateTopIndices<T>::call(bind::Array2<T> topic_peak, std::uint64_t top_n) {
  core::Vec<std::uint64_t> top = bind::without_gil([&] { return candidate_top_index_rows(topic_peak.view, top_n); });
  // The shape takes each row to hold min(top_n, columns) indices. For example, top_n 10 over 6
  // peaks gives 6 per topic.
  const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(top_n, topic_peak.cols()));
  return bind::array2(std::move(top), topic_peak.rows(), k);
}

template <class T>
bind::Obj CandidateEnhancers<T>::call(bind::Array2<T> topic_peak, bind::StrList topic_names, bind::StrList peak_names,
                                      std::uint64_t top_n) {
  // Both name lists are checked before the lock is released, so a mismatch raises before any
  // selection runs.
  if (topic_names.size() != topic_peak.rows())
    core::raise_value(core::cat("topic_names length ", topic_names.size(), " does not match topic_peak rows ",
                                topic_peak.rows()));
  if (peak_names.size() != topic_peak.cols())
    core::raise_value(core::cat("peak_names length ", peak_names.size(), " does not match topic_peak columns ",
                                topic_peak.cols()));
  const core::Vec<std::uint64_t> top =
      bind::without_gil([&] { return candidate_top_index_rows(topic_peak.view, top_n); });
  const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(top_n, topic_peak.cols()));
  // A topic named on several rows keeps its first place in the dict and its last row's list.
  bind::StrTable peaks(peak_names);
  bind::Obj out = bind::new_dict();
  for (std::size_t r = 0; r < topic_peak.rows(); ++r) {
    bind::Obj list = bind::new_list(k);
    // top is row-major with k entries per topic, so row r starts at r * k. Each index picks the
    // caller's peak name.
    for (std::size_t i = 0; i < k; ++i) bind::list_set(list, i, peaks.get(static_cast<std::size_t>(top[r * k + i])));
    // The key is the caller's own topic object, borrowed rather than rebuilt.
    bind::dict_set(out, bind::Obj::borrow(topic_names.item(r)), list);
  }
  return out;
}

// Explicit instantiations: these three entry types exist only for float and double inputs.
template struct Rss<float>;
template struct Rss<double>;
template struct CandidateTopIndices<float>;
template struct CandidateTopIndices<double>;
template struct CandidateEnhancers<float>;
template struct CandidateEnhancers<double>;

}  // namespace activity
