// Buffers whose allocation failure is reported, not fatal: core::Vec<T> is a std::vector
// whose allocator throws the MemoryError "memory allocation of {} bytes failed" with the
// size it asked for. Kernels use it for every buffer whose size comes from the input.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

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

// The same allocator, but resize() leaves new elements of a trivial type uninitialised:
// for output buffers that are written in full right after, where zero-filling first
// would be one more pass over memory that is often the largest thing a call touches.
template <class T>
struct UninitAlloc : Alloc<T> {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = UninitAlloc<U>;
  };
  UninitAlloc() noexcept = default;
  template <class U>
  UninitAlloc(const UninitAlloc<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(args)...);
  }
  template <class U>
  bool operator==(const UninitAlloc<U>&) const noexcept { return true; }
};

template <class T>
using RawVec = std::vector<T, UninitAlloc<T>>;

// Offers a fresh buffer large enough to matter to the kernel for huge pages, so its first
// touch faults in whole 2 MiB pages where the system allows it (NumPy treats its own large
// arrays the same way). Advice only: any failure leaves ordinary pages.
inline void advise_huge_pages(void* p, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::size_t kPage = 4096, kWorthIt = std::size_t{4} << 20;
  if (bytes < kWorthIt) return;
  const auto begin = (reinterpret_cast<std::uintptr_t>(p) + kPage - 1) / kPage * kPage;
  const auto end = (reinterpret_cast<std::uintptr_t>(p) + bytes) / kPage * kPage;
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

// n uninitialised elements in a new allocation advised as above, for a result the caller
// writes in full.
template <class T>
RawVec<T> fresh_buffer(std::size_t n) {
  RawVec<T> v;
  v.reserve(n);
  advise_huge_pages(v.data(), n * sizeof(T));
  v.resize(n);
  return v;
}

}  // namespace core
