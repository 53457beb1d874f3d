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

constexpr std::size_t kLanes = 8;    // regulons per block: one 512-bit vector of float64
constexpr std::size_t kChunk = 256;  // cells per tile (a tile is 32 KiB)
constexpr std::size_t kQuad = 4;     // groups advanced together over one tile
constexpr std::size_t kRow = 2 * kLanes;  // a tile row: outside terms, then own-group terms

// Q log2(Q / M) with P = 0. A skipped term is returned as +0.0: a chain starts at +0.0 and
// round-to-nearest addition never makes -0.0 from it, so adding +0.0 changes nothing.
inline double outside_term(double q) {
  if (q >= 0x1p-1021 && q <= DBL_MAX) return q * std::log2(2.0);  // q * 0.5 is exact
  const double m = (0.0 + q) * 0.5;
  return (q > 0.0 && m > 0.0) ? q * std::log2(q / m) : 0.0;
}

template <class T>
struct Problem {
  core::View2<T> auc;
  std::size_t n_regs = 0;
  const std::int32_t* active = nullptr;   // per cell: its group's position among the active ones, or -1
  const double* col_sum = nullptr;        // zero sums already replaced by 1.0
  const double* p = nullptr;              // per active group: 1 / size
  const std::uint64_t* group = nullptr;   // per active group: its group code
  double* out = nullptr;
};

// Adds a tile's rows to the Q chains of active groups [a0, a0 + n_local): a cell of one of
// them adds its own-group term, any other cell its outside term.
[[gnu::always_inline]] inline void advance_chains_body(const double* tile, const std::int32_t* active, std::size_t n,
                                                       std::int64_t a0, double* qacc, std::size_t n_local) {
  using V8 = double __attribute__((vector_size(64)));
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

void advance_chains_baseline(const double* tile, const std::int32_t* active, std::size_t n, std::int64_t a0,
                             double* qacc, std::size_t n_local) {
  advance_chains_body(tile, active, n, a0, qacc, n_local);
}
[[gnu::target("avx2")]] void advance_chains_avx2(const double* tile, const std::int32_t* active, std::size_t n,
                                                 std::int64_t a0, double* qacc, std::size_t n_local) {
  advance_chains_body(tile, active, n, a0, qacc, n_local);
}
[[gnu::target("avx512f")]] void advance_chains_avx512(const double* tile, const std::int32_t* active, std::size_t n,
                                                      std::int64_t a0, double* qacc, std::size_t n_local) {
  advance_chains_body(tile, active, n, a0, qacc, n_local);
}

using AdvanceFn = void (*)(const double*, const std::int32_t*, std::size_t, std::int64_t, double*, std::size_t);

AdvanceFn pick_advance() {
  switch (core::best_simd()) {
    case core::Simd::Avx512: return advance_chains_avx512;
    case core::Simd::Avx2: return advance_chains_avx2;
    default: return advance_chains_baseline;
  }
}

// One item: regulons [r0, r0 + nw) for active groups [a0, a1), all cells in tiles.
template <class T>
void score_block(const Problem<T>& pr, std::size_t r0, std::size_t nw, std::size_t a0, std::size_t a1,
                 AdvanceFn advance) {
  const std::size_t n_cells = pr.auc.rows;
  const std::size_t n_local = a1 - a0;
  core::Vec<double> qacc(n_local * kLanes, 0.0), pacc(n_local * kLanes, 0.0);
  core::Vec<double> tile(kChunk * kRow, 0.0);
  double sums[kLanes];
  for (std::size_t w = 0; w < kLanes; ++w) sums[w] = w < nw ? pr.col_sum[r0 + w] : 1.0;
  const auto lo = static_cast<std::int32_t>(a0), hi = static_cast<std::int32_t>(a1);

  for (std::size_t j0 = 0; j0 < n_cells; j0 += kChunk) {
    const std::size_t n = std::min(kChunk, n_cells - j0);
    for (std::size_t jj = 0; jj < n; ++jj) {
      const std::size_t j = j0 + jj;
      double* row = tile.data() + jj * kRow;
      double q[kLanes] = {};
      const std::byte* src = pr.auc.data + static_cast<std::ptrdiff_t>(j) * pr.auc.row_stride +
                             static_cast<std::ptrdiff_t>(r0) * pr.auc.col_stride;
      for (std::size_t w = 0; w < nw; ++w)
        q[w] = static_cast<double>(core::load<T>(src + static_cast<std::ptrdiff_t>(w) * pr.auc.col_stride)) / sums[w];
      for (std::size_t w = 0; w < kLanes; ++w) row[w] = outside_term(q[w]);
      const std::int32_t g = pr.active[j];
      if (g < lo || g >= hi) continue;
      // The cell's own group: P = 1 / size, both terms in full.
      const double p = pr.p[g];
      double* pa = pacc.data() + static_cast<std::size_t>(g - lo) * kLanes;
      for (std::size_t w = 0; w < nw; ++w) {
        const double m = (p + q[w]) * 0.5;
        if (p > 0.0 && m > 0.0) pa[w] += p * std::log2(p / m);
        row[kLanes + w] = (q[w] > 0.0 && m > 0.0) ? q[w] * std::log2(q[w] / m) : 0.0;
      }
    }
    advance(tile.data(), pr.active + j0, n, static_cast<std::int64_t>(a0), qacc.data(), n_local);
  }

  for (std::size_t i = 0; i < n_local; ++i) {
    double* out = pr.out + pr.group[a0 + i] * pr.n_regs + r0;
    for (std::size_t w = 0; w < nw; ++w) {
      const double d = (qacc[i * kLanes + w] + pacc[i * kLanes + w]) * 0.5;
      out[w] = 1.0 - std::sqrt(d > 0.0 ? d : 0.0);  // a NaN divergence counts as 0
    }
  }
}

// Column sums in cell order, zero sums replaced by 1.0; blocks of columns on the pool.
template <class T>
core::Vec<double> column_sums(const core::View2<T>& auc) {
  const std::size_t n_cells = auc.rows, n_regs = auc.cols;
  core::Vec<double> sums(n_regs, 0.0);
  const auto abs = [](std::ptrdiff_t s) { return s < 0 ? -s : s; };
  const bool by_rows = abs(auc.col_stride) <= abs(auc.row_stride);
  constexpr std::size_t kBlock = 64;
  core::parallel_for_each((n_regs + kBlock - 1) / kBlock, 1, [&](std::size_t b) {
    const std::size_t c0 = b * kBlock, c1 = std::min(n_regs, c0 + kBlock);
    double* s = sums.data();
    if (by_rows) {
      for (std::size_t j = 0; j < n_cells; ++j)
        for (std::size_t c = c0; c < c1; ++c) s[c] += static_cast<double>(auc(j, c));
    } else {
      for (std::size_t c = c0; c < c1; ++c) {
        double acc = 0.0;
        for (std::size_t j = 0; j < n_cells; ++j) acc += static_cast<double>(auc(j, c));
        s[c] = acc;
      }
    }
    for (std::size_t c = c0; c < c1; ++c)
      if (s[c] == 0.0) s[c] = 1.0;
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
  const AdvanceFn advance = pick_advance();
  core::parallel_for_each(n_rb * n_gb, 1, [&](std::size_t item) {
    const std::size_t rb = item / n_gb, gb = item % n_gb;
    const std::size_t r0 = rb * kLanes, nw = std::min(kLanes, n_regs - r0);
    const std::size_t a0 = n_active * gb / n_gb, a1 = n_active * (gb + 1) / n_gb;
    if (a1 > a0) score_block(pr, r0, nw, a0, a1, advance);
  });
  return out;
}

template core::Vec<double> specificity_rss_scores(const core::View2<float>&, core::View1<std::int32_t>, std::uint64_t);
template core::Vec<double> specificity_rss_scores(const core::View2<double>&, core::View1<std::int32_t>,
                                                  std::uint64_t);

}  // namespace activity
