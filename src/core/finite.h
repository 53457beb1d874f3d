// The shared finiteness check of dense float32 expression matrices. Python-free; any thread.
#pragma once
#include "core/view.h"

namespace core {

// The largest value of a float32 matrix read in row-major order, refusing the first NaN
// or infinity ("expression matrix contains NaN or Inf at position {}: {}"). 0 when empty.
float validate_finite_array2_max(const View2<float>& m);

}  // namespace core
