// The shared index-pointer and finite-matrix checks. Offsets are walked in logical order
// through any stride; the first failing element ends the walk.
#include "module/validators.h"

#include <cmath>

#include "core/format.h"
#include "module/convert.h"

namespace bind {

namespace {

// Turns one index-pointer array of any stride into owned u64 offsets, raising at the first bad
// element. For example, [0, 2, 5] with lengths 5 and 5 returns 0, 2, 5, while [0, 3, 2] fails at
// index 2.
template <class T>
core::Vec<std::uint64_t> walk_offsets(const Array1<T>& a, std::uint64_t col_len, std::uint64_t counts_len) {
  core::Vec<std::uint64_t> out;
  out.reserve(a.size());
  std::uint64_t prev = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const T v = a[i];
    if constexpr (std::is_signed_v<T>) {
      // Only signed element types can hold a negative value; for uint64 this test is compiled out.
      if (v < 0) core::raise_overflow(core::cat("row_ptr[", i, "] = ", std::int64_t(v), " is negative or does not fit in usize"));
    }
    const auto u = static_cast<std::uint64_t>(v);
    if (i == 0 && u != 0) core::raise_value(core::cat("row_ptr[0] must be 0, got ", u));
    if (i > 0 && u < prev) core::raise_value(core::cat("row_ptr must be non-decreasing; row_ptr[", i, "] = ", u, " < ", prev));
    out.push_back(u);
    prev = u;
  }
  // An empty array skips the loop entirely, so it is refused here, before back() is read.
  if (out.empty()) core::raise_value("row_ptr must contain at least one element");
  // The last offset must equal both lengths, so col_idx and counts of different lengths always
  // fail here.
  if (out.back() != col_len || out.back() != counts_len) {
    core::raise_value(core::cat("row_ptr[-1] = ", out.back(), " but col_idx has length ", col_len,
                                " and counts has length ", counts_len));
  }
  return out;
}

}  // namespace

core::Vec<std::uint64_t> row_ptr_any_to_usize(PyObject* obj, std::uint64_t col_idx_len, std::uint64_t counts_len) {
  // The three element types are tried in this order, and the first that accepts the object wins;
  // an object none of them accepts reaches the type error.
  if (auto a = try_array1<std::int32_t>(obj)) return walk_offsets(*a, col_idx_len, counts_len);
  if (auto a = try_array1<std::int64_t>(obj)) return walk_offsets(*a, col_idx_len, counts_len);
  if (auto a = try_array1<std::uint64_t>(obj)) return walk_offsets(*a, col_idx_len, counts_len);
  core::raise_type("row_ptr must be a one-dimensional int32, int64, or uint64 numpy array");
}

}  // namespace bind
