// The per-entry step of the variational E-step, shared by the document iterations and the
// word-by-word reduction so both compute the same phi bit for bit. The exponentials run
// eight at a time (exp_in_place); the sums stay sequential over k. Python-free.
#pragma once
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "core/simd.h"

namespace topics {

// x[i] = exp(x[i]) for i < n, within one ulp of the C library's exp; the same value gives the
// same result wherever it stands in the array.
// `simd` picks the compiled variant (core::pick); all give the same bits.
void exp_in_place(double* x, std::size_t n, core::Simd simd = core::best_simd());

// The compiled variants, for callers that are variants of a level themselves: exp_at<S> calls
// level S's directly (S one the processor has), with no choice made per call.
void exp_baseline(double* x, std::size_t n);
[[gnu::target("avx2")]] void exp_avx2(double* x, std::size_t n);
[[gnu::target("avx512f")]] void exp_avx512(double* x, std::size_t n);
template <core::Simd S>
inline void exp_at(double* x, std::size_t n) {
  if constexpr (S == core::Simd::Avx512) {
    exp_avx512(x, n);
  } else if constexpr (S == core::Simd::Avx2) {
    exp_avx2(x, n);
  } else {
    exp_baseline(x, n);
  }
}

// Entries handled side by side by entry_phi_group: their exponentials go through one call
// and their sums run as independent chains, while each sum keeps its own order.
inline constexpr std::size_t kEntryGroup = 4;

// For each entry g < n (n <= kEntryGroup): phi_g[k] = exp(elog_theta_g[k] +
// elog_beta_g[k] - m_g), m_g the largest non-NaN sum (-inf when there is none), written to
// phi + g K; sums[g] = the sum of phi_g, ascending k, from +0. The exponentials run at the
// caller's level S.
template <core::Simd S>
inline void entry_phi_group(const double* const* elog_theta, const double* const* elog_beta_row, std::size_t n,
                            std::size_t K, double* phi, double* sums) {
  constexpr double lowest = -std::numeric_limits<double>::infinity();
  for (std::size_t g = 0; g < n; ++g) {
    const double* et = elog_theta[g];
    const double* eb = elog_beta_row[g];
    double* out = phi + g * K;
    for (std::size_t k = 0; k < K; ++k) out[k] = et[k] + eb[k];
    // Four running maxima that skip NaN, combined the same way: the largest non-NaN value
    // (+0 and -0 may trade places, which no exp(v - m) below can tell apart).
    using Lanes = double __attribute__((vector_size(32)));
    Lanes m4 = {lowest, lowest, lowest, lowest};
    std::size_t k = 0;
    for (; k + 4 <= K; k += 4) {
      Lanes v;
      std::memcpy(&v, out + k, sizeof v);
      m4 = v > m4 ? v : m4;
    }
    for (; k < K; ++k) m4[0] = out[k] > m4[0] ? out[k] : m4[0];
    double m = m4[0];
    for (std::size_t l = 1; l < 4; ++l) m = m4[l] > m ? m4[l] : m;
    for (std::size_t j = 0; j < K; ++j) out[j] -= m;
  }
  exp_at<S>(phi, n * K);
  double s[kEntryGroup] = {0.0, 0.0, 0.0, 0.0};
  if (n == kEntryGroup) {
    for (std::size_t k = 0; k < K; ++k)
      for (std::size_t g = 0; g < kEntryGroup; ++g) s[g] += phi[g * K + k];
  } else {
    for (std::size_t g = 0; g < n; ++g)
      for (std::size_t k = 0; k < K; ++k) s[g] += phi[g * K + k];
  }
  for (std::size_t g = 0; g < n; ++g) sums[g] = s[g];
}

// acc[k] += (phi[k] x inv) x c: the normalised phi weighted by the entry's count.
inline void add_scaled_phi(const double* phi, double inv, double c, std::size_t K, double* acc) {
  for (std::size_t k = 0; k < K; ++k) acc[k] += (phi[k] * inv) * c;
}

}  // namespace topics
