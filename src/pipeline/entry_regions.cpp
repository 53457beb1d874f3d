// pipeline_filter_zandrel_peak_rows_*, pipeline_expand_region_zandrel_rows_* and
// pipeline_attribute_peaks_to_zandrel_rows_*: layout checks with the lock held, length
// checks and the kernel without it (a failure is raised once the lock is back), then one
// result builder for all three: the caller's own str objects, and the AUCs handed over.
// Columns that only pass through to the result are taken as objects, never as bytes.
#include <optional>

#include "module/gil.h"
#include "module/results.h"
#include "pipeline/entry.h"
#include "pipeline/region_rows.h"

namespace pipeline {

namespace {

// (regulons, motifs, peaks, aucs): each row's regulon and motif from its source row, the
// motif None in every row when no motif list is given; the peak list as the entry made it.
template <class T>
bind::Obj region_zandrel_rows_to_py(RegionRows<T>&& rows, bind::StrTable& regulon_names, bind::StrTable* motif_names,
                                    bind::Obj peaks) {
  bind::Obj regulons = bind::names(rows.source, regulon_names);
  bind::Obj motifs;
  if (motif_names != nullptr) {
    motifs = bind::names(rows.source, *motif_names);
  } else {
    motifs = bind::new_list(rows.source.size());
    for (std::size_t i = 0; i < rows.source.size(); ++i) bind::list_set(motifs, i, bind::none());
  }
  return bind::tuple(std::move(regulons), std::move(motifs), std::move(peaks), bind::array(std::move(rows.auc)));
}

}  // namespace

template <class T>
bind::Obj FilterZandrelPeakRows<T>::call(bind::StrList row_regulons, bind::StrList row_motifs,
                                         bind::StrObjects row_peaks, bind::Array1<T> row_aucs,
                                         bind::StrList keep_regulons, bind::StrList keep_motifs) {
  bind::require_contiguous(row_aucs, "row_aucs");
  RegionRows<T> rows = bind::without_gil([&] {
    return filter_zandrel_peak_rows(row_regulons.names(), row_motifs.names(), row_peaks.size(), row_aucs.view,
                                    keep_regulons.names(), keep_motifs.names());
  });
  bind::StrTable regulons(row_regulons), motifs(row_motifs), peaks(row_peaks);
  bind::Obj peak_list = bind::names(rows.peak, peaks);
  return region_zandrel_rows_to_py(std::move(rows), regulons, &motifs, std::move(peak_list));
}

template <class T>
bind::Obj ExpandRegionZandrelRows<T>::call(bind::Array1<std::uint64_t> row_indices, bind::StrObjects peak_ids,
                                           bind::StrObjects enriched_regulons, bind::StrObjects enriched_motifs,
                                           bind::Array1<T> enriched_aucs) {
  bind::require_contiguous(row_indices, "row_indices");
  bind::require_contiguous(enriched_aucs, "enriched_aucs");
  RegionRows<T> rows = bind::without_gil([&] {
    return expand_region_zandrel_rows(row_indices.view, peak_ids.size(), enriched_regulons.size(),
                                      enriched_motifs.size(), enriched_aucs.view);
  });
  // Row k takes peak k: the peak ids come back as the caller gave them.
  bind::StrTable regulons(enriched_regulons), motifs(enriched_motifs);
  return region_zandrel_rows_to_py(std::move(rows), regulons, &motifs, peak_ids.take_list());
}

template <class T>
bind::Obj AttributePeaksToZandrelRows<T>::call(bind::StrList enriched_regulons,
                                               std::optional<bind::StrObjects> enriched_motifs,
                                               bind::Array1<T> enriched_aucs, bind::StrList regulon_names,
                                               bind::StrLists regulon_targets, bind::StrList enhancer_genes,
                                               bind::StrList enhancer_peaks) {
  bind::require_contiguous(enriched_aucs, "enriched_aucs");
  std::optional<std::size_t> n_motifs;
  if (enriched_motifs) n_motifs = enriched_motifs->size();
  RegionRows<T> rows = bind::without_gil([&] {
    return attribute_peaks_to_zandrel_rows(enriched_regulons.names(), n_motifs, enriched_aucs.view,
                                           regulon_names.names(), regulon_targets.groups(), enhancer_genes.names(),
                                           enhancer_peaks.names());
  });
  bind::StrTable regulons(enriched_regulons), peaks(enhancer_peaks);
  std::optional<bind::StrTable> motifs;
  if (enriched_motifs) motifs.emplace(*enriched_motifs);
  bind::Obj peak_list = bind::names(rows.peak, peaks);
  return region_zandrel_rows_to_py(std::move(rows), regulons, motifs ? &*motifs : nullptr, std::move(peak_list));
}

template struct FilterZandrelPeakRows<float>;
template struct FilterZandrelPeakRows<double>;
template struct ExpandRegionZandrelRows<float>;
template struct ExpandRegionZandrelRows<double>;
template struct AttributePeaksToZandrelRows<float>;
template struct AttributePeaksToZandrelRows<double>;

}  // namespace pipeline
