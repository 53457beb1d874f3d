// The count matrix is built from (row << 32 | column) events, one per overlap found while
// the records stream by. A batch of events is bucketed by row, each row's columns sorted
// and run-length counted, and merged into the distinct (row, column) counts so far. A
// batch is merged once it holds `batch` events or as many as there are counts and rows
// already, whichever is more: memory follows the distinct pairs, not the overlaps, and a
// count is copied by few merges on average, since each merge at least doubles the events
// taken in.
#include "preproc/matrix.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace preproc {

float median_fragments(const std::uint32_t* values, std::size_t n) {
  if (n <= 100'000) return std::numeric_limits<float>::quiet_NaN();
  core::Vec<std::uint32_t> v(values, values + n);
  const std::size_t h = n / 2;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(h), v.end());
  const float upper = static_cast<float>(v[h]);
  if (n % 2 == 1) return upper;
  const float lower = static_cast<float>(*std::max_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(h)));
  return (upper + lower) * 0.5f;
}

namespace {

// Values in fixed blocks: no copy and no slack of a doubling buffer, and blocks read for
// the last time can be released while the rest is still in use. A block takes 32 MiB, a
// size the C library always maps apart from its heap, so a released block leaves the
// process at once instead of lingering in the heap beside the blocks still being filled.
template <class T>
class Blocks {
 public:
  static constexpr std::size_t kBlock = (std::size_t{32} << 20) / sizeof(T);
  void push(const T& x) {
    if (blocks_.empty() || blocks_.back().size() == kBlock) {
      blocks_.emplace_back();
      blocks_.back().reserve(kBlock);
    }
    blocks_.back().push_back(x);
  }
  std::size_t size() const { return blocks_.empty() ? 0 : (blocks_.size() - 1) * kBlock + blocks_.back().size(); }
  const T& operator[](std::size_t k) const { return blocks_[k / kBlock][k % kBlock]; }
  template <class F>
  void for_each(F&& f) const {
    for (const auto& b : blocks_)
      for (const T& x : b) f(x);
  }
  // As for_each, releasing the blocks on the way; leaves the container empty.
  template <class F>
  void drain(F&& f) {
    for (auto& b : blocks_) {
      for (const T& x : b) f(x);
      core::Vec<T>().swap(b);
    }
    blocks_.clear();
  }
  // Releases the blocks that lie wholly before value k, which are not read again.
  void release_before(std::size_t k) {
    for (std::size_t b = k / kBlock; released_ < b; ++released_) core::Vec<T>().swap(blocks_[released_]);
  }

 private:
  std::vector<core::Vec<T>> blocks_;
  std::size_t released_ = 0;
};

struct Count {
  std::uint32_t col, n;
};

// One batch of events bucketed by row, the columns of each row ascending.
struct SortedBatch {
  core::Vec<std::uint64_t> offsets;  // n_rows + 1
  core::Vec<std::uint32_t> cols;
};

// Releases the events on the way.
// Not core/buckets.h's sort: row and column share one packed word, in blocks freed as placed.
SortedBatch sort_batch(Blocks<std::uint64_t>& events, std::size_t n_rows) {
  SortedBatch b;
  b.offsets.assign(n_rows + 1, 0);
  events.for_each([&](std::uint64_t e) { ++b.offsets[(e >> 32) + 1]; });
  for (std::size_t r = 0; r < n_rows; ++r) b.offsets[r + 1] += b.offsets[r];
  b.cols.resize(events.size());
  {
    core::Vec<std::uint64_t> fill(b.offsets.begin(), b.offsets.end() - 1);
    events.drain([&](std::uint64_t e) { b.cols[fill[e >> 32]++] = static_cast<std::uint32_t>(e); });
  }
  for (std::size_t r = 0; r < n_rows; ++r)
    std::sort(b.cols.begin() + static_cast<std::ptrdiff_t>(b.offsets[r]),
              b.cols.begin() + static_cast<std::ptrdiff_t>(b.offsets[r + 1]));
  return b;
}

// The distinct (row, column) counts so far: per row its columns ascending, rows in order.
struct Counts {
  Blocks<Count> counts;
  core::Vec<std::uint64_t> offsets{0};  // one more than the rows they cover
};

// Row r of the batch merged with row r of the counts so far: put(col, n) for each distinct
// column, ascending.
template <class Put>
void merge_row(const SortedBatch& b, const Counts& old, std::size_t r, Put&& put) {
  const std::uint32_t* c = b.cols.data();
  std::size_t k = b.offsets[r];
  const std::size_t ke = b.offsets[r + 1];
  std::size_t i = 0, ie = 0;
  if (r + 1 < old.offsets.size()) {
    i = old.offsets[r];
    ie = old.offsets[r + 1];
  }
  while (k < ke) {
    const std::uint32_t col = c[k];
    for (; i < ie && old.counts[i].col < col; ++i) put(old.counts[i].col, old.counts[i].n);
    std::uint32_t n = 0;
    if (i < ie && old.counts[i].col == col) n = old.counts[i++].n;
    const std::size_t run = k;
    while (k < ke && c[k] == col) ++k;
    put(col, n + static_cast<std::uint32_t>(k - run));
  }
  for (; i < ie; ++i) put(old.counts[i].col, old.counts[i].n);
}

// Every row of the batch merged with the counts so far, through put(col, n), row after
// row; returns the new row offsets. The old counts are released on the way.
template <class Put>
core::Vec<std::uint64_t> merge_rows(const SortedBatch& b, Counts& old, std::size_t n_rows, Put&& put) {
  core::Vec<std::uint64_t> offsets(n_rows + 1, 0);
  std::uint64_t w = 0;
  for (std::size_t r = 0; r < n_rows; ++r) {
    merge_row(b, old, r, [&](std::uint32_t col, std::uint32_t n) {
      put(col, n);
      ++w;
    });
    offsets[r + 1] = w;
    if (r + 1 < old.offsets.size()) old.counts.release_before(old.offsets[r + 1]);
  }
  return offsets;
}

// Events of overlaps, folded into counts a batch at a time.
class PairCounter {
 public:
  explicit PairCounter(std::size_t batch) : batch_(std::max<std::size_t>(batch, 1)), limit_(batch_) {}

  // Rows that events may name from now on (never fewer than before).
  void set_rows(std::size_t n_rows) {
    n_rows_ = n_rows;
    limit_ = std::max(limit_, n_rows_);
  }
  void add(std::uint64_t event) {
    if (pending_ >= limit_) fold();
    events_.push(event);
    ++pending_;
  }
  // The CSR of every count, into m; releases everything else on the way.
  void finish(CellPeakMatrix& m) {
    const SortedBatch b = sort_batch(events_, n_rows_);
    std::uint64_t total = 0;
    for (std::size_t r = 0; r < n_rows_; ++r) merge_row(b, counts_, r, [&](std::uint32_t, std::uint32_t) { ++total; });
    // Written front to back while the old counts are released: untouched pages cost nothing.
    m.indices = core::fresh_buffer<std::uint32_t>(total);
    m.data = core::fresh_buffer<std::uint32_t>(total);
    std::size_t w = 0;
    m.indptr = merge_rows(b, counts_, n_rows_, [&](std::uint32_t col, std::uint32_t n) {
      m.indices[w] = col;
      m.data[w++] = n;
    });
    counts_ = Counts();
  }

 private:
  void fold() {
    const SortedBatch b = sort_batch(events_, n_rows_);
    Counts next;
    next.offsets =
        merge_rows(b, counts_, n_rows_, [&](std::uint32_t col, std::uint32_t n) { next.counts.push({col, n}); });
    counts_ = std::move(next);
    pending_ = 0;
    limit_ = std::max({batch_, counts_.counts.size(), n_rows_});
  }

  std::size_t batch_, limit_;
  std::size_t n_rows_ = 0, pending_ = 0;
  Blocks<std::uint64_t> events_;
  Counts counts_;
};

}  // namespace

CellPeakMatrix build_cell_peak_matrix(FragmentReader& fragments, const PeakTable& peaks, const core::Names* cells,
                                      std::size_t batch) {
  PeakIndex index(peaks);
  core::NameMap filter(cells != nullptr ? cells->size() : 0);
  if (cells != nullptr)
    for (std::size_t i = 0; i < cells->size(); ++i) filter.assign((*cells)[i], i);

  CellPeakMatrix m;
  core::Vec<std::uint32_t> group_of_chrom;
  core::Vec<std::size_t> hints(index.n_groups(), 0);
  core::Vec<std::uint32_t> row_of, n_fragments, total_counts;
  PairCounter pairs(batch);
  std::uint32_t n_rows = 0;
  FragmentBatch b;
  while (fragments.next(b)) {
    const core::Names& chroms = fragments.chrom_names();
    while (group_of_chrom.size() < chroms.size()) group_of_chrom.push_back(index.claim(chroms[group_of_chrom.size()]));
    const core::Names& barcodes = fragments.barcode_names();
    for (std::size_t id = row_of.size(); id < barcodes.size(); ++id) {
      const bool keep = cells == nullptr || filter.find(barcodes[id]) != core::NameMap::kAbsent;
      row_of.push_back(keep ? n_rows++ : kNone);
      if (keep) m.row_barcodes.push_back(static_cast<std::uint32_t>(id));
    }
    pairs.set_rows(n_rows);
    n_fragments.resize(barcodes.size(), 0);
    total_counts.resize(barcodes.size(), 0);

    for (std::size_t i = 0; i < b.size; ++i) {
      const std::uint32_t bc = b.barcodes[i];
      ++n_fragments[bc];
      const std::uint64_t total = std::uint64_t{total_counts[bc]} + b.counts[i];
      total_counts[bc] = total > kNone ? kNone : static_cast<std::uint32_t>(total);
      const std::uint32_t g = group_of_chrom[b.chroms[i]];
      const std::uint32_t row = row_of[bc];
      if (g == kNone || row == kNone) continue;
      const std::uint64_t key = std::uint64_t{row} << 32;
      hints[g] = index.for_each_overlap(g, b.starts[i], b.ends[i], hints[g],
                                        [&](std::uint32_t col) { pairs.add(key | col); });
    }
  }

  m.n_rows = n_rows;
  m.n_cols = peaks.size();
  m.n_fragment_records = fragments.n_records();
  if (cells == nullptr) {
    m.n_fragments = std::move(n_fragments);
    m.total_counts = std::move(total_counts);
  } else {
    m.n_fragments.resize(n_rows);
    m.total_counts.resize(n_rows);
    for (std::size_t r = 0; r < n_rows; ++r) {
      m.n_fragments[r] = n_fragments[m.row_barcodes[r]];
      m.total_counts[r] = total_counts[m.row_barcodes[r]];
    }
  }
  m.median_fragments = median_fragments(m.n_fragments.data(), m.n_fragments.size());
  pairs.finish(m);
  return m;
}

}  // namespace preproc
