// zandrel_region_attribution_{i16,i32,i64} and their _peak_values twins: the four length
// checks run with the lock held, the kernel without it. The peak-name list reuses the
// caller's str objects of peak_names, one per column.
#include <limits>
#include <utility>

#include "core/error.h"
#include "module/gil.h"
#include "module/results.h"
#include "region/attribution.h"
#include "region/entry.h"

namespace region {

template <class T, bool PeakValues>
bind::Obj AttributionEntry<T, PeakValues>::call(bind::Array2<T> rankings, bind::StrList motif_names,
                                                bind::StrList peak_names, bind::StrList peak_regulon_names,
                                                bind::StrLists peak_regulon_peaks, bind::StrList enriched_regulons,
                                                bind::StrList enriched_motifs, bind::Narrowed<T> rank_cutoff) {
  // The cutoff is unwrapped before the lock is released, so the kernel captures a plain T.
  const T cutoff = rank_cutoff.value;
  // Every size check runs with the lock held, before any name view is built, so a mismatch raises
  // before the kernel starts.
  validate_region_attribution_inputs(rankings.rows(), rankings.cols(), motif_names.size(), peak_names.size(),
                                     peak_regulon_names.size(), peak_regulon_peaks.size(), enriched_regulons.size(),
                                     enriched_motifs.size());
  const AttributionNames names{motif_names.names(),        peak_names.names(),        peak_regulon_names.names(),
                               peak_regulon_peaks.groups(), enriched_regulons.names(), enriched_motifs.names()};
  // The kernel returns the hits as two parallel index arrays, one row index and one peak index per
  // hit.
  RegionAttribution hits = bind::without_gil([&] { return assemble_region_attribution(rankings.view, names, cutoff); });
  if constexpr (PeakValues) {
    bind::StrTable table(peak_names);
    // Each peak index picks the caller's str object at that position of peak_names.
    bind::Obj peaks = bind::names(hits.peak_indices, table);
    // Swapping with an empty vector frees the peak index buffer once its names exist.
    core::Vec<std::uint64_t>().swap(hits.peak_indices);
    return bind::tuple(bind::array(std::move(hits.row_indices)), std::move(peaks));
  } else {
    // Both index arrays are handed over as uint64 arrays.
    return bind::tuple(bind::array(std::move(hits.row_indices)), bind::array(std::move(hits.peak_indices)));
  }
}

// Instantiates both result forms for each of the three integer ranking types.
template struct AttributionEntry<std::int16_t, false>;
template struct AttributionEntry<std::int32_t, false>;
template struct AttributionEntry<std::int64_t, false>;
template struct AttributionEntry<std::int16_t, true>;
template struct AttributionEntry<std::int32_t, true>;
template struct AttributionEntry<std::int64_t, true>;

}  // namespace region
