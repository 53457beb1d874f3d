// Float rankings to int32 in one pass: runs of values are converted straight into the
// result by a branch-free test per value, so its memory is written once (no zero fill). Column-major input is read a band of rows at a time, so each
// cache line of a column serves every row of the band. A block is only converted again, in
// row-major order and value by value, when its test failed somewhere in it.
#include "motif/rankings.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "core/checked.h"
#include "core/error.h"
#include "core/simd.h"

// The vector helpers below are inlined into their callers; their ABI is never exposed.
// Vector arguments go by reference: GCC's note on passing them by value ignores the pragma.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace motif {

namespace {

// Whole numbers of F inside the int32 range: the float32 bounds are the largest and the
// smallest float32 values that fit.
template <class F>
struct Bounds;
template <>
struct Bounds<float> {
  static constexpr float lo = -2147483648.0f;
  static constexpr float hi = 2147483520.0f;
};
template <>
struct Bounds<double> {
  static constexpr double lo = -2147483648.0;
  static constexpr double hi = 2147483647.0;
};

// v as int32 in `out`; nonzero when v is not finite, whole and in range. NaN fails the
// range test, and a value outside the range is replaced by 0 before the cast, so the cast
// is always defined. No branch, so runs of values vectorise.
template <class F>
[[gnu::always_inline]] inline std::uint32_t convert_value(F v, std::int32_t& out) {
  const bool in_range = (v >= Bounds<F>::lo) & (v <= Bounds<F>::hi);
  const std::int32_t i = static_cast<std::int32_t>(in_range ? v : F(0));
  out = i;
  return static_cast<std::uint32_t>(!in_range | (static_cast<F>(i) != v));
}

// The first failed test of one value, in the order the errors take precedence.
template <class F>
void raise_if_invalid(F v) {
  if (!std::isfinite(v))
    core::raise_value("rankings contain NaN or Inf values - motif enrichment is undefined on non-finite ranks");
  if (v != std::trunc(v)) core::raise_type("rankings must contain integer rank values for zandrel enrichment");
  const double w = v;  // exact; the float32 lower bound is exact as well
  if (w < -2147483648.0 || w > 2147483647.0) core::raise_overflow("rankings contain values outside int32 range");
}

// The same test on a vector of values, lanes side by side: Lanes<F>::n values of F per
// vector, their int32 results in one I. Lanes whose value failed are set in the mask.
template <class F>
struct Lanes;
template <>
struct Lanes<float> {
  static constexpr std::size_t n = 8;
  using V = float __attribute__((vector_size(32)));
  using M = std::int32_t __attribute__((vector_size(32)));
  using I = std::int32_t __attribute__((vector_size(32)));
};
template <>
struct Lanes<double> {
  static constexpr std::size_t n = 4;
  using V = double __attribute__((vector_size(32)));
  using M = std::int64_t __attribute__((vector_size(32)));
  using I = std::int32_t __attribute__((vector_size(16)));
};

template <class F>
[[gnu::always_inline]] inline typename Lanes<F>::M convert_lanes(const typename Lanes<F>::V& v, std::int32_t* dst) {
  using L = Lanes<F>;
  using V = typename L::V;
  using M = typename L::M;
  const M in_range = (v >= Bounds<F>::lo) & (v <= Bounds<F>::hi);
  M bits;
  std::memcpy(&bits, &v, sizeof(V));
  bits &= in_range;  // out-of-range lanes (NaN included) become +0.0 before the cast
  V kept;
  std::memcpy(&kept, &bits, sizeof(V));
  const typename L::I i = __builtin_convertvector(kept, typename L::I);
  std::memcpy(dst, &i, sizeof(i));
  return ~in_range | (__builtin_convertvector(i, V) != v);
}

// n values from p on (byte stride `step`) into dst; nonzero when any failed.
template <class F>
[[gnu::always_inline]] inline std::uint32_t convert_run_body(const std::byte* p, std::ptrdiff_t step, std::size_t n,
                                                             std::int32_t* __restrict dst) {
  using L = Lanes<F>;
  std::size_t i = 0;
  typename L::M bad_lanes = {};
  if (step == static_cast<std::ptrdiff_t>(sizeof(F))) {
    for (; i + L::n <= n; i += L::n) {
      typename L::V v;
      std::memcpy(&v, p + i * sizeof(F), sizeof(v));
      bad_lanes |= convert_lanes<F>(v, dst + i);
    }
  }
  std::uint32_t bad = 0;
  for (std::size_t l = 0; l < L::n; ++l) bad |= bad_lanes[l] != 0;
  for (; i < n; ++i) bad |= convert_value(core::load<F>(p + static_cast<std::ptrdiff_t>(i) * step), dst[i]);
  return bad;
}

template <class F>
std::uint32_t convert_run_baseline(const std::byte* p, std::ptrdiff_t step, std::size_t n, std::int32_t* dst) {
  return convert_run_body<F>(p, step, n, dst);
}

template <class F>
[[gnu::target("avx2")]] std::uint32_t convert_run_avx2(const std::byte* p, std::ptrdiff_t step, std::size_t n,
                                                      std::int32_t* dst) {
  return convert_run_body<F>(p, step, n, dst);
}

template <class F>
using ConvertRun = std::uint32_t (*)(const std::byte*, std::ptrdiff_t, std::size_t, std::int32_t*);

// Rows read together from a column-major matrix: 64 bytes of float32 per column, as long
// as the band's rows stay within kBandValues values.
constexpr std::size_t kBandRows = 16;
constexpr std::size_t kBandValues = std::size_t{1} << 20;
// Columns converted together: their runs down the band go to a tile in the nearest cache,
// from which each row of the band takes kTileCols values at once.
constexpr std::size_t kTileCols = 8;
// Columns prefetched ahead of the one being read.
constexpr std::size_t kAhead = 32;

// A band of n_rows (<= kBandRows) rows of a column-major matrix: column c's run starts at
// col0 + c * col_step, its values row_step apart. Converted into dst (row t at dst + t * ld);
// nonzero when any value failed. run_bytes is the span of one run, for the prefetches.
template <class F>
[[gnu::always_inline]] inline std::uint32_t convert_band_body(const std::byte* col0, std::ptrdiff_t row_step,
                                                              std::ptrdiff_t col_step, std::size_t n_rows,
                                                              std::size_t n_cols, std::size_t run_bytes,
                                                              std::int32_t* __restrict dst, std::size_t ld) {
  std::int32_t tile[kTileCols][kBandRows];
  std::uint32_t bad = 0;
  for (std::size_t c0 = 0; c0 < n_cols; c0 += kTileCols) {
    const std::size_t w = std::min(kTileCols, n_cols - c0);
    for (std::size_t j = 0; j < w; ++j) {
      const std::size_t c = c0 + j;
      // Columns lie far apart, beyond what the hardware prefetches: ask for the run of
      // a column some way ahead (both ends, as a run may straddle two lines).
      if (c + kAhead < n_cols) {
        const std::byte* ahead = col0 + static_cast<std::ptrdiff_t>(c + kAhead) * col_step;
        const std::byte* lowest = row_step < 0 ? ahead - (run_bytes - sizeof(F)) : ahead;
        __builtin_prefetch(lowest);
        __builtin_prefetch(lowest + run_bytes - 1);
      }
      bad |= convert_run_body<F>(col0 + static_cast<std::ptrdiff_t>(c) * col_step, row_step, n_rows, tile[j]);
    }
    if (w == kTileCols) {
      for (std::size_t t = 0; t < n_rows; ++t) {
        std::int32_t row[kTileCols];
        for (std::size_t j = 0; j < kTileCols; ++j) row[j] = tile[j][t];
        std::memcpy(dst + t * ld + c0, row, sizeof(row));
      }
    } else {
      for (std::size_t t = 0; t < n_rows; ++t)
        for (std::size_t j = 0; j < w; ++j) dst[t * ld + c0 + j] = tile[j][t];
    }
  }
  return bad;
}

template <class F>
std::uint32_t convert_band_baseline(const std::byte* col0, std::ptrdiff_t row_step, std::ptrdiff_t col_step,
                                    std::size_t n_rows, std::size_t n_cols, std::size_t run_bytes, std::int32_t* dst,
                                    std::size_t ld) {
  return convert_band_body<F>(col0, row_step, col_step, n_rows, n_cols, run_bytes, dst, ld);
}

template <class F>
[[gnu::target("avx2")]] std::uint32_t convert_band_avx2(const std::byte* col0, std::ptrdiff_t row_step,
                                                       std::ptrdiff_t col_step, std::size_t n_rows,
                                                       std::size_t n_cols, std::size_t run_bytes, std::int32_t* dst,
                                                       std::size_t ld) {
  return convert_band_body<F>(col0, row_step, col_step, n_rows, n_cols, run_bytes, dst, ld);
}

template <class F>
using ConvertBand = std::uint32_t (*)(const std::byte*, std::ptrdiff_t, std::ptrdiff_t, std::size_t, std::size_t,
                                      std::size_t, std::int32_t*, std::size_t);

// Logical rows r0 .. r0 + n_rows - 1, columns c0 .. c0 + n_cols - 1 held a failing value:
// convert them again in row-major order, each value read once and tested before it is
// stored at dst[(r - r0) * ld + (c - c0)], so the first failure in logical order is raised.
// Another thread may have written the values since the first pass; if none fails now,
// dst simply holds what was read this time.
template <class F>
void convert_checked(const core::View2<F>& rk, std::size_t r0, std::size_t n_rows, std::size_t c0,
                     std::size_t n_cols, std::int32_t* dst, std::size_t ld) {
  for (std::size_t r = r0; r < r0 + n_rows; ++r) {
    for (std::size_t c = c0; c < c0 + n_cols; ++c) {
      const F v = rk(r, c);
      raise_if_invalid(v);
      convert_value(v, dst[(r - r0) * ld + (c - c0)]);
    }
  }
}

// Values converted at a time along a row: 64 KiB of int32, within the nearer caches.
constexpr std::size_t kRun = std::size_t{1} << 14;

std::size_t band_rows(std::size_t cols) { return std::max<std::size_t>(1, std::min(kBandRows, kBandValues / cols)); }

template <class F>
struct Converter {
  const core::View2<F>& rk;
  ConvertRun<F> run;
  std::int32_t* out;  // rows x cols, row-major

  const std::byte* at(std::size_t r, std::size_t c) const {
    return rk.data + static_cast<std::ptrdiff_t>(r) * rk.row_stride + static_cast<std::ptrdiff_t>(c) * rk.col_stride;
  }

  // Row-major walk: runs along each row, converted straight into the result.
  void by_rows() {
    for (std::size_t r = 0; r < rk.rows; ++r) {
      for (std::size_t c0 = 0; c0 < rk.cols; c0 += kRun) {
        const std::size_t n = std::min(kRun, rk.cols - c0);
        std::int32_t* dst = out + r * rk.cols + c0;
        if (run(at(r, c0), rk.col_stride, n, dst) != 0) convert_checked(rk, r, 1, c0, n, dst, n);
      }
    }
  }

  // Column-major walk: a band of rows at a time, a tile of columns at a time within it.
  // A band spans every column, so once the bands before it passed, the row-major check of
  // a failing band raises the first failure in row-major order.
  void by_bands(ConvertBand<F> band_run) {
    const std::size_t band = band_rows(rk.cols);
    for (std::size_t r0 = 0; r0 < rk.rows; r0 += band) {
      const std::size_t n_rows = std::min(band, rk.rows - r0);
      std::int32_t* dst = out + r0 * rk.cols;
      const std::size_t run_bytes =
          (n_rows - 1) * static_cast<std::size_t>(core::stride_magnitude(rk.row_stride)) + sizeof(F);
      if (band_run(at(r0, 0), rk.row_stride, rk.col_stride, n_rows, rk.cols, run_bytes, dst, rk.cols) != 0)
        convert_checked(rk, r0, n_rows, 0, rk.cols, dst, rk.cols);
    }
  }
};

}  // namespace

template <class F>
core::RawVec<std::int32_t> rankings_to_i32(const core::View2<F>& rk, core::Simd simd) {
  const std::size_t n = core::mul_size(rk.rows, rk.cols);
  if (n == 0) return {};
  core::RawVec<std::int32_t> out = core::fresh_buffer<std::int32_t>(n);
  const bool column_major =
      rk.rows > 1 && core::stride_magnitude(rk.row_stride) < core::stride_magnitude(rk.col_stride);
  Converter<F> conv{rk, core::pick<ConvertRun<F>>(simd, convert_run_baseline<F>, convert_run_avx2<F>), out.data()};
  if (column_major) {
    conv.by_bands(core::pick<ConvertBand<F>>(simd, convert_band_baseline<F>, convert_band_avx2<F>));
  } else {
    conv.by_rows();
  }
  return out;
}

template core::RawVec<std::int32_t> rankings_to_i32(const core::View2<float>&, core::Simd);
template core::RawVec<std::int32_t> rankings_to_i32(const core::View2<double>&, core::Simd);

}  // namespace motif
