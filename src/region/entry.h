// Region attribution and motif-annotation pruning entry points (declarations for the
// registration list). Each family is one template over the element type; its twins are
// registered from one type list.
#pragma once
#include <cstdint>
#include <optional>

#include "module/args.h"
#include "module/params.h"

namespace region {

// ---- region attribution

// Plain (peak columns as uint64) or _peak_values (peak names) result; one template.
template <class T, bool PeakValues>
struct AttributionEntry {
  static constexpr bind::Param params[] = {{"rankings"},           {"motif_names"},       {"peak_names"},
                                           {"peak_regulon_names"}, {"peak_regulon_peaks"}, {"enriched_regulons"},
                                           {"enriched_motifs"},    {"rank_cutoff"}};
  static bind::Obj call(bind::Array2<T> rankings, bind::StrList motif_names, bind::StrList peak_names,
                        bind::StrList peak_regulon_names, bind::StrLists peak_regulon_peaks,
                        bind::StrList enriched_regulons, bind::StrList enriched_motifs, bind::Narrowed<T> rank_cutoff);
};
template <class T>
using AttributionIndices = AttributionEntry<T, false>;
template <class T>
using AttributionPeakValues = AttributionEntry<T, true>;

// ---- motif-annotation pruning

// Positions of the kept rows (Standard = false) or the kept rows themselves.
template <class T, bool Standard>
struct MotifAnnotationPruneEntry {
  static constexpr bind::Param params[] = {{"enriched_regulons"}, {"enriched_motifs"},      {"enriched_auc"},
                                           {"enriched_nes"},      {"annotation_motifs"},    {"annotation_tf_values"},
                                           {"auc_threshold"},     {"nes_threshold"},        {"case_sensitive"}};
  static bind::Obj call(bind::StrList enriched_regulons, bind::StrList enriched_motifs, bind::Array1<T> enriched_auc,
                        std::optional<bind::Array1<T>> enriched_nes, bind::StrList annotation_motifs,
                        bind::StrList annotation_tf_values, std::optional<double> auc_threshold,
                        std::optional<double> nes_threshold, bool case_sensitive);
};
template <class T>
using MotifAnnotationPruneRowsFiltered = MotifAnnotationPruneEntry<T, false>;
template <class T>
using MotifAnnotationPruneStandardRows = MotifAnnotationPruneEntry<T, true>;

}  // namespace region
