// Fresh result buffers large enough to matter: allocated, offered to the kernel for huge
// pages, then sized, so their first touch faults in whole 2 MiB pages where the system
// allows it (NumPy treats its own large arrays the same way). Python-free.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/alloc.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace motif {

// Advice only: any failure leaves ordinary pages.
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

// n value-initialised elements in a new allocation advised as above.
template <class T>
core::Vec<T> fresh_buffer(std::size_t n) {
  core::Vec<T> v;
  v.reserve(n);
  advise_huge_pages(v.data(), n * sizeof(T));
  v.resize(n);
  return v;
}

}  // namespace motif
