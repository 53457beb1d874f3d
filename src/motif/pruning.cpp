// Candidate de-duplication and the three pruning kernels. Every distinct name is resolved
// once through byte-keyed hash maps. Hits are sets, so the order in which (motif, regulon)
// pairs are tested is free: top sets are kept as bit sets per motif and each regulon is
// tested once against the union of its motifs' sets.
#include "motif/pruning.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "core/buckets.h"
#include "core/checked.h"
#include "core/error.h"
#include "core/format.h"
#include "core/name_map.h"
#include "core/simd.h"

#include <immintrin.h>

namespace motif {

CandidateLists deduplicate_candidate_gene_lists(const core::NameGroups& candidate_genes) {
  CandidateLists out;
  const std::size_t total = candidate_genes.all().size();
  out.offsets.reserve(core::add_size(candidate_genes.size(), 1));
  out.offsets.push_back(0);
  out.ids.reserve(total);
  core::NameInterner interned;
  // Per name id: 1 + the list that last kept it, so a name is tested against its own list
  // without a set per list.
  core::Vec<std::size_t> kept_in;
  // All names sit in one flat list, hashed ahead of their probe: the table outgrows the
  // nearer caches long before the lists end.
  const core::Names& flat = candidate_genes.all();
  std::size_t list = 0;  // the list that holds the name at hand
  const auto name_at = [&](std::size_t k) { return flat[k]; };
  core::for_each_hashed(total, interned, name_at, [&](std::size_t k, std::uint64_t h) {
    for (; candidate_genes.group_begin(list + 1) <= k; ++list) out.offsets.push_back(out.ids.size());
    const std::size_t id = core::dense_id(interned, flat[k], h, [&](std::size_t) { kept_in.push_back(0); });
    if (kept_in[id] != list + 1) {
      kept_in[id] = list + 1;
      out.ids.push_back(id);
    }
  });
  for (; list < candidate_genes.size(); ++list) out.offsets.push_back(out.ids.size());
  out.names = interned.take_names();
  return out;
}

namespace {

// ---- checks ----------------------------------------------------------------------------

template <class T>
bool all_finite(const core::View2<T>& m) {
  using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
  static constexpr Bits exponent = std::bit_cast<Bits>(std::numeric_limits<T>::infinity());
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

// The length checks in order (the last one after the de-duplication), the name indexes
// (last occurrence wins), one resolution per distinct candidate gene, and the walk over
// the enriched rows.
Frame build_frame(std::size_t n_rows, std::size_t n_cols, const PruneNames& names) {
  if (names.motif_names.size() != n_rows)
    core::raise_value(
        core::cat("motif_names length ", names.motif_names.size(), " does not match ranking rows ", n_rows));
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

  core::NameMap motif_index(n_rows), gene_index(n_cols), candidate_index(names.candidate_names.size());
  for (std::size_t i = 0; i < n_rows; ++i) motif_index.assign(names.motif_names[i], i);
  for (std::size_t i = 0; i < n_cols; ++i) gene_index.assign(names.gene_names[i], i);
  for (std::size_t i = 0; i < names.candidate_names.size(); ++i) candidate_index.assign(names.candidate_names[i], i);

  core::Vec<std::size_t> column_of_name(f.lists.names.size());
  for (std::size_t id = 0; id < column_of_name.size(); ++id) {
    const std::size_t col = gene_index.find(f.lists.names[id]);
    column_of_name[id] = col == core::NameMap::kAbsent ? n_cols : col;
  }
  f.columns.resize(f.lists.ids.size());
  for (std::size_t p = 0; p < f.columns.size(); ++p) f.columns[p] = column_of_name[f.lists.ids[p]];
  f.hit.assign(f.lists.ids.size(), 0);

  core::Vec<std::uint8_t> seen(names.candidate_names.size(), 0);
  f.pairs.reserve(names.pruned_regulons.size());
  for (std::size_t t = 0; t < names.pruned_regulons.size(); ++t) {
    const std::size_t c = candidate_index.find(names.pruned_regulons[t]);
    if (c == core::NameMap::kAbsent) continue;
    const std::size_t m = motif_index.find(names.pruned_motifs[t]);
    if (m == core::NameMap::kAbsent) continue;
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

// The regulons in first-seen order that have at least min_genes hits.
PrunedRegulons select_regulons(Frame& f, std::uint64_t min_genes) {
  PrunedRegulons out;
  out.target_offsets.push_back(0);
  std::size_t most = 0;
  for (const std::size_t c : f.first_seen) most += f.lists.size(c);
  out.target_ids.reserve(most);
  for (const std::size_t c : f.first_seen) {
    const std::size_t b = f.lists.begin(c), e = f.lists.end(c);
    std::size_t n_hits = 0;
    for (std::size_t p = b; p < e; ++p) n_hits += f.hit[p];
    if (n_hits < min_genes) continue;
    out.regulons.push_back(c);
    for (std::size_t p = b; p < e; ++p)
      if (f.hit[p]) out.target_ids.push_back(f.lists.ids[p]);
    out.target_offsets.push_back(out.target_ids.size());
  }
  out.gene_names = std::move(f.lists.names);
  return out;
}

// ---- top sets --------------------------------------------------------------------------

// A top set is found through its last member, the k-th column of the (value, column)
// order: column c is in it when (v[c], c) is at most (value, column), equal values
// (-0.0 and +0.0 too) falling back to the column.
template <class T>
struct RowCut {
  T value;
  std::size_t column;
};

// That k-th column is located by counting the row's values into the buckets of a
// monotone map, then ordering only the members of the bucket that holds it. The map is
// fitted to a sample of the row; values outside the sample's range go to the end buckets,
// which costs speed on odd rows, never correctness.
constexpr std::size_t kBucketLimit = 4096;  // 32 KiB of counts, kept in L1
constexpr std::size_t kSampleSize = 64;

template <class T, bool Integer = std::is_integral_v<T>>
struct BucketMap;

template <class T>
struct BucketMap<T, true> {
  T lo;
  unsigned shift = 0;
  std::size_t last;  // bucket 0 holds v < lo, bucket `last` the values past the sample

  BucketMap(T min, T max) : lo(min) {
    // Wrapping unsigned arithmetic gives max - min exactly, even across the int64 range.
    const std::uint64_t range = to_u64(max) - to_u64(min);
    while ((range >> shift) >= kBucketLimit - 2) ++shift;
    last = static_cast<std::size_t>(range >> shift) + 2;
  }
  static std::uint64_t to_u64(T v) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(v)); }
  std::size_t n_buckets() const { return last + 1; }
  std::size_t operator()(T v) const {
    const std::uint64_t d = (to_u64(v) - to_u64(lo)) >> shift;  // wraps for v < lo, unused then
    return v < lo ? 0 : (d < last - 1 ? static_cast<std::size_t>(d) + 1 : last);
  }
  // Whether every member of bucket b has the same value (then that value).
  bool single_valued(std::size_t b) const { return shift == 0 && b != 0 && b != last; }
  T value_of(std::size_t b) const {
    return static_cast<T>(static_cast<std::int64_t>(lo) + static_cast<std::int64_t>(b - 1));
  }
};

template <class T>
struct BucketMap<T, false> {
  T lo, half_lo, scale = 0;  // scale 0: all values from lo on share bucket 1
  std::size_t last = kBucketLimit - 1;

  BucketMap(T min, T max) : lo(min), half_lo(min * T(0.5)) {
    // Halving keeps the span finite for any finite pair; only monotonicity matters.
    const T span = max * T(0.5) - half_lo;
    const T s = static_cast<T>(kBucketLimit - 2) / span;
    if (span > T(0) && std::isfinite(s)) scale = s;
  }
  std::size_t n_buckets() const { return last + 1; }
  std::size_t operator()(T v) const {
    const T x = (v * T(0.5) - half_lo) * scale;  // >= 0 for v >= lo, possibly +inf, never NaN
    return v < lo ? 0 : (x < static_cast<T>(last - 1) ? static_cast<std::size_t>(x) + 1 : last);
  }
  bool single_valued(std::size_t) const { return false; }
  T value_of(std::size_t) const { return T(0); }
};

template <class T>
struct TopSetScratch {
  // The counting pass of top_set_at, as the processor allows.
  void (*classify)(const T*, std::size_t, T, std::uint8_t*, std::size_t*) = nullptr;
  // top_set_at straight to bits, where the processor and the value type allow (else null).
  bool (*bits_at)(const T*, std::size_t, std::size_t, T, std::uint64_t*, std::uint64_t*, std::size_t) = nullptr;
  core::Vec<std::uint64_t> eq_words;
  core::Vec<T> row;  // a copy of a strided row
  core::Vec<std::uint64_t> counts;
  core::Vec<std::size_t> members;
  core::Vec<std::uint8_t> bytes;
  bool has_guess = false;
  T guess{};  // the cut value of the previous row
};

// The k-th column of the row's order; 0 < k < n.
template <class T>
RowCut<T> kth_column(const T* value, std::size_t n, std::size_t k, TopSetScratch<T>& s) {
  T lo = value[0], hi = lo;
  const std::size_t step = n > kSampleSize ? n / kSampleSize : 1;
  for (std::size_t c = step; c < n; c += step) {
    const T v = value[c];
    lo = v < lo ? v : lo;
    hi = v > hi ? v : hi;
  }
  const BucketMap<T> bucket(lo, hi);
  s.counts.assign(bucket.n_buckets(), 0);
  std::uint64_t* counts = s.counts.data();
  for (std::size_t c = 0; c < n; ++c) ++counts[bucket(value[c])];
  std::size_t cut = 0, below = 0;
  while (below + counts[cut] < k) below += counts[cut++];
  const std::size_t need = k - below;  // 1 <= need <= counts[cut]
  if (bucket.single_valued(cut) && need == counts[cut]) return {bucket.value_of(cut), n};

  // A branch, not a branchless append: the bucket is small next to the row.
  s.members.clear();
  for (std::size_t c = 0; c < n; ++c)
    if (bucket(value[c]) == cut) s.members.push_back(c);
  // Members are in column order, so in a single-valued bucket the need-th is the cut.
  std::size_t* members = s.members.data();
  if (!bucket.single_valued(cut)) {
    auto before = [&](std::size_t a, std::size_t b) {
      const T va = value[a], vb = value[b];
      return va < vb || (!(vb < va) && a < b);
    };
    std::nth_element(members, members + (need - 1), members + s.members.size(), before);
  }
  const std::size_t column = members[need - 1];
  return {value[column], column};
}

// bytes[c] = 1 where value[c] < t, 2 where value[c] == t (a tie with t), else 0, for
// c < n; counts both. Each value is read once.
template <class T>
[[gnu::always_inline]] inline void classify_body(const T* value, std::size_t n, T t, std::uint8_t* __restrict bytes,
                                                 std::size_t* counts) {
  std::size_t n_less = 0, n_equal = 0;
  // 32-bit counts per block keep the loop vectorisable.
  constexpr std::size_t kBlock = std::size_t{1} << 20;
  for (std::size_t c0 = 0; c0 < n; c0 += kBlock) {
    const std::size_t c1 = std::min(n, c0 + kBlock);
    std::uint32_t less = 0, equal = 0;
    for (std::size_t c = c0; c < c1; ++c) {
      const T v = value[c];
      less += v < t;
      equal += v == t;
      bytes[c] = static_cast<std::uint8_t>((v < t) | ((v == t) << 1));
    }
    n_less += less;
    n_equal += equal;
  }
  counts[0] = n_less;
  counts[1] = n_equal;
}

template <class T>
void classify_baseline(const T* value, std::size_t n, T t, std::uint8_t* bytes, std::size_t* counts) {
  classify_body(value, n, t, bytes, counts);
}
template <class T>
[[gnu::target("avx2")]] void classify_avx2(const T* value, std::size_t n, T t, std::uint8_t* bytes,
                                            std::size_t* counts) {
  classify_body(value, n, t, bytes, counts);
}

template <class T>
using ClassifyFn = void (*)(const T*, std::size_t, T, std::uint8_t*, std::size_t*);

// Whether the k-th value of the row is t: then bytes[c] = 1 for the top set (0 elsewhere),
// all in one counting pass. In a ranking matrix every row holds the same ranks, so the
// previous row's cut value is nearly always right and this is the only pass over a row.
template <class T>
bool top_set_at(const T* value, std::size_t n, std::size_t k, T t, std::uint8_t* bytes, ClassifyFn<T> classify) {
  std::size_t counts[2];
  classify(value, n, t, bytes, counts);
  const std::size_t n_less = counts[0], n_equal = counts[1];
  if (n_less >= k || n_less + n_equal < k) return false;
  // The first `need` ties in column order are in; when all are, packing reads 2 as 1.
  const std::size_t need = k - n_less;
  if (need < n_equal) {
    for (std::size_t c = 0, seen = 0; c < n; ++c) {
      if (bytes[c] == 2) bytes[c] = seen++ < need;
    }
  }
  return true;
}

// top_set_at for four-byte values, straight to bits: sixteen comparisons per instruction
// give the words of "below t" and of "equal to t" (the latter in eq, n_words long), and
// the first `need` ties in column order join the set. Bits from n up stay clear. Each
// value is read once; false (bits unspecified) when the k-th value is not t.
template <class T>
[[gnu::target("avx512f,avx512vl,popcnt")]] bool top_bits_at_avx512(const T* value, std::size_t n, std::size_t k,
                                                                   T t, std::uint64_t* bits, std::uint64_t* eq,
                                                                   std::size_t n_words) {
  static_assert(sizeof(T) == 4);
  std::size_t n_less = 0, n_equal = 0;
  for (std::size_t w = 0; w < n_words; ++w) {
    std::uint64_t less_word = 0, eq_word = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const std::size_t c = w * 64 + j * 16;
      if (c >= n) break;
      const __mmask16 valid = n - c >= 16 ? __mmask16(0xffff) : static_cast<__mmask16>((1u << (n - c)) - 1);
      __mmask16 lt, equal;
      if constexpr (std::is_integral_v<T>) {
        const __m512i v = _mm512_maskz_loadu_epi32(valid, value + c);
        const __m512i tv = _mm512_set1_epi32(static_cast<int>(t));
        lt = _mm512_mask_cmplt_epi32_mask(valid, v, tv);
        equal = _mm512_mask_cmpeq_epi32_mask(valid, v, tv);
      } else {
        const __m512 v = _mm512_maskz_loadu_ps(valid, value + c);
        const __m512 tv = _mm512_set1_ps(t);
        lt = _mm512_mask_cmp_ps_mask(valid, v, tv, _CMP_LT_OQ);
        equal = _mm512_mask_cmp_ps_mask(valid, v, tv, _CMP_EQ_OQ);
      }
      less_word |= std::uint64_t{lt} << (16 * j);
      eq_word |= std::uint64_t{equal} << (16 * j);
    }
    bits[w] = less_word;
    eq[w] = eq_word;
    n_less += static_cast<std::size_t>(__builtin_popcountll(less_word));
    n_equal += static_cast<std::size_t>(__builtin_popcountll(eq_word));
  }
  if (n_less >= k || n_less + n_equal < k) return false;
  std::size_t need = k - n_less;
  for (std::size_t w = 0; w < n_words && need != 0; ++w) {
    std::uint64_t e = eq[w];
    const auto count = static_cast<std::size_t>(__builtin_popcountll(e));
    if (count > need) {  // keep the lowest `need` ties of this word
      std::uint64_t keep = 0;
      for (; need != 0; --need) {
        keep |= e & (~e + 1);
        e &= e - 1;
      }
      bits[w] |= keep;
      break;
    }
    bits[w] |= e;
    need -= count;
  }
  return true;
}

template <class T>
using TopBitsFn = bool (*)(const T*, std::size_t, std::size_t, T, std::uint64_t*, std::uint64_t*, std::size_t);

// The straight-to-bits test at the level of `simd`, where there is one (else null).
template <class T>
TopBitsFn<T> top_bits_at(core::Simd simd) {
  if constexpr (sizeof(T) == 4) {
    return core::pick<TopBitsFn<T>>(simd, nullptr, nullptr, top_bits_at_avx512<T>);
  } else {
    return nullptr;
  }
}

// The top set of the k best columns of a row as bits over columns (words of 64), for
// 0 < k < row.len. Bits from row.len up, the one for genes that are no column among them,
// stay clear.
template <class T>
void top_ranked_gene_set(const core::View1<T>& row, std::size_t k, TopSetScratch<T>& s, std::uint64_t* bits,
                         std::size_t n_words) {
  const std::size_t n = row.len;
  const T* value = row.contiguous() ? row.flat() : nullptr;
  if (value == nullptr) {  // strided or unaligned: read once into a flat copy
    s.row.resize(n);
    for (std::size_t c = 0; c < n; ++c) s.row[c] = row[c];
    value = s.row.data();
  }

  // With the previous row's cut value, straight to bits where the processor allows. A miss
  // there is a miss of the byte path's same test, so the byte path then goes straight to
  // the selection.
  bool guess_missed = false;
  if (s.bits_at != nullptr && s.has_guess) {
    if (s.eq_words.size() != n_words) s.eq_words.resize(n_words);
    if (s.bits_at(value, n, k, s.guess, bits, s.eq_words.data(), n_words)) return;
    guess_missed = true;
  }
  // One byte per column first (loops that vectorise), then eight bytes to eight bits. Every
  // row writes bytes [0, n); the padding after them stays zero from the first row on.
  if (s.bytes.size() != n_words * 64) s.bytes.assign(n_words * 64, 0);
  std::uint8_t* bytes = s.bytes.data();
  if (!s.has_guess || guess_missed || !top_set_at(value, n, k, s.guess, bytes, s.classify)) {
    // The selection reads the row several times and trusts what it counted before: it
    // works on a private copy, since another thread may write the caller's array.
    if (value != s.row.data()) {
      s.row.assign(value, value + n);
      value = s.row.data();
    }
    const RowCut<T> cut = kth_column(value, n, k, s);
    const std::size_t split = cut.column < n ? cut.column + 1 : n;
    for (std::size_t c = 0; c < split; ++c) bytes[c] = value[c] <= cut.value;
    for (std::size_t c = split; c < n; ++c) bytes[c] = value[c] < cut.value;
    s.has_guess = true;
    s.guess = cut.value;
  }
  for (std::size_t w = 0; w < n_words; ++w) {
    std::uint64_t word = 0;
    for (std::size_t j = 0; j < 8; ++j) {
      std::uint64_t eight;
      std::memcpy(&eight, bytes + w * 64 + j * 8, 8);
      eight = (eight | (eight >> 1)) & 0x0101010101010101ull;  // bytes 1 and 2 to 1
      word |= ((eight * 0x0102040810204080ull) >> 56) << (j * 8);
    }
    bits[w] = word;
  }
}

// hit[i] |= bit columns[i] of the set, over one candidate's positions.
inline void or_hits(const std::uint64_t* bits, const std::size_t* columns, std::uint8_t* hit, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    hit[i] |= static_cast<std::uint8_t>((bits[columns[i] / 64] >> (columns[i] % 64)) & 1);
}

// ---- hit tests -------------------------------------------------------------------------

// Top sets are computed once per motif (in motif order, a block of them at a time) and
// each regulon is then tested once against the union of its motifs' sets in the block,
// or motif by motif when its list is shorter than a set.
template <class T>
void ranked_hits(const core::View2<T>& rankings, std::uint64_t rank_cutoff, std::size_t top_set_bytes,
                 core::Simd simd, Frame& f) {
  const std::size_t n_cols = rankings.cols;
  const std::size_t k = rank_cutoff < n_cols ? static_cast<std::size_t>(rank_cutoff) : n_cols;
  if (k == 0 || f.pairs.empty()) return;
  const std::size_t n_words = n_cols / 64 + 1;  // bit n_cols: genes that are no column

  // Distinct motifs (ascending) and, per candidate, the indexes of its motifs (ascending).
  core::Vec<std::size_t> motifs;
  core::Vec<std::size_t> motif_of_pair(f.pairs.size()), candidate_of_pair(f.pairs.size());
  for (std::size_t i = 0; i < f.pairs.size(); ++i) {
    if (i == 0 || f.pairs[i].motif != f.pairs[i - 1].motif) motifs.push_back(f.pairs[i].motif);
    motif_of_pair[i] = motifs.size() - 1;
    candidate_of_pair[i] = f.pairs[i].candidate;
  }
  const std::size_t n_candidates = f.lists.n_lists();
  const core::Vec<std::size_t> start = core::bucket_offsets(candidate_of_pair, n_candidates);
  const core::Vec<std::size_t> candidate_motifs = core::bucket_values(candidate_of_pair, motif_of_pair, start);
  core::Vec<std::size_t> cursor(start.begin(), start.end() - 1);

  const std::size_t per_block = std::max<std::size_t>(1, top_set_bytes / (n_words * 8));
  core::Vec<std::uint64_t> sets(core::mul_size(std::min(per_block, motifs.size()), n_words));
  core::Vec<std::uint64_t> merged(n_words);
  TopSetScratch<T> scratch;
  scratch.classify = core::pick<ClassifyFn<T>>(simd, classify_baseline<T>, classify_avx2<T>);
  scratch.bits_at = top_bits_at<T>(simd);
  for (std::size_t j0 = 0; j0 < motifs.size(); j0 += per_block) {
    const std::size_t j1 = std::min(motifs.size(), j0 + per_block);
    for (std::size_t j = j0; j < j1; ++j) {
      std::uint64_t* bits = sets.data() + (j - j0) * n_words;
      if (k < n_cols) {
        top_ranked_gene_set(rankings.row(motifs[j]), k, scratch, bits, n_words);
      } else {
        std::fill(bits, bits + n_words, ~std::uint64_t{0});
        bits[n_cols / 64] = (std::uint64_t{1} << (n_cols % 64)) - 1;
      }
    }
    for (std::size_t c = 0; c < n_candidates; ++c) {
      const std::size_t first = cursor[c];
      std::size_t end = first;
      while (end < start[c + 1] && candidate_motifs[end] < j1) ++end;
      cursor[c] = end;
      const std::size_t n_sets = end - first, b = f.lists.begin(c), len = f.lists.end(c) - b;
      if (n_sets == 0) continue;
      const std::size_t* columns = f.columns.data() + b;
      std::uint8_t* hit = f.hit.data() + b;
      auto set_of = [&](std::size_t i) { return sets.data() + (candidate_motifs[i] - j0) * n_words; };
      if (n_sets * n_words + len < n_sets * len) {
        std::copy(set_of(first), set_of(first) + n_words, merged.begin());
        for (std::size_t i = first + 1; i < end; ++i) {
          const std::uint64_t* bits = set_of(i);
          for (std::size_t w = 0; w < n_words; ++w) merged[w] |= bits[w];
        }
        or_hits(merged.data(), columns, hit, len);
      } else {
        for (std::size_t i = first; i < end; ++i) or_hits(set_of(i), columns, hit, len);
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
                     std::uint64_t min_genes, std::size_t top_set_bytes, core::Simd simd) {
  if constexpr (std::is_floating_point_v<T>) {
    if (!all_finite(rankings)) core::raise_value("rankings contain NaN or Inf values");
  }
  Frame f = build_frame(rankings.rows, rankings.cols, names);
  if constexpr (Projected) {
    projected_hits(rankings, rank_cutoff, f);
  } else {
    ranked_hits(rankings, rank_cutoff, top_set_bytes, simd, f);
  }
  return select_regulons(f, min_genes);
}

}  // namespace

template <class T>
PrunedRegulons prune_regulon_targets_impl(const core::View2<T>& rankings, const PruneNames& names,
                                          std::uint64_t rank_cutoff, std::uint64_t min_genes,
                                          std::size_t top_set_bytes, core::Simd simd) {
  return prune<T, false>(rankings, names, rank_cutoff, min_genes, top_set_bytes, simd);
}

template <class T>
PrunedRegulons prune_regulon_targets_projected_impl(const core::View2<T>& rankings, const PruneNames& names,
                                                    std::uint64_t rank_cutoff, std::uint64_t min_genes) {
  return prune<T, true>(rankings, names, rank_cutoff, min_genes, 0, core::Simd::Baseline);  // no top sets
}

// The typed twins: int32, int16, int64, float32, float64.
using Count = std::uint64_t;
template PrunedRegulons prune_regulon_targets_impl(const core::View2<std::int32_t>&, const PruneNames&, Count, Count,
                                                   std::size_t, core::Simd);
template PrunedRegulons prune_regulon_targets_impl(const core::View2<std::int16_t>&, const PruneNames&, Count, Count,
                                                   std::size_t, core::Simd);
template PrunedRegulons prune_regulon_targets_impl(const core::View2<std::int64_t>&, const PruneNames&, Count, Count,
                                                   std::size_t, core::Simd);
template PrunedRegulons prune_regulon_targets_impl(const core::View2<float>&, const PruneNames&, Count, Count,
                                                   std::size_t, core::Simd);
template PrunedRegulons prune_regulon_targets_impl(const core::View2<double>&, const PruneNames&, Count, Count,
                                                   std::size_t, core::Simd);
template PrunedRegulons prune_regulon_targets_projected_impl(const core::View2<std::int32_t>&, const PruneNames&,
                                                             Count, Count);
template PrunedRegulons prune_regulon_targets_projected_impl(const core::View2<std::int16_t>&, const PruneNames&,
                                                             Count, Count);
template PrunedRegulons prune_regulon_targets_projected_impl(const core::View2<std::int64_t>&, const PruneNames&,
                                                             Count, Count);
template PrunedRegulons prune_regulon_targets_projected_impl(const core::View2<float>&, const PruneNames&,
                                                             Count, Count);
template PrunedRegulons prune_regulon_targets_projected_impl(const core::View2<double>&, const PruneNames&,
                                                             Count, Count);

PrunedRegulons prune_regulon_targets_unranked(const core::Names& candidate_names,
                                              const core::NameGroups& candidate_genes,
                                              const core::Names& pruned_regulons, std::uint64_t min_genes) {
  if (candidate_names.size() != candidate_genes.size())
    core::raise_value(core::cat("candidate_names length ", candidate_names.size(),
                                " does not match candidate_genes length ", candidate_genes.size()));
  CandidateLists lists = deduplicate_candidate_gene_lists(candidate_genes);
  core::NameMap candidate_index(candidate_names.size());
  for (std::size_t i = 0; i < candidate_names.size(); ++i) candidate_index.assign(candidate_names[i], i);

  PrunedRegulons out;
  out.target_offsets.push_back(0);
  // Marked before the size test: a regulon too small at its first row is not looked at again.
  core::Vec<std::uint8_t> seen(candidate_names.size(), 0);
  for (const std::string_view name : pruned_regulons) {
    const std::size_t c = candidate_index.find(name);
    if (c == core::NameMap::kAbsent || seen[c]) continue;
    seen[c] = 1;
    if (lists.size(c) < min_genes) continue;
    out.regulons.push_back(c);
    out.target_ids.insert(out.target_ids.end(), lists.ids.begin() + static_cast<std::ptrdiff_t>(lists.begin(c)),
                          lists.ids.begin() + static_cast<std::ptrdiff_t>(lists.end(c)));
    out.target_offsets.push_back(out.target_ids.size());
  }
  out.gene_names = std::move(lists.names);
  return out;
}

}  // namespace motif
