// The count matrix is built from (row, column) events, one per overlap found while the
// records stream by: the events are bucketed by row, each row's columns sorted and
// run-length counted. Nothing per record is kept beyond its events.
#include "preproc/matrix.h"

#include <algorithm>
#include <cmath>
#include <limits>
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

// (row << 32 | column) events in fixed blocks: no copy and no slack of a doubling buffer,
// and each block is released as soon as it has been read for the last time.
class Events {
 public:
  static constexpr std::size_t kBlock = std::size_t{1} << 20;
  void push(std::uint64_t e) {
    if (blocks_.empty() || blocks_.back().size() == kBlock) {
      blocks_.emplace_back();
      blocks_.back().reserve(kBlock);
    }
    blocks_.back().push_back(e);
  }
  std::size_t size() const { return blocks_.empty() ? 0 : (blocks_.size() - 1) * kBlock + blocks_.back().size(); }
  template <class F>
  void for_each(F&& f) const {
    for (const auto& b : blocks_)
      for (const std::uint64_t e : b) f(e);
  }
  // As for_each, freeing the blocks on the way.
  template <class F>
  void drain(F&& f) {
    for (auto& b : blocks_) {
      for (const std::uint64_t e : b) f(e);
      core::Vec<std::uint64_t>().swap(b);
    }
    blocks_.clear();
  }

 private:
  std::vector<core::Vec<std::uint64_t>> blocks_;
};

// CSR from the events, which are released on the way.
void events_to_csr(Events& events, CellPeakMatrix& m) {
  const std::size_t n_rows = m.n_rows;
  core::Vec<std::uint64_t> offsets(n_rows + 1, 0);
  events.for_each([&](std::uint64_t e) { ++offsets[(e >> 32) + 1]; });
  for (std::size_t r = 0; r < n_rows; ++r) offsets[r + 1] += offsets[r];
  core::Vec<std::uint32_t> cols(events.size());
  {
    core::Vec<std::uint64_t> fill(offsets.begin(), offsets.end() - 1);
    events.drain([&](std::uint64_t e) { cols[fill[e >> 32]++] = static_cast<std::uint32_t>(e); });
  }

  // Each row sorted in place and its distinct columns counted, so that the stored arrays
  // are allocated at their final size.
  m.indptr.assign(n_rows + 1, 0);
  for (std::size_t r = 0; r < n_rows; ++r) {
    const std::size_t b = offsets[r], e = offsets[r + 1];
    std::sort(cols.begin() + static_cast<std::ptrdiff_t>(b), cols.begin() + static_cast<std::ptrdiff_t>(e));
    std::size_t distinct = 0;
    for (std::size_t k = b; k < e; ++k) distinct += k == b || cols[k] != cols[k - 1];
    m.indptr[r + 1] = m.indptr[r] + distinct;
  }
  m.indices.resize(m.indptr[n_rows]);
  m.data.resize(m.indptr[n_rows]);
  std::size_t w = 0;
  for (std::size_t r = 0; r < n_rows; ++r) {
    for (std::size_t k = offsets[r]; k < offsets[r + 1]; ++k) {
      if (k > offsets[r] && cols[k] == cols[k - 1]) {
        ++m.data[w - 1];
      } else {
        m.indices[w] = cols[k];
        m.data[w++] = 1;
      }
    }
  }
}

}  // namespace

CellPeakMatrix build_cell_peak_matrix(FragmentReader& fragments, const PeakTable& peaks, const core::Names* cells) {
  PeakIndex index(peaks);
  core::NameMap filter(cells != nullptr ? cells->size() : 0);
  if (cells != nullptr)
    for (std::size_t i = 0; i < cells->size(); ++i) filter.assign((*cells)[i], i);

  CellPeakMatrix m;
  core::Vec<std::uint32_t> group_of_chrom;
  core::Vec<std::size_t> hints(index.n_groups(), 0);
  core::Vec<std::uint32_t> row_of, n_fragments, total_counts;
  Events events;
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
                                        [&](std::uint32_t col) { events.push(key | col); });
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
  events_to_csr(events, m);
  return m;
}

}  // namespace preproc
