// The largest value of a float32 matrix, refusing the first non-finite element in
// row-major order. Python-free, so kernels that validate without the lock can call it.
#include "core/finite.h"

#include <cmath>

#include "core/error.h"
#include "core/format.h"

namespace core {

float validate_finite_array2_max(const View2<float>& m) {
  if (m.empty()) return 0.0f;
  float best = 0.0f;
  std::size_t pos = 0;
  auto visit = [&](float x) {
    if (!std::isfinite(x)) raise_value(cat("expression matrix contains NaN or Inf at position ", pos, ": ", x));
    if (pos == 0 || x > best) best = x;
    ++pos;
  };
  if (m.c_contiguous()) {
    const float* p = m.ptr();
    const std::size_t n = m.rows * m.cols;
    for (std::size_t i = 0; i < n; ++i) visit(p[i]);
  } else {
    for (std::size_t r = 0; r < m.rows; ++r)
      for (std::size_t c = 0; c < m.cols; ++c) visit(m(r, c));
  }
  return best;
}

}  // namespace core
