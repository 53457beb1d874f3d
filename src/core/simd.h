// The vector instruction sets a kernel may be compiled for, the best one this processor
// offers, and how a kernel picks its variant. Kernels with variants keep a baseline twin so
// tests can run every variant on the same input and compare bit for bit.
//
// Rule: one always-inline template body behind thin [[gnu::target]] variants, picked once
// per call by core::pick from a `core::Simd simd = core::best_simd()` argument; a body that
// combines masks of 512-bit vector comparisons is a `*_kernel.inc` included once per level
// under `#pragma GCC target` instead (activity/specificity_kernel.inc).
// Why: GCC 12 turns such masks into scalar code unless the body itself is compiled for
// AVX-512. No target_clones: its choice is hidden from the tests, and GCC takes a call to a
// cloned function to never throw, so an exception out of one ends the process. Inside a
// variant, a helper with variants of its own is called at the variant's level directly
// (topics/vb_math.h's exp_at<S>), not picked again.
//
// A kernel declares its variants like this (an intrinsic variant whose instructions differ
// from the body's is a [[gnu::target]] function of its own, picked the same way):
//
//   template <class T>
//   [[gnu::always_inline]] inline void scale_body(T* x, std::size_t n, T f) {
//     for (std::size_t i = 0; i < n; ++i) x[i] *= f;
//   }
//   template <class T>
//   void scale_baseline(T* x, std::size_t n, T f) { scale_body(x, n, f); }
//   template <class T>
//   [[gnu::target("avx2")]] void scale_avx2(T* x, std::size_t n, T f) { scale_body(x, n, f); }
//
//   template <class T>
//   void scale(T* x, std::size_t n, T f, core::Simd simd = core::best_simd()) {
//     core::pick(simd, scale_baseline<T>, scale_avx2<T>)(x, n, f);
//   }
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

// The level a call asking for `wanted` runs at: that one, or the best this processor has
// when it lacks the one asked for.
inline Simd usable(Simd wanted) { return wanted < best_simd() ? wanted : best_simd(); }

// The variant for the usable level of `simd`. A kernel whose AVX2 variant also serves the
// AVX-512 level passes two.
template <class Fn>
Fn pick(Simd simd, Fn baseline, Fn avx2, Fn avx512) {
  switch (usable(simd)) {
    case Simd::Avx512: return avx512;
    case Simd::Avx2: return avx2;
    default: return baseline;
  }
}
template <class Fn>
Fn pick(Simd simd, Fn baseline, Fn avx2) {
  return pick(simd, baseline, avx2, avx2);
}

}  // namespace core
