// Consensus peak calling from cluster pseudobulks: cut sites (start and end - 1) counted in
// fixed windows per cluster and chromosome, windows above a per-(cluster, chromosome)
// quantile joined into runs, and the runs of every cluster accepted by score as
// fixed-width intervals around their summits, each only where it overlaps nothing already
// accepted. Python-free; runs on the calling thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/alloc.h"
#include "core/names.h"
#include "core/view.h"
#include "preproc/fragments.h"

namespace preproc {

inline constexpr std::uint32_t kUnassigned = 0xFFFFFFFFu;

// Cluster labels as unsigned 32-bit: negative values become kUnassigned; a value of 2^32
// or more raises ValueError "cluster_per_barcode[{}]={} exceeds uint32 range" for the
// first one. The view must be contiguous.
template <class T>
core::Vec<std::uint32_t> cluster_labels_to_u32(const core::View1<T>& labels);

struct PeakCallParams {
  std::uint32_t window_size = 50;  // 0 acts as 1
  std::uint32_t min_fragments_per_window = 3;
  float quantile_threshold = 0.95f;
  std::uint32_t max_gap = 250;
  std::uint32_t peak_half_width = 250;
};

// Accepted peaks in acceptance order; chroms index reader.chrom_names().
struct ConsensusPeaks {
  core::Vec<std::uint32_t> chroms, starts, ends;
};

// Reads the fragments to their end, then aligns the labels to the file's barcodes: with
// `cluster_barcodes`, labels[i] belongs to the barcode named cluster_barcodes[i] (every
// file barcode must be named, once); without, to the i-th distinct barcode of the file.
// Misaligned labels raise ValueError (messages beginning "cluster_per_barcode Series") or,
// without names, RuntimeError. A record counts for its barcode's cluster c when c is
// assigned and below n_clusters (when given). Per-cluster state exists only for clusters
// that have records.
ConsensusPeaks call_peaks(FragmentReader& fragments, const core::Vec<std::uint32_t>& labels,
                          const core::Names* cluster_barcodes, std::optional<std::uint64_t> n_clusters,
                          const PeakCallParams& params);

}  // namespace preproc
