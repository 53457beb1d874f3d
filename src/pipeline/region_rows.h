// Region-level enrichment rows: the filter by kept (regulon, motif) pairs, the expansion of
// attributed (row index, peak) pairs, and the attribution of enhancer-linked peaks to rows
// enriched on gene rankings. Python-free; each runs on the calling thread, checks its
// lengths first (ValueError, or IndexError for a row index out of range) and holds no state.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/alloc.h"
#include "core/names.h"
#include "core/view.h"

namespace pipeline {

// Output rows by reference: row k takes its regulon (and motif) from position source[k] of
// the regulon (and motif) input list, its peak from position peak[k] of the peak input
// list, and the AUC auc[k] (copied unchanged).
template <class T>
struct RegionRows {
  core::Vec<std::size_t> source;
  core::Vec<std::size_t> peak;
  core::Vec<T> auc;
};

// The rows whose (regulon, motif) pair is a kept pair, in input order. row_aucs is
// contiguous (the entry checks).
template <class T>
RegionRows<T> filter_zandrel_peak_rows(const core::Names& row_regulons, const core::Names& row_motifs,
                                       const core::Names& row_peaks, const core::View1<T>& row_aucs,
                                       const core::Names& keep_regulons, const core::Names& keep_motifs);

// One row per entry k of row_indices: enriched row row_indices[k] with peak k. Both arrays
// are contiguous (the entry checks). Each index is read once.
template <class T>
RegionRows<T> expand_region_zandrel_rows(const core::View1<std::uint64_t>& row_indices, const core::Names& peak_ids,
                                         const core::Names& enriched_regulons, const core::Names& enriched_motifs,
                                         const core::View1<T>& enriched_aucs);

// Each enriched row r paired with every distinct peak attributed to its factor key, in the
// order the key's regulon targets first reach them; peak[k] is a position in
// enhancer_peaks. enriched_motifs may be null (none given). enriched_aucs is contiguous.
template <class T>
RegionRows<T> attribute_peaks_to_zandrel_rows(const core::Names& enriched_regulons, const core::Names* enriched_motifs,
                                              const core::View1<T>& enriched_aucs, const core::Names& regulon_names,
                                              const core::NameGroups& regulon_targets,
                                              const core::Names& enhancer_genes, const core::Names& enhancer_peaks);

}  // namespace pipeline
