// Enhancer-driven regulon grouping: enrichment rows grouped by factor key, followed
// through positive enhancer links to target genes, optionally filtered by the network.
// Python-free. Every name is mapped to a dense integer id once; all later work (targets,
// duplicate links, membership, byte-order sorts) runs on ids and epoch-stamped arrays.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/alloc.h"
#include "core/names.h"
#include "core/view.h"

namespace assembly {

// ValueError for the first column group whose lengths disagree: zandrel, then enhancer,
// then network. Meant to run with the interpreter lock held, before the grouping.
void validate_vantile_assemble_lengths(std::size_t grn_tfs, std::size_t grn_targets, std::size_t zandrel_regulons,
                                       std::size_t zandrel_peaks, std::size_t zandrel_aucs,
                                       std::size_t enhancer_peaks, std::size_t enhancer_genes,
                                       std::size_t enhancer_correlations);

// The converted columns of one call; the three column groups have equal lengths.
template <class T>
struct AssembleInput {
  const core::Names& grn_tfs;
  const core::Names& grn_targets;
  const core::Names& zandrel_regulons;
  const core::Names& zandrel_peaks;
  core::View1<T> zandrel_aucs;
  const core::Names& enhancer_peaks;
  const core::Names& enhancer_genes;
  core::View1<float> enhancer_correlations;
};

struct AssembleOptions {
  std::uint64_t min_target_genes = 5;
  std::uint64_t min_enhancer_links = 2;
  double zandrel_auc_threshold = 0.05;
  bool use_grn_intersection = true;
  // Also fill Vantiles::regions and Vantiles::sorted_genes (the grouped summaries).
  bool summaries = false;
};

// The regulons in final order (n_links descending, targets descending, key ascending by
// bytes). Names are given as positions in the input columns: a gene as the position of
// its first positive link in enhancer_genes, a peak as the position of its first kept
// enrichment row in zandrel_peaks, so the caller can hand back its own str objects.
struct Vantiles {
  core::Names keys;                     // tf_key of regulon r
  core::Vec<std::uint64_t> n_links;     // distinct (gene, peak) pairs of regulon r
  core::Vec<double> mean_auc;
  // Regulon r has targets [target_offsets[r], target_offsets[r + 1]) in first-found order.
  core::Vec<std::size_t> target_offsets;
  core::Vec<std::size_t> target_genes;  // positions in enhancer_genes
  // Target t has peaks [peak_offsets[t], peak_offsets[t + 1]), ascending by bytes.
  core::Vec<std::size_t> peak_offsets;
  core::Vec<std::size_t> target_peaks;  // positions in zandrel_peaks
  // Summaries only: the distinct peaks of regulon r, [region_offsets[r], region_offsets[r + 1]),
  // and its genes in the span of its targets, both ascending by bytes.
  core::Vec<std::size_t> region_offsets;
  core::Vec<std::size_t> regions;
  core::Vec<std::size_t> sorted_genes;
  std::uint64_t n_tf_keys = 0;          // distinct keys among the kept enrichment rows

  std::size_t size() const { return n_links.size(); }
};

// The grouping. Each AUC (widened to float64) and each correlation is read once, so a
// writer racing on the arrays changes values, never the shape of the work. Cannot fail but
// for memory. Runs on the calling thread without the interpreter lock.
template <class T>
Vantiles assemble_vantile_groups(const AssembleInput<T>& in, const AssembleOptions& opt);

// The n_links column narrowed to 32 bits; OverflowError naming the regulon when a count is
// above `limit` (a parameter so the refusal can be exercised without billions of links).
core::Vec<std::uint32_t> narrow_n_links(const Vantiles& v, std::uint64_t limit = UINT32_MAX);

}  // namespace assembly
