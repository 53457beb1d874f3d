// The enrichment pass and the enriched rows. The pass builds one column -> regulon index
// per call and then walks each ranking row once: a contiguous row is scanned 64 columns
// at a time and only ranks inside rank_limit reach the index; other layouts gather the
// listed columns, a block of motif rows per column when the input is column-major.
#include "motif/enrichment.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

#include "core/checked.h"
#include "core/error.h"
#include "core/format.h"
#include "core/parallel.h"
#include "motif/recovery.h"

namespace motif {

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
    core::raise_value(core::cat("rank_universe_size ", rank_universe_size, " is smaller than projected ranking columns ",
                                n_cols));
}

namespace {

// The regulons turned inside out: for every listed column, the regulons that list it,
// once per listing, grouped by column in ascending column order.
struct ColumnIndex {
  core::Vec<std::uint64_t> cols;   // distinct listed columns, ascending
  core::Vec<std::size_t> starts;   // cols.size() + 1 offsets into regs
  core::Vec<std::size_t> regs;     // regulon of each listing
  core::Vec<std::size_t> by_col;   // n_cols + 1 offsets into regs; empty when n_cols dwarfs the listings
};

ColumnIndex build_index(const IndexLists& lists, std::size_t n_cols) {
  std::size_t total = 0;
  for (const auto& l : lists) total = core::add_size(total, l.size());
  ColumnIndex ix;
  ix.regs.resize(total);
  // A per-column table costs n_cols; it is only built when that stays within a small
  // multiple of the listings (a zero-stride view can have any number of columns).
  if (n_cols <= core::add_size(core::mul_size(total, 2), 4096)) {
    ix.by_col.assign(n_cols + 1, 0);
    for (const auto& l : lists)
      for (const std::uint64_t g : l) ++ix.by_col[g];
    std::size_t run = 0;
    for (std::size_t g = 0; g < n_cols; ++g) ix.by_col[g] = run += ix.by_col[g];
    ix.by_col[n_cols] = total;
    // Filled from the back so each column's group ends up in regulon order.
    for (std::size_t r = lists.size(); r-- > 0;)
      for (std::size_t i = lists[r].size(); i-- > 0;) ix.regs[--ix.by_col[lists[r][i]]] = r;
    std::size_t n_listed = 0;
    for (std::size_t g = 0; g < n_cols; ++g) n_listed += ix.by_col[g + 1] > ix.by_col[g];
    ix.cols.resize(n_listed);
    ix.starts.resize(n_listed + 1);
    std::size_t j = 0;
    for (std::size_t g = 0; g < n_cols; ++g) {
      if (ix.by_col[g + 1] == ix.by_col[g]) continue;
      ix.cols[j] = g;
      ix.starts[j++] = ix.by_col[g];
    }
    ix.starts[n_listed] = total;
    return ix;
  }
  core::Vec<std::pair<std::uint64_t, std::size_t>> pairs;
  pairs.reserve(total);
  for (std::size_t r = 0; r < lists.size(); ++r)
    for (const std::uint64_t g : lists[r]) pairs.emplace_back(g, r);
  std::sort(pairs.begin(), pairs.end());
  std::size_t n_listed = 0;
  for (std::size_t k = 0; k < total; ++k) n_listed += k == 0 || pairs[k].first != pairs[k - 1].first;
  ix.cols.resize(n_listed);
  ix.starts.resize(n_listed + 1);
  std::size_t j = 0;
  for (std::size_t k = 0; k < total; ++k) {
    if (k == 0 || pairs[k].first != pairs[k - 1].first) {
      ix.cols[j] = pairs[k].first;
      ix.starts[j++] = k;
    }
    ix.regs[k] = pairs[k].second;
  }
  ix.starts[n_listed] = total;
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
  // A rank r counts when U(r) < lim: negatives turn huge, and for the narrow types a
  // rank_limit beyond their range lets every non-negative rank through.
  U lim;

  Pass(const core::View2<T>& rk_, const ColumnIndex& ix_, const core::Vec<Acc>& max_aucs_, std::int64_t limit_,
       float* out_)
      : rk(rk_), ix(ix_), max_aucs(max_aucs_), limit(limit_), out(out_), n_regulons(max_aucs_.size()) {
    constexpr std::int64_t t_max = std::numeric_limits<T>::max();
    lim = limit > t_max ? static_cast<U>(static_cast<U>(t_max) + 1) : static_cast<U>(limit);
  }

  const std::byte* at(std::size_t m, std::uint64_t g) const {
    return rk.data + static_cast<std::ptrdiff_t>(m) * rk.row_stride +
           static_cast<std::ptrdiff_t>(g) * rk.col_stride;
  }
  std::uint64_t weight(T rank) const { return static_cast<std::uint64_t>(limit - static_cast<std::int64_t>(rank)); }
  void scatter(Acc* acc, std::size_t k0, std::size_t k1, std::uint64_t w) const {
    const std::size_t* regs = ix.regs.data();
    for (std::size_t k = k0; k < k1; ++k) acc[regs[k]] += w;
  }
  void finish(const Acc* acc, std::size_t m) const {
    float* row = out + m * n_regulons;
    for (std::size_t r = 0; r < n_regulons; ++r) row[r] = auc_from_sum(acc[r], max_aucs[r]);
  }

  // Contiguous row: a 64-column block becomes a bit mask of counted ranks first, so the
  // common case (nothing in the block counts, or a few columns do) costs no branches
  // per column.
  void scan_row(Acc* acc, std::size_t m) const {
    const std::byte* row = at(m, 0);
    const std::size_t n = rk.cols;
    const std::size_t* by_col = ix.by_col.data();
    auto hits = [&](std::uint64_t mask, std::size_t g0) {
      while (mask != 0) {
        const std::size_t g = g0 + static_cast<std::size_t>(std::countr_zero(mask));
        mask &= mask - 1;
        scatter(acc, by_col[g], by_col[g + 1], weight(core::load<T>(row + g * sizeof(T))));
      }
    };
    std::size_t g0 = 0;
    for (; g0 + 64 <= n; g0 += 64) {
      std::uint64_t mask = 0;
      for (unsigned i = 0; i < 64; ++i)
        mask |= std::uint64_t{static_cast<U>(core::load<T>(row + (g0 + i) * sizeof(T))) < lim} << i;
      hits(mask, g0);
    }
    std::uint64_t mask = 0;
    for (std::size_t i = 0; g0 + i < n; ++i)
      mask |= std::uint64_t{static_cast<U>(core::load<T>(row + (g0 + i) * sizeof(T))) < lim} << i;
    hits(mask, g0);
  }

  // Rows m0 .. m0 + n_rows - 1 through the listed columns only; acc holds n_rows blocks of
  // n_regulons sums. The motif loop is innermost, so column-major input is read in runs.
  void gather_rows(Acc* acc, std::size_t m0, std::size_t n_rows) const {
    for (std::size_t j = 0; j < ix.cols.size(); ++j) {
      const std::byte* p = at(m0, ix.cols[j]);
      const std::size_t k0 = ix.starts[j], k1 = ix.starts[j + 1];
      for (std::size_t t = 0; t < n_rows; ++t) {
        const T v = core::load<T>(p + static_cast<std::ptrdiff_t>(t) * rk.row_stride);
        if (static_cast<U>(v) < lim) scatter(acc + t * n_regulons, k0, k1, weight(v));
      }
    }
  }

  void run(Walk walk) const {
    const std::size_t n_motifs = rk.rows;
    // Column-major tiles: a few cache lines of each listed column per visit, with sums
    // for the whole tile kept within about 256 KiB.
    std::size_t tile = 1;
    if (walk == Walk::TileGather) {
      const std::size_t by_lines = 256 / sizeof(T);
      const std::size_t by_sums = std::max<std::size_t>(1, (std::size_t{1} << 18) / (sizeof(Acc) * n_regulons));
      tile = std::min(by_lines, by_sums);
    }
    const std::size_t n_tiles = n_motifs / tile + (n_motifs % tile != 0);
    const std::size_t reads = walk == Walk::Scan ? rk.cols : ix.cols.size();
    const std::size_t per_tile = std::max<std::size_t>(1, tile * (reads + n_regulons));
    const std::size_t grain = std::max<std::size_t>(1, (std::size_t{1} << 16) / per_tile);
    core::parallel_for(n_tiles, grain, [&](std::size_t begin, std::size_t end) {
      core::Vec<Acc> acc(core::mul_size(tile, n_regulons));
      for (std::size_t i = begin; i < end; ++i) {
        const std::size_t m0 = i * tile;
        const std::size_t n_rows = std::min(tile, n_motifs - m0);
        std::fill(acc.begin(), acc.begin() + static_cast<std::ptrdiff_t>(n_rows * n_regulons), Acc{0});
        if (walk == Walk::Scan) {
          scan_row(acc.data(), m0);
        } else {
          gather_rows(acc.data(), m0, n_rows);
        }
        for (std::size_t t = 0; t < n_rows; ++t) finish(acc.data() + t * n_regulons, m0 + t);
      }
    });
  }
};

template <class T>
Walk choose_walk(const core::View2<T>& rk, const ColumnIndex& ix) {
  const auto es = static_cast<std::ptrdiff_t>(sizeof(T));
  const auto abs = [](std::ptrdiff_t s) { return s < 0 ? -s : s; };
  if (rk.rows > 1 && abs(rk.row_stride) < abs(rk.col_stride)) return Walk::TileGather;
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
  if (walk == Walk::Reference) {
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
core::Vec<float> zandrel_auc_from_integer_rankings(const core::View2<T>& rankings, const IndexLists& regulon_gene_indices,
                                                   float top_frac, Walk walk) {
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

EnrichmentRows zandrel_enrichment_rows_impl(const core::Vec<float>& auc_matrix, std::size_t n_motifs,
                                            std::size_t n_regulons, float auc_threshold,
                                            std::optional<float> nes_threshold, std::uint64_t nes_min_motifs) {
  EnrichmentRows rows;
  rows.nes_skipped = n_motifs < nes_min_motifs;
  const bool with_stats = n_motifs >= 1 && !rows.nes_skipped;
  core::Vec<float> mean, sd;
  core::Vec<std::uint8_t> degenerate;
  if (with_stats) {
    // Row by row through the motif-major matrix: each regulon still adds its AUCs one at
    // a time in motif order, in float32.
    const float n = static_cast<float>(n_motifs);
    mean.assign(n_regulons, 0.0f);
    for (std::size_t m = 0; m < n_motifs; ++m) {
      const float* a = auc_matrix.data() + m * n_regulons;
      for (std::size_t r = 0; r < n_regulons; ++r) mean[r] += a[r];
    }
    for (std::size_t r = 0; r < n_regulons; ++r) mean[r] /= n;
    sd.assign(n_regulons, 0.0f);
    for (std::size_t m = 0; m < n_motifs; ++m) {
      const float* a = auc_matrix.data() + m * n_regulons;
      for (std::size_t r = 0; r < n_regulons; ++r) {
        const float d = a[r] - mean[r];
        sd[r] += d * d;
      }
    }
    degenerate.assign(n_regulons, 0);
    for (std::size_t r = 0; r < n_regulons; ++r) {
      float var = sd[r] / n;
      if (!(var > 0.0f)) var = 0.0f;  // NaN too
      sd[r] = std::sqrt(var);
      if (sd[r] < 1e-6f) {
        degenerate[r] = 1;
        rows.degenerate_regulons.push_back(static_cast<std::uint32_t>(r));
      }
    }
  }

  const float nan = std::numeric_limits<float>::quiet_NaN();
  EnrichmentRows kept;
  for (std::size_t m = 0; m < n_motifs; ++m) {
    for (std::size_t r = 0; r < n_regulons; ++r) {
      const float a = auc_matrix[m * n_regulons + r];
      if (auc_threshold > a) continue;
      const float nes = with_stats && !degenerate[r] ? (a - mean[r]) / sd[r] : nan;
      if (nes_threshold && (!std::isfinite(nes) || *nes_threshold > nes)) continue;
      kept.regulons.push_back(r);
      kept.motifs.push_back(m);
      kept.aucs.push_back(a);
      kept.nes.push_back(nes);
    }
  }

  const std::size_t n_rows = kept.aucs.size();
  core::Vec<std::size_t> order(n_rows);
  for (std::size_t i = 0; i < n_rows; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t x, std::size_t y) { return kept.aucs[x] > kept.aucs[y]; });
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

}  // namespace motif
