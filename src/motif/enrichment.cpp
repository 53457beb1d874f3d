// The enrichment pass and the enriched rows. The pass builds one column -> regulon index
// per call and then walks each ranking row once: a contiguous row is scanned 64 columns
// at a time and only ranks inside rank_limit reach the index; other layouts gather the
// listed columns, a block of motif rows per column when the input is column-major.
#include "motif/enrichment.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#include "core/checked.h"
#include "core/error.h"
#include "core/format.h"
#include "core/parallel.h"
#include "core/recovery.h"
#include "core/text.h"

namespace motif {

using core::max_auc;
using core::rank_limit;
using core::recovery_auc;
using core::Wide;
using core::auc_from_sum;

void validate_zandrel_ranking_inputs(std::size_t n_rows, std::size_t n_cols, std::size_t n_motif_names,
                                     std::size_t n_regulon_names, const IndexLists& regulon_gene_indices) {
  if (n_motif_names != n_rows)
    core::raise_value(core::cat("motif_names has length ", n_motif_names, " but rankings has ", n_rows, " motif rows"));
  if (n_regulon_names != regulon_gene_indices.size())
    core::raise_value(core::cat("len(regulon_names)=", n_regulon_names,
                                " mismatch len(regulon_gene_indices)=", regulon_gene_indices.size()));
  for (std::size_t r = 0; r < regulon_gene_indices.size(); ++r) {
    for (const std::uint64_t g : regulon_gene_indices[r]) {
      if (g >= n_cols) core::raise_value(core::cat("regulon[", r, "] has gene index ", g, " >= n_genes ", n_cols));
    }
  }
}

void validate_projected_rank_universe(std::size_t n_cols, std::uint64_t rank_universe_size) {
  if (rank_universe_size == 0) core::raise_value("rank_universe_size must be positive");
  if (rank_universe_size < n_cols)
    core::raise_value(
        core::cat("rank_universe_size ", rank_universe_size, " is smaller than projected ranking columns ", n_cols));
}

namespace {

// The regulons turned inside out: for every listed column, the regulons that list it,
// once per listing, grouped by column in ascending column order. Each group is padded to
// a multiple of four with the id of a sink slot past the last regulon, so a hit adds in
// fixed steps of four.
struct ColumnIndex {
  core::Vec<std::uint64_t> cols;   // distinct listed columns, ascending
  core::Vec<std::size_t> starts;   // cols.size() + 1 offsets into regs
  core::Vec<std::uint32_t> regs;   // regulon of each listing, or the sink
  core::Vec<std::size_t> by_col;   // n_cols + 1 offsets into regs; empty when n_cols dwarfs the listings
};

constexpr std::size_t kStep = 4;

std::size_t padded(std::size_t n) { return core::add_size(n, kStep - 1) / kStep * kStep; }

// Requires lists.size() < 2^32 - 1 (the sink's id is lists.size()).
ColumnIndex build_index(const IndexLists& lists, std::size_t n_cols) {
  const auto sink = static_cast<std::uint32_t>(lists.size());
  std::size_t total = 0;
  for (const auto& l : lists) total = core::add_size(total, l.size());
  ColumnIndex ix;
  // A per-column table costs n_cols; it is only built when that stays within a small
  // multiple of the listings (a zero-stride view can have any number of columns).
  if (n_cols <= core::add_size(core::mul_size(total, 2), 4096)) {
    // Not core/buckets.h's sort: each column's run is padded with the sink to whole kStep adds.
    core::Vec<std::size_t> cursor(n_cols, 0);
    for (const auto& l : lists)
      for (const std::uint64_t g : l) ++cursor[g];
    ix.by_col.resize(n_cols + 1);
    ix.by_col[0] = 0;
    std::size_t n_listed = 0;
    for (std::size_t g = 0; g < n_cols; ++g) {
      n_listed += cursor[g] != 0;
      ix.by_col[g + 1] = core::add_size(ix.by_col[g], padded(cursor[g]));
      cursor[g] = ix.by_col[g];
    }
    ix.regs.assign(ix.by_col[n_cols], sink);
    for (std::size_t r = 0; r < lists.size(); ++r)
      for (const std::uint64_t g : lists[r]) ix.regs[cursor[g]++] = static_cast<std::uint32_t>(r);
    ix.cols.resize(n_listed);
    ix.starts.resize(n_listed + 1);
    std::size_t j = 0;
    for (std::size_t g = 0; g < n_cols; ++g) {
      if (ix.by_col[g + 1] == ix.by_col[g]) continue;
      ix.cols[j] = g;
      ix.starts[j++] = ix.by_col[g];
    }
    ix.starts[n_listed] = ix.by_col[n_cols];
    return ix;
  }
  core::Vec<std::pair<std::uint64_t, std::uint32_t>> pairs;
  pairs.reserve(total);
  for (std::size_t r = 0; r < lists.size(); ++r)
    for (const std::uint64_t g : lists[r]) pairs.emplace_back(g, static_cast<std::uint32_t>(r));
  std::sort(pairs.begin(), pairs.end());
  std::size_t n_listed = 0, size = 0;
  for (std::size_t k = 0, e; k < total; k = e) {
    for (e = k + 1; e < total && pairs[e].first == pairs[k].first;) ++e;
    ++n_listed;
    size = core::add_size(size, padded(e - k));
  }
  ix.cols.resize(n_listed);
  ix.starts.resize(n_listed + 1);
  ix.regs.assign(size, sink);
  std::size_t j = 0, at = 0;
  for (std::size_t k = 0, e; k < total; k = e) {
    ix.cols[j] = pairs[k].first;
    ix.starts[j++] = at;
    for (e = k; e < total && pairs[e].first == pairs[k].first; ++e) ix.regs[at + (e - k)] = pairs[e].second;
    at += padded(e - k);
  }
  ix.starts[n_listed] = at;
  return ix;
}

// One pass over the rows of `rk`. Acc holds the sums S: 64 bits when every max_auc fits
// in 64 bits (then every S does too), 128 bits otherwise.
template <class T, class Acc>
struct Pass {
  using U = std::make_unsigned_t<T>;

  const core::View2<T>& rk;
  const ColumnIndex& ix;
  const core::Vec<Acc>& max_aucs;
  std::int64_t limit;
  float* out;
  std::size_t n_regulons;
  std::size_t n_sums;  // per motif row: one per regulon and the sink
  // A rank r counts when U(r) < lim: negatives turn huge, and for the narrow types a
  // rank_limit beyond their range lets every non-negative rank through.
  U lim;

  Pass(const core::View2<T>& rk_, const ColumnIndex& ix_, const core::Vec<Acc>& max_aucs_, std::int64_t limit_,
       float* out_)
      : rk(rk_),
        ix(ix_),
        max_aucs(max_aucs_),
        limit(limit_),
        out(out_),
        n_regulons(max_aucs_.size()),
        n_sums(max_aucs_.size() + 1) {
    constexpr std::int64_t t_max = std::numeric_limits<T>::max();
    lim = limit > t_max ? static_cast<U>(static_cast<U>(t_max) + 1) : static_cast<U>(limit);
  }

  const std::byte* at(std::size_t m, std::uint64_t g) const {
    return rk.data + static_cast<std::ptrdiff_t>(m) * rk.row_stride +
           static_cast<std::ptrdiff_t>(g) * rk.col_stride;
  }
  std::uint64_t weight(T rank) const { return static_cast<std::uint64_t>(limit - static_cast<std::int64_t>(rank)); }
  // acc holds n_regulons + 1 sums, the last one the sink of the padding.
  void scatter(Acc* acc, std::size_t k0, std::size_t k1, std::uint64_t w) const {
    const std::uint32_t* regs = ix.regs.data();
    for (std::size_t k = k0; k < k1; k += kStep) {
      acc[regs[k]] += w;
      acc[regs[k + 1]] += w;
      acc[regs[k + 2]] += w;
      acc[regs[k + 3]] += w;
    }
  }
  void finish(const Acc* acc, std::size_t m) const {
    float* row = out + m * n_regulons;
    for (std::size_t r = 0; r < n_regulons; ++r) row[r] = auc_from_sum(acc[r], max_aucs[r]);
  }

  // Bit i set when the rank at addr(i) counts, for i < n <= 64. The flags are formed a
  // byte each, which vectorises for runs of adjacent elements, and packed eight at a time
  // by one multiplication, so finding the few counted ranks costs no branch per element.
  template <class Addr>
  std::uint64_t counted(Addr&& addr, std::size_t n) const {
    std::uint8_t flag[64] = {};
    for (std::size_t i = 0; i < n; ++i) flag[i] = static_cast<U>(core::load<T>(addr(i))) < lim;
    std::uint64_t mask = 0;
    for (unsigned w = 0; w < 8; ++w) {
      std::uint64_t bytes;
      std::memcpy(&bytes, flag + 8 * w, 8);
      mask |= ((bytes * 0x0102040810204080ull) >> 56) << (8 * w);
    }
    return mask;
  }

  // Contiguous row, read end to end; only the counted ranks reach the index.
  void scan_row(Acc* acc, std::size_t m) const {
    const std::byte* row = at(m, 0);
    const std::size_t* by_col = ix.by_col.data();
    for (std::size_t g0 = 0; g0 < rk.cols; g0 += 64) {
      const std::byte* block = row + g0 * sizeof(T);
      const std::size_t n = std::min<std::size_t>(64, rk.cols - g0);
      std::uint64_t mask = counted([&](std::size_t i) { return block + i * sizeof(T); }, n);
      while (mask != 0) {
        const std::size_t g = g0 + static_cast<std::size_t>(std::countr_zero(mask));
        mask &= mask - 1;
        scatter(acc, by_col[g], by_col[g + 1], weight(core::load<T>(row + g * sizeof(T))));
      }
    }
  }

  // One row through the listed columns only.
  void gather_row(Acc* acc, std::size_t m) const {
    const std::size_t n_listed = ix.cols.size();
    for (std::size_t j0 = 0; j0 < n_listed; j0 += 64) {
      const std::uint64_t* cols = ix.cols.data() + j0;
      const std::size_t n = std::min<std::size_t>(64, n_listed - j0);
      std::uint64_t mask = counted([&](std::size_t i) { return at(m, cols[i]); }, n);
      while (mask != 0) {
        const std::size_t j = j0 + static_cast<std::size_t>(std::countr_zero(mask));
        mask &= mask - 1;
        scatter(acc, ix.starts[j], ix.starts[j + 1], weight(core::load<T>(at(m, ix.cols[j]))));
      }
    }
  }

  // Rows m0 .. m0 + n_rows - 1 through the listed columns, the motif loop innermost, so
  // column-major input is read in runs down each column; acc holds n_rows blocks of sums.
  void gather_tile(Acc* acc, std::size_t m0, std::size_t n_rows) const {
    const std::ptrdiff_t rs = rk.row_stride;
    const bool adjacent = rs == static_cast<std::ptrdiff_t>(sizeof(T));
    for (std::size_t j = 0; j < ix.cols.size(); ++j) {
      const std::size_t k0 = ix.starts[j], k1 = ix.starts[j + 1];
      for (std::size_t t0 = 0; t0 < n_rows; t0 += 64) {
        const std::byte* p = at(m0 + t0, ix.cols[j]);
        const std::size_t n = std::min<std::size_t>(64, n_rows - t0);
        std::uint64_t mask =
            adjacent ? counted([&](std::size_t i) { return p + i * sizeof(T); }, n)
                     : counted([&](std::size_t i) { return p + static_cast<std::ptrdiff_t>(i) * rs; }, n);
        while (mask != 0) {
          const std::size_t t = static_cast<std::size_t>(std::countr_zero(mask));
          mask &= mask - 1;
          const T v = core::load<T>(p + static_cast<std::ptrdiff_t>(t) * rs);
          scatter(acc + (t0 + t) * n_sums, k0, k1, weight(v));
        }
      }
    }
  }

  void run(Walk walk) const {
    const std::size_t n_motifs = rk.rows;
    // Column-major tiles: 64 motif rows (one mask) of each listed column per visit, fewer
    // when the tile's sums would pass about 1 MiB.
    std::size_t tile = 1;
    if (walk == Walk::TileGather) {
      const std::size_t by_sums = std::max<std::size_t>(1, (std::size_t{1} << 20) / (sizeof(Acc) * n_sums));
      tile = std::min<std::size_t>(64, by_sums);
    }
    const std::size_t n_tiles = n_motifs / tile + (n_motifs % tile != 0);
    const std::size_t reads = walk == Walk::Scan ? rk.cols : ix.cols.size();
    const std::size_t per_tile = std::max<std::size_t>(1, tile * (reads + n_regulons));
    const std::size_t grain = std::max<std::size_t>(1, (std::size_t{1} << 16) / per_tile);
    core::parallel_for(n_tiles, grain, [&](std::size_t begin, std::size_t end) {
      core::Vec<Acc> acc(core::mul_size(tile, n_sums));
      for (std::size_t i = begin; i < end; ++i) {
        const std::size_t m0 = i * tile;
        const std::size_t n_rows = std::min(tile, n_motifs - m0);
        std::fill(acc.begin(), acc.begin() + static_cast<std::ptrdiff_t>(n_rows * n_sums), Acc{0});
        if (walk == Walk::Scan) {
          scan_row(acc.data(), m0);
        } else if (walk == Walk::Gather) {
          gather_row(acc.data(), m0);
        } else {
          gather_tile(acc.data(), m0, n_rows);
        }
        for (std::size_t t = 0; t < n_rows; ++t) finish(acc.data() + t * n_sums, m0 + t);
      }
    });
  }
};

template <class T>
Walk choose_walk(const core::View2<T>& rk, const ColumnIndex& ix) {
  const auto es = static_cast<std::ptrdiff_t>(sizeof(T));
  if (rk.rows > 1 && core::stride_magnitude(rk.row_stride) < core::stride_magnitude(rk.col_stride))
    return Walk::TileGather;
  // Scanning pays when the listed columns are a fair share of the row.
  if (rk.col_stride == es && !ix.by_col.empty() && ix.cols.size() * 8 >= rk.cols) return Walk::Scan;
  return Walk::Gather;
}

template <class T>
void reference_pass(const core::View2<T>& rk, const IndexLists& lists, std::int64_t limit, float* out) {
  const std::size_t n_regulons = lists.size();
  for (std::size_t m = 0; m < rk.rows; ++m)
    for (std::size_t r = 0; r < n_regulons; ++r)
      out[m * n_regulons + r] =
          recovery_auc(lists[r].data(), lists[r].size(), limit, [&](std::uint64_t g) { return rk(m, g); });
}

template <class T, class Acc>
void fast_pass(const core::View2<T>& rk, const IndexLists& lists, std::int64_t limit, Walk walk, float* out) {
  core::Vec<Acc> max_aucs(lists.size());
  for (std::size_t r = 0; r < lists.size(); ++r) max_aucs[r] = static_cast<Acc>(max_auc(limit, lists[r].size()));
  const ColumnIndex ix = build_index(lists, rk.cols);
  if (walk == Walk::Auto) walk = choose_walk(rk, ix);
  // A forced scan needs what the automatic choice checks for.
  if (walk == Walk::Scan && (rk.col_stride != static_cast<std::ptrdiff_t>(sizeof(T)) || ix.by_col.empty()))
    walk = Walk::Gather;
  Pass<T, Acc>(rk, ix, max_aucs, limit, out).run(walk);
}

template <class T>
core::Vec<float> auc_pass(const core::View2<T>& rk, const IndexLists& lists, std::int64_t limit, Walk walk) {
  const std::size_t n_regulons = lists.size();
  core::Vec<float> auc(core::mul_size(rk.rows, n_regulons), 0.0f);
  if (n_regulons == 0 || limit == 0 || rk.rows == 0) return auc;
  // The index names regulons by 32-bit ids; beyond that only the plain pass applies.
  if (walk == Walk::Reference || n_regulons >= std::numeric_limits<std::uint32_t>::max()) {
    reference_pass(rk, lists, limit, auc.data());
    return auc;
  }
  bool wide = false;
  for (const auto& l : lists) wide = wide || max_auc(limit, l.size()) > std::numeric_limits<std::uint64_t>::max();
  if (wide) {
    fast_pass<T, Wide>(rk, lists, limit, walk, auc.data());
  } else {
    fast_pass<T, std::uint64_t>(rk, lists, limit, walk, auc.data());
  }
  return auc;
}

}  // namespace

template <class T>
core::Vec<float> zandrel_auc_from_integer_rankings(const core::View2<T>& rankings,
                                                   const IndexLists& regulon_gene_indices, float top_frac, Walk walk) {
  return auc_pass(rankings, regulon_gene_indices, rank_limit(top_frac, rankings.cols), walk);
}

template <class T>
core::Vec<float> zandrel_auc_from_projected_integer_rankings(const core::View2<T>& rankings,
                                                             const IndexLists& regulon_gene_indices, float top_frac,
                                                             std::uint64_t rank_universe_size, Walk walk) {
  return auc_pass(rankings, regulon_gene_indices, rank_limit(top_frac, rank_universe_size), walk);
}

// The element types of the three twins.
template core::Vec<float> zandrel_auc_from_integer_rankings(const core::View2<std::int16_t>&, const IndexLists&, float,
                                                            Walk);
template core::Vec<float> zandrel_auc_from_integer_rankings(const core::View2<std::int32_t>&, const IndexLists&, float,
                                                            Walk);
template core::Vec<float> zandrel_auc_from_integer_rankings(const core::View2<std::int64_t>&, const IndexLists&, float,
                                                            Walk);
template core::Vec<float> zandrel_auc_from_projected_integer_rankings(const core::View2<std::int16_t>&,
                                                                      const IndexLists&, float, std::uint64_t, Walk);
template core::Vec<float> zandrel_auc_from_projected_integer_rankings(const core::View2<std::int32_t>&,
                                                                      const IndexLists&, float, std::uint64_t, Walk);
template core::Vec<float> zandrel_auc_from_projected_integer_rankings(const core::View2<std::int64_t>&,
                                                                      const IndexLists&, float, std::uint64_t, Walk);

namespace {

// Per-regulon mean and deviation over all motifs, each regulon adding its AUCs one at a
// time in motif order in float32; the matrix is read row by row, which keeps that order.
// A regulon without a usable deviation gets NaN for both, so its NES is NaN.
struct RegulonStats {
  core::Vec<float> mean, sd;
};

RegulonStats regulon_stats(const float* auc, std::size_t n_motifs, std::size_t n_regulons,
                           core::Vec<std::uint32_t>& degenerate_regulons) {
  RegulonStats st;
  const float n = static_cast<float>(n_motifs);
  st.mean.assign(n_regulons, 0.0f);
  float* mean = st.mean.data();
  for (std::size_t m = 0; m < n_motifs; ++m) {
    const float* a = auc + m * n_regulons;
    for (std::size_t r = 0; r < n_regulons; ++r) mean[r] += a[r];
  }
  for (std::size_t r = 0; r < n_regulons; ++r) mean[r] /= n;
  st.sd.assign(n_regulons, 0.0f);
  float* sd = st.sd.data();
  for (std::size_t m = 0; m < n_motifs; ++m) {
    const float* a = auc + m * n_regulons;
    for (std::size_t r = 0; r < n_regulons; ++r) {
      const float d = a[r] - mean[r];
      sd[r] += d * d;
    }
  }
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (std::size_t r = 0; r < n_regulons; ++r) {
    float var = sd[r] / n;
    if (!(var > 0.0f)) var = 0.0f;  // NaN too
    sd[r] = std::sqrt(var);
    if (sd[r] < 1e-6f) {
      degenerate_regulons.push_back(static_cast<std::uint32_t>(r));
      mean[r] = nan;
      sd[r] = nan;
    }
  }
  return st;
}

// The NES of regulon r at AUC a; NaN where the regulon has no statistics. Written once
// for the row loops and the sorted rows alike, so both give the same bits.
inline float nes_of(float a, const float* mean, const float* sd, std::size_t r) {
  const float q = (a - mean[r]) / sd[r];
  return mean[r] != mean[r] ? std::numeric_limits<float>::quiet_NaN() : q;
}

// The NES of one motif row. The quotient is taken for every regulon and then replaced,
// so the loop has no branch.
void nes_row(const float* a, const RegulonStats* st, std::size_t n_regulons, float* nes) {
  if (st == nullptr) {
    std::fill(nes, nes + n_regulons, std::numeric_limits<float>::quiet_NaN());
    return;
  }
  const float* mean = st->mean.data();
  const float* sd = st->sd.data();
  for (std::size_t r = 0; r < n_regulons; ++r) nes[r] = nes_of(a[r], mean, sd, r);
}

struct Filters {
  float auc_threshold;
  bool by_nes;
  float nes_threshold;
  bool keep_auc(float a) const { return !(auc_threshold > a); }
  bool keep(float a, float nes) const {
    return keep_auc(a) && (!by_nes || (std::isfinite(nes) && !(nes_threshold > nes)));
  }
};

// Descending AUC as an ascending unsigned key: the total-order key of float32, inverted,
// with -0.0 and +0.0 on one key as they compare equal. AUCs are never -0.0 (a quotient of
// non-negative sums), so the AUC is read back from its key.
inline std::uint32_t descending_key(float a) { return ~core::total_order_bits(std::bit_cast<std::uint32_t>(a + 0.0f)); }
inline float from_descending_key(std::uint32_t k) { return std::bit_cast<float>(core::from_total_order_bits(~k)); }

static_assert(sizeof(std::size_t) == 8, "rows are sorted as 64-bit words in size_t columns");

// A stable LSD radix sort of 64-bit words by their upper 32 bits, in digits of 11, 11
// and 10 bits. The caller counts the digits while it writes the words (count()), then
// sort() scatters once for each digit whose values are not all alike, swapping the words
// and the spare buffer (both as long) after each scatter.
class UpperRadix {
 public:
  UpperRadix() : count_(3 * kBuckets, 0) {}
  void count(std::size_t word) {
    const auto hi = static_cast<std::uint32_t>(word >> 32);
    ++count_[hi & 0x7ff];
    ++count_[kBuckets + ((hi >> 11) & 0x7ff)];
    ++count_[2 * kBuckets + (hi >> 22)];
  }
  void sort(core::RawVec<std::size_t>& v, core::RawVec<std::size_t>& spare) {
    const std::size_t n = v.size();
    unsigned shift = 32;
    for (unsigned d = 0; d < 3; ++d) {
      std::size_t* c = count_.data() + d * kBuckets;
      const std::size_t mask = (std::size_t{1} << kWidth[d]) - 1;
      if (n != 0 && c[(v[0] >> shift) & mask] != n) {
        std::size_t at = 0;
        for (std::size_t b = 0; b <= mask; ++b) {
          const std::size_t k = c[b];
          c[b] = at;
          at += k;
        }
        std::size_t* out = spare.data();
        for (const std::size_t x : v) out[c[(x >> shift) & mask]++] = x;
        v.swap(spare);
      }
      shift += kWidth[d];
    }
  }

 private:
  static constexpr unsigned kWidth[3] = {11, 11, 10};  // from bit 32 up
  static constexpr std::size_t kBuckets = std::size_t{1} << 11;
  core::Vec<std::size_t> count_;
};

// The plain form: rows pushed in candidate order, then a stable sort by AUC.
EnrichmentRows rows_by_stable_sort(const float* auc, std::size_t n_motifs, std::size_t n_regulons,
                                   const RegulonStats* st, const Filters& filters) {
  EnrichmentRows kept;
  core::Vec<float> nes(n_regulons);
  for (std::size_t m = 0; m < n_motifs; ++m) {
    const float* a = auc + m * n_regulons;
    nes_row(a, st, n_regulons, nes.data());
    for (std::size_t r = 0; r < n_regulons; ++r) {
      if (!filters.keep(a[r], nes[r])) continue;
      kept.regulons.push_back(r);
      kept.motifs.push_back(m);
      kept.aucs.push_back(a[r]);
      kept.nes.push_back(nes[r]);
    }
  }
  const std::size_t n_rows = kept.aucs.size();
  core::Vec<std::size_t> order(n_rows);
  for (std::size_t i = 0; i < n_rows; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t x, std::size_t y) { return kept.aucs[x] > kept.aucs[y]; });
  EnrichmentRows rows;
  rows.regulons.resize(n_rows);
  rows.motifs.resize(n_rows);
  rows.aucs.resize(n_rows);
  rows.nes.resize(n_rows);
  for (std::size_t i = 0; i < n_rows; ++i) {
    const std::size_t k = order[i];
    rows.regulons[i] = kept.regulons[k];
    rows.motifs[i] = kept.motifs[k];
    rows.aucs[i] = kept.aucs[k];
    rows.nes[i] = kept.nes[k];
  }
  return rows;
}

// The same rows as words (descending-AUC key above, candidate position m x n_regulons + r
// below) sorted by a radix sort: equal keys keep candidate order. Each sorted word gives
// back the motif, the regulon, the AUC and (recomputed) the NES, so nothing is gathered.
// The words live in the motif and regulon columns themselves. Requires n_motifs x
// n_regulons below 2^32.
EnrichmentRows rows_by_radix(const float* auc, std::size_t n_motifs, std::size_t n_regulons,
                             const RegulonStats* st, const Filters& filters) {
  core::Vec<float> nes(filters.by_nes ? n_regulons : 0);
  std::size_t n_rows = 0;
  for (std::size_t m = 0; m < n_motifs; ++m) {
    const float* a = auc + m * n_regulons;
    if (filters.by_nes) {
      nes_row(a, st, n_regulons, nes.data());
      for (std::size_t r = 0; r < n_regulons; ++r) n_rows += filters.keep(a[r], nes[r]);
    } else {
      for (std::size_t r = 0; r < n_regulons; ++r) n_rows += filters.keep_auc(a[r]);
    }
  }
  EnrichmentRows rows;
  if (n_rows == 0) return rows;
  // The words go to the motif column, the spare buffer is the regulon column.
  rows.motifs = core::fresh_buffer<std::size_t>(n_rows);
  rows.regulons = core::fresh_buffer<std::size_t>(n_rows);
  std::size_t* words = rows.motifs.data();
  UpperRadix radix;
  std::size_t i = 0;
  for (std::size_t m = 0; m < n_motifs; ++m) {
    const float* a = auc + m * n_regulons;
    if (filters.by_nes) nes_row(a, st, n_regulons, nes.data());
    for (std::size_t r = 0; r < n_regulons; ++r) {
      if (filters.by_nes ? !filters.keep(a[r], nes[r]) : !filters.keep_auc(a[r])) continue;
      // The same test as in the count, on the same values: i stays below n_rows.
      const std::size_t word = (std::size_t{descending_key(a[r])} << 32) | (m * n_regulons + r);
      words[i++] = word;
      radix.count(word);
    }
  }
  radix.sort(rows.motifs, rows.regulons);
  rows.aucs = core::fresh_buffer<float>(n_rows);
  rows.nes = core::fresh_buffer<float>(n_rows);
  const auto n_reg = static_cast<std::uint32_t>(n_regulons);
  const float* mean = st != nullptr ? st->mean.data() : nullptr;
  const float* sd = st != nullptr ? st->sd.data() : nullptr;
  std::size_t* motifs = rows.motifs.data();
  std::size_t* regulons = rows.regulons.data();
  for (std::size_t j = 0; j < n_rows; ++j) {
    const std::size_t w = motifs[j];
    const auto pos = static_cast<std::uint32_t>(w);
    const std::uint32_t m = pos / n_reg, r = pos - m * n_reg;
    const float a = from_descending_key(static_cast<std::uint32_t>(w >> 32));
    motifs[j] = m;
    regulons[j] = r;
    rows.aucs[j] = a;
    rows.nes[j] = st != nullptr ? nes_of(a, mean, sd, r) : std::numeric_limits<float>::quiet_NaN();
  }
  return rows;
}

}  // namespace

EnrichmentRows zandrel_enrichment_rows_impl(const core::Vec<float>& auc_matrix, std::size_t n_motifs,
                                            std::size_t n_regulons, float auc_threshold,
                                            std::optional<float> nes_threshold, std::uint64_t nes_min_motifs,
                                            RowsSort sort) {
  const bool nes_skipped = n_motifs < nes_min_motifs;
  const bool with_stats = n_motifs >= 1 && !nes_skipped;
  core::Vec<std::uint32_t> degenerate;
  RegulonStats stats;
  if (with_stats) stats = regulon_stats(auc_matrix.data(), n_motifs, n_regulons, degenerate);
  const RegulonStats* st = with_stats ? &stats : nullptr;
  const Filters filters{auc_threshold, nes_threshold.has_value(), nes_threshold.value_or(0.0f)};
  // Candidate positions must fit below the key in one word.
  const bool narrow = n_regulons == 0 || n_motifs <= (std::uint64_t{1} << 32) / n_regulons;
  EnrichmentRows rows = sort == RowsSort::Radix && narrow
                            ? rows_by_radix(auc_matrix.data(), n_motifs, n_regulons, st, filters)
                            : rows_by_stable_sort(auc_matrix.data(), n_motifs, n_regulons, st, filters);
  rows.degenerate_regulons = std::move(degenerate);
  rows.nes_skipped = nes_skipped;
  return rows;
}

}  // namespace motif
