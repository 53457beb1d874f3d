// The two cell-scoring kernels. Per cell: keep a small superset of the k best keys, sort
// only what ranks, then add each ranked gene's weight to the regulons listing it through
// a gene -> regulon index. A long row is first cut at a threshold taken from a sample of
// its values (one pass; a row the sample misjudges is keyed whole), then spread over
// value ranges, of which only those up to the k-th key are sorted. Sums are integers, so
// the order in which they are added never shows in a score.
#include "activity/ravelo.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include "core/checked.h"
#include "core/error.h"
#include "core/parallel.h"
#include "core/recovery.h"
#include "core/simd.h"

namespace activity {

namespace {

using core::Wide;

// ---- the gene -> regulon index

// The regulons turned inside out: for each listed gene, ascending, the regulons that list
// it, once per listing, padded to a multiple of kStep with a sink slot past the last
// regulon so a ranked gene adds in fixed steps. A gene finds its run through a per-gene
// offset table when the largest listed gene stays within a small multiple of the
// listings, else by binary search of the listed genes, so the index never grows with the
// column count.
constexpr std::size_t kStep = 4;

class GeneIndex {
 public:
  // Requires lists.size() < 2^32 - 1 (the sink's id is lists.size()).
  explicit GeneIndex(const IndexLists& lists) : sink_(static_cast<std::uint32_t>(lists.size())) {
    std::size_t total = 0;
    std::uint64_t top = 0;
    for (const auto& l : lists) {
      total = core::add_size(total, l.size());
      for (const std::uint64_t g : l) top = std::max(top, g);
    }
    if (total == 0) return;
    // Listings of one gene come in regulon order; which sum is added first, integer sums
    // do not show anyway.
    if (top <= core::add_size(core::mul_size(total, 2), 4096)) {
      const std::size_t n = static_cast<std::size_t>(top) + 1;
      // Not core/buckets.h's sort: each gene's run is padded with the sink to whole kStep adds.
      core::Vec<std::size_t> count(n + 1, 0);
      for (const auto& l : lists)
        for (const std::uint64_t g : l) ++count[g + 1];
      std::size_t padded = 0;
      for (std::size_t g = 0; g < n; ++g) {
        const std::size_t c = count[g + 1];
        if (c == 0) continue;
        genes_.push_back(g);
        starts_.push_back(padded);
        padded = core::add_size(padded, (c + kStep - 1) / kStep * kStep);
      }
      starts_.push_back(padded);
      regs_.assign(padded, sink_);
      core::Vec<std::size_t> cursor(n, 0);
      for (std::size_t s = 0; s < genes_.size(); ++s) cursor[genes_[s]] = starts_[s];
      for (std::size_t r = 0; r < lists.size(); ++r)
        for (const std::uint64_t g : lists[r]) regs_[cursor[g]++] = static_cast<std::uint32_t>(r);
      if (padded <= kNoTable) {
        by_gene_.assign(n + 1, 0);
        std::size_t s = 0;
        for (std::size_t g = 0; g < n; ++g) {
          by_gene_[g] = static_cast<std::uint32_t>(starts_[s]);
          if (genes_[s] == g) ++s;
        }
        by_gene_[n] = static_cast<std::uint32_t>(padded);
      }
      return;
    }
    core::Vec<std::pair<std::uint64_t, std::uint32_t>> pairs;
    pairs.reserve(total);
    for (std::size_t r = 0; r < lists.size(); ++r)
      for (const std::uint64_t g : lists[r]) pairs.emplace_back(g, static_cast<std::uint32_t>(r));
    std::sort(pairs.begin(), pairs.end());
    starts_.push_back(0);
    for (std::size_t i = 0, e; i < total; i = e) {
      for (e = i + 1; e < total && pairs[e].first == pairs[i].first;) ++e;
      genes_.push_back(pairs[i].first);
      for (std::size_t j = i; j < e; ++j) regs_.push_back(pairs[j].second);
      while (regs_.size() % kStep != 0) regs_.push_back(sink_);
      starts_.push_back(regs_.size());
    }
  }

  bool empty() const { return genes_.empty(); }

  // Listed genes by slot, ascending.
  std::size_t n_listed() const { return genes_.size(); }
  std::uint64_t gene(std::size_t slot) const { return genes_[slot]; }

  // Adds w to sums[r] for every listing r of the gene in `slot` (sink listings included;
  // sums has a place for the sink after the last regulon).
  template <class Acc>
  void add_slot(std::size_t slot, Acc w, Acc* sums) const {
    add_run(starts_[slot], starts_[slot + 1], w, sums);
  }

  // Starts loading the listings of `gene` (a hint only).
  void prefetch(std::uint64_t gene) const {
    if (gene + 1 < by_gene_.size()) __builtin_prefetch(regs_.data() + by_gene_[gene]);
  }

  // The same for a gene given by position; a gene no regulon lists adds nothing.
  template <class Acc>
  void add_gene(std::uint64_t gene, Acc w, Acc* sums) const {
    if (!by_gene_.empty()) {
      if (gene + 1 < by_gene_.size()) add_run(by_gene_[gene], by_gene_[gene + 1], w, sums);
      return;
    }
    const auto it = std::lower_bound(genes_.begin(), genes_.end(), gene);
    if (it != genes_.end() && *it == gene) add_slot(static_cast<std::size_t>(it - genes_.begin()), w, sums);
  }

 private:
  static constexpr std::size_t kNoTable = std::numeric_limits<std::uint32_t>::max();

  template <class Acc>
  void add_run(std::size_t begin, std::size_t end, Acc w, Acc* sums) const {
    for (const std::uint32_t *q = regs_.data() + begin, *e = regs_.data() + end; q != e; q += kStep) {
      sums[q[0]] += w;
      sums[q[1]] += w;
      sums[q[2]] += w;
      sums[q[3]] += w;
    }
  }

  std::uint32_t sink_;
  core::Vec<std::uint64_t> genes_;
  core::Vec<std::size_t> starts_;    // per slot, into regs_
  core::Vec<std::uint32_t> regs_;
  core::Vec<std::uint32_t> by_gene_;  // per gene 0..top + 1, into regs_; or empty
};

// ---- selection and sorting of keys

// Per-task scratch of the selection; grown to the longest row seen, never shrunk.
struct SortScratch {
  core::Vec<EntryKey> tmp;
  core::Vec<std::uint32_t> counts;
  void fit(std::size_t n) {
    if (tmp.size() < n) tmp.resize(n);
  }
};

// Sorts a[0, n) ascending, given keys that are nearly in order (each out of place by a
// few positions): insertion, which then moves little, unless it moves too much, when the
// rest is left to a full sort.
void sort_nearly_sorted(EntryKey* a, std::size_t n) {
  std::size_t budget = 8 * n + 64;
  for (std::size_t i = 1; i < n; ++i) {
    const EntryKey x = a[i];
    std::size_t j = i;
    for (; j > 0 && compare_sparse_entry_desc(x, a[j - 1]); --j) {
      a[j] = a[j - 1];
      if (--budget == 0) {
        a[j - 1] = x;  // a[0, i] is again a permutation of the input's first i + 1 keys
        std::sort(a, a + n, compare_sparse_entry_desc);
        return;
      }
    }
    a[j] = x;
  }
}

// The min(k, n) best of keys[0, n), sorted, at the returned pointer (keys, or tmp with
// room for n). Keys are spread, in their order, over about n/2 equal ranges of their value
// words' span, up to the range that completes the first k (every key beyond ranks below
// them all); the ranges then only need sorting within themselves, which the insertion
// pass does in one sweep (a crowded last range is first cut down to what is needed).
const EntryKey* select_sorted(EntryKey* keys, EntryKey* tmp, std::size_t n, std::uint64_t k,
                              core::Vec<std::uint32_t>& counts) {
  const std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>(k, n));
  if (n <= 32 || n > std::numeric_limits<std::uint32_t>::max()) {
    std::nth_element(keys, keys + m, keys + n, compare_sparse_entry_desc);
    std::sort(keys, keys + m, compare_sparse_entry_desc);
    return keys;
  }
  std::uint32_t lo = std::numeric_limits<std::uint32_t>::max(), hi = 0;
  for (std::size_t i = 0; i < n; ++i) {
    lo = std::min(lo, static_cast<std::uint32_t>(keys[i] >> 32));
    hi = std::max(hi, static_cast<std::uint32_t>(keys[i] >> 32));
  }
  unsigned shift = 0;
  while ((static_cast<std::uint64_t>(hi - lo) >> shift) >= n / 2) ++shift;
  const std::size_t n_ranges = static_cast<std::size_t>((hi - lo) >> shift) + 1;
  if (counts.size() < n_ranges) counts.resize(n_ranges);
  std::uint32_t* count = counts.data();
  std::fill(count, count + n_ranges, 0u);
  const auto range_of = [&](EntryKey x) { return (static_cast<std::uint32_t>(x >> 32) - lo) >> shift; };
  for (std::size_t i = 0; i < n; ++i) ++count[range_of(keys[i])];
  std::uint32_t last = 0;
  std::size_t last_begin = 0;
  for (std::size_t held = 0;; ++last) {  // count[r] becomes the start of range r
    last_begin = held;
    held += std::exchange(count[last], static_cast<std::uint32_t>(held));
    if (held >= m) break;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t r = range_of(keys[i]);
    if (r <= last) tmp[count[r]++] = keys[i];
  }
  std::size_t end = count[last];
  if (end - last_begin > 2 * (m - last_begin) + 1024) {
    std::nth_element(tmp + last_begin, tmp + m, tmp + end, compare_sparse_entry_desc);
    end = m;
  }
  sort_nearly_sorted(tmp, end);
  return tmp;
}

// Lists of at least kSampleFrom keys first try a threshold taken from kSample evenly
// spaced entries: everything ranked at or above the sample's j-th best, j well past the
// sample's expected share of the k best, is a small superset of those k; a list the sample
// misjudges (fewer than k kept) goes on whole.
constexpr std::size_t kSample = 512;
constexpr std::size_t kSampleFrom = 4 * kSample;

std::size_t sample_position(std::size_t i, std::size_t n) {
  return static_cast<std::size_t>(static_cast<std::uint64_t>(i) * n / kSample);
}

// The j-th smallest of sample[0, kSample): the bucket that holds it among ~1024 equal
// ranges of the sample's span, then a selection within that bucket only.
std::uint32_t sample_select(std::uint32_t* sample, std::size_t j) {
  std::uint32_t lo = sample[0], hi = sample[0];
  for (std::size_t i = 1; i < kSample; ++i) {
    lo = std::min(lo, sample[i]);
    hi = std::max(hi, sample[i]);
  }
  unsigned shift = 0;
  while (((hi - lo) >> shift) >= 1024) ++shift;
  std::uint32_t count[1024] = {};
  for (std::size_t i = 0; i < kSample; ++i) ++count[(sample[i] - lo) >> shift];
  std::uint32_t bucket = 0;
  std::size_t below = 0;
  while (below + count[bucket] <= j) below += count[bucket++];
  std::size_t m = 0;
  for (std::size_t i = 0; i < kSample; ++i) {
    const std::uint32_t v = sample[i];
    sample[m] = v;
    m += ((v - lo) >> shift) == bucket;
  }
  std::nth_element(sample, sample + (j - below), sample + m);
  return sample[j - below];
}

// j for k of n, or kSample when the threshold would keep about everything.
std::size_t sample_rank(std::uint64_t k, std::size_t n) {
  const double expected = static_cast<double>(k) * kSample / static_cast<double>(n);
  const double j = expected + 3.0 * std::sqrt(expected) + 4.0;
  return j < kSample ? static_cast<std::size_t>(j) : kSample;
}

// The min(k, n) best of keys[0, n), sorted, at the returned pointer (keys or s.tmp).
const EntryKey* best_sorted(EntryKey* keys, std::size_t n, std::uint64_t k, SortScratch& s) {
  s.fit(n);
  EntryKey* other = s.tmp.data();
  if (k < n && n >= kSampleFrom) {
    const std::size_t j = sample_rank(k, n);
    if (j < kSample) {
      std::uint32_t sample[kSample];
      for (std::size_t i = 0; i < kSample; ++i)
        sample[i] = static_cast<std::uint32_t>(keys[sample_position(i, n)] >> 32);
      const std::uint32_t threshold = sample_select(sample, j);
      std::size_t c = 0;
      for (std::size_t i = 0; i < n; ++i) {
        other[c] = keys[i];
        c += static_cast<std::uint32_t>(keys[i] >> 32) <= threshold;
      }
      if (c >= k) {
        std::swap(keys, other);
        n = c;
      }
    }
  }
  return select_sorted(keys, other, n, k, s.counts);
}

// ---- dense rows: the threshold pass on the values themselves

// The value whose descending_value_bits are d (zero comes back as +0).
float value_of_descending_bits(std::uint32_t d) { return std::bit_cast<float>(core::from_total_order_bits(~d)); }

// Lane orders that move the set lanes of an 8-bit mask to the front, for the AVX2 pass.
struct LaneTable {
  alignas(32) std::uint32_t lanes[256][8];
};
constexpr LaneTable make_lane_table() {
  LaneTable t{};
  for (unsigned mask = 0; mask < 256; ++mask) {
    unsigned j = 0;
    for (unsigned i = 0; i < 8; ++i)
      if (mask >> i & 1) t.lanes[mask][j++] = i;
  }
  return t;
}
constexpr LaneTable kLaneTable = make_lane_table();

// The genes g < n with x[g] >= t (so -0 and +0 alike, NaN never), ascending, into out,
// which has room for n + 8 entries; returns their number. Both variants give the same list.
using GenesAtLeastFn = std::size_t (*)(const float*, std::uint32_t, float, std::uint32_t*);

std::size_t genes_at_least_baseline(const float* x, std::uint32_t n, float t, std::uint32_t* out) {
  std::size_t c = 0;
  for (std::uint32_t g = 0; g < n; ++g) {
    out[c] = g;
    c += x[g] >= t;
  }
  return c;
}

[[gnu::target("avx2")]] std::size_t genes_at_least_avx2(const float* x, std::uint32_t n, float t, std::uint32_t* out) {
  const __m256 threshold = _mm256_set1_ps(t);
  const __m256i step = _mm256_set1_epi32(8);
  __m256i genes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  std::size_t c = 0;
  std::uint32_t g = 0;
  for (; g + 8 <= n; g += 8) {
    const __m256 v = _mm256_loadu_ps(x + g);
    const auto mask = static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(v, threshold, _CMP_GE_OQ)));
    const __m256i order = _mm256_load_si256(reinterpret_cast<const __m256i*>(kLaneTable.lanes[mask]));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + c), _mm256_permutevar8x32_epi32(genes, order));
    c += static_cast<std::size_t>(__builtin_popcount(mask));
    genes = _mm256_add_epi32(genes, step);
  }
  for (; g < n; ++g) {
    out[c] = g;
    c += x[g] >= t;
  }
  return c;
}

// The min(k, n) best genes of the dense row x[0, n), as sorted keys. The sampled threshold
// is applied to the values, so only the kept genes get a key; a miss keys every gene.
// `keys` and `genes` have room for n and n + 8.
const EntryKey* best_of_row(const float* x, std::uint32_t n, std::uint64_t k, EntryKey* keys, std::uint32_t* genes,
                            SortScratch& s, GenesAtLeastFn genes_at_least) {
  const std::size_t j = k < n && n >= kSampleFrom ? sample_rank(k, n) : kSample;
  if (j < kSample) {
    std::uint32_t sample[kSample];
    for (std::size_t i = 0; i < kSample; ++i) sample[i] = descending_value_bits(x[sample_position(i, n)]);
    const float threshold = value_of_descending_bits(sample_select(sample, j));
    const std::size_t c = genes_at_least(x, n, threshold, genes);
    if (c >= k) {
      for (std::size_t i = 0; i < c; ++i) keys[i] = entry_key(genes[i], x[genes[i]]);
      return best_sorted(keys, c, k, s);
    }
  }
  for (std::uint32_t g = 0; g < n; ++g) keys[g] = entry_key(g, x[g]);
  if (j < kSample) {  // best_sorted would take the same sample and miss the same way
    s.fit(n);
    return select_sorted(keys, s.tmp.data(), n, k, s.counts);
  }
  return best_sorted(keys, n, k, s);
}

// Starts loading the sampled values of a row that will be ranked soon.
void prefetch_sample(const float* x, std::uint32_t n) {
  if (n < kSampleFrom) return;
  for (std::size_t i = 0; i < kSample; ++i) __builtin_prefetch(x + sample_position(i, n), 0, 1);
}

// ---- scoring

// How many ranked genes ahead the index is asked to start loading listings.
constexpr std::size_t kAhead = 8;

template <class Acc>
struct Scoring {
  std::uint64_t k = 0;
  const GeneIndex* index = nullptr;
  core::Vec<Acc> max_auc;  // per regulon; 0 for an empty list

  // Adds, for i < n, the weight k - (rank0 + i) of every listing of the column of best[i].
  void add(Acc* sums, const EntryKey* best, std::size_t n, std::uint64_t rank0) const {
    for (std::size_t i = 0; i < n; ++i) {
      if (i + kAhead < n) index->prefetch(entry_column(best[i + kAhead]));
      index->add_gene(entry_column(best[i]), static_cast<Acc>(k - (rank0 + i)), sums);
    }
  }
  void write(const Acc* sums, float* out) const {
    for (std::size_t r = 0; r < max_auc.size(); ++r) out[r] = core::auc_from_sum(sums[r], max_auc[r]);
  }
};

// Whether a cell's sums might pass 2^64: at most k ranks are given per cell, each adding
// at most k per listing, so k^2 x the longest list bounds every sum.
bool needs_wide_sums(std::uint64_t k, const IndexLists& lists) {
  std::size_t longest = 0;
  for (const auto& l : lists) longest = std::max(longest, l.size());
  if (k >= (std::uint64_t{1} << 32)) return true;
  const Wide bound = static_cast<Wide>(k) * (k + 1) * longest;
  return bound >> 64 != 0;
}

template <class Acc>
Scoring<Acc> make_scoring(std::uint64_t k, const GeneIndex& index, const IndexLists& lists) {
  Scoring<Acc> s;
  s.k = k;
  s.index = &index;
  s.max_auc.resize(lists.size());
  for (std::size_t r = 0; r < lists.size(); ++r)
    s.max_auc[r] = static_cast<Acc>(core::max_auc(static_cast<std::int64_t>(k), lists[r].size()));
  return s;
}

void check_top_frac(float top_frac) {
  if (!(top_frac > 0.0f && top_frac <= 1.0f)) core::panic("top_frac must be in (0, 1]");
}

// Calls run.template operator()<Acc>() with the accumulator the sums need.
template <class Run>
void with_accumulator(std::uint64_t k, const IndexLists& lists, Run&& run) {
  if (needs_wide_sums(k, lists))
    run.template operator()<Wide>();
  else
    run.template operator()<std::uint64_t>();
}

// Scratch of one worker thread for one kernel run, made on the worker's first task and
// reused by its later ones: a worker runs one task at a time, and tasks are many, so
// scratch per task would be rebuilt (and its pages touched) far more often.
template <class T>
class PerWorker {
 public:
  PerWorker() : slots_(core::worker_slots()) {}
  template <class Make>
  T& get(Make&& make) {
    std::unique_ptr<T>& slot = slots_[core::worker_slot()];
    if (!slot) slot = std::make_unique<T>(make());
    return *slot;
  }

 private:
  core::Vec<std::unique_ptr<T>> slots_;
};

// ---- dense rows

// Cells of one task are read in blocks: a row that is a flat run of floats is used in
// place; otherwise a block of rows is copied out, by a transpose when cells are the
// faster axis (column-major input), by a gather otherwise.
constexpr std::size_t kCellBlock = 16;

// Copies the cells [0, n_cells) of genes [0, n) of a column-major block (gene g's cells
// start at col + g * col_step, one after the other) into rows of `pitch` floats, eight
// genes by eight cells at a time through registers. n_cells is a multiple of 8.
[[gnu::target("avx2")]] void transpose_avx2(const float* col, std::ptrdiff_t col_step, std::size_t n_cells,
                                            std::uint32_t n, float* rows, std::size_t pitch) {
  std::uint32_t g = 0;
  for (; g + 8 <= n; g += 8) {
    for (std::size_t c = 0; c < n_cells; c += 8) {
      __m256 r[8];
      for (int j = 0; j < 8; ++j) r[j] = _mm256_loadu_ps(col + static_cast<std::ptrdiff_t>(g + j) * col_step + c);
      const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
      const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
      const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
      const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
      const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
      const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
      const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
      const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
      const __m256 out[8] = {_mm256_permute2f128_ps(u0, u4, 0x20), _mm256_permute2f128_ps(u1, u5, 0x20),
                             _mm256_permute2f128_ps(u2, u6, 0x20), _mm256_permute2f128_ps(u3, u7, 0x20),
                             _mm256_permute2f128_ps(u0, u4, 0x31), _mm256_permute2f128_ps(u1, u5, 0x31),
                             _mm256_permute2f128_ps(u2, u6, 0x31), _mm256_permute2f128_ps(u3, u7, 0x31)};
      for (int i = 0; i < 8; ++i) _mm256_storeu_ps(rows + (c + i) * pitch + g, out[i]);
    }
  }
  for (; g < n; ++g)
    for (std::size_t c = 0; c < n_cells; ++c) rows[c * pitch + g] = col[static_cast<std::ptrdiff_t>(g) * col_step + c];
}

enum class RowAccess { InPlace, Transpose, Gather };

RowAccess row_access(const core::View2<float>& m) {
  const auto es = static_cast<std::ptrdiff_t>(sizeof(float));
  if (m.col_stride == es && m.aligned() && m.row_stride % es == 0) return RowAccess::InPlace;
  return core::stride_magnitude(m.row_stride) < core::stride_magnitude(m.col_stride) ? RowAccess::Transpose
                                                                                        : RowAccess::Gather;
}

template <class Acc>
void score_dense(const core::View2<float>& m, const Scoring<Acc>& scoring, float* out, core::Simd simd) {
  const std::size_t n_cells = m.rows, n_regs = scoring.max_auc.size();
  const auto n = static_cast<std::uint32_t>(m.cols);
  const std::uint64_t k = scoring.k;
  const RowAccess access = row_access(m);
  // Column-major runs the AVX2 transpose can load directly: cells adjacent, genes a whole
  // number of floats apart.
  const bool column_runs = access == RowAccess::Transpose && m.aligned() &&
                           m.row_stride == static_cast<std::ptrdiff_t>(sizeof(float)) &&
                           m.col_stride % static_cast<std::ptrdiff_t>(sizeof(float)) == 0;
  // Copied rows lie a cache line more than a row apart: at a power-of-two distance the
  // transpose's sixteen write streams would share cache sets.
  const std::size_t pitch = core::add_size(n, 16);
  const GenesAtLeastFn genes_at_least = core::pick(simd, genes_at_least_baseline, genes_at_least_avx2);
  const bool avx2 = core::usable(simd) != core::Simd::Baseline;
  const auto row_at = [&](std::size_t cell) {
    return reinterpret_cast<const float*>(m.data + static_cast<std::ptrdiff_t>(cell) * m.row_stride);
  };
  struct Scratch {
    core::Vec<EntryKey> keys;
    core::Vec<std::uint32_t> genes;
    SortScratch sort;
    core::Vec<Acc> sums;   // and the index's sink
    core::Vec<float> rows;  // a block of rows copied out
  };
  PerWorker<Scratch> workers;
  core::parallel_for(n_cells, kCellBlock, [&](std::size_t begin, std::size_t end) {
    Scratch& s = workers.get([&] {
      return Scratch{core::Vec<EntryKey>(n), core::Vec<std::uint32_t>(core::add_size(n, 8)), SortScratch{},
                     core::Vec<Acc>(n_regs + 1),
                     core::Vec<float>(access == RowAccess::InPlace ? 0 : core::mul_size(kCellBlock, pitch))};
    });
    auto& rows = s.rows;
    auto& sums = s.sums;
    for (std::size_t c0 = begin; c0 < end; c0 += kCellBlock) {
      const std::size_t n_block = std::min(kCellBlock, end - c0);
      if (access == RowAccess::Transpose) {
        if (column_runs && avx2 && n_block % 8 == 0) {
          transpose_avx2(reinterpret_cast<const float*>(m.data + static_cast<std::ptrdiff_t>(c0) * m.row_stride),
                         m.col_stride / static_cast<std::ptrdiff_t>(sizeof(float)), n_block, n, rows.data(), pitch);
        } else {
          for (std::uint32_t g = 0; g < n; ++g)
            for (std::size_t c = 0; c < n_block; ++c) rows[c * pitch + g] = m(c0 + c, g);
        }
      } else if (access == RowAccess::Gather) {
        for (std::size_t c = 0; c < n_block; ++c)
          for (std::uint32_t g = 0; g < n; ++g) rows[c * pitch + g] = m(c0 + c, g);
      }
      for (std::size_t c = 0; c < n_block; ++c) {
        const float* x = access == RowAccess::InPlace ? row_at(c0 + c) : rows.data() + c * pitch;
        if (access == RowAccess::InPlace && c0 + c + 1 < end) prefetch_sample(row_at(c0 + c + 1), n);
        const EntryKey* best = best_of_row(x, n, k, s.keys.data(), s.genes.data(), s.sort, genes_at_least);
        const auto n_ranked = static_cast<std::size_t>(std::min<std::uint64_t>(k, n));
        std::fill(sums.begin(), sums.end(), Acc{0});
        scoring.add(sums.data(), best, n_ranked, 0);
        scoring.write(sums.data(), out + (c0 + c) * n_regs);
      }
    }
  });
}

// ---- sparse rows

template <class Acc>
void score_csr(const core::CompressedView<float>& csr, std::uint64_t n_genes, const Scoring<Acc>& scoring,
               float* out) {
  const std::size_t n_cells = csr.n_major, n_regs = scoring.max_auc.size();
  const std::uint64_t k = scoring.k;
  const GeneIndex& index = *scoring.index;
  struct Scratch {
    core::Vec<EntryKey> pos, neg;
    core::Vec<std::uint32_t> nonzero;
    SortScratch sort;
    core::Vec<Acc> sums;  // and the index's sink
  };
  PerWorker<Scratch> workers;
  core::parallel_for(n_cells, 32, [&](std::size_t begin, std::size_t end) {
    Scratch& s = workers.get([&] { return Scratch{{}, {}, {}, SortScratch{}, core::Vec<Acc>(n_regs + 1)}; });
    auto& [pos, neg, nonzero, scratch, sums] = s;
    for (std::size_t cell = begin; cell < end; ++cell) {
      const std::uint64_t lo = csr.offsets[cell], hi = csr.offsets[cell + 1];
      pos.clear();
      neg.clear();
      for (std::uint64_t j = lo; j < hi; ++j) {
        const std::int32_t col = csr.indices[j];
        const float v = csr.values[j];
        // Checked before the call, but bounded again: another thread may rewrite it.
        if (col < 0 || static_cast<std::uint64_t>(col) >= n_genes) continue;
        if (v > 0.0f) pos.push_back(entry_key(static_cast<std::uint32_t>(col), v));
        if (v < 0.0f) neg.push_back(entry_key(static_cast<std::uint32_t>(col), v));
      }
      std::fill(sums.begin(), sums.end(), Acc{0});
      std::uint64_t r = 0;  // ranks given
      if (!pos.empty()) {
        const EntryKey* best = best_sorted(pos.data(), pos.size(), k, scratch);
        const std::uint64_t m = std::min<std::uint64_t>(k, pos.size());
        scoring.add(sums.data(), best, static_cast<std::size_t>(m), 0);
        r = m;
      }
      if (r < k) {
        // Zero-valued columns take the next ranks in column order. Only listed genes
        // matter, so walk those: a listed gene g with no non-zero entry has g - below
        // zero-valued columns before it, `below` counting distinct non-zero columns < g.
        // The selection above reordered the positives, so the columns are read again.
        nonzero.clear();
        for (std::uint64_t j = lo; j < hi; ++j) {
          const std::int32_t col = csr.indices[j];
          const float v = csr.values[j];
          if (col >= 0 && static_cast<std::uint64_t>(col) < n_genes && (v > 0.0f || v < 0.0f))
            nonzero.push_back(static_cast<std::uint32_t>(col));
        }
        std::sort(nonzero.begin(), nonzero.end());
        const std::size_t n_nonzero =
            static_cast<std::size_t>(std::unique(nonzero.begin(), nonzero.end()) - nonzero.begin());
        std::size_t below = 0;
        for (std::size_t slot = 0; slot < index.n_listed(); ++slot) {
          const std::uint64_t g = index.gene(slot);
          while (below < n_nonzero && nonzero[below] < g) ++below;
          if (below < n_nonzero && nonzero[below] == g) continue;
          const std::uint64_t rank = r + (g - below);
          if (rank >= k) break;
          index.add_slot(slot, static_cast<Acc>(k - rank), sums.data());
        }
        r = std::min<std::uint64_t>(k, r + (n_genes - n_nonzero));
      }
      if (r < k && !neg.empty()) {
        const EntryKey* best = best_sorted(neg.data(), neg.size(), k - r, scratch);
        const std::uint64_t m = std::min<std::uint64_t>(k - r, neg.size());
        scoring.add(sums.data(), best, static_cast<std::size_t>(m), r);
      }
      scoring.write(sums.data(), out + cell * n_regs);
    }
  });
}

}  // namespace

namespace {

// What both forms share: the checks, the answers that need no ranking, the accumulator.
// score(scoring, out) writes every cell's row in full, so out is filled only when no
// cell is scored.
template <class Score>
core::RawVec<float> score_cells(std::size_t n_cells, std::uint64_t n_genes, const IndexLists& regulons,
                                float top_frac, Score&& score) {
  check_top_frac(top_frac);
  const auto k = static_cast<std::uint64_t>(core::rank_limit(top_frac, n_genes));
  if (regulons.empty()) return {};
  if (regulons.size() >= std::numeric_limits<std::uint32_t>::max()) core::raise_value("too many regulons");
  core::RawVec<float> out(core::mul_size(n_cells, regulons.size()));
  if (k == 0 || n_cells == 0) {
    std::fill(out.begin(), out.end(), 0.0f);
    return out;
  }
  const GeneIndex index(regulons);
  if (index.empty()) {
    std::fill(out.begin(), out.end(), 0.0f);
    return out;
  }
  with_accumulator(k, regulons, [&]<class Acc>() { score(make_scoring<Acc>(k, index, regulons), out.data()); });
  return out;
}

}  // namespace

core::RawVec<float> ravelo_view(const core::View2<float>& expression, const IndexLists& regulons, float top_frac,
                                core::Simd simd) {
  return score_cells(expression.rows, expression.cols, regulons, top_frac, [&](const auto& scoring, float* out) {
    score_dense(expression, scoring, out, simd);
  });
}

core::RawVec<float> ravelo_sparse_csr(const core::CompressedView<float>& csr, std::uint64_t n_genes,
                                      const IndexLists& regulons, float top_frac) {
  return score_cells(csr.n_major, n_genes, regulons, top_frac,
                     [&](const auto& scoring, float* out) { score_csr(csr, n_genes, scoring, out); });
}

}  // namespace activity
