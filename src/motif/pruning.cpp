// Candidate de-duplication and the three pruning kernels. Every name is resolved once
// through byte-keyed hash maps; enriched (motif, regulon) pairs are bucketed by motif so
// that each motif's top set is selected once and serves all its rows while it is hot.
#include "motif/pruning.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "core/checked.h"
#include "core/error.h"
#include "core/format.h"
#include "motif/name_map.h"

namespace motif {

CandidateLists deduplicate_candidate_gene_lists(const std::vector<NameList>& candidate_genes) {
  CandidateLists out;
  std::size_t total = 0;
  for (const NameList& list : candidate_genes) total = core::add_size(total, list.size());
  out.offsets.reserve(core::add_size(candidate_genes.size(), 1));
  out.offsets.push_back(0);
  out.ids.reserve(total);
  NameMap interned;
  // Per name id: 1 + the list that last kept it, so a name is tested against its own list
  // without a set per list.
  core::Vec<std::size_t> kept_in;
  for (std::size_t i = 0; i < candidate_genes.size(); ++i) {
    for (const std::string& name : candidate_genes[i]) {
      const std::size_t id = interned.intern(name, out.names.size());
      if (id == out.names.size()) {
        out.names.push_back(name);
        kept_in.push_back(0);
      }
      if (kept_in[id] != i + 1) {
        kept_in[id] = i + 1;
        out.ids.push_back(id);
      }
    }
    out.offsets.push_back(out.ids.size());
  }
  return out;
}

namespace {

// ---- checks ----------------------------------------------------------------------------

template <class T>
bool all_finite(const core::View2<T>& m) {
  using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
  constexpr Bits exponent = sizeof(T) == 4 ? Bits{0x7f800000u} : Bits{0x7ff0000000000000ull};
  // Exponent bits all set: NaN or an infinity. An or-reduction over the bit patterns
  // vectorises where a float test would not.
  auto run_is_finite = [](const std::byte* p, std::size_t n, std::ptrdiff_t stride) {
    Bits bad = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const Bits b = core::load<Bits>(p + static_cast<std::ptrdiff_t>(i) * stride);
      bad |= static_cast<Bits>((b & exponent) == exponent);
    }
    return bad == 0;
  };
  if (m.empty()) return true;
  if (m.c_contiguous() || m.f_contiguous())
    return run_is_finite(m.data, core::mul_size(m.rows, m.cols), static_cast<std::ptrdiff_t>(sizeof(T)));
  for (std::size_t r = 0; r < m.rows; ++r) {
    const core::View1<T> row = m.row(r);
    if (!run_is_finite(row.data, row.len, row.stride)) return false;
  }
  return true;
}

// ---- the shared frame ------------------------------------------------------------------

struct MotifPair {
  std::size_t motif;
  std::size_t candidate;
  auto operator<=>(const MotifPair&) const = default;
};

// The state of one ranked or projected call after the checks and the walk.
struct Frame {
  CandidateLists lists;
  core::Vec<std::size_t> columns;  // per de-duplicated position: its column, or n_cols when absent
  core::Vec<std::size_t> first_seen;
  core::Vec<MotifPair> pairs;      // distinct resolving pairs, by motif row then candidate
  core::Vec<std::uint8_t> hit;     // per de-duplicated position
};

// Steps 4 to 8: checks in order, de-duplication, indexes (last occurrence wins), one
// resolution per distinct candidate gene, and the walk over the enriched rows.
Frame build_frame(std::size_t n_rows, std::size_t n_cols, const PruneNames& names) {
  if (names.motif_names.size() != n_rows)
    core::raise_value(core::cat("motif_names length ", names.motif_names.size(), " does not match ranking rows ", n_rows));
  if (names.gene_names.size() != n_cols)
    core::raise_value(
        core::cat("gene_names length ", names.gene_names.size(), " does not match ranking columns ", n_cols));
  if (names.candidate_names.size() != names.candidate_genes.size())
    core::raise_value(core::cat("candidate_names length ", names.candidate_names.size(),
                                " does not match candidate_genes length ", names.candidate_genes.size()));
  Frame f;
  f.lists = deduplicate_candidate_gene_lists(names.candidate_genes);
  if (names.pruned_regulons.size() != names.pruned_motifs.size())
    core::raise_value(core::cat("pruned_regulons length ", names.pruned_regulons.size(),
                                " does not match pruned_motifs length ", names.pruned_motifs.size()));

  NameMap motif_index(n_rows), gene_index(n_cols), candidate_index(names.candidate_names.size());
  for (std::size_t i = 0; i < n_rows; ++i) motif_index.assign(names.motif_names[i], i);
  for (std::size_t i = 0; i < n_cols; ++i) gene_index.assign(names.gene_names[i], i);
  for (std::size_t i = 0; i < names.candidate_names.size(); ++i) candidate_index.assign(names.candidate_names[i], i);

  core::Vec<std::size_t> column_of_name(f.lists.names.size());
  for (std::size_t id = 0; id < column_of_name.size(); ++id) {
    const std::size_t col = gene_index.find(f.lists.names[id]);
    column_of_name[id] = col == NameMap::kAbsent ? n_cols : col;
  }
  f.columns.resize(f.lists.ids.size());
  for (std::size_t p = 0; p < f.columns.size(); ++p) f.columns[p] = column_of_name[f.lists.ids[p]];
  f.hit.assign(f.lists.ids.size(), 0);

  core::Vec<std::uint8_t> seen(names.candidate_names.size(), 0);
  f.pairs.reserve(names.pruned_regulons.size());
  for (std::size_t t = 0; t < names.pruned_regulons.size(); ++t) {
    const std::size_t c = candidate_index.find(names.pruned_regulons[t]);
    if (c == NameMap::kAbsent) continue;
    const std::size_t m = motif_index.find(names.pruned_motifs[t]);
    if (m == NameMap::kAbsent) continue;
    if (!seen[c]) {
      seen[c] = 1;
      f.first_seen.push_back(c);
    }
    f.pairs.push_back({m, c});
  }
  // Hits are sets, so the order in which pairs are tested cannot reach the result.
  std::sort(f.pairs.begin(), f.pairs.end());
  f.pairs.erase(std::unique(f.pairs.begin(), f.pairs.end()), f.pairs.end());
  return f;
}

// Step 10: regulons in first-seen order with at least min_genes hits.
PrunedRegulons select_regulons(Frame& f, const NameList& candidate_names, std::uint64_t min_genes) {
  PrunedRegulons out;
  out.target_offsets.push_back(0);
  for (const std::size_t c : f.first_seen) {
    const std::size_t b = f.lists.begin(c), e = f.lists.end(c);
    std::size_t n_hits = 0;
    for (std::size_t p = b; p < e; ++p) n_hits += f.hit[p];
    if (n_hits < min_genes) continue;
    out.names.push_back(candidate_names[c]);
    for (std::size_t p = b; p < e; ++p)
      if (f.hit[p]) out.target_ids.push_back(f.lists.ids[p]);
    out.target_offsets.push_back(out.target_ids.size());
  }
  out.gene_names = std::move(f.lists.names);
  return out;
}

// ---- top sets --------------------------------------------------------------------------

// A monotone (non-decreasing) map of a row's values onto kBuckets buckets: the bucket
// that holds the k-th value is found by counting, and only its members are ordered.
constexpr std::size_t kBuckets = 2048;

template <class T, bool Integer = std::is_integral_v<T>>
struct Bucketing;

template <class T>
struct Bucketing<T, true> {
  std::int64_t lo = 0;
  unsigned shift = 0;

  Bucketing(T min, T max) : lo(min) {
    const std::uint64_t range = static_cast<std::uint64_t>(static_cast<std::int64_t>(max)) - static_cast<std::uint64_t>(lo);
    while ((range >> shift) >= kBuckets) ++shift;
  }
  std::size_t operator()(T v) const {
    return static_cast<std::size_t>((static_cast<std::uint64_t>(static_cast<std::int64_t>(v)) - static_cast<std::uint64_t>(lo)) >> shift);
  }
  // Every bucket holds one value, so its members are equal and stay in column order.
  bool exact() const { return shift == 0; }
};

template <class T>
struct Bucketing<T, false> {
  // Halving keeps max - min finite for any finite pair; only monotonicity matters.
  T half_lo = 0, scale = 0;

  Bucketing(T min, T max) : half_lo(min * T(0.5)) {
    const T span = max * T(0.5) - half_lo;
    const T s = T(kBuckets) / span;
    if (span > T(0) && std::isfinite(s)) scale = s;  // else one bucket for everything
  }
  std::size_t operator()(T v) const {
    const T x = (v * T(0.5) - half_lo) * scale;  // finite and >= 0 for min <= v <= max
    return static_cast<std::size_t>(std::min(x, T(kBuckets - 1)));
  }
  bool exact() const { return false; }
};

template <class T>
struct TopSetScratch {
  core::Vec<T> row;  // a copy of a strided row
  core::Vec<std::uint32_t> counts = core::Vec<std::uint32_t>(kBuckets);
  core::Vec<std::size_t> tied;
};

// The set of the k best columns of a row, ordered by value and then column, as bits over
// columns; 0 < k < row.len. Bits at or above row.len stay clear.
template <class T>
void top_ranked_gene_set(const core::View1<T>& row, std::size_t k, TopSetScratch<T>& s, core::Vec<std::uint64_t>& bits) {
  const std::size_t n = row.len;
  const std::byte* base = row.data;
  if (row.stride != static_cast<std::ptrdiff_t>(sizeof(T))) {
    s.row.resize(n);
    for (std::size_t c = 0; c < n; ++c) s.row[c] = row[c];
    base = reinterpret_cast<const std::byte*>(s.row.data());
  }
  auto value = [base](std::size_t c) { return core::load<T>(base + c * sizeof(T)); };

  T lo = value(0), hi = lo;
  for (std::size_t c = 1; c < n; ++c) {
    const T v = value(c);
    lo = v < lo ? v : lo;
    hi = v > hi ? v : hi;
  }
  const Bucketing<T> bucket(lo, hi);
  std::fill(s.counts.begin(), s.counts.end(), 0u);
  for (std::size_t c = 0; c < n; ++c) ++s.counts[bucket(value(c))];
  std::size_t cut = 0, below = 0;
  while (below + s.counts[cut] < k) below += s.counts[cut++];

  // Columns in buckets before `cut` are in; those in `cut` are collected in column order.
  s.tied.resize(n);
  std::size_t n_tied = 0;
  for (std::size_t w = 0; w < bits.size(); ++w) {
    const std::size_t c0 = w * 64, c1 = std::min(n, c0 + 64);
    std::uint64_t word = 0;
    for (std::size_t c = c0; c < c1; ++c) {
      const std::size_t b = bucket(value(c));
      word |= static_cast<std::uint64_t>(b < cut) << (c - c0);
      s.tied[n_tied] = c;
      n_tied += b == cut;
    }
    bits[w] = word;
  }
  std::size_t need = k - below;  // 1 <= need <= n_tied
  if (need < n_tied && !bucket.exact()) {
    std::size_t* first = s.tied.data();
    std::nth_element(first, first + need, first + n_tied, [&](std::size_t a, std::size_t b) {
      const T va = value(a), vb = value(b);
      return va < vb || (!(vb < va) && a < b);  // equal values (-0.0 and +0.0 too) by column
    });
  }
  for (std::size_t i = 0; i < need; ++i) bits[s.tied[i] / 64] |= std::uint64_t{1} << (s.tied[i] % 64);
}

// ---- hit tests -------------------------------------------------------------------------

template <class T>
void ranked_hits(const core::View2<T>& rankings, std::uint64_t rank_cutoff, Frame& f) {
  const std::size_t n_cols = rankings.cols;
  const std::size_t k = rank_cutoff < n_cols ? static_cast<std::size_t>(rank_cutoff) : n_cols;
  if (k == 0) return;
  // One bit per column plus the always-clear bit n_cols of genes that are not columns.
  core::Vec<std::uint64_t> bits(n_cols / 64 + 1, 0);
  if (k == n_cols) {
    for (std::size_t c = 0; c < n_cols; ++c) bits[c / 64] |= std::uint64_t{1} << (c % 64);
  }
  TopSetScratch<T> scratch;
  for (std::size_t i = 0; i < f.pairs.size();) {
    const std::size_t m = f.pairs[i].motif;
    if (k < n_cols) top_ranked_gene_set(rankings.row(m), k, scratch, bits);
    for (; i < f.pairs.size() && f.pairs[i].motif == m; ++i) {
      const std::size_t c = f.pairs[i].candidate;
      for (std::size_t p = f.lists.begin(c), e = f.lists.end(c); p < e; ++p) {
        const std::size_t col = f.columns[p];
        f.hit[p] |= static_cast<std::uint8_t>((bits[col / 64] >> (col % 64)) & 1);
      }
    }
  }
}

template <class T>
void projected_hits(const core::View2<T>& rankings, std::uint64_t rank_cutoff, Frame& f) {
  const std::size_t n_cols = rankings.cols;
  auto is_hit = [&] {
    if constexpr (std::is_integral_v<T>) {
      return [rank_cutoff](T r) { return r >= 0 && static_cast<std::uint64_t>(r) < rank_cutoff; };
    } else {
      const T bound = static_cast<T>(rank_cutoff);  // nearest value, ties to even
      return [bound](T r) { return r >= T(0) && r < bound; };
    }
  }();
  for (const MotifPair& pair : f.pairs) {
    const core::View1<T> row = rankings.row(pair.motif);
    for (std::size_t p = f.lists.begin(pair.candidate), e = f.lists.end(pair.candidate); p < e; ++p) {
      const std::size_t col = f.columns[p];
      if (col == n_cols) continue;
      f.hit[p] |= static_cast<std::uint8_t>(is_hit(row[col]));
    }
  }
}

template <class T, bool Projected>
PrunedRegulons prune(const core::View2<T>& rankings, const PruneNames& names, std::uint64_t rank_cutoff,
                     std::uint64_t min_genes) {
  if constexpr (std::is_floating_point_v<T>) {
    if (!all_finite(rankings)) core::raise_value("rankings contain NaN or Inf values");
  }
  Frame f = build_frame(rankings.rows, rankings.cols, names);
  if constexpr (Projected) {
    projected_hits(rankings, rank_cutoff, f);
  } else {
    ranked_hits(rankings, rank_cutoff, f);
  }
  return select_regulons(f, names.candidate_names, min_genes);
}

}  // namespace

template <class T>
PrunedRegulons prune_regulon_targets_impl(const core::View2<T>& rankings, const PruneNames& names,
                                          std::uint64_t rank_cutoff, std::uint64_t min_genes) {
  return prune<T, false>(rankings, names, rank_cutoff, min_genes);
}

template <class T>
PrunedRegulons prune_regulon_targets_projected_impl(const core::View2<T>& rankings, const PruneNames& names,
                                                    std::uint64_t rank_cutoff, std::uint64_t min_genes) {
  return prune<T, true>(rankings, names, rank_cutoff, min_genes);
}

#define MOTIF_PRUNING_INSTANTIATE(T)                                                                          \
  template PrunedRegulons prune_regulon_targets_impl<T>(const core::View2<T>&, const PruneNames&, std::uint64_t, \
                                                        std::uint64_t);                                        \
  template PrunedRegulons prune_regulon_targets_projected_impl<T>(const core::View2<T>&, const PruneNames&,      \
                                                                  std::uint64_t, std::uint64_t);
MOTIF_PRUNING_INSTANTIATE(std::int32_t)
MOTIF_PRUNING_INSTANTIATE(std::int16_t)
MOTIF_PRUNING_INSTANTIATE(std::int64_t)
MOTIF_PRUNING_INSTANTIATE(float)
MOTIF_PRUNING_INSTANTIATE(double)
#undef MOTIF_PRUNING_INSTANTIATE

PrunedRegulons prune_regulon_targets_unranked(const NameList& candidate_names,
                                              const std::vector<NameList>& candidate_genes,
                                              const NameList& pruned_regulons, std::uint64_t min_genes) {
  if (candidate_names.size() != candidate_genes.size())
    core::raise_value(core::cat("candidate_names length ", candidate_names.size(),
                                " does not match candidate_genes length ", candidate_genes.size()));
  CandidateLists lists = deduplicate_candidate_gene_lists(candidate_genes);
  NameMap candidate_index(candidate_names.size());
  for (std::size_t i = 0; i < candidate_names.size(); ++i) candidate_index.assign(candidate_names[i], i);

  PrunedRegulons out;
  out.target_offsets.push_back(0);
  // Marked before the size test: a regulon too small at its first row is not looked at again.
  core::Vec<std::uint8_t> seen(candidate_names.size(), 0);
  for (const std::string& name : pruned_regulons) {
    const std::size_t c = candidate_index.find(name);
    if (c == NameMap::kAbsent || seen[c]) continue;
    seen[c] = 1;
    if (lists.size(c) < min_genes) continue;
    out.names.push_back(candidate_names[c]);
    out.target_ids.insert(out.target_ids.end(), lists.ids.begin() + static_cast<std::ptrdiff_t>(lists.begin(c)),
                          lists.ids.begin() + static_cast<std::ptrdiff_t>(lists.end(c)));
    out.target_offsets.push_back(out.target_ids.size());
  }
  out.gene_names = std::move(lists.names);
  return out;
}

}  // namespace motif
