// Named regulons from a (group label, member) column pair: one regulon per distinct label
// in first-seen order, each with its distinct members in first-seen order. Python-free.
#pragma once
#include <cstddef>

#include "core/alloc.h"
#include "core/names.h"

namespace assembly {

// ValueError "groups length {} does not match features length {}" when they differ.
void validate_regulon_pair_lengths(std::size_t groups, std::size_t features);

// Group g is named names[g] and holds the members [feature_offsets[g], feature_offsets[g + 1])
// of `features`, each given as the position of its first occurrence in the input column
// (so the caller can hand back its own str objects).
struct RegulonPairs {
  core::Names names;
  core::Vec<std::size_t> feature_offsets;
  core::Vec<std::size_t> features;
};

// Names are "{label}_vantile", or "{label}_vantile_{g}" with the group's number when
// suffix_with_index is set. Labels and members are compared as exact bytes. Cannot fail
// but for memory; runs on the calling thread without the interpreter lock.
RegulonPairs regulon_pairs_from_columns(const core::Names& groups, const core::Names& features,
                                        bool suffix_with_index);

}  // namespace assembly
