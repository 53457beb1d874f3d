// One least-squares regression tree over the binned factor columns: depth-first growth
// with fresh candidate features per node, histogram split search and the per-feature
// gains. Python-free; everything runs on the fitting thread in its own TreeScratch.
//
// Growth uses an explicit stack instead of recursion (pre-order numbering and draw order
// are unchanged), so a huge max_depth cannot exhaust the thread's stack. Candidates are
// histogrammed kLanes at a time: one pass over the node's rows fills kLanes histograms laid
// out lane-major, each bin a (sum, count) pair updated by one two-float add, and the split
// scan runs the candidates side by side in vector lanes. Each lane adds its values in the
// same order as a one-candidate loop would, so the sums, gains and chosen splits are
// bit-identical to the plain reference (best_split), which also serves nodes too large for
// float counts to stay exact.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/alloc.h"
#include "core/rng.h"
#include "core/simd.h"
#include "grn/histogram.h"

namespace grn {

constexpr std::size_t kMaxBins = 255;
constexpr std::size_t kLanes = 8;

// Leaf: value. Split: feature, threshold, gain, right (the left child is the next node).
struct Node {
  float value = 0.0f;
  float gain = 0.0f;
  std::uint32_t feature = 0;
  std::uint8_t threshold = 0;
  bool leaf = true;
  std::size_t right = 0;
};

// Nodes with fewer rows than this histogram in lanes: their counts, held as float, are exact.
constexpr std::size_t kMaxLaneRows = std::size_t(1) << 24;

// (residual sum, row count) of one bin of one lane.
using BinCell = float __attribute__((vector_size(8)));

// kLanes histograms, lane-major: bin b of lane j at cells[j * 256 + b], so a fill finds a
// bin with one scaled index and a constant per-lane displacement.
struct alignas(64) NodeHist {
  BinCell cells[kLanes * 256];
};

struct SplitChoice {
  std::uint8_t threshold;
  float gain;
};

// Reference split search of one histogram (sums and counts indexed by code), the plain
// form the lane kernel must match bit for bit.
std::optional<SplitChoice> best_split(const float* sums, const std::uint32_t* counts, std::size_t n_bins);

// Lane kernel: best split of each lane of `hist` (lanes with n_bins[j] < 2 give none).
// Every lane's counts must add up to n_rows (< kMaxLaneRows) and the bins from n_bins[j] up
// to the largest n_bins of the group be zero.
// `simd` picks the compiled variant (tests run each); Avx2 and Avx512 both use the AVX2 one.
void best_split_lanes(const NodeHist& hist, const std::uint16_t* n_bins, std::size_t n_rows,
                      std::optional<SplitChoice>* out, core::Simd simd = core::best_simd());

struct TreeScratch {
  struct Task {
    std::size_t begin, end;  // range of rows / vals
    float sum;
    std::uint64_t depth;
    std::size_t parent;  // node whose right child this is, or npos
  };

  core::Vec<std::uint32_t> candidates;
  core::Vec<std::uint32_t> perm;
  core::Vec<std::uint32_t> seen_stamps;
  std::uint32_t seen_gen = 1;
  core::Vec<std::uint32_t> touched;
  core::Vec<std::uint32_t> touched_stamps;
  std::uint32_t touched_gen = 1;
  // The tree's sampled rows and their residuals, partitioned in place node by node.
  core::Vec<std::uint32_t> rows, rows_tmp;
  core::Vec<float> vals, vals_tmp;
  core::Vec<Task> stack;
  NodeHist hist;
  // Plain one-candidate histogram of the reference search.
  core::Vec<float> ref_sums;
  core::Vec<std::uint32_t> ref_counts;

  explicit TreeScratch(std::size_t n_features);
  // Forgets the previous tree's touched features.
  void start_tree();
};

struct TreeInputs {
  const BinnedMatrix* binned;
  const float* residuals;
  std::uint64_t max_depth;
  std::uint64_t k_feat;
  std::optional<std::uint32_t> self_feature;
  bool reference_search = false;  // one candidate at a time through best_split (tests, huge nodes)
};

// Grows one tree on the sampled rows (ascending, non-empty) into `nodes` (emptied first),
// adding split gains to tree_gains and recording first-touched features in scratch.touched.
// leaf_of_row[r] receives the leaf value of every sampled row r (other entries untouched).
void grow_tree(const TreeInputs& in, const std::uint32_t* sample_rows, std::size_t n_sample, core::Vec<Node>& nodes,
               float* tree_gains, float* leaf_of_row, TreeScratch& scratch, core::SeededRng& rng);

// The leaf value reached by row r.
inline float leaf_value(const core::Vec<Node>& nodes, const BinnedMatrix& binned, std::size_t r) {
  std::size_t i = 0;
  while (!nodes[i].leaf) {
    const Node& nd = nodes[i];
    i = binned.codes(nd.feature)[r] > nd.threshold ? nd.right : i + 1;
  }
  return nodes[i].value;
}

}  // namespace grn
