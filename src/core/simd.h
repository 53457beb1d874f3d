// The vector instruction sets a kernel may be compiled for, and the best one this
// processor offers. Kernels with variants keep a baseline twin so tests can run every
// variant on the same input and compare bit for bit.
#pragma once
#include <cstdint>

namespace core {

enum class Simd : std::uint8_t { Baseline, Avx2, Avx512 };

// Detected once; Avx512 means the F and VL subsets.
inline Simd best_simd() {
  static const Simd level = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl")) return Simd::Avx512;
    if (__builtin_cpu_supports("avx2")) return Simd::Avx2;
    return Simd::Baseline;
  }();
  return level;
}

}  // namespace core
