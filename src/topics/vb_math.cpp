// The exponential of the variational E-step, eight lanes at a time. Every lane runs the
// same IEEE operations (no contraction, no lane-crossing step), so a value's result does
// not depend on its lane, on the block it falls in, or on the instruction set the clone
// was built for; tests hold it against the C library's exp to within one ulp.
#include "topics/vb_math.h"

#include <bit>
#include <cstring>

#include "core/simd.h"

// The eight-lane type crosses no call: every function taking or returning it is inlined
// into the variant built for its instruction set, so the ABI warning does not apply. Such
// arguments go by reference all the same: GCC's note on passing them by value ignores the
// pragma.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace topics {

namespace {

using D8 = double __attribute__((vector_size(64)));
using I8 = std::int64_t __attribute__((vector_size(64)));

// exp(x) = 2^n exp(r), n = round(x / ln 2), r = x - n ln 2 in two parts; exp(r) by its Taylor
// series to r^13 (|r| <= 0.35, truncation below 1e-17); 2^n applied in two halves so that
// subnormal results are rounded once. x is clamped to [-746, 710], which keeps n within
// the halves' range and still sends the ends to 0 and inf; NaN passes through.
template <class V, class I>
[[gnu::always_inline]] inline V exp_lanes(const V& x) {
  const V lo = x < -746.0 ? V{} - 746.0 : x;
  const V c = lo > 710.0 ? V{} + 710.0 : lo;
  const V shifted = c * 0x1.71547652b82fep0 + 0x1.8p52;
  const I n = std::bit_cast<I>(shifted) - std::bit_cast<std::int64_t>(0x1.8p52);
  const V kd = shifted - 0x1.8p52;
  const V r = (c - kd * 0x1.62e42fefa3800p-1) - kd * 0x1.ef35793c76730p-45;
  V p = r * (1.0 / 6227020800.0) + (1.0 / 479001600.0);
  p = p * r + (1.0 / 39916800.0);
  p = p * r + (1.0 / 3628800.0);
  p = p * r + (1.0 / 362880.0);
  p = p * r + (1.0 / 40320.0);
  p = p * r + (1.0 / 5040.0);
  p = p * r + (1.0 / 720.0);
  p = p * r + (1.0 / 120.0);
  p = p * r + (1.0 / 24.0);
  p = p * r + (1.0 / 6.0);
  p = p * r + 0.5;
  p = p * r + 1.0;
  p = p * r + 1.0;
  const I n1 = n >> 1;
  const I n2 = n - n1;
  const V s1 = std::bit_cast<V>((n1 + 1023) << 52);
  const V s2 = std::bit_cast<V>((n2 + 1023) << 52);
  const V e = (p * s1) * s2;
  return x != x ? x : e;
}

template <class V>
[[gnu::always_inline]] inline V load_lanes(const double* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// In place. A tail shorter than a block is done as the block ending at n, computed from the
// original values before the blocks before it are overwritten, so no partial vector is
// ever assembled in memory.
[[gnu::always_inline]] inline void exp_blocks(double* x, std::size_t n) {
  if (n < 8) {
    for (std::size_t i = 0; i < n; ++i) x[i] = exp_lanes<double, std::int64_t>(x[i]);
    return;
  }
  const std::size_t full = n / 8 * 8;
  const D8 tail = exp_lanes<D8, I8>(load_lanes<D8>(x + n - 8));
  for (std::size_t i = 0; i < full; i += 8) {
    const D8 v = exp_lanes<D8, I8>(load_lanes<D8>(x + i));
    std::memcpy(x + i, &v, sizeof v);
  }
  if (full < n) std::memcpy(x + n - 8, &tail, sizeof tail);
}

}  // namespace

[[gnu::target("avx512f")]] void exp_avx512(double* x, std::size_t n) { exp_blocks(x, n); }
[[gnu::target("avx2")]] void exp_avx2(double* x, std::size_t n) { exp_blocks(x, n); }
void exp_baseline(double* x, std::size_t n) { exp_blocks(x, n); }

void exp_in_place(double* x, std::size_t n, core::Simd simd) {
  core::pick(simd, exp_baseline, exp_avx2, exp_avx512)(x, n);
}

}  // namespace topics
