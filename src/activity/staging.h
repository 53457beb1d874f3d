// Regulon staging: regulon gene names mapped onto the positions of a feature axis, with
// per-regulon coverage counts. Python-free, calling thread only. A name repeated on the
// axis resolves to its last position; names compare as exact bytes.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/alloc.h"
#include "core/names.h"

namespace activity {

// The regulons with at least one gene on the axis, by input position, with the found
// positions of each in list order (a gene listed twice found twice), stored back to back.
struct StagedRegulons {
  core::Vec<std::size_t> kept;               // input positions of the kept regulons
  core::Vec<std::size_t> kept_offsets{0};    // kept.size() + 1 offsets into kept_indices
  core::Vec<std::uint64_t> kept_indices;     // axis positions
  core::Vec<std::uint64_t> n_found, n_total;  // per input regulon
  std::uint64_t n_dropped = 0;
};

StagedRegulons prepare_regulon_indices_and_coverage_rs(const core::Names& gene_names,
                                                       const core::NameGroups& regulon_genes);

struct CoverageCounts {
  core::Vec<std::uint64_t> n_found, n_total;
};

// Per gene list: how many of its entries name an axis gene (repeats counted), its length.
CoverageCounts regulon_coverage_counts(const core::Names& gene_names, const core::NameGroups& regulon_genes);

}  // namespace activity
