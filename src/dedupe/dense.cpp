// The sum order is fixed per output element (ascending column), so the matrix is walked
// in tiles of rows x columns, column tiles ascending within a row tile: each tile reads
// its input with unit stride whatever the memory order and keeps its output rows in cache.
#include "dedupe/dense.h"

#include <algorithm>
#include <type_traits>

#include "core/checked.h"

namespace dedupe {

template <class T>
core::RawVec<T> dedupe_dense_columns(const core::View2<T>& x, const core::Vec<std::uint64_t>& group_of,
                                     std::size_t n_groups) {
  const std::size_t rows = x.rows, cols = x.cols;
  // Not zero-filled here: the row path writes every element first; the tile path zeroes.
  core::RawVec<T> out(core::mul_size(rows, n_groups));
  if (rows == 0 || cols == 0) return out;
  T* o = out.data();
  const std::uint64_t* g = group_of.data();
  const auto es = static_cast<std::ptrdiff_t>(sizeof(T));
  if (x.col_stride == es || cols == 1) {
    // Rows are runs: one row at a time streams the input once. A group's first column is
    // its smallest, so each row first takes every group's first value (x + 0, in runs of
    // consecutive columns that land on consecutive groups: plain vector loops), then adds
    // the repeated columns in ascending order: each element keeps its order of additions.
    struct Run {
      std::size_t col, group, len;
    };
    core::Vec<Run> runs;
    core::Vec<std::size_t> repeats;
    std::uint64_t n_seen = 0;
    for (std::size_t c = 0; c < cols; ++c) {
      if (g[c] != n_seen) {
        repeats.push_back(c);
        continue;
      }
      if (!runs.empty() && runs.back().col + runs.back().len == c) {
        ++runs.back().len;
      } else {
        runs.push_back({c, static_cast<std::size_t>(n_seen), 1});
      }
      ++n_seen;
    }
    for (std::size_t r = 0; r < rows; ++r) {
      const std::byte* row = x.data + static_cast<std::ptrdiff_t>(r) * x.row_stride;
      T* dst = o + r * n_groups;
      for (const Run& run : runs) {
        const std::byte* src = row + static_cast<std::ptrdiff_t>(run.col) * es;
        T* d = dst + run.group;
        for (std::size_t i = 0; i < run.len; ++i) d[i] = core::wrapping_add(core::load<T>(src + static_cast<std::ptrdiff_t>(i) * es), T(0));
      }
      for (const std::size_t c : repeats)
        dst[g[c]] = core::wrapping_add(core::load<T>(row + static_cast<std::ptrdiff_t>(c) * es), dst[g[c]]);
    }
    return out;
  }
  // Columns are runs (or nothing is): a tile of rows reads down each column of a block.
  std::fill(out.begin(), out.end(), T(0));
  constexpr std::size_t kRows = 64, kCols = 256;
  for (std::size_t r0 = 0; r0 < rows; r0 += kRows) {
    const std::size_t r1 = std::min(rows, r0 + kRows);
    for (std::size_t c0 = 0; c0 < cols; c0 += kCols) {
      const std::size_t c1 = std::min(cols, c0 + kCols);
      for (std::size_t c = c0; c < c1; ++c) {
        const std::byte* col = x.data + static_cast<std::ptrdiff_t>(c) * x.col_stride;
        const std::uint64_t gc = g[c];
        for (std::size_t r = r0; r < r1; ++r) {
          T& dst = o[r * n_groups + gc];
          dst = core::wrapping_add(core::load<T>(col + static_cast<std::ptrdiff_t>(r) * x.row_stride), dst);
        }
      }
    }
  }
  return out;
}

template core::RawVec<float> dedupe_dense_columns(const core::View2<float>&, const core::Vec<std::uint64_t>&, std::size_t);
template core::RawVec<double> dedupe_dense_columns(const core::View2<double>&, const core::Vec<std::uint64_t>&,
                                                std::size_t);
template core::RawVec<std::int32_t> dedupe_dense_columns(const core::View2<std::int32_t>&,
                                                       const core::Vec<std::uint64_t>&, std::size_t);
template core::RawVec<std::int64_t> dedupe_dense_columns(const core::View2<std::int64_t>&,
                                                       const core::Vec<std::uint64_t>&, std::size_t);
template core::RawVec<std::uint32_t> dedupe_dense_columns(const core::View2<std::uint32_t>&,
                                                        const core::Vec<std::uint64_t>&, std::size_t);
template core::RawVec<std::uint64_t> dedupe_dense_columns(const core::View2<std::uint64_t>&,
                                                        const core::Vec<std::uint64_t>&, std::size_t);

}  // namespace dedupe
