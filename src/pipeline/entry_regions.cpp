// pipeline_filter_zandrel_peak_rows_*, pipeline_expand_region_zandrel_rows_* and
// pipeline_attribute_peaks_to_zandrel_rows_*: layout checks with the lock held, length
// checks and the kernel without it (a failure is raised once the lock is back), then one
// result builder for all three: the caller's own str objects, and the AUCs handed over.
#include "module/gil.h"
#include "module/results.h"
#include "pipeline/entry.h"
#include "pipeline/region_rows.h"

namespace pipeline {

namespace {

// (regulons, motifs, peaks, aucs); motifs is None in every row when no motif list is given.
template <class T>
bind::Obj region_zandrel_rows_to_py(RegionRows<T>&& rows, const bind::StrList& regulon_source,
                                    const bind::StrList* motif_source, const bind::StrList& peak_source) {
  bind::StrTable regulon_names(regulon_source);
  bind::Obj regulons = bind::names(rows.source, regulon_names);
  bind::Obj motifs;
  if (motif_source != nullptr) {
    bind::StrTable motif_names(*motif_source);
    motifs = bind::names(rows.source, motif_names);
  } else {
    motifs = bind::new_list(rows.source.size());
    for (std::size_t i = 0; i < rows.source.size(); ++i) bind::list_set(motifs, i, bind::none());
  }
  bind::StrTable peak_names(peak_source);
  bind::Obj peaks = bind::names(rows.peak, peak_names);
  return bind::tuple(std::move(regulons), std::move(motifs), std::move(peaks), bind::array(std::move(rows.auc)));
}

}  // namespace

template <class T>
bind::Obj FilterZandrelPeakRows<T>::call(bind::StrList row_regulons, bind::StrList row_motifs,
                                         bind::StrList row_peaks, bind::Array1<T> row_aucs,
                                         bind::StrList keep_regulons, bind::StrList keep_motifs) {
  bind::require_contiguous(row_aucs, "row_aucs");
  RegionRows<T> rows = bind::without_gil([&] {
    return filter_zandrel_peak_rows(row_regulons.names(), row_motifs.names(), row_peaks.names(), row_aucs.view,
                                    keep_regulons.names(), keep_motifs.names());
  });
  return region_zandrel_rows_to_py(std::move(rows), row_regulons, &row_motifs, row_peaks);
}

template <class T>
bind::Obj ExpandRegionZandrelRows<T>::call(bind::Array1<std::uint64_t> row_indices, bind::StrList peak_ids,
                                           bind::StrList enriched_regulons, bind::StrList enriched_motifs,
                                           bind::Array1<T> enriched_aucs) {
  bind::require_contiguous(row_indices, "row_indices");
  bind::require_contiguous(enriched_aucs, "enriched_aucs");
  RegionRows<T> rows = bind::without_gil([&] {
    return expand_region_zandrel_rows(row_indices.view, peak_ids.names(), enriched_regulons.names(),
                                      enriched_motifs.names(), enriched_aucs.view);
  });
  return region_zandrel_rows_to_py(std::move(rows), enriched_regulons, &enriched_motifs, peak_ids);
}

template <class T>
bind::Obj AttributePeaksToZandrelRows<T>::call(bind::StrList enriched_regulons,
                                               std::optional<bind::StrList> enriched_motifs,
                                               bind::Array1<T> enriched_aucs, bind::StrList regulon_names,
                                               bind::StrLists regulon_targets, bind::StrList enhancer_genes,
                                               bind::StrList enhancer_peaks) {
  bind::require_contiguous(enriched_aucs, "enriched_aucs");
  const bind::StrList* motifs = enriched_motifs ? &*enriched_motifs : nullptr;
  RegionRows<T> rows = bind::without_gil([&] {
    return attribute_peaks_to_zandrel_rows(enriched_regulons.names(), motifs ? &motifs->names() : nullptr,
                                           enriched_aucs.view, regulon_names.names(), regulon_targets.groups(),
                                           enhancer_genes.names(), enhancer_peaks.names());
  });
  return region_zandrel_rows_to_py(std::move(rows), enriched_regulons, motifs, enhancer_peaks);
}

template struct FilterZandrelPeakRows<float>;
template struct FilterZandrelPeakRows<double>;
template struct ExpandRegionZandrelRows<float>;
template struct ExpandRegionZandrelRows<double>;
template struct AttributePeaksToZandrelRows<float>;
template struct AttributePeaksToZandrelRows<double>;

}  // namespace pipeline
