// Read-only strided views over borrowed buffers. Strides are in bytes and loads go
// through memcpy, so any NumPy layout (negative, zero or unaligned strides) is read
// safely in place; contiguous() / flat() give the fast path when the layout allows it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace core {

// How far apart a byte stride puts neighbouring elements, whichever way it runs; layouts are
// told apart by comparing it for the two axes.
inline std::ptrdiff_t stride_magnitude(std::ptrdiff_t s) { return s < 0 ? -s : s; }

template <class T>
inline T load(const std::byte* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

template <class T>
struct View1 {
  const std::byte* data = nullptr;
  std::size_t len = 0;
  std::ptrdiff_t stride = sizeof(T);  // bytes between consecutive elements

  std::size_t size() const { return len; }
  bool empty() const { return len == 0; }
  T operator[](std::size_t i) const {
    return load<T>(data + static_cast<std::ptrdiff_t>(i) * stride);
  }
  // A flat, aligned run of elements: what "must be contiguous" checks for.
  bool contiguous() const {
    if (len == 0) return true;
    if (data == nullptr) return false;
    if (reinterpret_cast<std::uintptr_t>(data) % alignof(T) != 0) return false;
    return len == 1 || stride == static_cast<std::ptrdiff_t>(sizeof(T));
  }
  // Only valid when contiguous(); nullptr for an empty view.
  const T* flat() const { return len == 0 ? nullptr : reinterpret_cast<const T*>(data); }
};

template <class T>
struct View2 {
  const std::byte* data = nullptr;
  std::size_t rows = 0, cols = 0;
  std::ptrdiff_t row_stride = 0, col_stride = sizeof(T);  // bytes

  T operator()(std::size_t r, std::size_t c) const {
    return load<T>(data + static_cast<std::ptrdiff_t>(r) * row_stride +
                   static_cast<std::ptrdiff_t>(c) * col_stride);
  }
  bool empty() const { return rows == 0 || cols == 0; }
  bool aligned() const { return reinterpret_cast<std::uintptr_t>(data) % alignof(T) == 0; }
  // Row-major and aligned: each axis has length 1 or its natural stride.
  bool c_contiguous() const {
    if (empty()) return true;
    const auto es = static_cast<std::ptrdiff_t>(sizeof(T));
    const bool cols_ok = cols == 1 || col_stride == es;
    const bool rows_ok = rows == 1 || row_stride == es * static_cast<std::ptrdiff_t>(cols);
    return aligned() && cols_ok && rows_ok;
  }
  // Column-major and aligned.
  bool f_contiguous() const {
    if (empty()) return true;
    const auto es = static_cast<std::ptrdiff_t>(sizeof(T));
    const bool rows_ok = rows == 1 || row_stride == es;
    const bool cols_ok = cols == 1 || col_stride == es * static_cast<std::ptrdiff_t>(rows);
    return aligned() && rows_ok && cols_ok;
  }
  // Only valid when c_contiguous() (or f_contiguous()) and not empty.
  const T* ptr() const { return reinterpret_cast<const T*>(data); }
  View1<T> row(std::size_t r) const {
    return {data + static_cast<std::ptrdiff_t>(r) * row_stride, cols, col_stride};
  }
  View1<T> col(std::size_t c) const {
    return {data + static_cast<std::ptrdiff_t>(c) * col_stride, rows, row_stride};
  }
};

// Sparse compressed matrix (CSR or CSC): offsets have n_major + 1 entries.
template <class T, class Index = std::int32_t>
struct CompressedView {
  const std::uint64_t* offsets = nullptr;  // owned by the caller (converted offsets)
  std::size_t n_major = 0, n_minor = 0;
  const Index* indices = nullptr;
  const T* values = nullptr;
  std::size_t nnz = 0;
};

}  // namespace core

namespace core {
// A contiguous view of n elements at p.
template <class T>
View1<T> view_of(const T* p, std::size_t n) {
  return {reinterpret_cast<const std::byte*>(p), n, static_cast<std::ptrdiff_t>(sizeof(T))};
}
}  // namespace core
