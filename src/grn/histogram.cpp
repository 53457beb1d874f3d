// Binning of factor columns. Unique values are found by sorting integer keys that order
// float32 values totally (-0 before +0, NaN at the ends) and then dropping values equal
// (==) to their predecessor: for finite input this gives the same unique values as any
// float sort, and a value changed to NaN by another thread cannot break the sort.
#include "grn/histogram.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/checked.h"
#include "core/error.h"
#include "core/format.h"
#include "core/parallel.h"
#include "core/text.h"

namespace grn {

void DenseColumns::gather(std::size_t c, float* out) const {
  const float* p = data + c;
  // Row r of column c sits n_cols floats after row r - 1.
  for (std::size_t r = 0; r < n_rows; ++r) out[r] = p[r * n_cols];
}

void StridedColumns::gather(std::size_t c, float* out) const {
  const core::View1<float> col = view.col(c);
  for (std::size_t r = 0; r < view.rows; ++r) out[r] = col[r];
}

void CscColumns::gather(std::size_t c, float* out) const {
  // Absent rows are 0, so the column is zeroed before stored values are added; a repeated row
  // accumulates its values.
  std::fill(out, out + n_rows, 0.0f);
  const std::uint64_t begin = offsets[c], end = offsets[c + 1];
  // Offsets are owned and were checked, but this check turns any bad range into a panic instead of
  // a read past the stored values.
  if (begin > end || end > nnz)
    core::panic(core::cat("sparse column ", c, " has offsets ", begin, "..", end, " beyond ", std::uint64_t(nnz),
                          " stored values"));
  for (std::uint64_t k = begin; k < end; ++k) {
    // The rows were checked with the lock held; one that another thread has since moved
    // out of range is left out (a wrong number for a racing writer, never a fault).
    const std::int32_t r = indices[k];
    if (r < 0 || static_cast<std::uint64_t>(r) >= n_rows) continue;
    out[r] += values[k];
  }
}

namespace {

inline std::uint32_t order_key(float v) { return core::total_order_bits(std::bit_cast<std::uint32_t>(v)); }
inline float from_order_key(std::uint32_t k) { return std::bit_cast<float>(core::from_total_order_bits(k)); }

}  // namespace

void assign_bins_from_values(const float* values, std::size_t n, std::uint8_t* codes, std::uint16_t& n_bins,
                             BinScratch& s) {
  // An empty column gets one bin and writes no codes.
  if (n == 0) {
    n_bins = 1;
    return;
  }
  s.keys.resize(n);
  for (std::size_t i = 0; i < n; ++i) s.keys[i] = order_key(values[i]);
  // Sorting order keys instead of floats gives a strict total order even if NaN appears.
  std::sort(s.keys.begin(), s.keys.end());
  s.unique.resize(n);
  float* u = s.unique.data();
  std::size_t q = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const float v = from_order_key(s.keys[i]);
    // Dropping each value that is == to the last kept one merges -0 and +0 into a single entry.
    if (q == 0 || !(v == u[q - 1])) u[q++] = v;
  }
  s.thresholds.clear();
  // With 256 or more unique values, the 254 thresholds sit at positions i = j * (q - 1) / 254
  // rounded down in float32, each the midpoint of u[i] and u[i + 1]. The min clamps stop float
  // rounding of p from reading past u[q - 1].
  if (q >= 256) {
    const float step = static_cast<float>(q - 1) / 254.0f;
    for (std::uint32_t j = 1; j <= 254; ++j) {
      const float p = static_cast<float>(j) * step;
      const std::uint64_t i = core::saturating_cast<std::uint64_t>(p);
      const std::size_t lo = std::min<std::uint64_t>(i, q - 1);
      const std::size_t hi = std::min<std::uint64_t>(i + 1, q - 1);
      const float sum = u[lo] + u[hi];
      s.thresholds.push_back(sum * 0.5f);
    }
  } else {
    // With fewer than 256 unique values there is one midpoint between each neighbouring pair, so q
    // values give q bins. Example: unique values 1, 2, 4 give thresholds 1.5 and 3.
    for (std::size_t i = 0; i + 1 < q; ++i) {
      const float sum = u[i] + u[i + 1];
      s.thresholds.push_back(sum * 0.5f);
    }
  }
  n_bins = static_cast<std::uint16_t>(s.thresholds.size() + 1);
  const float* tb = s.thresholds.data();
  const float* te = tb + s.thresholds.size();
  for (std::size_t r = 0; r < n; ++r) {
    // lower_bound counts the thresholds strictly below the value: with thresholds 1.5 and 3, the
    // value 1 gets code 0, 2 gets 1 and 4 gets 2.
    const std::size_t below = static_cast<std::size_t>(std::lower_bound(tb, te, values[r]) - tb);
    codes[r] = static_cast<std::uint8_t>(std::min<std::size_t>(below, 254));
  }
}

template <class Source>
BinnedMatrix BinnedMatrix::from_source(const Source& src, std::size_t n_rows, const std::vector<std::uint64_t>& cols) {
  BinnedMatrix m;
  m.n_rows = n_rows;
  m.n_features = cols.size();
  // With no columns, zero rows is allowed and nothing is allocated.
  if (m.n_features == 0) return m;
  if (n_rows == 0) core::panic("chunk_size must not be zero");
  // Feature-major layout: feature f's codes are the n_rows bytes starting at f * n_rows.
  m.bins.assign(core::mul_size(n_rows, m.n_features), 0);
  m.n_bins.assign(m.n_features, 1);
  // Each range owns its own gather buffer and scratch, and each feature writes only its own slice
  // of bins and its own n_bins entry, so the workers share no writable state.
  core::parallel_for(m.n_features, 1, [&](std::size_t begin, std::size_t end) {
    core::Vec<float> values(n_rows);
    BinScratch scratch;
    for (std::size_t f = begin; f < end; ++f) {
      src.gather(static_cast<std::size_t>(cols[f]), values.data());
      assign_bins_from_values(values.data(), n_rows, m.bins.data() + f * n_rows, m.n_bins[f], scratch);
    }
  });
  return m;
}

// The template is defined in this file, so each column source used elsewhere is instantiated
// explicitly here.
template BinnedMatrix BinnedMatrix::from_source(const DenseColumns&, std::size_t, const std::vector<std::uint64_t>&);
template BinnedMatrix BinnedMatrix::from_source(const StridedColumns&, std::size_t, const std::vector<std::uint64_t>&);
template BinnedMatrix BinnedMatrix::from_source(const CscColumns&, std::size_t, const std::vector<std::uint64_t>&);

BinnedMatrix BinnedMatrix::from_dense_columns_impl(const float* data, std::size_t n_rows,
                                                   std::size_t n_source_features,
                                                   const std::vector<std::uint64_t>& cols) {
  return from_source(DenseColumns{data, n_rows, n_source_features}, n_rows, cols);
}

BinnedMatrix BinnedMatrix::from_dense_columns_view(const core::View2<float>& view,
                                                   const std::vector<std::uint64_t>& feature_cols) {
  return from_source(StridedColumns{view}, view.rows, feature_cols);
}

BinnedMatrix BinnedMatrix::from_csc_columns(const CscColumns& csc, const std::vector<std::uint64_t>& feature_cols) {
  return from_source(csc, csc.n_rows, feature_cols);
}

}  // namespace grn
