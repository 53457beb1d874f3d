// Factor columns coded once per call as one-byte bin codes (feature-major, so a node
// histogram reads one contiguous run per feature), and the three column sources that
// gather one gene column as float32 values in row order. Python-free.
//
// The CSC source bounds-checks every row index where it uses it: the index array is a
// borrowed buffer that another Python thread could change after the entry point's checks,
// so a bad index fails the call with the panic exception instead of writing out of bounds.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/alloc.h"
#include "core/view.h"

namespace grn {

// Dense matrix in standard C layout: row r, column c at r * n_cols + c.
struct DenseColumns {
  const float* data;
  std::size_t n_rows, n_cols;
  void gather(std::size_t c, float* out) const;
};

// Dense matrix in any memory order, read through its strides.
struct StridedColumns {
  core::View2<float> view;
  std::size_t n_rows() const { return view.rows; }
  void gather(std::size_t c, float* out) const;
};

// CSC triplet: absent rows are 0, a repeated row holds the float32 sum of its values in
// storage order. Offsets are owned and checked; indices and values are borrowed.
struct CscColumns {
  const std::uint64_t* offsets;
  const std::int32_t* indices;
  const float* values;
  std::size_t nnz;
  std::size_t n_rows, n_cols;
  void gather(std::size_t c, float* out) const;
};

struct BinnedMatrix {
  core::Vec<std::uint8_t> bins;      // code of row r for feature f at f * n_rows + r
  core::Vec<std::uint16_t> n_bins;   // 1..255 per feature
  std::size_t n_rows = 0;
  std::size_t n_features = 0;

  const std::uint8_t* codes(std::size_t f) const { return bins.data() + f * n_rows; }

  // One feature per entry of `cols`, coded on the worker pool. Panics with "chunk_size
  // must not be zero" for zero rows and at least one column.
  static BinnedMatrix from_dense_columns_impl(const float* data, std::size_t n_rows, std::size_t n_source_features,
                                              const std::vector<std::uint64_t>& cols);
  static BinnedMatrix from_dense_columns_view(const core::View2<float>& view,
                                              const std::vector<std::uint64_t>& feature_cols);
  static BinnedMatrix from_csc_columns(const CscColumns& csc, const std::vector<std::uint64_t>& feature_cols);

  template <class Source>
  static BinnedMatrix from_source(const Source& src, std::size_t n_rows, const std::vector<std::uint64_t>& cols);
};

// Working memory of one column's coding, reused across columns.
struct BinScratch {
  core::Vec<std::uint32_t> keys;
  core::Vec<float> unique;
  core::Vec<float> thresholds;
};

// Codes one column: thresholds between neighbouring unique values (254 spread evenly over
// them when there are 256 or more), code = number of thresholds strictly below the value,
// capped at 254. Writes values.size() codes and the bin count.
void assign_bins_from_values(const float* values, std::size_t n, std::uint8_t* codes, std::uint16_t& n_bins,
                             BinScratch& scratch);

}  // namespace grn
