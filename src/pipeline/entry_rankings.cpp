// pipeline_project_ranking_columns, pipeline_pack_ranking_columns_{i16,i32,i64,f32,f64} and
// pipeline_match_atac_cell_indices. Packing checks every column's layout with the lock
// held and its lengths without it, as the kernel's first step.
#include <string_view>

#include "module/gil.h"
#include "module/results.h"
#include "pipeline/entry.h"
#include "pipeline/rankings.h"

namespace pipeline {

bind::Obj ProjectRankingColumns::call(bind::StrList columns, bind::StrList requested_features,
                                      std::optional<std::string> motif_col) {
  // motif views the string held by motif_col, which lives for the whole call, so the view stays
  // valid while the kernel runs.
  std::optional<std::string_view> motif;
  if (motif_col) motif = *motif_col;
  const Projection p =
      bind::without_gil([&] { return project_ranking_columns(columns, requested_features, motif); });
  // The tables are built once the lock is back, turning the kernel's positions into the caller's
  // strs from columns and requested_features.
  bind::StrTable column_names(columns);
  bind::StrTable requested_names(requested_features);
  return bind::tuple(bind::names(p.columns, column_names), bind::names(p.preview, requested_names));
}

template <class T>
bind::Obj PackRankingColumns<T>::call(std::vector<bind::Array1<T>> columns) {
  core::Vec<core::View1<T>> views;
  views.reserve(columns.size());
  for (const bind::Array1<T>& c : columns) {
    // Checked while the lock is held, before any view reaches the lock-free kernel; a single
    // non-contiguous column rejects the whole call.
    if (!c.contiguous()) core::raise_value("ranking columns must be contiguous one-dimensional arrays");
    views.push_back(c.view);
  }
  Packed<T> packed = bind::without_gil([&] { return pack_ranking_columns(views); });
  // The packed buffer is moved into the result, shaped rows by cols as the kernel reports.
  return bind::array2(std::move(packed.values), packed.rows, packed.cols);
}

// One instantiation per element type: the three integer widths and both float widths.
template struct PackRankingColumns<std::int16_t>;
template struct PackRankingColumns<std::int32_t>;
template struct PackRankingColumns<std::int64_t>;
template struct PackRankingColumns<float>;
template struct PackRankingColumns<double>;

bind::Obj MatchAtacCellIndices::call(bind::StrList rna_cells, bind::StrList atac_cells) {
  return bind::array(bind::without_gil([&] { return match_atac_cell_indices(rna_cells, atac_cells); }));
}

}  // namespace pipeline
