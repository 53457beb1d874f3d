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

// The kernel once per instruction set, each copy compiled for its own (the rule in
// core/simd.h: its 512-bit masks stay vectors only so); the copies give the same results,
// lane by lane.
namespace rss_baseline {
#include "activity/specificity_kernel.inc"
}  // namespace rss_baseline
#pragma GCC push_options
#pragma GCC target("avx2")
namespace rss_avx2 {
#include "activity/specificity_kernel.inc"
}  // namespace rss_avx2
#pragma GCC pop_options
#pragma GCC push_options
#pragma GCC target("avx512f")
namespace rss_avx512 {
#include "activity/specificity_kernel.inc"
}  // namespace rss_avx512
#pragma GCC pop_options

// Column sums in cell order, zero sums replaced by 1.0; blocks of columns on the pool.
template <class T>
core::Vec<double> column_sums(const core::View2<T>& auc) {
  const std::size_t n_cells = auc.rows, n_regs = auc.cols;
  core::Vec<double> sums(n_regs, 0.0);
  const bool by_rows = core::stride_magnitude(auc.col_stride) <= core::stride_magnitude(auc.row_stride);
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
                                         std::uint64_t n_groups, core::Simd simd) {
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
  const auto score =
      core::pick(simd, rss_baseline::score_block<T>, rss_avx2::score_block<T>, rss_avx512::score_block<T>);
  core::parallel_for_each(n_rb * n_gb, 1, [&](std::size_t item) {
    const std::size_t rb = item / n_gb, gb = item % n_gb;
    const std::size_t r0 = rb * kLanes, nw = std::min(kLanes, n_regs - r0);
    const std::size_t a0 = n_active * gb / n_gb, a1 = n_active * (gb + 1) / n_gb;
    if (a1 > a0) score(pr, r0, nw, a0, a1);
  });
  return out;
}

template core::Vec<double> specificity_rss_scores(const core::View2<float>&, core::View1<std::int32_t>, std::uint64_t,
                                                  core::Simd);
template core::Vec<double> specificity_rss_scores(const core::View2<double>&, core::View1<std::int32_t>,
                                                  std::uint64_t, core::Simd);

}  // namespace activity
