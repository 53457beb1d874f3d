// The per-entry step of the variational E-step, shared by the document iterations and the
// word-by-word reduction so both compute the same phi bit for bit. Python-free.
#pragma once
#include <cmath>
#include <cstddef>
#include <limits>

namespace topics {

// phi[k] = exp(elog_theta[k] + elog_beta_row[k] - m), m the largest non-NaN sum (-inf when
// there is none); returns the sum of phi, ascending k, from +0.
inline double entry_phi(const double* elog_theta, const double* elog_beta_row, std::size_t K, double* phi) {
  double m = -std::numeric_limits<double>::infinity();
  for (std::size_t k = 0; k < K; ++k) {
    const double v = elog_theta[k] + elog_beta_row[k];
    phi[k] = v;
    if (v > m) m = v;
  }
  double s = 0.0;
  for (std::size_t k = 0; k < K; ++k) {
    const double e = std::exp(phi[k] - m);
    phi[k] = e;
    s += e;
  }
  return s;
}

// acc[k] += (phi[k] x inv) x c: the normalised phi weighted by the entry's count.
inline void add_scaled_phi(const double* phi, double inv, double c, std::size_t K, double* acc) {
  for (std::size_t k = 0; k < K; ++k) acc[k] += (phi[k] * inv) * c;
}

}  // namespace topics
