// The two cell-scoring kernels. Per cell: find the k best keys, sort only those k, then
// add each ranked gene's weight to the regulons listing it through a gene -> regulon
// index. A dense row first tries a threshold taken from a sample of its values, which
// keeps a small superset of the k best in one pass; when the sample misjudges the row it
// falls back to nth_element over every key. Sums are integers, so the order in which
// they are added never shows in a score.
#include "activity/ravelo.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "core/checked.h"
#include "core/error.h"
#include "core/parallel.h"
#include "core/recovery.h"

namespace activity {

namespace {

using core::Wide;

// ---- the gene -> regulon index

// The regulons turned inside out: for each listed gene, ascending, the regulons that list
// it, once per listing. Lookups go through a per-gene offset table when the largest listed
// gene stays within a small multiple of the listings, else through a binary search of the
// listed genes, so the index never grows with the column count.
class GeneIndex {
 public:
  explicit GeneIndex(const IndexLists& lists) {
    std::size_t total = 0;
    std::uint64_t top = 0;
    for (const auto& l : lists) {
      total = core::add_size(total, l.size());
      for (const std::uint64_t g : l) top = std::max(top, g);
    }
    if (total == 0) {
      starts_.assign(1, 0);
      return;
    }
    regs_.resize(total);
    if (top <= core::add_size(core::mul_size(total, 2), 4096)) {
      const std::size_t n = static_cast<std::size_t>(top) + 1;
      by_gene_.assign(n + 1, 0);
      for (const auto& l : lists)
        for (const std::uint64_t g : l) ++by_gene_[g + 1];
      std::size_t n_listed = 0;
      for (std::size_t g = 0; g < n; ++g) {
        n_listed += by_gene_[g + 1] != 0;
        by_gene_[g + 1] += by_gene_[g];
      }
      core::Vec<std::size_t> cursor(by_gene_.begin(), by_gene_.end() - 1);
      for (std::size_t r = 0; r < lists.size(); ++r)
        for (const std::uint64_t g : lists[r]) regs_[cursor[g]++] = static_cast<std::uint32_t>(r);
      genes_.reserve(n_listed);
      starts_.reserve(n_listed + 1);
      for (std::size_t g = 0; g < n; ++g) {
        if (by_gene_[g + 1] == by_gene_[g]) continue;
        genes_.push_back(g);
        starts_.push_back(by_gene_[g]);
      }
      starts_.push_back(total);
      return;
    }
    core::Vec<std::pair<std::uint64_t, std::uint32_t>> pairs;
    pairs.reserve(total);
    for (std::size_t r = 0; r < lists.size(); ++r)
      for (const std::uint64_t g : lists[r]) pairs.emplace_back(g, static_cast<std::uint32_t>(r));
    std::sort(pairs.begin(), pairs.end());
    for (std::size_t i = 0; i < total; ++i) {
      if (i == 0 || pairs[i].first != pairs[i - 1].first) {
        genes_.push_back(pairs[i].first);
        starts_.push_back(i);
      }
      regs_[i] = pairs[i].second;
    }
    starts_.push_back(total);
  }

  bool empty() const { return regs_.empty(); }

  struct Regs {
    const std::uint32_t* begin;
    const std::uint32_t* end;
  };

  Regs of(std::uint64_t gene) const {
    if (!by_gene_.empty()) {
      if (gene + 1 >= by_gene_.size()) return {nullptr, nullptr};
      return {regs_.data() + by_gene_[gene], regs_.data() + by_gene_[gene + 1]};
    }
    const auto it = std::lower_bound(genes_.begin(), genes_.end(), gene);
    if (it == genes_.end() || *it != gene) return {nullptr, nullptr};
    return of_slot(static_cast<std::size_t>(it - genes_.begin()));
  }

  // Listed genes by slot, ascending.
  std::size_t n_listed() const { return genes_.size(); }
  std::uint64_t gene(std::size_t slot) const { return genes_[slot]; }
  Regs of_slot(std::size_t slot) const {
    return {regs_.data() + starts_[slot], regs_.data() + starts_[slot + 1]};
  }

 private:
  core::Vec<std::uint64_t> genes_;
  core::Vec<std::size_t> starts_;
  core::Vec<std::uint32_t> regs_;
  core::Vec<std::size_t> by_gene_;  // offsets per gene 0..top, or empty
};

// ---- selection and sorting of keys

// Sorts keys[0, n) ascending by LSD radix over bytes First..7, skipping bytes every key
// shares. With First = 4 the low words (columns) must already ascend along the array: the
// passes are stable, so equal high words keep that order. Returns keys or tmp, whichever
// holds the result.
template <unsigned First>
EntryKey* radix_sort(EntryKey* keys, EntryKey* tmp, std::size_t n) {
  if (n <= 64) {
    std::sort(keys, keys + n, compare_sparse_entry_desc);  // whole keys: the same order
    return keys;
  }
  std::size_t count[8 - First][256];
  std::memset(count, 0, sizeof count);
  for (std::size_t i = 0; i < n; ++i) {
    const EntryKey x = keys[i];
    for (unsigned b = First; b < 8; ++b) ++count[b - First][(x >> (8 * b)) & 0xff];
  }
  for (unsigned b = First; b < 8; ++b) {
    std::size_t* c = count[b - First];
    if (c[(keys[0] >> (8 * b)) & 0xff] == n) continue;
    std::size_t sum = 0;
    for (unsigned v = 0; v < 256; ++v) sum += std::exchange(c[v], sum);
    for (std::size_t i = 0; i < n; ++i) {
      const EntryKey x = keys[i];
      tmp[c[(x >> (8 * b)) & 0xff]++] = x;
    }
    std::swap(keys, tmp);
  }
  return keys;
}

// The min(k, n) best of keys[0, n), sorted, at the returned pointer (keys or tmp; tmp
// holds at least n keys). `columns_ascend`: the keys are in ascending column order.
const EntryKey* best_sorted(EntryKey* keys, EntryKey* tmp, std::size_t n, std::uint64_t k, bool columns_ascend) {
  // Sorting a few more than k costs less than selecting first; far more, it does not.
  if (k < n && n - k > k + 1024) {
    std::nth_element(keys, keys + k, keys + n, compare_sparse_entry_desc);
    return radix_sort<0>(keys, tmp, static_cast<std::size_t>(k));
  }
  return columns_ascend ? radix_sort<4>(keys, tmp, n) : radix_sort<0>(keys, tmp, n);
}

// Rows shorter than this go straight to nth_element; longer ones try the sampled
// threshold first.
constexpr std::size_t kSample = 512;
constexpr std::size_t kSampleFrom = 4 * kSample;

// The k best genes of one dense row x[0, n) (k < n), sorted, or null when the sampled
// threshold kept fewer than k (the caller then ranks every key). Candidates are the genes
// whose key is at most the j-th best sampled key, j set well past the sample's expected
// share of the k best, so a miss is rare; every gene left out ranks below every candidate.
const EntryKey* best_by_sample(const float* x, std::uint32_t n, std::uint64_t k, EntryKey* keys, EntryKey* tmp) {
  const double expected = static_cast<double>(k) * kSample / n;
  const auto j = static_cast<std::size_t>(expected + 3.0 * std::sqrt(expected) + 4.0);
  if (j >= kSample) return nullptr;
  std::uint32_t sample[kSample];
  for (std::size_t i = 0; i < kSample; ++i)
    sample[i] = descending_value_bits(x[static_cast<std::uint64_t>(i) * n / kSample]);
  std::nth_element(sample, sample + j, sample + kSample);
  const std::uint32_t threshold = sample[j];
  std::size_t c = 0;
  for (std::uint32_t g = 0; g < n; ++g) {
    const std::uint32_t d = descending_value_bits(x[g]);
    keys[c] = (static_cast<EntryKey>(d) << 32) | g;
    c += d <= threshold;
  }
  if (c < k) return nullptr;
  return best_sorted(keys, tmp, c, k, true);
}

// ---- scoring

template <class Acc>
struct Scoring {
  std::uint64_t k = 0;
  const GeneIndex* index = nullptr;
  core::Vec<Acc> max_auc;  // per regulon; 0 for an empty list

  // Adds the weight k - rank of every listing of `gene`.
  void add(Acc* sums, std::uint64_t gene, std::uint64_t rank) const {
    const auto regs = index->of(gene);
    const Acc w = static_cast<Acc>(k - rank);
    for (const std::uint32_t* r = regs.begin; r != regs.end; ++r) sums[*r] += w;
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

// ---- dense rows

// Cells of one task are read in blocks: a row that is a flat run of floats is used in
// place; otherwise a block of rows is copied out, by a transpose when cells are the
// faster axis (column-major input), by a gather otherwise.
constexpr std::size_t kCellBlock = 16;

enum class RowAccess { InPlace, Transpose, Gather };

RowAccess row_access(const core::View2<float>& m) {
  const auto es = static_cast<std::ptrdiff_t>(sizeof(float));
  if (m.col_stride == es && m.aligned() && m.row_stride % es == 0) return RowAccess::InPlace;
  const auto mag = [](std::ptrdiff_t s) { return s < 0 ? -s : s; };
  return mag(m.row_stride) < mag(m.col_stride) ? RowAccess::Transpose : RowAccess::Gather;
}

template <class Acc>
void score_dense(const core::View2<float>& m, const Scoring<Acc>& scoring, float* out) {
  const std::size_t n_cells = m.rows, n_regs = scoring.max_auc.size();
  const auto n = static_cast<std::uint32_t>(m.cols);
  const std::uint64_t k = scoring.k;
  const RowAccess access = row_access(m);
  core::parallel_for(n_cells, kCellBlock, [&](std::size_t begin, std::size_t end) {
    core::Vec<EntryKey> keys(n), tmp(n);
    core::Vec<Acc> sums(n_regs);
    core::Vec<float> rows(access == RowAccess::InPlace ? 0 : core::mul_size(kCellBlock, n));
    for (std::size_t c0 = begin; c0 < end; c0 += kCellBlock) {
      const std::size_t n_block = std::min(kCellBlock, end - c0);
      if (access == RowAccess::Transpose) {
        for (std::uint32_t g = 0; g < n; ++g)
          for (std::size_t c = 0; c < n_block; ++c) rows[c * n + g] = m(c0 + c, g);
      } else if (access == RowAccess::Gather) {
        for (std::size_t c = 0; c < n_block; ++c)
          for (std::uint32_t g = 0; g < n; ++g) rows[c * n + g] = m(c0 + c, g);
      }
      for (std::size_t c = 0; c < n_block; ++c) {
        const float* x = access == RowAccess::InPlace
                             ? reinterpret_cast<const float*>(m.data + static_cast<std::ptrdiff_t>(c0 + c) * m.row_stride)
                             : rows.data() + c * n;
        const EntryKey* best = k < n && n >= kSampleFrom ? best_by_sample(x, n, k, keys.data(), tmp.data()) : nullptr;
        if (best == nullptr) {
          for (std::uint32_t g = 0; g < n; ++g) keys[g] = entry_key(g, x[g]);
          best = best_sorted(keys.data(), tmp.data(), n, k, true);
        }
        const std::size_t n_ranked = static_cast<std::size_t>(std::min<std::uint64_t>(k, n));
        std::fill(sums.begin(), sums.end(), Acc{0});
        for (std::size_t i = 0; i < n_ranked; ++i) scoring.add(sums.data(), entry_column(best[i]), i);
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
  core::parallel_for(n_cells, 32, [&](std::size_t begin, std::size_t end) {
    core::Vec<EntryKey> pos, neg, tmp;
    core::Vec<std::uint32_t> nonzero;
    core::Vec<Acc> sums(n_regs);
    for (std::size_t cell = begin; cell < end; ++cell) {
      pos.clear();
      neg.clear();
      nonzero.clear();
      bool pos_ascend = true, neg_ascend = true;
      for (std::uint64_t j = csr.offsets[cell]; j < csr.offsets[cell + 1]; ++j) {
        const std::int32_t col = csr.indices[j];
        const float v = csr.values[j];
        // Checked before the call, but bounded again: another thread may rewrite it.
        if (col < 0 || static_cast<std::uint64_t>(col) >= n_genes) continue;
        const auto c = static_cast<std::uint32_t>(col);
        if (v > 0.0f) {
          pos_ascend = pos_ascend && (pos.empty() || c > entry_column(pos.back()));
          pos.push_back(entry_key(c, v));
        } else if (v < 0.0f) {
          neg_ascend = neg_ascend && (neg.empty() || c > entry_column(neg.back()));
          neg.push_back(entry_key(c, v));
        } else {
          continue;
        }
        nonzero.push_back(c);
      }
      std::fill(sums.begin(), sums.end(), Acc{0});
      std::uint64_t r = 0;  // ranks given
      if (tmp.size() < std::max(pos.size(), neg.size())) tmp.resize(std::max(pos.size(), neg.size()));
      if (!pos.empty()) {
        const EntryKey* best = best_sorted(pos.data(), tmp.data(), pos.size(), k, pos_ascend);
        const std::uint64_t m = std::min<std::uint64_t>(k, pos.size());
        for (std::uint64_t i = 0; i < m; ++i) scoring.add(sums.data(), entry_column(best[i]), i);
        r = m;
      }
      if (r < k) {
        // Zero-valued columns take the next ranks in column order. Only listed genes
        // matter, so walk those: a listed gene g with no non-zero entry has g - below
        // zero-valued columns before it, `below` counting distinct non-zero columns < g.
        std::sort(nonzero.begin(), nonzero.end());
        const std::size_t n_nonzero =
            static_cast<std::size_t>(std::unique(nonzero.begin(), nonzero.end()) - nonzero.begin());
        std::size_t below = 0;
        for (std::size_t s = 0; s < index.n_listed(); ++s) {
          const std::uint64_t g = index.gene(s);
          while (below < n_nonzero && nonzero[below] < g) ++below;
          if (below < n_nonzero && nonzero[below] == g) continue;
          const std::uint64_t rank = r + (g - below);
          if (rank >= k) break;
          const auto regs = index.of_slot(s);
          const Acc w = static_cast<Acc>(k - rank);
          for (const std::uint32_t* q = regs.begin; q != regs.end; ++q) sums[*q] += w;
        }
        r = std::min<std::uint64_t>(k, r + (n_genes - n_nonzero));
      }
      if (r < k && !neg.empty()) {
        const EntryKey* best = best_sorted(neg.data(), tmp.data(), neg.size(), k - r, neg_ascend);
        const std::uint64_t m = std::min<std::uint64_t>(k - r, neg.size());
        for (std::uint64_t i = 0; i < m; ++i) scoring.add(sums.data(), entry_column(best[i]), r + i);
      }
      scoring.write(sums.data(), out + cell * n_regs);
    }
  });
}

}  // namespace

core::Vec<float> ravelo_view(const core::View2<float>& expression, const IndexLists& regulons, float top_frac) {
  check_top_frac(top_frac);
  const std::uint64_t n_genes = expression.cols;
  const auto k = static_cast<std::uint64_t>(core::rank_limit(top_frac, n_genes));
  if (regulons.empty()) return {};
  if (regulons.size() > std::numeric_limits<std::uint32_t>::max()) core::raise_value("too many regulons");
  core::Vec<float> out(core::mul_size(expression.rows, regulons.size()), 0.0f);
  if (k == 0 || expression.rows == 0) return out;
  const GeneIndex index(regulons);
  if (index.empty()) return out;
  with_accumulator(k, regulons, [&]<class Acc>() {
    score_dense(expression, make_scoring<Acc>(k, index, regulons), out.data());
  });
  return out;
}

core::Vec<float> ravelo_sparse_csr(const core::CompressedView<float>& csr, std::uint64_t n_genes,
                                   const IndexLists& regulons, float top_frac) {
  check_top_frac(top_frac);
  const auto k = static_cast<std::uint64_t>(core::rank_limit(top_frac, n_genes));
  if (regulons.empty()) return {};
  if (regulons.size() > std::numeric_limits<std::uint32_t>::max()) core::raise_value("too many regulons");
  core::Vec<float> out(core::mul_size(csr.n_major, regulons.size()), 0.0f);
  if (k == 0 || csr.n_major == 0) return out;
  const GeneIndex index(regulons);
  if (index.empty()) return out;
  with_accumulator(k, regulons, [&]<class Acc>() {
    score_csr(csr, n_genes, make_scoring<Acc>(k, index, regulons), out.data());
  });
  return out;
}

}  // namespace activity
