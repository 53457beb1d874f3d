// Top-N selection per row. Instead of sorting a whole row, each row streams its columns
// through a buffer of at most max(2k, 1024) candidates: when the buffer fills, a partial
// selection keeps the best k and their worst rank becomes a bar that later columns must
// beat strictly (a later column loses every tie on its larger index), so most columns
// cost one comparison. Column-major input is read by blocks of rows so each cache line
// serves every row it holds.
#include "activity/top_regions.h"

#include <algorithm>
#include <cstring>

#include "core/checked.h"
#include "core/parallel.h"
#include "core/simd.h"
#include "core/text.h"

// The vector helpers below are inlined into their callers; their ABI is never exposed.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace activity {

namespace {

// (rank << 64) | column, rank = reversed total-order key: smaller is better, and the
// pair order is exactly value descending, then column ascending.
using Candidate = unsigned __int128;

template <class T>
inline std::uint64_t rank_of(T v) {
  return ~core::total_order_key(v);
}

constexpr std::size_t kLanes = 8;
using F8 = double __attribute__((vector_size(64)));
using U8 = std::uint64_t __attribute__((vector_size(64)));
using B8 = std::int8_t __attribute__((vector_size(8)));

template <class T>
struct Lanes;  // kLanes elements of T as one vector
template <>
struct Lanes<double> {
  using type = F8;
};
template <>
struct Lanes<float> {
  using type = float __attribute__((vector_size(32)));
};

class RowSelection {
 public:
  RowSelection(std::size_t k, std::size_t n_cols)
      : k_(k), cap_(std::min(n_cols, std::max<std::size_t>(2 * k, 1024))), buf_(cap_) {}

  // Columns c0 .. c0 + n - 1, a flat run of T at p; columns must arrive in increasing order.
  // Eight ranks are taken at a time and tested against the bar; only the columns that
  // pass (rare once the bar is set) are admitted one by one.
  template <class T>
  [[gnu::always_inline]] void feed(const T* p, std::size_t c0, std::size_t n) {
    std::size_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
      typename Lanes<T>::type v;
      std::memcpy(&v, p + i, sizeof(v));
      // rank_of <= limit_, as the ranks are the keys inverted: key >= ~limit_.
      const U8 key = core::total_order_bits(reinterpret_cast<U8>(__builtin_convertvector(v, F8)));
      const auto pass = key >= ~limit_;
      // One bit per lane: the lane masks narrowed to bytes, their top bits gathered.
      const B8 bytes = __builtin_convertvector(pass, B8);
      std::uint64_t word;
      std::memcpy(&word, &bytes, sizeof(word));
      unsigned hits = static_cast<unsigned>(((word & 0x8080808080808080u) * 0x0002040810204081u) >> 56);
      while (hits != 0) {
        const auto w = static_cast<std::size_t>(__builtin_ctz(hits));
        hits &= hits - 1;
        admit(rank_of(p[i + w]), c0 + i + w);
      }
    }
    for (; i < n; ++i) admit(rank_of(p[i]), c0 + i);
  }

  // The best k column indices, best first.
  void finish(std::uint64_t* out) {
    if (len_ > k_) keep_best();
    std::sort(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(k_));
    for (std::size_t i = 0; i < k_; ++i) out[i] = static_cast<std::uint64_t>(buf_[i]);
  }

 private:
  void keep_best() {
    std::nth_element(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(k_ - 1),
                     buf_.begin() + static_cast<std::ptrdiff_t>(len_));
    len_ = k_;
  }
  void admit(std::uint64_t r, std::size_t c) {
    if (r <= limit_) {
      buf_[len_++] = (Candidate{r} << 64) | c;
      if (len_ == cap_) shrink();
    }
  }
  void shrink() {
    if (len_ <= k_) return;  // cap_ == k_: every column is kept, no bar
    keep_best();
    const auto bar = static_cast<std::uint64_t>(buf_[k_ - 1] >> 64);
    limit_ = bar == 0 ? 0 : bar - 1;  // at rank 0 ties still enter; selection drops them
  }

  std::size_t k_, cap_;
  core::Vec<Candidate> buf_;
  std::size_t len_ = 0;
  // Largest rank that may still enter: all of them until the first selection (the largest
  // rank is a real value, a negative NaN with a full payload), then just below the bar.
  std::uint64_t limit_ = ~std::uint64_t{0};
};

// Rows [r0, r1), walked in column chunks, into out (k per row).
template <class T>
[[gnu::always_inline]] inline void rank_rows(const core::View2<T>& m, std::size_t r0, std::size_t r1, std::size_t k,
                                             std::size_t chunk, std::uint64_t* out) {
  const std::size_t cols = m.cols;
  core::Vec<RowSelection> sel;
  sel.reserve(r1 - r0);
  for (std::size_t r = r0; r < r1; ++r) sel.emplace_back(k, cols);
  // Rows that are not flat runs of aligned T are copied chunk by chunk, so the ranks are
  // always taken eight at a time from plain memory.
  const bool flat = m.col_stride == static_cast<std::ptrdiff_t>(sizeof(T)) && m.aligned() &&
                    m.row_stride % static_cast<std::ptrdiff_t>(alignof(T)) == 0;
  core::Vec<T> copy(flat ? 0 : chunk);
  for (std::size_t c0 = 0; c0 < cols; c0 += chunk) {
    const std::size_t n = std::min(chunk, cols - c0);
    for (std::size_t r = r0; r < r1; ++r) {
      const std::byte* p = m.data + static_cast<std::ptrdiff_t>(r) * m.row_stride +
                           static_cast<std::ptrdiff_t>(c0) * m.col_stride;
      if (flat) {
        sel[r - r0].feed(reinterpret_cast<const T*>(p), c0, n);
      } else {
        for (std::size_t i = 0; i < n; ++i) copy[i] = core::load<T>(p + static_cast<std::ptrdiff_t>(i) * m.col_stride);
        sel[r - r0].feed(copy.data(), c0, n);
      }
    }
  }
  for (std::size_t r = r0; r < r1; ++r) sel[r - r0].finish(out + r * k);
}

// The same code for each instruction set; results are identical.
template <class T>
void rank_rows_baseline(const core::View2<T>& m, std::size_t r0, std::size_t r1, std::size_t k, std::size_t chunk,
                        std::uint64_t* out) {
  rank_rows(m, r0, r1, k, chunk, out);
}
template <class T>
[[gnu::target("avx2")]] void rank_rows_avx2(const core::View2<T>& m, std::size_t r0, std::size_t r1, std::size_t k,
                                            std::size_t chunk, std::uint64_t* out) {
  rank_rows(m, r0, r1, k, chunk, out);
}
template <class T>
[[gnu::target("avx512f")]] void rank_rows_avx512(const core::View2<T>& m, std::size_t r0, std::size_t r1,
                                                 std::size_t k, std::size_t chunk, std::uint64_t* out) {
  rank_rows(m, r0, r1, k, chunk, out);
}

}  // namespace

template <class T>
core::Vec<std::uint64_t> candidate_top_index_rows(const core::View2<T>& m, std::uint64_t top_n,
                                                  core::Simd simd) {
  const std::size_t rows = m.rows, cols = m.cols;
  const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(top_n, cols));
  core::Vec<std::uint64_t> out(core::mul_size(rows, k));
  if (out.empty()) return out;
  const bool column_major =
      rows > 1 && core::stride_magnitude(m.row_stride) < core::stride_magnitude(m.col_stride);
  // Row blocks share column chunks only when the rows lie side by side in memory.
  const std::size_t block = column_major ? 8 : 1;
  const std::size_t chunk = column_major ? 512 : std::min<std::size_t>(cols, 4096);
  const std::size_t n_items = (rows + block - 1) / block;
  const auto rank = core::pick(simd, rank_rows_baseline<T>, rank_rows_avx2<T>, rank_rows_avx512<T>);
  core::parallel_for_each(n_items, 1, [&](std::size_t item) {
    const std::size_t r0 = item * block;
    rank(m, r0, std::min(rows, r0 + block), k, chunk, out.data());
  });
  return out;
}

template core::Vec<std::uint64_t> candidate_top_index_rows(const core::View2<float>&, std::uint64_t, core::Simd);
template core::Vec<std::uint64_t> candidate_top_index_rows(const core::View2<double>&, std::uint64_t, core::Simd);

}  // namespace activity
