// The instruction-set level a probe runs a kernel at, from a test's argument: 0 the
// baseline, 1 AVX2, 2 (or more) AVX-512, None the best this processor has. A level the
// processor lacks runs as the best it has (core::pick).
#pragma once
#include <algorithm>
#include <cstdint>
#include <optional>

#include "core/simd.h"

namespace probe {

inline core::Simd simd_level(std::optional<std::uint64_t> level) {
  if (!level) return core::best_simd();
  return static_cast<core::Simd>(std::min<std::uint64_t>(*level, static_cast<std::uint64_t>(core::Simd::Avx512)));
}

}  // namespace probe
