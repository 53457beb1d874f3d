// Regulons built from the name columns of one stage for the next: candidate regulons from
// network edges, peak regulons from edges and enhancer links, and the distinct members of
// a list of regulons. Python-free; each runs on the calling thread and holds no state.
// Members come back as positions into the caller's name lists, so that results can hand
// back the caller's own str objects.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/alloc.h"
#include "core/names.h"
#include "core/view.h"

namespace pipeline {

// Regulons as made names, each with members given as positions into an input list:
// regulon i holds members[offsets[i] .. offsets[i + 1]).
struct NamedRegulons {
  core::Names names;
  core::Vec<std::size_t> offsets{0};
  core::Vec<std::size_t> members;
};

// Every factor keeps its top_targets first edges in the order importance descending (NaN
// last, -0.0 equal to 0.0), ties by position; factors in the order their best edge is
// taken, each named "{factor}_regulon"; those with fewer than min_targets edges dropped.
// Members are positions into the edge columns (so into grn_targets). The columns have one
// length and `importances` is contiguous (the entry checks both). Cannot fail but for memory.
NamedRegulons build_candidate_regulons_from_grn(const core::Names& grn_tfs, const core::View1<double>& importances,
                                                std::uint64_t top_targets, std::uint64_t min_targets);

// Per factor (in first-edge order) the union of the linked peaks of its targets, each peak
// once in first-reached order; factors reaching no peak are dropped. Members, and the
// distinct peaks of all regulons sorted bytewise (`features`), are positions into
// enhancer_peaks (each peak's first link). Lengths are checked by the entry.
struct PeakRegulons {
  NamedRegulons regulons;
  core::Vec<std::size_t> features;
};
PeakRegulons peak_regulons_and_features_from_edges(const core::Names& grn_tfs, const core::Names& grn_targets,
                                                   const core::Names& enhancer_genes,
                                                   const core::Names& enhancer_peaks);

// The flat positions (into all() of the groups) of the first occurrence of every distinct
// name, in first-seen order.
core::Vec<std::size_t> unique_regulon_features(const core::NameGroups& regulon_genes);

}  // namespace pipeline
