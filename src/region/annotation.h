// Motif-to-factor annotation: normalisation of the annotation columns into distinct
// (motif, factor) rows, and the pruning of enriched rows to motifs annotated to the
// regulon's factor. Python-free. Texts are held once per distinct text and rows refer to
// them by id, so the Python side makes one str per distinct name.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/alloc.h"
#include "core/name_map.h"
#include "core/names.h"
#include "core/view.h"

namespace region {

// Normalised annotation rows, in the order of first occurrence of their (motif, factor)
// pair. Row r: motif motifs.name(motif[r]) (as passed), factor tfs.name(tf[r]) (trimmed,
// own case), match key keys.name(key[r]) (the factor, or its full lower-case form when
// matching ignores case). Ids are dense, in first-occurrence order.
struct AnnotationRows {
  core::Vec<std::size_t> motif;
  core::Vec<std::size_t> tf;
  core::Vec<std::size_t> key;
  core::NameInterner motifs;
  core::NameInterner tfs;
  core::NameInterner keys;

  std::size_t size() const { return tf.size(); }
};

// Reads the first min(lengths) entries. Factor values split at "," ";" "/" "|" only; each
// piece trimmed of Unicode white space; empty pieces dropped; a repeated (motif, factor)
// pair kept at its first occurrence. Cannot fail but for memory. Any thread.
AnnotationRows normalise_motif_annotations_rs(const core::Names& annotation_motifs,
                                              const core::Names& annotation_tf_values, bool case_sensitive);

// One entry per match, by enriched row, then annotation row. regulon_tfs index
// regulon_tf_names (the factor derived from the row's regulon name, own case);
// annotation_tfs index annotation_tf_names (the matching row's factor).
struct FilteredAnnotationRows {
  core::Vec<std::uint64_t> row_indices;
  core::Vec<std::size_t> regulon_tfs;
  core::Vec<std::size_t> annotation_tfs;
  core::Names regulon_tf_names;
  core::Names annotation_tf_names;
};

// The enriched columns of one call. auc (and nes, when given) are as long as the name
// lists; thresholds compare in float64 after exact widening and drop NaN values.
template <class T>
struct EnrichedRows {
  const core::Names& regulons;
  const core::Names& motifs;
  core::View1<T> auc;
  std::optional<core::View1<T>> nes;
};

// Expects the entry point's checks passed (equal lengths; nes given whenever
// nes_threshold is). The regulon's factor and its key are derived once per distinct
// regulon name; the motif is matched byte for byte. Runs on the calling thread,
// lock-free; raises only MemoryError.
template <class T>
FilteredAnnotationRows motif_annotation_prune_rows_filtered(const EnrichedRows<T>& enriched,
                                                            const core::Names& annotation_motifs,
                                                            const core::Names& annotation_tf_values,
                                                            std::optional<double> auc_threshold,
                                                            std::optional<double> nes_threshold,
                                                            bool case_sensitive);

}  // namespace region
