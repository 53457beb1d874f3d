// The per-entry step of the variational E-step, shared by the document iterations and the
// word-by-word reduction so both compute the same phi bit for bit. The exponentials run
// eight at a time (exp_in_place); the sums stay sequential over k. Python-free.
#pragma once
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "core/simd.h"

namespace topics {

// x[i] = exp(x[i]) for i < n, within one ulp of the C library's exp; the same value gives the
// same result wherever it stands in the array.
// `simd` picks the compiled variant (all give the same bits); one the processor lacks must
// not be passed.
void exp_in_place(double* x, std::size_t n, core::Simd simd = core::best_simd());

// phi[k] = exp(elog_theta[k] + elog_beta_row[k] - m), m the largest non-NaN sum (-inf when
// there is none); returns the sum of phi, ascending k, from +0.
inline double entry_phi(const double* elog_theta, const double* elog_beta_row, std::size_t K, double* phi) {
  // Four running maxima that skip NaN, combined the same way: the largest non-NaN value
  // (+0 and -0 may trade places, which no exp(v - m) below can tell apart).
  constexpr double lowest = -std::numeric_limits<double>::infinity();
  double m4[4] = {lowest, lowest, lowest, lowest};
  std::size_t k = 0;
  for (; k + 4 <= K; k += 4) {
    for (std::size_t l = 0; l < 4; ++l) {
      const double v = elog_theta[k + l] + elog_beta_row[k + l];
      phi[k + l] = v;
      m4[l] = v > m4[l] ? v : m4[l];
    }
  }
  for (; k < K; ++k) {
    const double v = elog_theta[k] + elog_beta_row[k];
    phi[k] = v;
    m4[0] = v > m4[0] ? v : m4[0];
  }
  double m = m4[0];
  for (std::size_t l = 1; l < 4; ++l) m = m4[l] > m ? m4[l] : m;
  for (std::size_t j = 0; j < K; ++j) phi[j] -= m;
  exp_in_place(phi, K);
  double s = 0.0;
  for (std::size_t j = 0; j < K; ++j) s += phi[j];
  return s;
}

// acc[k] += (phi[k] x inv) x c: the normalised phi weighted by the entry's count.
inline void add_scaled_phi(const double* phi, double inv, double c, std::size_t K, double* acc) {
  for (std::size_t k = 0; k < K; ++k) acc[k] += (phi[k] * inv) * c;
}

}  // namespace topics
