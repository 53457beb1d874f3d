// Region-level enrichment rows: the filter by kept (regulon, motif) pairs, the expansion of
// attributed (row index, peak) pairs, and the attribution of enhancer-linked peaks to rows
// enriched on gene rankings. Python-free; each runs on the calling thread, checks its
// lengths first (ValueError, or IndexError for a row index out of range) and holds no state.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/alloc.h"
#include "core/names.h"
#include "core/view.h"

namespace pipeline {

// Output rows by reference: row k takes its regulon (and motif) from position source[k] of
// the regulon (and motif) input list, its peak from position peak[k] of the peak input
// list, and the AUC auc[k] (copied unchanged). The expansion leaves peak empty: its row k
// takes peak k.
template <class T>
struct RegionRows {
  core::RawVec<std::size_t> source;
  core::RawVec<std::size_t> peak;
  core::RawVec<T> auc;
};

// The rows whose (regulon, motif) pair is a kept pair, in input order, of rows with
// n_row_peaks peaks. row_aucs is contiguous (the entry checks).
template <class T>
RegionRows<T> filter_zandrel_peak_rows(const core::Names& row_regulons, const core::Names& row_motifs,
                                       std::size_t n_row_peaks, const core::View1<T>& row_aucs,
                                       const core::Names& keep_regulons, const core::Names& keep_motifs);

// One row per entry k of row_indices: enriched row row_indices[k] with peak k of the
// n_peak_ids peak ids (peak is left empty). Both arrays are contiguous (the entry checks).
// Each index is read once.
template <class T>
RegionRows<T> expand_region_zandrel_rows(const core::View1<std::uint64_t>& row_indices, std::size_t n_peak_ids,
                                         std::size_t n_enriched_regulons, std::size_t n_enriched_motifs,
                                         const core::View1<T>& enriched_aucs);

// Each enriched row r paired with every distinct peak attributed to its factor key, in the
// order the key's regulon targets first reach them; peak[k] is a position in
// enhancer_peaks. n_enriched_motifs is the length of the motif list, if one is given.
// enriched_aucs is contiguous.
template <class T>
RegionRows<T> attribute_peaks_to_zandrel_rows(const core::Names& enriched_regulons,
                                              std::optional<std::size_t> n_enriched_motifs,
                                              const core::View1<T>& enriched_aucs, const core::Names& regulon_names,
                                              const core::NameGroups& regulon_targets,
                                              const core::Names& enhancer_genes, const core::Names& enhancer_peaks);

}  // namespace pipeline
