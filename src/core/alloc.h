// Buffers whose allocation failure is reported, not fatal: core::Vec<T> is a std::vector
// whose allocator throws the MemoryError "memory allocation of {} bytes failed" with the
// size it asked for. Kernels use it for every buffer whose size comes from the input.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "core/error.h"

namespace core {

template <class T>
struct Alloc {
  using value_type = T;
  Alloc() noexcept = default;
  template <class U>
  Alloc(const Alloc<U>&) noexcept {}

  T* allocate(std::size_t n) {
    std::size_t bytes;
    if (__builtin_mul_overflow(n, sizeof(T), &bytes)) raise_out_of_memory(UINT64_MAX);
    void* p = nullptr;
    if constexpr (alignof(T) > alignof(std::max_align_t)) {
      p = ::operator new(bytes, std::align_val_t(alignof(T)), std::nothrow);
    } else {
      p = ::operator new(bytes, std::nothrow);
    }
    if (p == nullptr && bytes != 0) raise_out_of_memory(bytes);
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t) noexcept {
    if constexpr (alignof(T) > alignof(std::max_align_t)) {
      ::operator delete(p, std::align_val_t(alignof(T)));
    } else {
      ::operator delete(p);
    }
  }
  template <class U>
  bool operator==(const Alloc<U>&) const noexcept { return true; }
};

template <class T>
using Vec = std::vector<T, Alloc<T>>;

}  // namespace core
