// Regulon specificity scores: per (group, regulon), one minus the square root of the
// base-2 Jensen-Shannon divergence between the group's uniform distribution over its
// cells and the regulon's activity distribution over all cells. Python-free.
#pragma once
#include <cstdint>

#include "core/alloc.h"
#include "core/simd.h"
#include "core/view.h"

namespace activity {

// Scores as an n_groups x regulons row-major buffer (float64 whatever T). group_codes has
// one code per auc row (lengths checked by the caller); codes outside [0, n_groups) put a
// cell in no group. Groups without cells keep rows of 0.0. Each score adds its terms in
// float64 in cell order with the C library's log2, so results are bit-exact and do not
// depend on the pool. Runs on the worker pool; touches no Python object. A size that
// cannot be allocated raises MemoryError. `simd` picks the kernel's instruction set
// (core::pick); every choice gives the same bits.
template <class T>
core::Vec<double> specificity_rss_scores(const core::View2<T>& auc, core::View1<std::int32_t> group_codes,
                                         std::uint64_t n_groups, core::Simd simd = core::best_simd());

}  // namespace activity
