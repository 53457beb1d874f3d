// Tree growth and split search. The hot loop is the histogram fill: one pass over a node's
// rows serves up to kLanes candidates, reading each row number and residual once; every
// histogram bin still adds its residuals one at a time in row order (no subtraction trick,
// which would change the float sums). The lane scan is compiled for AVX2 and for the
// baseline and chosen at run time; both give the same IEEE results.
#include "grn/tree.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "core/error.h"

namespace grn {

namespace {

static_assert(kLanes == 8, "the lane kernels are written for eight lanes");

using VF = float __attribute__((vector_size(4 * kLanes)));
using VI = std::int32_t __attribute__((vector_size(4 * kLanes)));

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// Advances a stamp generation; on wrap every stamp is cleared and the generation is 1.
void advance_generation(std::uint32_t& gen, core::Vec<std::uint32_t>& stamps) {
  if (++gen == 0) {
    std::fill(stamps.begin(), stamps.end(), 0u);
    gen = 1;
  }
}

// Fills A lanes of the histogram from the node's rows. The codes of all lanes are loaded
// before any bin is updated, since a float store could otherwise force byte reloads.
template <std::size_t A>
void fill_lanes(const std::uint8_t* const* codes, const std::uint32_t* rows, const float* vals, std::size_t n,
                NodeHist& h) {
  const std::uint8_t* c[A];
  for (std::size_t j = 0; j < A; ++j) c[j] = codes[j];
  BinCell* cells = h.cells;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t r = rows[i];
    const BinCell add = {vals[i], 1.0f};
    std::size_t b[A];
    [&]<std::size_t... J>(std::index_sequence<J...>) {
      ((b[J] = c[J][r]), ...);
      ((cells[J * 256 + b[J]] += add), ...);
    }(std::make_index_sequence<A>{});
  }
}

void fill(std::size_t active, const std::uint8_t* const* codes, const std::uint32_t* rows, const float* vals,
          std::size_t n, NodeHist& h) {
  switch (active) {
    case 1: return fill_lanes<1>(codes, rows, vals, n, h);
    case 2: return fill_lanes<2>(codes, rows, vals, n, h);
    case 3: return fill_lanes<3>(codes, rows, vals, n, h);
    case 4: return fill_lanes<4>(codes, rows, vals, n, h);
    case 5: return fill_lanes<5>(codes, rows, vals, n, h);
    case 6: return fill_lanes<6>(codes, rows, vals, n, h);
    case 7: return fill_lanes<7>(codes, rows, vals, n, h);
    default: return fill_lanes<8>(codes, rows, vals, n, h);
  }
}

// Sums and counts of bin b for all lanes.
[[gnu::always_inline]] inline void load_bin(const NodeHist& h, std::size_t b, VF& sums, VF& counts) {
  for (std::size_t j = 0; j < kLanes; ++j) {
    const BinCell cell = h.cells[j * 256 + b];
    sums[j] = cell[0];
    counts[j] = cell[1];
  }
}

}  // namespace

std::optional<SplitChoice> best_split(const float* sums, const std::uint32_t* counts, std::size_t n_bins) {
  const std::size_t len = std::min(kMaxBins, n_bins);
  if (len < 2) return std::nullopt;
  std::uint32_t c = 0;
  for (std::size_t b = 0; b < len; ++b) c += counts[b];
  if (c < 2) return std::nullopt;
  float S = 0.0f;
  for (std::size_t b = 0; b < len; ++b) S += sums[b];
  const float parent = S * S / static_cast<float>(c);
  std::uint32_t nL = 0;
  float SL = 0.0f;
  float best = 0.0f;
  std::size_t best_t = 0;
  for (std::size_t t = 0; t + 1 < len; ++t) {
    nL += counts[t];
    SL += sums[t];
    float gain;
    if (nL == 0 || nL == c) {
      gain = -std::numeric_limits<float>::infinity();
    } else {
      const std::uint32_t nR = c - nL;
      const float SR = S - SL;
      const float right = SR * SR / static_cast<float>(nR);
      const float left = SL * SL / static_cast<float>(nL);
      gain = (right + left) - parent;
    }
    if (gain > best) {
      best = gain;
      best_t = t;
    }
  }
  if (!(best > 0.0f)) return std::nullopt;
  return SplitChoice{static_cast<std::uint8_t>(best_t), best};
}

namespace {

[[gnu::always_inline]] inline void scan_lanes(const NodeHist& h, const std::uint16_t* n_bins,
                                                      std::size_t n_rows, std::optional<SplitChoice>* out) {
  // Lane j scans thresholds t < last[j]; a lane with fewer than two bins has none.
  VF last{};
  std::size_t max_len = 0;
  for (std::size_t j = 0; j < kLanes; ++j) {
    const std::size_t len = std::min<std::size_t>(kMaxBins, n_bins[j]);
    last[j] = len >= 2 ? static_cast<float>(len - 1) : 0.0f;
    max_len = std::max(max_len, len);
  }
  // Bins at and above a lane's length hold +0.0, which leaves its sums unchanged. Counts
  // are whole floats below 2^24, so every count, prefix and difference below is exact.
  VF S{};
  for (std::size_t b = 0; b < max_len; ++b) {
    VF s, c;
    load_bin(h, b, s, c);
    S += s;
  }
  const float nf = static_cast<float>(n_rows);
  const VF c = {nf, nf, nf, nf, nf, nf, nf, nf};
  const VF parent = S * S / c;
  const VF zero{};
  VF nL{}, SL{}, best{}, tv{}, best_t{};
  const VF one = {1, 1, 1, 1, 1, 1, 1, 1};
  for (std::size_t t = 0; t + 1 < max_len; ++t, tv += one) {
    VF s, cnt;
    load_bin(h, t, s, cnt);
    nL += cnt;
    SL += s;
    const VF nR = c - nL;
    const VF SR = S - SL;
    const VF right = SR * SR / nR;
    const VF left = SL * SL / nL;
    const VF gain = (right + left) - parent;
    const VI take = (nL != zero) & (nL != c) & (tv < last) & (gain > best);
    best = take ? gain : best;
    best_t = take ? tv : best_t;
  }
  for (std::size_t j = 0; j < kLanes; ++j) {
    if (best[j] > 0.0f) {
      out[j] = SplitChoice{static_cast<std::uint8_t>(best_t[j]), best[j]};
    } else {
      out[j] = std::nullopt;
    }
  }
}

void scan_lanes_baseline(const NodeHist& h, const std::uint16_t* n_bins, std::size_t n_rows,
                         std::optional<SplitChoice>* out) {
  scan_lanes(h, n_bins, n_rows, out);
}
[[gnu::target("avx2")]] void scan_lanes_avx2(const NodeHist& h, const std::uint16_t* n_bins, std::size_t n_rows,
                                              std::optional<SplitChoice>* out) {
  scan_lanes(h, n_bins, n_rows, out);
}

}  // namespace

void best_split_lanes(const NodeHist& h, const std::uint16_t* n_bins, std::size_t n_rows,
                      std::optional<SplitChoice>* out, core::Simd simd) {
  core::pick(simd, scan_lanes_baseline, scan_lanes_avx2)(h, n_bins, n_rows, out);
}

TreeScratch::TreeScratch(std::size_t n_features) {
  candidates.reserve(n_features);
  perm.reserve(n_features);
  seen_stamps.assign(n_features, 0);
  touched.reserve(n_features);
  touched_stamps.assign(n_features, 0);
  stack.reserve(64);
}

void TreeScratch::start_tree() {
  touched.clear();
  advance_generation(touched_gen, touched_stamps);
}

namespace {

// Draws the node's candidates into s.candidates; false when no feature is available.
bool draw_candidates(std::size_t n_features, std::uint64_t k_feat, std::optional<std::uint32_t> self,
                     TreeScratch& s, core::SeededRng& rng) {
  if (s.seen_stamps.size() < n_features) s.seen_stamps.resize(n_features, 0);
  s.candidates.clear();
  const bool has_self = self && *self < n_features;
  const std::size_t available = n_features - (has_self ? 1 : 0);
  if (available == 0) return false;
  std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(available, k_feat));
  if (k == 0) k = 1;
  if (2 * k < available) {
    advance_generation(s.seen_gen, s.seen_stamps);
    while (s.candidates.size() < k) {
      const std::uint64_t f = rng.next_in_range<std::uint64_t>(0, n_features);
      if ((self && f == *self) || s.seen_stamps[f] == s.seen_gen) continue;
      s.seen_stamps[f] = s.seen_gen;
      s.candidates.push_back(static_cast<std::uint32_t>(f));
    }
  } else {
    s.perm.resize(n_features);
    for (std::size_t f = 0; f < n_features; ++f) s.perm[f] = static_cast<std::uint32_t>(f);
    if (has_self) {
      s.perm[*self] = s.perm.back();
      s.perm.pop_back();
    }
    for (std::size_t j = 0; j < k; ++j) {
      const std::uint64_t r = rng.next_in_range<std::uint64_t>(j, available);
      std::swap(s.perm[j], s.perm[r]);
    }
    s.candidates.assign(s.perm.begin(), s.perm.begin() + static_cast<std::ptrdiff_t>(k));
  }
  return true;
}

struct KeptSplit {
  std::uint32_t feature;
  std::uint8_t threshold;
  float gain;
};

// The candidate order rule: a split replaces the kept one only with a strictly greater gain.
inline void keep_better(std::optional<KeptSplit>& kept, std::uint32_t f, const std::optional<SplitChoice>& s) {
  if (s && (!kept || s->gain > kept->gain)) kept = KeptSplit{f, s->threshold, s->gain};
}

// One candidate at a time: a plain histogram and best_split.
std::optional<KeptSplit> search_node_reference(const BinnedMatrix& binned, std::size_t begin, std::size_t end,
                                               TreeScratch& s) {
  std::optional<KeptSplit> kept;
  s.ref_sums.resize(kMaxBins);
  s.ref_counts.resize(kMaxBins);
  for (const std::uint32_t f : s.candidates) {
    const std::size_t nb = std::min<std::size_t>(binned.n_bins[f], kMaxBins);
    std::fill_n(s.ref_sums.begin(), nb, 0.0f);
    std::fill_n(s.ref_counts.begin(), nb, 0u);
    const std::uint8_t* codes = binned.codes(f);
    for (std::size_t i = begin; i < end; ++i) {
      const std::uint8_t b = codes[s.rows[i]];
      s.ref_sums[b] += s.vals[i];
      s.ref_counts[b] += 1;
    }
    keep_better(kept, f, best_split(s.ref_sums.data(), s.ref_counts.data(), binned.n_bins[f]));
  }
  return kept;
}

// Histograms of the candidates over rows [begin, end), kLanes at a time, and the best
// split in candidate order. A one-bin feature can never split, so it takes no lane.
std::optional<KeptSplit> search_node(const BinnedMatrix& binned, std::size_t begin, std::size_t end,
                                     TreeScratch& s) {
  const std::size_t n = end - begin;
  std::optional<KeptSplit> kept;
  const std::uint8_t* codes[kLanes];
  std::uint16_t n_bins[kLanes];
  std::uint32_t features[kLanes];
  std::optional<SplitChoice> found[kLanes];
  std::size_t ci = 0;
  const std::size_t n_cand = s.candidates.size();
  while (ci < n_cand) {
    std::size_t active = 0;
    std::size_t max_len = 0;
    while (active < kLanes && ci < n_cand) {
      const std::uint32_t f = s.candidates[ci++];
      const std::uint16_t nb = binned.n_bins[f];
      if (nb < 2) continue;
      features[active] = f;
      codes[active] = binned.codes(f);
      n_bins[active] = nb;
      max_len = std::max<std::size_t>(max_len, std::min<std::size_t>(nb, kMaxBins));
      ++active;
    }
    if (active == 0) break;
    for (std::size_t j = active; j < kLanes; ++j) n_bins[j] = 1;
    for (std::size_t j = 0; j < kLanes; ++j) std::memset(static_cast<void*>(&s.hist.cells[j * 256]), 0, max_len * sizeof(BinCell));
    fill(active, codes, s.rows.data() + begin, s.vals.data() + begin, n, s.hist);
    best_split_lanes(s.hist, n_bins, n, found);
    for (std::size_t j = 0; j < active; ++j) keep_better(kept, features[j], found[j]);
  }
  return kept;
}

}  // namespace

void grow_tree(const TreeInputs& in, const std::uint32_t* sample_rows, std::size_t n_sample, core::Vec<Node>& nodes,
               float* tree_gains, float* leaf_of_row, TreeScratch& s, core::SeededRng& rng) {
  const BinnedMatrix& binned = *in.binned;
  nodes.clear();
  s.rows.assign(sample_rows, sample_rows + n_sample);
  s.vals.resize(n_sample);
  float root_sum = 0.0f;
  for (std::size_t i = 0; i < n_sample; ++i) {
    const float v = in.residuals[sample_rows[i]];
    s.vals[i] = v;
    root_sum += v;
  }
  if (s.rows_tmp.size() < n_sample) {
    s.rows_tmp.resize(n_sample);
    s.vals_tmp.resize(n_sample);
  }
  s.stack.clear();
  s.stack.push_back({0, n_sample, root_sum, 0, kNone});
  while (!s.stack.empty()) {
    const TreeScratch::Task task = s.stack.back();
    s.stack.pop_back();
    const std::size_t i = nodes.size();
    if (task.parent != kNone) nodes[task.parent].right = i;
    const std::size_t n = task.end - task.begin;
    Node leaf;
    leaf.value = n == 0 ? 0.0f : task.sum / static_cast<float>(n);
    nodes.push_back(leaf);
    std::optional<KeptSplit> split;
    if (n >= 2 && task.depth < in.max_depth &&
        draw_candidates(binned.n_features, in.k_feat, in.self_feature, s, rng)) {
      split = (in.reference_search || n >= kMaxLaneRows) ? search_node_reference(binned, task.begin, task.end, s)
                                                         : search_node(binned, task.begin, task.end, s);
    }
    if (!split) {
      for (std::size_t k = task.begin; k < task.end; ++k) leaf_of_row[s.rows[k]] = leaf.value;
      continue;
    }
    const std::uint32_t f = split->feature;
    tree_gains[f] += split->gain;
    if (s.touched_stamps[f] != s.touched_gen) {
      s.touched_stamps[f] = s.touched_gen;
      s.touched.push_back(f);
    }
    // Stable partition without branches: every row is written to both sides and the side it
    // belongs to advances. A sum that skips a row adds +0.0 (the value's bits masked off),
    // which never changes it: these sums start at +0.0 and so are never -0.0.
    const std::uint8_t* codes = binned.codes(f);
    const std::uint8_t t = split->threshold;
    std::uint32_t* rows = s.rows.data();
    float* vals = s.vals.data();
    std::uint32_t* rows_r = s.rows_tmp.data();
    float* vals_r = s.vals_tmp.data();
    std::size_t wl = task.begin, wr = 0;
    float left_sum = 0.0f, right_sum = 0.0f;
    for (std::size_t k = task.begin; k < task.end; ++k) {
      const std::uint32_t r = rows[k];
      const float v = vals[k];
      const bool go_left = codes[r] <= t;
      const std::uint32_t mask = 0u - static_cast<std::uint32_t>(go_left);
      const std::uint32_t bits = std::bit_cast<std::uint32_t>(v);
      rows[wl] = r;
      vals[wl] = v;
      rows_r[wr] = r;
      vals_r[wr] = v;
      wl += go_left;
      wr += !go_left;
      left_sum += std::bit_cast<float>(bits & mask);
      right_sum += std::bit_cast<float>(bits & ~mask);
    }
    std::memcpy(rows + wl, rows_r, wr * sizeof(std::uint32_t));
    std::memcpy(vals + wl, vals_r, wr * sizeof(float));
    Node& node = nodes[i];
    node.leaf = false;
    node.feature = f;
    node.threshold = t;
    node.gain = split->gain;
    // Right is pushed first so the whole left subtree (and its draws) comes before it.
    s.stack.push_back({wl, task.end, right_sum, task.depth + 1, i});
    s.stack.push_back({task.begin, wl, left_sum, task.depth + 1, kNone});
  }
}

}  // namespace grn
