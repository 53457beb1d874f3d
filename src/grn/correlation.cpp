// Dense pairs are grouped by factor so each factor value is read once per cell for all of
// its pairs; sparse pairs merge-walk their two columns. Sums are float64, one cell at a
// time in increasing row order, with no fused multiply-add (the build forbids contraction).
// Unmasked, a gene's sum and sum of squares are the same whichever pair asks, so they are
// taken once per gene and the pairs only sum their products. All work is sized by the
// pairs asked, never by the column count alone.
#include "grn/correlation.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/checked.h"
#include "core/error.h"
#include "core/format.h"
#include "core/parallel.h"
#include "core/simd.h"

#include <immintrin.h>

// The vector helpers below are inlined into their callers; their ABI is never exposed.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace grn {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double pearson(double n, double sx, double sy, double sxx, double syy, double sxy) {
  if (n < 2.0) return kNaN;
  const double a = n * sxx - sx * sx;
  const double b = n * syy - sy * sy;
  if (a <= 0.0 || b <= 0.0) return kNaN;
  const double r = (n * sxy - sx * sy) / std::sqrt(a * b);
  return std::clamp(r, -1.0, 1.0);
}

struct Group {
  std::uint64_t tf;
  std::size_t begin, end;  // range in the grouped order
  std::size_t tf_id;       // the factor's slot in GeneSums
};

// Pairs ordered by factor, then target, then position, and the runs of one factor.
struct Grouped {
  core::Vec<std::size_t> pos;          // pair position, in grouped order
  core::Vec<std::uint64_t> targets;    // target column, in grouped order
  core::Vec<std::size_t> target_ids;   // the target's slot in GeneSums, in grouped order
  core::Vec<Group> groups;
  core::Vec<std::uint64_t> genes;      // every factor and target column once, ascending
};

// A column table costs n_cols; it is used only while that stays within a small multiple of
// the pairs, so the work follows the pairs asked, not the width of the matrix. Only a pass
// over the table is spent on the width: the per-gene sums, which read every row, are kept
// to the columns the pairs use.
bool column_table_pays(std::size_t n_cols, std::size_t n_pairs) {
  return n_cols <= core::add_size(core::mul_size(n_pairs, 4), 65536);
}

Grouped group_pairs(const core::Vec<GenePair>& pairs, std::size_t n_cols) {
  const std::size_t n = pairs.size();
  Grouped g;
  g.pos.resize(n);
  g.targets.resize(n);
  g.target_ids.resize(n);
  core::Vec<std::size_t> tf_id_of(n);  // per grouped pair
  if (column_table_pays(n_cols, n)) {
    // Two stable counting sorts (by target, then by factor); then the slot of a gene is the
    // rank of its column among the columns in use, held in the spent count table. `pairs`
    // is a private, bounds-checked copy, so reading it again names the same columns.
    core::Vec<std::size_t> count(n_cols + 1, 0), by_target(n);
    for (const auto& p : pairs) ++count[p.target + 1];
    for (std::size_t c = 0; c < n_cols; ++c) count[c + 1] += count[c];
    for (std::size_t i = 0; i < n; ++i) by_target[count[pairs[i].target]++] = i;
    std::fill(count.begin(), count.end(), 0);
    for (const auto& p : pairs) ++count[p.tf + 1];
    for (std::size_t c = 0; c < n_cols; ++c) count[c + 1] += count[c];
    for (const std::size_t i : by_target) g.pos[count[pairs[i].tf]++] = i;
    core::Vec<std::uint8_t> used(n_cols, 0);
    std::size_t n_used = 0;
    for (const auto& p : pairs) {
      n_used += !used[p.tf];
      used[p.tf] = 1;
      n_used += !used[p.target];
      used[p.target] = 1;
    }
    g.genes.resize(n_used);
    for (std::size_t c = 0, k = 0; c < n_cols; ++c) {
      if (!used[c]) continue;
      count[c] = k;
      g.genes[k++] = c;
    }
    for (std::size_t j = 0; j < n; ++j) {
      const GenePair& p = pairs[g.pos[j]];
      g.targets[j] = p.target;
      g.target_ids[j] = count[p.target];
      tf_id_of[j] = count[p.tf];
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) g.pos[i] = i;
    std::sort(g.pos.begin(), g.pos.end(), [&](std::size_t a, std::size_t b) {
      const GenePair &x = pairs[a], &y = pairs[b];
      return x.tf != y.tf ? x.tf < y.tf : (x.target != y.target ? x.target < y.target : a < b);
    });
    g.genes.reserve(core::mul_size(n, 2));
    for (const auto& p : pairs) {
      g.genes.push_back(p.tf);
      g.genes.push_back(p.target);
    }
    std::sort(g.genes.begin(), g.genes.end());
    g.genes.erase(std::unique(g.genes.begin(), g.genes.end()), g.genes.end());
    const auto slot = [&](std::uint64_t c) {
      return static_cast<std::size_t>(std::lower_bound(g.genes.begin(), g.genes.end(), c) - g.genes.begin());
    };
    for (std::size_t j = 0; j < n; ++j) {
      const GenePair& p = pairs[g.pos[j]];
      g.targets[j] = p.target;
      g.target_ids[j] = slot(p.target);
      tf_id_of[j] = j > 0 && pairs[g.pos[j - 1]].tf == p.tf ? tf_id_of[j - 1] : slot(p.tf);
    }
  }
  for (std::size_t j = 0; j < n; ++j) {
    const std::uint64_t tf = pairs[g.pos[j]].tf;
    if (j == 0 || tf != g.groups.back().tf) g.groups.push_back({tf, j, j, tf_id_of[j]});
    g.groups.back().end = j + 1;
  }
  return g;
}

// Each listed gene's sum and sum of squares over all rows, added in row order in float64.
struct GeneSums {
  core::Vec<double> s, ss;
};

GeneSums gene_sums(const core::View2<float>& m, const core::Vec<std::uint64_t>& genes) {
  GeneSums out;
  const std::size_t n = genes.size();
  out.s.assign(n, 0.0);
  out.ss.assign(n, 0.0);
  constexpr std::size_t kBlock = 256;
  const std::size_t n_blocks = n / kBlock + (n % kBlock != 0);
  const bool flat = m.c_contiguous();
  core::parallel_for_each(n_blocks, 1, [&](std::size_t b) {
    const std::size_t j0 = b * kBlock, j1 = std::min(n, j0 + kBlock), len = j1 - j0;
    double s[kBlock] = {}, ss[kBlock] = {};
    const std::uint64_t* cols = genes.data() + j0;
    // Consecutive columns of a row-major matrix: lanes are columns, loads are contiguous.
    if (flat && cols[len - 1] - cols[0] == len - 1) {
      const float* base = m.ptr() + cols[0];
      for (std::size_t r = 0; r < m.rows; ++r) {
        const float* row = base + r * m.cols;
        for (std::size_t j = 0; j < len; ++j) {
          const double v = row[j];
          s[j] += v;
          ss[j] += v * v;
        }
      }
    } else {
      for (std::size_t r = 0; r < m.rows; ++r) {
        for (std::size_t j = 0; j < len; ++j) {
          const double v = m(r, cols[j]);
          s[j] += v;
          ss[j] += v * v;
        }
      }
    }
    std::copy(s, s + len, out.s.begin() + static_cast<std::ptrdiff_t>(j0));
    std::copy(ss, ss + len, out.ss.begin() + static_cast<std::ptrdiff_t>(j0));
  });
  return out;
}

// Reads expression(i, col) through either the flat fast path or the strides.
template <bool Flat>
struct Reader {
  const core::View2<float>& m;
  float operator()(std::size_t i, std::size_t c) const {
    if constexpr (Flat) {
      return m.ptr()[i * m.cols + c];
    } else {
      return m(i, c);
    }
  }
};

constexpr std::size_t kTileRows = 32;

// Rows r0 .. r0+tn of a run of pairs on a row-major matrix, pairs innermost so that a
// vector instruction serves several pairs (lanes are pairs, never rows): each pair still
// adds its cells one at a time in increasing row order, so every variant gives the same
// bits.
[[gnu::always_inline]] inline void tile_pairs_flat_body(const float* base, std::size_t cols, std::size_t r0,
                                                        std::size_t tn, const double* xs,
                                                        const std::uint32_t* __restrict tg, std::size_t k,
                                                        double* __restrict sy, double* __restrict syy,
                                                        double* __restrict sxy) {
  // Eight pairs at a time with their sums held in registers across the tile's rows.
  using V4 = double __attribute__((vector_size(32)));
  std::size_t j = 0;
  for (; j + 8 <= k; j += 8) {
    V4 a_sy0, a_sy1, a_syy0, a_syy1, a_sxy0, a_sxy1;
    std::memcpy(&a_sy0, sy + j, 32);
    std::memcpy(&a_sy1, sy + j + 4, 32);
    std::memcpy(&a_syy0, syy + j, 32);
    std::memcpy(&a_syy1, syy + j + 4, 32);
    std::memcpy(&a_sxy0, sxy + j, 32);
    std::memcpy(&a_sxy1, sxy + j + 4, 32);
    const std::uint32_t* t = tg + j;
    for (std::size_t r = 0; r < tn; ++r) {
      const float* row = base + (r0 + r) * cols;
      const double x = xs[r];
      const V4 y0 = {double(row[t[0]]), double(row[t[1]]), double(row[t[2]]), double(row[t[3]])};
      const V4 y1 = {double(row[t[4]]), double(row[t[5]]), double(row[t[6]]), double(row[t[7]])};
      a_syy0 += y0 * y0;
      a_syy1 += y1 * y1;
      a_sy0 += y0;
      a_sy1 += y1;
      a_sxy0 += x * y0;
      a_sxy1 += x * y1;
    }
    std::memcpy(sy + j, &a_sy0, 32);
    std::memcpy(sy + j + 4, &a_sy1, 32);
    std::memcpy(syy + j, &a_syy0, 32);
    std::memcpy(syy + j + 4, &a_syy1, 32);
    std::memcpy(sxy + j, &a_sxy0, 32);
    std::memcpy(sxy + j + 4, &a_sxy1, 32);
  }
  for (; j < k; ++j) {
    double a_sy = sy[j], a_syy = syy[j], a_sxy = sxy[j];
    for (std::size_t r = 0; r < tn; ++r) {
      const double y = base[(r0 + r) * cols + tg[j]];
      a_syy += y * y;
      a_sy += y;
      a_sxy += xs[r] * y;
    }
    sy[j] = a_sy;
    syy[j] = a_syy;
    sxy[j] = a_sxy;
  }
}

void tile_pairs_flat_baseline(const float* base, std::size_t cols, std::size_t r0, std::size_t tn, const double* xs,
                              const std::uint32_t* tg, std::size_t k, double* sy, double* syy, double* sxy) {
  tile_pairs_flat_body(base, cols, r0, tn, xs, tg, k, sy, syy, sxy);
}

[[gnu::target("avx2")]] void tile_pairs_flat_avx2(const float* base, std::size_t cols, std::size_t r0,
                                                   std::size_t tn, const double* xs, const std::uint32_t* tg,
                                                   std::size_t k, double* sy, double* syy, double* sxy) {
  tile_pairs_flat_body(base, cols, r0, tn, xs, tg, k, sy, syy, sxy);
}

using TilePairsFn = void (*)(const float*, std::size_t, std::size_t, std::size_t, const double*,
                             const std::uint32_t*, std::size_t, double*, double*, double*);

// One task: a run of consecutive factor groups, streamed over the matrix once in tiles of
// rows, so a tile is reused by every pair of the run while it is in cache. Each pair
// still adds its cells one at a time in increasing row order.
template <bool Flat>
void dense_groups(const core::View2<float>& m, const Group* groups, std::size_t n_groups,
                  const std::uint64_t* targets, const std::uint32_t* targets32, const std::size_t* pos, bool mask,
                  core::Simd simd, double* out) {
  const Reader<Flat> at{m};
  const std::size_t rows = m.rows;
  const std::size_t first = groups[0].begin;
  const std::size_t k = groups[n_groups - 1].end - first;  // pairs of the run
  // Unmasked: sy, syy, sxy as three runs of k; masked: six values per pair.
  core::Vec<double> acc((mask ? 6 : 3) * k, 0.0);
  double* acc_sy = acc.data();
  double* acc_syy = acc_sy + k;
  double* acc_sxy = acc_syy + k;
  const TilePairsFn tile_pairs = core::pick<TilePairsFn>(simd, tile_pairs_flat_baseline, tile_pairs_flat_avx2);
  core::Vec<double> group_sums(mask ? 0 : 2 * n_groups, 0.0);
  double xs[kTileRows];
  for (std::size_t r0 = 0; r0 < rows; r0 += kTileRows) {
    const std::size_t r1 = std::min(rows, r0 + kTileRows);
    const std::size_t tn = r1 - r0;
    for (std::size_t g = 0; g < n_groups; ++g) {
      const Group& grp = groups[g];
      for (std::size_t r = 0; r < tn; ++r) xs[r] = at(r0 + r, grp.tf);
      if (!mask) {
        double sx = group_sums[2 * g], sxx = group_sums[2 * g + 1];
        for (std::size_t r = 0; r < tn; ++r) {
          sx += xs[r];
          sxx += xs[r] * xs[r];
        }
        group_sums[2 * g] = sx;
        group_sums[2 * g + 1] = sxx;
        if constexpr (Flat) {
          if (targets32 != nullptr) {
            const std::size_t o = grp.begin - first;
            tile_pairs(m.ptr(), m.cols, r0, tn, xs, targets32 + grp.begin, grp.end - grp.begin, acc_sy + o,
                       acc_syy + o, acc_sxy + o);
            continue;
          }
        }
        for (std::size_t j = grp.begin; j < grp.end; ++j) {
          double sy = acc_sy[j - first], syy = acc_syy[j - first], sxy = acc_sxy[j - first];
          const std::uint64_t t = targets[j];
          for (std::size_t r = 0; r < tn; ++r) {
            const double y = at(r0 + r, t);
            syy += y * y;
            sy += y;
            sxy += xs[r] * y;
          }
          acc_sy[j - first] = sy;
          acc_syy[j - first] = syy;
          acc_sxy[j - first] = sxy;
        }
      } else {
        for (std::size_t j = grp.begin; j < grp.end; ++j) {
          double* a = &acc[6 * (j - first)];
          double n = a[0], sx = a[1], sy = a[2], sxx = a[3], syy = a[4], sxy = a[5];
          const std::uint64_t t = targets[j];
          for (std::size_t r = 0; r < tn; ++r) {
            const double x = xs[r];
            if (x == 0.0) continue;
            const double y = at(r0 + r, t);
            if (y == 0.0) continue;
            n += 1.0;  // exact in float64 far beyond any row count
            sx += x;
            sy += y;
            sxx += x * x;
            syy += y * y;
            sxy += x * y;
          }
          a[0] = n, a[1] = sx, a[2] = sy, a[3] = sxx, a[4] = syy, a[5] = sxy;
        }
      }
    }
  }
  const double n_rows = static_cast<double>(rows);
  for (std::size_t g = 0; g < n_groups; ++g) {
    for (std::size_t j = groups[g].begin; j < groups[g].end; ++j) {
      const std::size_t i = j - first;
      if (mask) {
        const double* a = &acc[6 * i];
        out[pos[j]] = pearson(a[0], a[1], a[2], a[3], a[4], a[5]);
      } else {
        out[pos[j]] = pearson(n_rows, group_sums[2 * g], acc_sy[i], group_sums[2 * g + 1], acc_syy[i], acc_sxy[i]);
      }
    }
  }
}

// ---- unmasked, row-major: products only -------------------------------------------------

// The rows rs[0 .. tn) (increasing) of k pairs sharing one factor (values xs) on a
// row-major matrix: each pair adds x * y to its sum, one row at a time in increasing row
// order. Lanes are pairs.
[[gnu::always_inline]] inline void products_tile_body(const float* base, std::size_t cols, const std::size_t* rs,
                                                      std::size_t tn, const double* xs,
                                                      const std::uint32_t* __restrict tg, std::size_t k,
                                                      double* __restrict sxy) {
  using V4 = double __attribute__((vector_size(32)));
  std::size_t j = 0;
  for (; j + 8 <= k; j += 8) {
    V4 a0, a1;
    std::memcpy(&a0, sxy + j, 32);
    std::memcpy(&a1, sxy + j + 4, 32);
    const std::uint32_t* t = tg + j;
    for (std::size_t r = 0; r < tn; ++r) {
      const float* row = base + rs[r] * cols;
      const double x = xs[r];
      const V4 y0 = {double(row[t[0]]), double(row[t[1]]), double(row[t[2]]), double(row[t[3]])};
      const V4 y1 = {double(row[t[4]]), double(row[t[5]]), double(row[t[6]]), double(row[t[7]])};
      a0 += x * y0;
      a1 += x * y1;
    }
    std::memcpy(sxy + j, &a0, 32);
    std::memcpy(sxy + j + 4, &a1, 32);
  }
  for (; j < k; ++j) {
    double a = sxy[j];
    for (std::size_t r = 0; r < tn; ++r) a += xs[r] * double(base[rs[r] * cols + tg[j]]);
    sxy[j] = a;
  }
}

void products_tile_baseline(const float* base, std::size_t cols, const std::size_t* rs, std::size_t tn,
                            const double* xs, const std::uint32_t* tg, std::size_t k, double* sxy) {
  products_tile_body(base, cols, rs, tn, xs, tg, k, sxy);
}

// Sixteen pairs at a time: their targets' float32 values gathered eight to an instruction
// (32-bit column offsets, so cols < 2^31), widened, multiplied and added as in the body
// above, sums held in registers across the tile.
[[gnu::target("avx2")]] void products_tile_avx2(const float* base, std::size_t cols, const std::size_t* rs,
                                                 std::size_t tn, const double* xs, const std::uint32_t* tg,
                                                 std::size_t k, double* sxy) {
  std::size_t j = 0;
  for (; j + 16 <= k; j += 16) {
    __m256d a0 = _mm256_loadu_pd(sxy + j), a1 = _mm256_loadu_pd(sxy + j + 4);
    __m256d a2 = _mm256_loadu_pd(sxy + j + 8), a3 = _mm256_loadu_pd(sxy + j + 12);
    const __m256i i0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(tg + j));
    const __m256i i1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(tg + j + 8));
    for (std::size_t r = 0; r < tn; ++r) {
      const float* row = base + rs[r] * cols;
      const __m256d x = _mm256_set1_pd(xs[r]);
      const __m256 g0 = _mm256_i32gather_ps(row, i0, 4);
      const __m256 g1 = _mm256_i32gather_ps(row, i1, 4);
      a0 = _mm256_add_pd(a0, _mm256_mul_pd(x, _mm256_cvtps_pd(_mm256_castps256_ps128(g0))));
      a1 = _mm256_add_pd(a1, _mm256_mul_pd(x, _mm256_cvtps_pd(_mm256_extractf128_ps(g0, 1))));
      a2 = _mm256_add_pd(a2, _mm256_mul_pd(x, _mm256_cvtps_pd(_mm256_castps256_ps128(g1))));
      a3 = _mm256_add_pd(a3, _mm256_mul_pd(x, _mm256_cvtps_pd(_mm256_extractf128_ps(g1, 1))));
    }
    _mm256_storeu_pd(sxy + j, a0);
    _mm256_storeu_pd(sxy + j + 4, a1);
    _mm256_storeu_pd(sxy + j + 8, a2);
    _mm256_storeu_pd(sxy + j + 12, a3);
  }
  if (j < k) products_tile_body(base, cols, rs, tn, xs, tg + j, k - j, sxy + j);
}

using ProductsTileFn = void (*)(const float*, std::size_t, const std::size_t*, std::size_t, const double*,
                                const std::uint32_t*, std::size_t, double*);

// Dense products of one factor over a run of consecutive columns: acc[c] += x * y(r, lo + c)
// for c < n, each column one lane, rows in increasing order, four vectors of W lanes per
// step so the additions of different lanes overlap. No gather: every load is contiguous.
template <std::size_t W>
struct SpanLanes;
template <>
struct SpanLanes<2> {
  using V = double __attribute__((vector_size(16)));
  using VF = float __attribute__((vector_size(8)));
};
template <>
struct SpanLanes<4> {
  using V = double __attribute__((vector_size(32)));
  using VF = float __attribute__((vector_size(16)));
};
template <>
struct SpanLanes<8> {
  using V = double __attribute__((vector_size(64)));
  using VF = float __attribute__((vector_size(32)));
};

template <std::size_t W>
[[gnu::always_inline]] inline void span_products_body(const float* base, std::size_t cols, const std::size_t* rs,
                                                      std::size_t tn, const double* xs, std::size_t lo,
                                                      std::size_t n, double* __restrict acc) {
  using V = typename SpanLanes<W>::V;
  using VF = typename SpanLanes<W>::VF;
  std::size_t c = 0;
  for (; c + 4 * W <= n; c += 4 * W) {
    V a0, a1, a2, a3;
    std::memcpy(&a0, acc + c, sizeof(V));
    std::memcpy(&a1, acc + c + W, sizeof(V));
    std::memcpy(&a2, acc + c + 2 * W, sizeof(V));
    std::memcpy(&a3, acc + c + 3 * W, sizeof(V));
    for (std::size_t r = 0; r < tn; ++r) {
      const float* y = base + rs[r] * cols + lo + c;
      const double x = xs[r];
      VF f0, f1, f2, f3;
      std::memcpy(&f0, y, sizeof(VF));
      std::memcpy(&f1, y + W, sizeof(VF));
      std::memcpy(&f2, y + 2 * W, sizeof(VF));
      std::memcpy(&f3, y + 3 * W, sizeof(VF));
      a0 += x * __builtin_convertvector(f0, V);
      a1 += x * __builtin_convertvector(f1, V);
      a2 += x * __builtin_convertvector(f2, V);
      a3 += x * __builtin_convertvector(f3, V);
    }
    std::memcpy(acc + c, &a0, sizeof(V));
    std::memcpy(acc + c + W, &a1, sizeof(V));
    std::memcpy(acc + c + 2 * W, &a2, sizeof(V));
    std::memcpy(acc + c + 3 * W, &a3, sizeof(V));
  }
  for (; c < n; ++c) {
    double a = acc[c];
    for (std::size_t r = 0; r < tn; ++r) a += xs[r] * double(base[rs[r] * cols + lo + c]);
    acc[c] = a;
  }
}

void span_products_baseline(const float* base, std::size_t cols, const std::size_t* rs, std::size_t tn, const double* xs,
                            std::size_t lo, std::size_t n, double* acc) {
  span_products_body<2>(base, cols, rs, tn, xs, lo, n, acc);
}
[[gnu::target("avx2")]] void span_products_avx2(const float* base, std::size_t cols, const std::size_t* rs, std::size_t tn,
                                                 const double* xs, std::size_t lo, std::size_t n, double* acc) {
  span_products_body<4>(base, cols, rs, tn, xs, lo, n, acc);
}
// The conversion of eight float32 to eight float64 is one instruction here; the generic
// vector code would split it. (The compiler's conversion header trips the uninitialised
// warning on its own placeholder operand.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
[[gnu::target("avx512f,avx512vl")]] void span_products_avx512(const float* base, std::size_t cols,
                                                              const std::size_t* rs, std::size_t tn,
                                                              const double* xs, std::size_t lo, std::size_t n,
                                                              double* acc) {
  std::size_t c = 0;
  for (; c + 32 <= n; c += 32) {
    __m512d a0 = _mm512_loadu_pd(acc + c), a1 = _mm512_loadu_pd(acc + c + 8);
    __m512d a2 = _mm512_loadu_pd(acc + c + 16), a3 = _mm512_loadu_pd(acc + c + 24);
    for (std::size_t r = 0; r < tn; ++r) {
      const float* y = base + rs[r] * cols + lo + c;
      const __m512d x = _mm512_set1_pd(xs[r]);
      a0 = _mm512_add_pd(a0, _mm512_mul_pd(x, _mm512_cvtps_pd(_mm256_loadu_ps(y))));
      a1 = _mm512_add_pd(a1, _mm512_mul_pd(x, _mm512_cvtps_pd(_mm256_loadu_ps(y + 8))));
      a2 = _mm512_add_pd(a2, _mm512_mul_pd(x, _mm512_cvtps_pd(_mm256_loadu_ps(y + 16))));
      a3 = _mm512_add_pd(a3, _mm512_mul_pd(x, _mm512_cvtps_pd(_mm256_loadu_ps(y + 24))));
    }
    _mm512_storeu_pd(acc + c, a0);
    _mm512_storeu_pd(acc + c + 8, a1);
    _mm512_storeu_pd(acc + c + 16, a2);
    _mm512_storeu_pd(acc + c + 24, a3);
  }
  if (c < n) span_products_body<4>(base, cols, rs, tn, xs, lo + c, n - c, acc + c);
}
#pragma GCC diagnostic pop

using SpanProductsFn = void (*)(const float*, std::size_t, const std::size_t*, std::size_t, const double*,
                                std::size_t, std::size_t, double*);

// Dense products of four factors over the same run of columns: each target value is
// loaded and widened once for the four of them. xs holds the four factors' row values at
// xs[f * kMaxTileRows + r]; factor f adds into acc[f]. Lanes, rows and order as above.
constexpr std::size_t kMaxTileRows = 32;
constexpr std::size_t kQuad = 4;

template <std::size_t W, std::size_t NV>
[[gnu::always_inline]] inline void quad_products_body(const float* base, std::size_t cols, const std::size_t* rs,
                                                      std::size_t tn, const double* xs, std::size_t lo,
                                                      std::size_t n, double* const* acc) {
  using V = typename SpanLanes<W>::V;
  using VF = typename SpanLanes<W>::VF;
  std::size_t c = 0;
  for (; c + NV * W <= n; c += NV * W) {
    V a[kQuad][NV];
    for (std::size_t f = 0; f < kQuad; ++f)
      for (std::size_t v = 0; v < NV; ++v) std::memcpy(&a[f][v], acc[f] + c + v * W, sizeof(V));
    for (std::size_t r = 0; r < tn; ++r) {
      const float* y = base + rs[r] * cols + lo + c;
      V yv[NV];
      for (std::size_t v = 0; v < NV; ++v) {
        VF fv;
        std::memcpy(&fv, y + v * W, sizeof(VF));
        yv[v] = __builtin_convertvector(fv, V);
      }
      for (std::size_t f = 0; f < kQuad; ++f) {
        const double x = xs[f * kMaxTileRows + r];
        for (std::size_t v = 0; v < NV; ++v) a[f][v] += x * yv[v];
      }
    }
    for (std::size_t f = 0; f < kQuad; ++f)
      for (std::size_t v = 0; v < NV; ++v) std::memcpy(acc[f] + c + v * W, &a[f][v], sizeof(V));
  }
  for (std::size_t f = 0; f < kQuad; ++f) {
    for (std::size_t cc = c; cc < n; ++cc) {
      double a = acc[f][cc];
      for (std::size_t r = 0; r < tn; ++r) a += xs[f * kMaxTileRows + r] * double(base[rs[r] * cols + lo + cc]);
      acc[f][cc] = a;
    }
  }
}

void quad_products_baseline(const float* base, std::size_t cols, const std::size_t* rs, std::size_t tn, const double* xs,
                            std::size_t lo, std::size_t n, double* const* acc) {
  quad_products_body<2, 2>(base, cols, rs, tn, xs, lo, n, acc);
}
[[gnu::target("avx2")]] void quad_products_avx2(const float* base, std::size_t cols, const std::size_t* rs, std::size_t tn,
                                                 const double* xs, std::size_t lo, std::size_t n,
                                                 double* const* acc) {
  quad_products_body<4, 2>(base, cols, rs, tn, xs, lo, n, acc);
}
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
[[gnu::target("avx512f,avx512vl")]] void quad_products_avx512(const float* base, std::size_t cols,
                                                              const std::size_t* rs, std::size_t tn,
                                                              const double* xs, std::size_t lo, std::size_t n,
                                                              double* const* acc) {
  std::size_t c = 0;
  for (; c + 32 <= n; c += 32) {
    __m512d a[kQuad][4];
    for (std::size_t f = 0; f < kQuad; ++f)
      for (std::size_t v = 0; v < 4; ++v) a[f][v] = _mm512_loadu_pd(acc[f] + c + 8 * v);
    for (std::size_t r = 0; r < tn; ++r) {
      const float* y = base + rs[r] * cols + lo + c;
      __m512d yv[4];
      for (std::size_t v = 0; v < 4; ++v) yv[v] = _mm512_cvtps_pd(_mm256_loadu_ps(y + 8 * v));
      for (std::size_t f = 0; f < kQuad; ++f) {
        const __m512d x = _mm512_set1_pd(xs[f * kMaxTileRows + r]);
        for (std::size_t v = 0; v < 4; ++v) a[f][v] = _mm512_add_pd(a[f][v], _mm512_mul_pd(x, yv[v]));
      }
    }
    for (std::size_t f = 0; f < kQuad; ++f)
      for (std::size_t v = 0; v < 4; ++v) _mm512_storeu_pd(acc[f] + c + 8 * v, a[f][v]);
  }
  if (c < n) {
    double* rest[kQuad];
    for (std::size_t f = 0; f < kQuad; ++f) rest[f] = acc[f] + c;
    quad_products_body<4, 2>(base, cols, rs, tn, xs, lo + c, n - c, rest);
  }
}
#pragma GCC diagnostic pop

using QuadProductsFn = void (*)(const float*, std::size_t, const std::size_t*, std::size_t, const double*,
                                std::size_t, std::size_t, double* const*);

// Rows per tile of the products.
constexpr std::size_t kProductRows = kMaxTileRows;

// A factor's products are taken over the whole span of its targets' columns when that
// costs less than gathering its targets one by one: a gathered lane costs about as much
// as kSpanLanesPerPair lanes of the span.
constexpr std::size_t kSpanLanesPerPair = 6;

struct ProductKernels {
  ProductsTileFn gather;
  SpanProductsFn span;
  QuadProductsFn quad;
  bool spans_allowed;
};


// One task: a run of consecutive factor groups over a row-major matrix, in tiles of rows
// that every pair of the run reads while they are in cache. A group sums its pairs'
// products either per pair (gathering the targets) or per column over the span of its
// targets; spanned groups go four at a time over the union of their spans.
void products_run(const core::View2<float>& m, const Group* groups, std::size_t n_groups, const std::uint64_t* targets,
                  const std::uint32_t* targets32, const std::size_t* pos, const GeneSums& sums,
                  const std::size_t* target_ids, const ProductKernels& kernels, double* out) {
  const float* base = m.ptr();
  const std::size_t rows = m.rows, cols = m.cols;
  const std::size_t first = groups[0].begin;
  const std::size_t k = groups[n_groups - 1].end - first;
  auto lo_of = [&](std::size_t g) { return targets[groups[g].begin]; };  // targets ascend in a group
  auto hi_of = [&](std::size_t g) { return targets[groups[g].end - 1]; };
  // Spanned groups, in order, cut into sets of up to four; a set's span is the union.
  struct SpanSet {
    std::size_t groups[kQuad];
    std::size_t n_groups;
    std::uint64_t lo, width;
  };
  core::Vec<SpanSet> sets;
  constexpr std::size_t kGathered = ~std::size_t{0};
  core::Vec<std::size_t> span_at(n_groups, kGathered);
  core::Vec<std::uint64_t> span_lo(n_groups, 0);
  std::size_t n_span = 0;
  for (std::size_t g = 0; g < n_groups; ++g) {
    const std::size_t n_pairs = groups[g].end - groups[g].begin;
    if (!kernels.spans_allowed || hi_of(g) - lo_of(g) + 1 > n_pairs * kSpanLanesPerPair) continue;
    if (sets.empty() || sets.back().n_groups == kQuad) sets.push_back({{}, 0, lo_of(g), 0});
    SpanSet& set = sets.back();
    set.groups[set.n_groups++] = g;
    set.lo = std::min<std::uint64_t>(set.lo, lo_of(g));
  }
  for (SpanSet& set : sets) {
    std::uint64_t hi = set.lo;
    for (std::size_t i = 0; i < set.n_groups; ++i) hi = std::max<std::uint64_t>(hi, hi_of(set.groups[i]));
    set.width = hi - set.lo + 1;
    for (std::size_t i = 0; i < set.n_groups; ++i) {
      span_at[set.groups[i]] = n_span;
      span_lo[set.groups[i]] = set.lo;
      n_span += set.width;
    }
  }
  core::Vec<double> sxy(k, 0.0), spans(n_span, 0.0);
  // A row whose factor value is 0 adds +-0.0 to every sum of that factor, which changes no
  // sum (a sum that starts at +0.0 never becomes -0.0, and every product is finite), so
  // each factor only visits its rows with a non-zero value.
  constexpr std::size_t tile = kProductRows;
  double xs[kQuad * kMaxTileRows], xu[kQuad * kMaxTileRows];
  std::size_t rs[kQuad * kMaxTileRows], ru[kMaxTileRows];
  std::size_t n_rs[kQuad];
  for (std::size_t r0 = 0; r0 < rows; r0 += tile) {
    const std::size_t tn = std::min(rows - r0, tile);
    // The non-zero rows of factor column f into slot i of rs / xs; returns their count.
    auto factor_rows = [&](std::size_t i, std::uint64_t f) {
      std::size_t cnt = 0;
      for (std::size_t r = 0; r < tn; ++r) {
        const float v = base[(r0 + r) * cols + f];
        rs[i * kMaxTileRows + cnt] = r0 + r;
        xs[i * kMaxTileRows + cnt] = v;
        cnt += v != 0.0f;
      }
      return cnt;
    };
    for (std::size_t g = 0; g < n_groups; ++g) {
      if (span_at[g] != kGathered) continue;
      const Group& grp = groups[g];
      const std::size_t cnt = factor_rows(0, grp.tf);
      if (cnt != 0)
        kernels.gather(base, cols, rs, cnt, xs, targets32 + grp.begin, grp.end - grp.begin,
                       sxy.data() + (grp.begin - first));
    }
    for (const SpanSet& set : sets) {
      double* acc[kQuad];
      std::size_t total = 0;
      for (std::size_t i = 0; i < set.n_groups; ++i) {
        n_rs[i] = factor_rows(i, groups[set.groups[i]].tf);
        total += n_rs[i];
        acc[i] = spans.data() + span_at[set.groups[i]];
      }
      // Four factors together over the union of their rows when that is mostly shared
      // work (a row of four costs about three rows of one).
      std::size_t n_union = 0;
      if (set.n_groups == kQuad) {
        for (std::size_t r = 0; r < tn; ++r) {
          bool any = false;
          for (std::size_t i = 0; i < kQuad; ++i) {
            const float v = base[(r0 + r) * cols + groups[set.groups[i]].tf];
            xu[i * kMaxTileRows + n_union] = v;
            any = any || v != 0.0f;
          }
          ru[n_union] = r0 + r;
          n_union += any;
        }
      }
      if (set.n_groups == kQuad && 3 * n_union < total) {
        kernels.quad(base, cols, ru, n_union, xu, set.lo, set.width, acc);
      } else {
        for (std::size_t i = 0; i < set.n_groups; ++i)
          if (n_rs[i] != 0)
            kernels.span(base, cols, rs + i * kMaxTileRows, n_rs[i], xs + i * kMaxTileRows, set.lo, set.width,
                         acc[i]);
      }
    }
  }
  const double n = static_cast<double>(rows);
  for (std::size_t g = 0; g < n_groups; ++g) {
    const std::size_t f = groups[g].tf_id;
    for (std::size_t j = groups[g].begin; j < groups[g].end; ++j) {
      const std::size_t t = target_ids[j];
      const double p = span_at[g] != kGathered ? spans[span_at[g] + (targets[j] - span_lo[g])] : sxy[j - first];
      out[pos[j]] = pearson(n, sums.s[f], sums.s[t], sums.ss[f], sums.ss[t], p);
    }
  }
}

}  // namespace

core::Vec<GenePair> correlation_pairs_from_arrays(core::View1<std::int64_t> tf_indices,
                                                  core::View1<std::int64_t> target_indices,
                                                  std::uint64_t n_genes, double rho_threshold) {
  if (!(std::isfinite(rho_threshold) && rho_threshold > 0.0))
    core::raise_value(core::cat("rho_threshold must be finite and greater than zero, got ", rho_threshold));
  if (tf_indices.size() != target_indices.size())
    core::raise_value(core::cat("tf_indices and target_indices must have equal length, got ",
                                std::uint64_t(tf_indices.size()), " and ", std::uint64_t(target_indices.size())));
  core::Vec<GenePair> pairs;
  pairs.reserve(tf_indices.size());
  for (std::size_t i = 0; i < tf_indices.size(); ++i) {
    const std::int64_t tf = tf_indices[i], target = target_indices[i];
    const auto in_range = [&](std::int64_t v) { return v >= 0 && static_cast<std::uint64_t>(v) < n_genes; };
    if (!in_range(tf) || !in_range(target))
      core::raise_value(core::cat("edge ", i, " has out-of-range gene indices (", tf, ", ", target, ") for ", n_genes,
                                  " genes"));
    pairs.push_back({static_cast<std::uint64_t>(tf), static_cast<std::uint64_t>(target)});
  }
  return pairs;
}

core::Vec<double> correlations_dense_view(const core::View2<float>& m, const core::Vec<GenePair>& pairs,
                                          bool mask_dropouts, CorrelationPath path, core::Simd simd) {
  const std::size_t n_pairs = pairs.size();
  core::Vec<double> rho(n_pairs, kNaN);
  // Fewer than two rows leave every pair with fewer than two cells: NaN throughout.
  if (n_pairs == 0 || m.rows < 2) return rho;

  const Grouped g = group_pairs(pairs, m.cols);
  const core::Vec<Group>& groups = g.groups;

  // Runs of consecutive groups with about n_pairs / (4 × threads) pairs each: few enough
  // runs that the matrix is streamed a handful of times, enough to keep every thread busy.
  const std::size_t target_pairs = std::max<std::size_t>(1, n_pairs / (4 * core::pool_size()));
  core::Vec<std::size_t> run_start{0};
  for (std::size_t i = 0, acc = 0; i < groups.size(); ++i) {
    acc += groups[i].end - groups[i].begin;
    if (acc >= target_pairs && i + 1 < groups.size()) {
      run_start.push_back(i + 1);
      acc = 0;
    }
  }
  run_start.push_back(groups.size());
  const std::size_t n_runs = run_start.size() - 1;

  const bool flat = m.c_contiguous();
  double* out = rho.data();
  // Row-major and unmasked: per-gene sums once, then only the products per pair.
  if (flat && !mask_dropouts && path != CorrelationPath::Generic &&
      m.cols <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    const GeneSums sums = gene_sums(m, g.genes);
    core::Vec<std::uint32_t> targets32(g.targets.begin(), g.targets.end());
    const ProductKernels kernels{
        core::pick<ProductsTileFn>(simd, products_tile_baseline, products_tile_avx2),
        core::pick<SpanProductsFn>(simd, span_products_baseline, span_products_avx2, span_products_avx512),
        core::pick<QuadProductsFn>(simd, quad_products_baseline, quad_products_avx2, quad_products_avx512),
        path != CorrelationPath::Gather};
    core::parallel_for_each(n_runs, 1, [&](std::size_t run) {
      products_run(m, &groups[run_start[run]], run_start[run + 1] - run_start[run], g.targets.data(),
                   targets32.data(), g.pos.data(), sums, g.target_ids.data(), kernels, out);
    });
    return rho;
  }
  // 32-bit column numbers let the vector loop gather with 32-bit offsets.
  core::Vec<std::uint32_t> targets32;
  if (flat && m.cols <= UINT32_MAX) targets32.assign(g.targets.begin(), g.targets.end());
  core::parallel_for_each(n_runs, 1, [&](std::size_t run) {
    const Group* first = &groups[run_start[run]];
    const std::size_t n = run_start[run + 1] - run_start[run];
    if (flat) {
      dense_groups<true>(m, first, n, g.targets.data(), targets32.empty() ? nullptr : targets32.data(),
                         g.pos.data(), mask_dropouts, simd, out);
    } else {
      dense_groups<false>(m, first, n, g.targets.data(), nullptr, g.pos.data(), mask_dropouts, simd, out);
    }
  });
  return rho;
}

core::Vec<double> correlations_sparse_csc(const core::CompressedView<float>& csc, std::uint64_t n_cells,
                                          const core::Vec<GenePair>& pairs, bool mask_dropouts) {
  const std::size_t n_pairs = pairs.size();
  core::Vec<double> rho(n_pairs, kNaN);
  if (n_pairs == 0) return rho;
  const std::uint64_t* off = csc.offsets;
  const std::int32_t* rows = csc.indices;
  const float* vals = csc.values;

  core::Vec<double> col_sum, col_sq;
  if (!mask_dropouts) {
    col_sum.assign(csc.n_major, 0.0);
    col_sq.assign(csc.n_major, 0.0);
    core::parallel_for(csc.n_major, 64, [&](std::size_t b, std::size_t e) {
      for (std::size_t c = b; c < e; ++c) {
        double s = 0.0, q = 0.0;
        for (std::uint64_t p = off[c]; p < off[c + 1]; ++p) {
          const double v = vals[p];
          s += v;
          q += v * v;
        }
        col_sum[c] = s;
        col_sq[c] = q;
      }
    });
  }
  const double n_all = static_cast<double>(n_cells);
  core::parallel_for(n_pairs, 256, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      const std::uint64_t f = pairs[i].tf, t = pairs[i].target;
      std::uint64_t pf = off[f], ef = off[f + 1], pt = off[t], et = off[t + 1];
      double n = 0.0, sx = 0.0, sy = 0.0, sxx = 0.0, syy = 0.0, sxy = 0.0;
      while (pf < ef && pt < et) {
        const std::int32_t rf = rows[pf], rt = rows[pt];
        if (rf == rt) {
          const double x = vals[pf], y = vals[pt];
          if (mask_dropouts) {
            n += 1.0;
            sx += x;
            sy += y;
            sxx += x * x;
            syy += y * y;
          }
          sxy += x * y;
          ++pf;
          ++pt;
        } else if (rf < rt) {
          ++pf;
        } else {
          ++pt;
        }
      }
      rho[i] = mask_dropouts ? pearson(n, sx, sy, sxx, syy, sxy)
                             : pearson(n_all, col_sum[f], col_sum[t], col_sq[f], col_sq[t], sxy);
    }
  });
  return rho;
}

core::Vec<std::int8_t> regulations_from_correlations(const core::Vec<double>& rho, double threshold) {
  core::Vec<std::int8_t> out(rho.size());
  for (std::size_t i = 0; i < rho.size(); ++i) {
    const double r = rho[i];
    out[i] = r > threshold ? 1 : (r < -threshold ? -1 : 0);
  }
  return out;
}

void check_csc_rows_sorted(const core::CompressedView<float>& csc) {
  for (std::size_t c = 0; c < csc.n_major; ++c) {
    for (std::uint64_t p = csc.offsets[c] + 1; p < csc.offsets[c + 1]; ++p) {
      if (!(csc.indices[p] > csc.indices[p - 1]))
        core::raise_value("CSC row indices must be sorted and unique within each gene column");
    }
  }
}

}  // namespace grn
