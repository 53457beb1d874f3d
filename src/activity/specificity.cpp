// Regulon specificity scores. Every (group, regulon) score is two float64 chains over the
// cells in cell order; the chains of eight regulons advance together as one vector, so
// vectorising never reorders a sum. A cell outside the group adds Q log2(Q / M) with
// M = Q / 2, which for a finite Q >= 2^-1021 is exactly Q log2(2): those terms are worked
// out once per (cell, regulon) and shared by every group, and log2 runs only for the
// cell's own group and for the rare special values.
#include "activity/specificity.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/checked.h"
#include "core/parallel.h"
#include "core/simd.h"

namespace activity {

namespace {

constexpr std::size_t kLanes = 8;         // regulons per block: one 512-bit vector of float64
constexpr std::size_t kChunk = 256;       // cells per tile (a tile is 32 KiB)
constexpr std::size_t kQuad = 4;          // groups advanced together over one tile
constexpr std::size_t kRow = 2 * kLanes;  // a tile row: outside terms, then own-group terms
constexpr std::size_t kAhead = 16;        // cells read ahead of the one being worked on

using V8 = double __attribute__((vector_size(64)));
using M8 = std::int64_t __attribute__((vector_size(64)));  // lane masks of V8 comparisons

// out = m ? a : b lane by lane, as bit operations: every instruction set compiles them to
// plain vector code, where the ?: form on vectors is sometimes split into scalar lanes.
// Vectors pass by reference: by value they would change the calling convention between
// instruction sets.
[[gnu::always_inline]] inline void select(V8& out, const M8& m, const V8& a, const V8& b) {
  out = reinterpret_cast<V8>((reinterpret_cast<M8>(a) & m) | (reinterpret_cast<M8>(b) & ~m));
}

// Q log2(Q / M) with P = 0, for the values the vector path leaves out. A skipped term is
// +0.0: a chain starts at +0.0 and round-to-nearest addition never makes -0.0 from it, so
// adding +0.0 changes nothing.
inline double outside_term(double q) {
  const double m = (0.0 + q) * 0.5;
  return (q > 0.0 && m > 0.0) ? q * std::log2(q / m) : 0.0;
}

template <class T>
struct Problem {
  core::View2<T> auc;
  std::size_t n_regs = 0;
  const std::int32_t* active = nullptr;  // per cell: its group's position among the active ones, or -1
  const double* col_sum = nullptr;       // zero sums already replaced by 1.0
  const double* p = nullptr;             // per active group: 1 / size
  const std::uint64_t* group = nullptr;  // per active group: its group code
  double* out = nullptr;
};

template <class T>
struct Lanes;  // kLanes elements of T as one vector
template <>
struct Lanes<double> {
  using type = V8;
};
template <>
struct Lanes<float> {
  using type = float __attribute__((vector_size(32)));
};

// Per-item scratch of fill_tile, one tile's worth. Values pass from vector to scalar code
// (and back) through these arrays a whole pass apart: reading one lane of a vector just
// stored stalls on store forwarding.
struct TileScratch {
  core::Vec<double> q = core::Vec<double>(kChunk * kLanes);          // Q per cell and lane
  core::Vec<double> ratio = core::Vec<double>(2 * kChunk * kLanes);  // P / M, Q / M per member; -1 if skipped
  core::Vec<double> logs = core::Vec<double>(2 * kChunk * kLanes);   // log2 of the ratios not skipped
  core::Vec<std::uint32_t> todo = core::Vec<std::uint32_t>(2 * kChunk * kLanes);  // ratios needing log2
  core::Vec<std::uint32_t> members = core::Vec<std::uint32_t>(kChunk);  // tile rows of the item's groups
};

// Q = a / sum for cells [j0, j0 + n) into s.q; lanes past nw are 0.
template <class T>
[[gnu::always_inline]] inline void load_tile(const core::View2<T>& auc, std::size_t j0, std::size_t n, std::size_t r0,
                                             std::size_t nw, const V8& sums, double* q_all) {
  const std::byte* base = auc.data + static_cast<std::ptrdiff_t>(j0) * auc.row_stride +
                          static_cast<std::ptrdiff_t>(r0) * auc.col_stride;
  if (nw == kLanes && auc.col_stride == static_cast<std::ptrdiff_t>(sizeof(T))) {
    for (std::size_t jj = 0; jj < n; ++jj) {
      // Rows lie far apart (a row of every regulon between two loads), which the hardware
      // prefetcher does not follow across pages.
      if (j0 + jj + kAhead < auc.rows) __builtin_prefetch(base + static_cast<std::ptrdiff_t>(jj + kAhead) * auc.row_stride);
      typename Lanes<T>::type v;
      std::memcpy(&v, base + static_cast<std::ptrdiff_t>(jj) * auc.row_stride, sizeof(v));
      const V8 q = __builtin_convertvector(v, V8) / sums;
      std::memcpy(q_all + jj * kLanes, &q, sizeof(V8));
    }
    return;
  }
  // Any other layout: lane by lane (down a column, so column-major input streams).
  for (std::size_t w = 0; w < kLanes; ++w) {
    const std::byte* col = base + static_cast<std::ptrdiff_t>(w) * auc.col_stride;
    for (std::size_t jj = 0; jj < n; ++jj)
      q_all[jj * kLanes + w] =
          w < nw ? static_cast<double>(core::load<T>(col + static_cast<std::ptrdiff_t>(jj) * auc.row_stride)) : 0.0;
  }
  for (std::size_t jj = 0; jj < n; ++jj) {
    V8 q;
    std::memcpy(&q, q_all + jj * kLanes, sizeof(V8));
    q /= sums;
    std::memcpy(q_all + jj * kLanes, &q, sizeof(V8));
  }
}

// Tile rows for cells [j0, j0 + n): each cell's outside terms, and for a cell of active
// groups [lo, hi) its own-group Q terms (its P terms go straight onto pacc, in cell order).
// Done in passes over the whole tile so the divisions run as vectors and the logarithms
// as one plain loop of calls.
template <class T>
[[gnu::always_inline]] inline void fill_tile(const Problem<T>& pr, std::size_t j0, std::size_t n, std::size_t r0,
                                             std::size_t nw, std::int64_t lo, std::int64_t hi, const V8& sums,
                                             double* tile, double* pacc, TileScratch& s) {
  double* q_all = s.q.data();
  load_tile(pr.auc, j0, n, r0, nw, sums, q_all);

  // Outside terms: q * 0.5 is exact for a finite q >= 2^-1021, so q / m is 2 and the term
  // is q log2(2) = q; only subnormal-range and infinite q take the formula.
  const V8 zero = {};
  M8 any_rare = {};
  for (std::size_t jj = 0; jj < n; ++jj) {
    V8 q;
    std::memcpy(&q, q_all + jj * kLanes, sizeof(V8));
    const M8 fast = (q >= 0x1p-1021) & (q <= DBL_MAX);
    V8 t;
    select(t, fast, q * std::log2(2.0), zero);
    any_rare |= (q > 0.0) & ~fast;
    std::memcpy(tile + jj * kRow, &t, sizeof(V8));
  }
  bool rare = false;
  for (std::size_t w = 0; w < kLanes; ++w) rare |= any_rare[w] != 0;
  if (rare)
    for (std::size_t jj = 0; jj < n; ++jj)
      for (std::size_t w = 0; w < kLanes; ++w) {
        const double q = q_all[jj * kLanes + w];
        if (q > 0.0 && !(q >= 0x1p-1021 && q <= DBL_MAX)) tile[jj * kRow + w] = outside_term(q);
      }

  // Own-group terms with P = 1 / size (> 0): the ratios P / M and Q / M, -1 marking a
  // skipped term (M <= 0, Q <= 0, NaN; a used ratio is positive or NaN), then log2 of the
  // used ones in one plain loop of calls, then the products.
  std::size_t n_members = 0;
  for (std::size_t jj = 0; jj < n; ++jj) {
    const std::int32_t g = pr.active[j0 + jj];
    s.members[n_members] = static_cast<std::uint32_t>(jj);
    n_members += g >= lo && g < hi;
  }
  if (n_members == 0) return;
  M8 lane_ok;
  for (std::size_t w = 0; w < kLanes; ++w) lane_ok[w] = w < nw ? -1 : 0;
  const V8 skipped = zero - 1.0;
  double* ratio = s.ratio.data();
  for (std::size_t k = 0; k < n_members; ++k) {
    const std::size_t jj = s.members[k];
    const double p = pr.p[pr.active[j0 + jj]];
    V8 q;
    std::memcpy(&q, q_all + jj * kLanes, sizeof(V8));
    const V8 m = (p + q) * 0.5;
    const V8 p_ratio = p / m, q_ratio = q / m;
    V8 rp, rq;
    select(rp, (m > 0.0) & lane_ok, p_ratio, skipped);
    select(rq, (m > 0.0) & (q > 0.0), q_ratio, skipped);
    std::memcpy(ratio + k * kRow, &rp, sizeof(V8));
    std::memcpy(ratio + k * kRow + kLanes, &rq, sizeof(V8));
  }
  std::size_t n_todo = 0;
  for (std::size_t i = 0; i < n_members * kRow; ++i) {
    s.todo[n_todo] = static_cast<std::uint32_t>(i);
    n_todo += !(ratio[i] < 0.0);
  }
  double* logs = s.logs.data();
  for (std::size_t i = 0; i < n_todo; ++i) logs[s.todo[i]] = std::log2(ratio[s.todo[i]]);
  for (std::size_t k = 0; k < n_members; ++k) {
    const std::size_t jj = s.members[k];
    const std::int32_t g = pr.active[j0 + jj];
    const double p = pr.p[g];
    V8 q, rp, rq, lp, lq, pa;
    std::memcpy(&q, q_all + jj * kLanes, sizeof(V8));
    std::memcpy(&rp, ratio + k * kRow, sizeof(V8));
    std::memcpy(&rq, ratio + k * kRow + kLanes, sizeof(V8));
    std::memcpy(&lp, logs + k * kRow, sizeof(V8));
    std::memcpy(&lq, logs + k * kRow + kLanes, sizeof(V8));
    // A skipped P term adds +0.0 (no change); a skipped Q term is stored as +0.0.
    double* pa_row = pacc + static_cast<std::size_t>(g - lo) * kLanes;
    std::memcpy(&pa, pa_row, sizeof(V8));
    V8 p_term, own;
    select(p_term, rp < 0.0, zero, p * lp);
    pa += p_term;
    std::memcpy(pa_row, &pa, sizeof(V8));
    select(own, rq < 0.0, zero, q * lq);
    std::memcpy(tile + jj * kRow + kLanes, &own, sizeof(V8));
  }
}

// Adds a tile's rows to the Q chains of active groups [a0, a0 + n_local): a cell of one of
// them adds its own-group term, any other cell its outside term.
[[gnu::always_inline]] inline void advance_chains(const double* tile, const std::int32_t* active, std::size_t n,
                                                  std::int64_t a0, double* qacc, std::size_t n_local) {
  for (std::size_t i = 0; i < n_local; i += kQuad) {
    V8 acc[kQuad];
    for (std::size_t k = 0; k < kQuad; ++k) {
      if (i + k < n_local) std::memcpy(&acc[k], qacc + (i + k) * kLanes, sizeof(V8));
      else acc[k] = V8{};
    }
    const std::int64_t base = a0 + static_cast<std::int64_t>(i);
    for (std::size_t j = 0; j < n; ++j) {
      const std::int64_t rel = active[j] - base;
      const double* row = tile + j * kRow;
      for (std::size_t k = 0; k < kQuad; ++k) {
        V8 x;
        std::memcpy(&x, row + (rel == static_cast<std::int64_t>(k) ? kLanes : 0), sizeof(V8));
        acc[k] += x;
      }
    }
    for (std::size_t k = 0; k < kQuad && i + k < n_local; ++k)
      std::memcpy(qacc + (i + k) * kLanes, &acc[k], sizeof(V8));
  }
}

// One item: regulons [r0, r0 + nw) for active groups [a0, a1), all cells in tiles.
template <class T>
[[gnu::always_inline]] inline void score_block(const Problem<T>& pr, std::size_t r0, std::size_t nw, std::size_t a0,
                                               std::size_t a1) {
  const std::size_t n_cells = pr.auc.rows;
  const std::size_t n_local = a1 - a0;
  core::Vec<double> qacc(n_local * kLanes, 0.0), pacc(n_local * kLanes, 0.0);
  core::Vec<double> tile(kChunk * kRow, 0.0);
  TileScratch scratch;
  V8 sums;
  for (std::size_t w = 0; w < kLanes; ++w) sums[w] = w < nw ? pr.col_sum[r0 + w] : 1.0;
  const auto lo = static_cast<std::int64_t>(a0), hi = static_cast<std::int64_t>(a1);
  for (std::size_t j0 = 0; j0 < n_cells; j0 += kChunk) {
    const std::size_t n = std::min(kChunk, n_cells - j0);
    fill_tile(pr, j0, n, r0, nw, lo, hi, sums, tile.data(), pacc.data(), scratch);
    advance_chains(tile.data(), pr.active + j0, n, static_cast<std::int64_t>(a0), qacc.data(), n_local);
  }
  for (std::size_t i = 0; i < n_local; ++i) {
    double* out = pr.out + pr.group[a0 + i] * pr.n_regs + r0;
    for (std::size_t w = 0; w < nw; ++w) {
      const double d = (qacc[i * kLanes + w] + pacc[i * kLanes + w]) * 0.5;
      out[w] = 1.0 - std::sqrt(d > 0.0 ? d : 0.0);  // a NaN divergence counts as 0
    }
  }
}

// The same code for each instruction set; results are identical, lane by lane.
template <class T>
void score_block_baseline(const Problem<T>& pr, std::size_t r0, std::size_t nw, std::size_t a0, std::size_t a1) {
  score_block(pr, r0, nw, a0, a1);
}
template <class T>
[[gnu::target("avx2")]] void score_block_avx2(const Problem<T>& pr, std::size_t r0, std::size_t nw, std::size_t a0,
                                              std::size_t a1) {
  score_block(pr, r0, nw, a0, a1);
}
template <class T>
[[gnu::target("avx512f")]] void score_block_avx512(const Problem<T>& pr, std::size_t r0, std::size_t nw,
                                                   std::size_t a0, std::size_t a1) {
  score_block(pr, r0, nw, a0, a1);
}

template <class T>
using ScoreBlockFn = void (*)(const Problem<T>&, std::size_t, std::size_t, std::size_t, std::size_t);

template <class T>
ScoreBlockFn<T> pick_score_block() {
  switch (core::best_simd()) {
    case core::Simd::Avx512: return score_block_avx512<T>;
    case core::Simd::Avx2: return score_block_avx2<T>;
    default: return score_block_baseline<T>;
  }
}

// Column sums in cell order, zero sums replaced by 1.0; blocks of columns on the pool.
template <class T>
core::Vec<double> column_sums(const core::View2<T>& auc) {
  const std::size_t n_cells = auc.rows, n_regs = auc.cols;
  core::Vec<double> sums(n_regs, 0.0);
  const auto abs = [](std::ptrdiff_t s) { return s < 0 ? -s : s; };
  const bool by_rows = abs(auc.col_stride) <= abs(auc.row_stride);
  const bool flat_rows = auc.col_stride == static_cast<std::ptrdiff_t>(sizeof(T));
  constexpr std::size_t kBlock = 64;
  core::parallel_for_each((n_regs + kBlock - 1) / kBlock, 1, [&](std::size_t b) {
    const std::size_t c0 = b * kBlock, c1 = std::min(n_regs, c0 + kBlock);
    double s[kBlock] = {};
    if (by_rows) {
      // Each cell's run of columns is added to all the block's sums at once; rows lie
      // far apart, so the next ones are fetched ahead.
      const std::byte* base = auc.data + static_cast<std::ptrdiff_t>(c0) * auc.col_stride;
      const std::size_t run_bytes = (c1 - c0) * sizeof(T);
      for (std::size_t j = 0; j < n_cells; ++j) {
        const std::byte* row = base + static_cast<std::ptrdiff_t>(j) * auc.row_stride;
        if (flat_rows && j + kAhead < n_cells)
          for (std::size_t off = 0; off < run_bytes; off += 64)
            __builtin_prefetch(row + static_cast<std::ptrdiff_t>(kAhead) * auc.row_stride + off);
        if (flat_rows && c1 - c0 == kBlock) {
          T v[kBlock];
          std::memcpy(v, row, sizeof(v));
          for (std::size_t c = 0; c < kBlock; ++c) s[c] += static_cast<double>(v[c]);
        } else {
          for (std::size_t c = 0; c < c1 - c0; ++c)
            s[c] += static_cast<double>(core::load<T>(row + static_cast<std::ptrdiff_t>(c) * auc.col_stride));
        }
      }
    } else {
      for (std::size_t c = 0; c < c1 - c0; ++c) {
        const core::View1<T> col = auc.col(c0 + c);
        double acc = 0.0;
        for (std::size_t j = 0; j < n_cells; ++j) acc += static_cast<double>(col[j]);
        s[c] = acc;
      }
    }
    for (std::size_t c = c0; c < c1; ++c) sums[c] = s[c - c0] == 0.0 ? 1.0 : s[c - c0];
  });
  return sums;
}

}  // namespace

template <class T>
core::Vec<double> specificity_rss_scores(const core::View2<T>& auc, core::View1<std::int32_t> group_codes,
                                         std::uint64_t n_groups) {
  const std::size_t n_cells = auc.rows, n_regs = auc.cols;
  // The result must also be describable to NumPy: its byte size (taken with at least one
  // column, as NumPy does for an empty shape) within the signed 64-bit range.
  const std::size_t n_out = core::mul_size(static_cast<std::size_t>(n_groups), n_regs);
  if (core::bytes_for<double>(std::max<std::size_t>(n_out, n_groups)) > static_cast<std::size_t>(PTRDIFF_MAX))
    core::raise_out_of_memory(UINT64_MAX);
  core::Vec<double> out(n_out, 0.0);
  if (n_regs == 0 || n_cells == 0 || n_groups == 0) return out;

  // One read of the codes: a writer racing on the array cannot make two reads disagree.
  core::Vec<std::int32_t> active(n_cells);
  std::int64_t max_code = -1;
  for (std::size_t j = 0; j < n_cells; ++j) {
    const std::int32_t c = group_codes[j];
    const bool in = c >= 0 && static_cast<std::uint64_t>(c) < n_groups;
    active[j] = in ? c : -1;
    if (in) max_code = std::max<std::int64_t>(max_code, c);
  }
  // Groups above the largest code present are empty; only the rest need counters.
  const auto n_used = static_cast<std::size_t>(max_code + 1);
  core::Vec<std::uint64_t> size(n_used, 0);
  for (const std::int32_t c : active)
    if (c >= 0) ++size[static_cast<std::size_t>(c)];
  core::Vec<std::int32_t> position(n_used, -1);
  core::Vec<double> p;
  core::Vec<std::uint64_t> group;
  for (std::size_t g = 0; g < n_used; ++g) {
    if (size[g] == 0) continue;
    position[g] = static_cast<std::int32_t>(group.size());
    group.push_back(g);
    p.push_back(1.0 / static_cast<double>(size[g]));
  }
  for (std::int32_t& c : active)
    if (c >= 0) c = position[static_cast<std::size_t>(c)];
  const std::size_t n_active = group.size();
  if (n_active == 0) return out;

  const core::Vec<double> sums = column_sums(auc);
  const Problem<T> pr{auc, n_regs, active.data(), sums.data(), p.data(), group.data(), out.data()};

  // Items are (regulon block, group block). Splitting the groups repeats the outside
  // terms of a block (a division per cell and regulon) but not the logarithms, so groups
  // are split only as far as needed to keep every worker busy.
  const std::size_t n_rb = (n_regs + kLanes - 1) / kLanes;
  const std::size_t want = 4 * core::pool_size();
  const std::size_t max_gb = (n_active + kQuad - 1) / kQuad;
  const std::size_t n_gb = std::clamp<std::size_t>((want + n_rb - 1) / n_rb, 1, max_gb);
  const ScoreBlockFn<T> score = pick_score_block<T>();
  core::parallel_for_each(n_rb * n_gb, 1, [&](std::size_t item) {
    const std::size_t rb = item / n_gb, gb = item % n_gb;
    const std::size_t r0 = rb * kLanes, nw = std::min(kLanes, n_regs - r0);
    const std::size_t a0 = n_active * gb / n_gb, a1 = n_active * (gb + 1) / n_gb;
    if (a1 > a0) score(pr, r0, nw, a0, a1);
  });
  return out;
}

template core::Vec<double> specificity_rss_scores(const core::View2<float>&, core::View1<std::int32_t>, std::uint64_t);
template core::Vec<double> specificity_rss_scores(const core::View2<double>&, core::View1<std::int32_t>,
                                                  std::uint64_t);

}  // namespace activity
