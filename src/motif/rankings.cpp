// Float rankings to int32. Values are converted by a branch-free test per value and a
// block of rows is only re-read, in row-major order, when that test failed somewhere in
// it, so column-major input is walked in cache-friendly tiles yet reports the same error.
#include "motif/rankings.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "core/checked.h"
#include "core/error.h"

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

// True, with the int32 value in `out`, when v is finite, whole and in range. NaN fails the
// range test, so the cast below only ever sees an in-range value.
template <class F>
inline bool convert_value(F v, std::int32_t& out) {
  const bool in_range = v >= Bounds<F>::lo && v <= Bounds<F>::hi;
  const std::int32_t i = core::saturating_cast<std::int32_t>(in_range ? v : F(0));
  out = i;
  return in_range && static_cast<F>(i) == v;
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

// Rows r0 .. r0 + n_rows - 1 held a failing value: convert them again in row-major order,
// each value read once and tested before it is stored, so the first failure in logical
// order is raised. Another thread may have written the rows since the first pass; if no
// value fails now, the block simply holds what was read this time.
template <class F>
void convert_rows_checked(const core::View2<F>& rk, std::size_t r0, std::size_t n_rows, std::int32_t* dst) {
  for (std::size_t r = r0; r < r0 + n_rows; ++r) {
    for (std::size_t c = 0; c < rk.cols; ++c) {
      const F v = rk(r, c);
      raise_if_invalid(v);
      convert_value(v, dst[(r - r0) * rk.cols + c]);
    }
  }
}

}  // namespace

template <class F>
core::Vec<std::int32_t> rankings_to_i32(const core::View2<F>& rk) {
  const std::size_t rows = rk.rows, cols = rk.cols;
  core::Vec<std::int32_t> out(core::mul_size(rows, cols));
  if (out.empty()) return out;
  const auto es = static_cast<std::ptrdiff_t>(sizeof(F));
  const auto abs = [](std::ptrdiff_t s) { return s < 0 ? -s : s; };
  // Column-major input: a tile of rows spans a few cache lines of each column.
  const bool column_major = rows > 1 && abs(rk.row_stride) < abs(rk.col_stride);
  const std::size_t tile = column_major ? 256 / sizeof(F) : 1;
  for (std::size_t r0 = 0; r0 < rows; r0 += tile) {
    const std::size_t n_rows = std::min(tile, rows - r0);
    const std::byte* base = rk.data + static_cast<std::ptrdiff_t>(r0) * rk.row_stride;
    std::int32_t* dst = out.data() + r0 * cols;
    bool ok = true;
    if (n_rows == 1 && rk.col_stride == es) {
      for (std::size_t c = 0; c < cols; ++c) ok &= convert_value(core::load<F>(base + c * sizeof(F)), dst[c]);
    } else {
      for (std::size_t c = 0; c < cols; ++c) {
        const std::byte* p = base + static_cast<std::ptrdiff_t>(c) * rk.col_stride;
        for (std::size_t t = 0; t < n_rows; ++t)
          ok &= convert_value(core::load<F>(p + static_cast<std::ptrdiff_t>(t) * rk.row_stride), dst[t * cols + c]);
      }
    }
    if (!ok) convert_rows_checked(rk, r0, n_rows, dst);
  }
  return out;
}

template core::Vec<std::int32_t> rankings_to_i32(const core::View2<float>&);
template core::Vec<std::int32_t> rankings_to_i32(const core::View2<double>&);

}  // namespace motif
