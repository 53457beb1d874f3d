// Region attribution. Names get dense ids through keyed hash tables over the caller's
// converted strings (no copies); each id lists all its positions. A motif's ranking row
// is far larger than the caches and rows of one motif are spread over the enriched rows,
// so rows are scanned in batches ordered by motif (each ranking row then comes from
// memory once per batch, as a stream into a bitmap of its hits when enough rows share
// it) into one bit per test, and emitted in row order from the bits.
#include "region/attribution.h"

#include <emmintrin.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/buckets.h"
#include "core/checked.h"
#include "core/error.h"
#include "core/format.h"
#include "core/name_map.h"

namespace region {

void validate_region_attribution_inputs(std::size_t n_rows, std::size_t n_cols, std::size_t n_motif_names,
                                        std::size_t n_peak_names, std::size_t n_peak_regulon_names,
                                        std::size_t n_peak_regulon_peaks, std::size_t n_enriched_regulons,
                                        std::size_t n_enriched_motifs) {
  if (n_motif_names != n_rows)
    core::raise_value(core::cat("motif_names has length ", n_motif_names, " but rankings has ", n_rows, " rows"));
  if (n_peak_names != n_cols)
    core::raise_value(core::cat("peak_names has length ", n_peak_names, " but rankings has ", n_cols, " columns"));
  if (n_peak_regulon_names != n_peak_regulon_peaks)
    core::raise_value(core::cat("peak regulon arrays must have the same length; got names=", n_peak_regulon_names,
                                " peaks=", n_peak_regulon_peaks));
  if (n_enriched_regulons != n_enriched_motifs)
    core::raise_value(core::cat("enriched arrays must have the same length; got regulons=", n_enriched_regulons,
                                ", motifs=", n_enriched_motifs));
}

namespace {

// The distinct names of a list as dense ids (first-occurrence order), and every position
// of each id: positions[begin[id] .. begin[id + 1]), ascending.
struct Occurrences {
  core::NameMap ids;
  core::Vec<std::size_t> begin;
  core::Vec<std::size_t> positions;

  explicit Occurrences(core::NameSpan names) : ids(names.size()) {
    const core::Vec<std::size_t> id_of =
        core::dense_ids<std::size_t>(names.size(), ids, [&](std::size_t i) { return names[i]; });
    begin = core::bucket_offsets(id_of, ids.size());
    positions = core::bucket_positions(id_of, begin);
  }

  std::size_t n_ids() const { return begin.size() - 1; }
  // Every name occurs once: id i is position i.
  bool unique() const { return n_ids() == positions.size(); }
  std::size_t find(std::string_view name) const { return ids.find(name); }
  std::size_t count(std::size_t id) const { return begin[id + 1] - begin[id]; }
  const std::size_t* at(std::size_t id) const { return positions.data() + begin[id]; }
};

constexpr std::size_t kAbsent = core::NameMap::kAbsent;

// The output's column entries: room is made before writing, the write position advanced
// after.
class HitColumns {
 public:
  // Space for n more entries at the write position.
  std::uint64_t* room(std::size_t n) {
    const std::size_t need = core::add_size(used_, n);
    if (need > buf_.size()) buf_.resize(std::max(need, buf_.size() + buf_.size() / 2));
    return buf_.data() + used_;
  }
  void advance(std::size_t n) { used_ += n; }
  std::size_t size() const { return used_; }
  core::Vec<std::uint64_t> take() {
    buf_.resize(used_);
    if (buf_.capacity() - used_ > used_ / 8) buf_.shrink_to_fit();  // the array keeps the buffer
    return std::move(buf_);
  }

 private:
  core::Vec<std::uint64_t> buf_;
  std::size_t used_ = 0;
};

// Columns per block of the direct scan: bounds the room made ahead of it.
constexpr std::size_t kBlock = 1024;
// A motif's hit bitmaps are built when they take at most this many words (8 MiB).
constexpr std::size_t kBitmapWords = std::size_t{1} << 20;

// Bit j set when mask[j] has its high bit (64 mask bytes, 16-byte aligned).
inline std::uint64_t pack_mask(const std::uint8_t* mask) {
  std::uint64_t bits = 0;
  for (int q = 0; q < 4; ++q) {
    const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(mask + 16 * q));
    bits |= std::uint64_t{static_cast<std::uint32_t>(_mm_movemask_epi8(v))} << (16 * q);
  }
  return bits;
}

// An enriched row that names a known regulon and motif, and how many (column, motif row)
// pairs it tests.
struct Item {
  std::size_t t, rid, mid, visits;
};

template <class T>
class Attribution {
 public:
  Attribution(const core::View2<T>& rankings, const AttributionNames& names, T cutoff, Bitmaps bitmaps)
      : bitmaps_(bitmaps),
        rankings_(rankings),
        names_(names),
        cutoff_(cutoff),
        motifs_(names.motif_names),
        peaks_(names.peak_names),
        regulons_(names.peak_regulon_names),
        unique_peaks_(peaks_.unique()),
        res_begin_(regulons_.n_ids(), kAbsent),
        res_end_(regulons_.n_ids(), 0),
        res_columns_(regulons_.n_ids(), 0),
        n_map_words_(rankings.cols / 64 + (rankings.cols % 64 != 0)) {}

  RegionAttribution run(std::size_t batch_bits) {
    core::Vec<Item> items;
    for (std::size_t t = 0; t < names_.enriched_regulons.size(); ++t) {
      const std::size_t rid = regulons_.find(names_.enriched_regulons[t]);
      if (rid == kAbsent) continue;
      const std::size_t mid = motifs_.find(names_.enriched_motifs[t]);
      if (mid == kAbsent) continue;
      if (res_begin_[rid] == kAbsent) resolve(rid);
      items.push_back({t, rid, mid, core::mul_size(res_columns_[rid], motifs_.count(mid))});
    }

    HitColumns hits;
    // (enriched row, hit count after it) for rows with hits: the row column is filled last.
    core::Vec<std::size_t> row_ends;
    core::Vec<std::uint64_t> bits, bitmap;
    core::Vec<std::size_t> word_begin, order;
    const std::size_t batch_words = batch_bits / 64;
    for (std::size_t a = 0; a < items.size();) {
      if (words_of(items[a]) > batch_words) {  // too large to stage: scanned alone, straight out
        const std::size_t before = hits.size();
        scan_direct(items[a], hits);
        if (hits.size() != before) {
          row_ends.push_back(items[a].t);
          row_ends.push_back(hits.size());
        }
        ++a;
        continue;
      }
      // The longest run of rows from a whose bits fit the batch.
      std::size_t b = a, words = 0;
      word_begin.clear();
      while (b < items.size() && words + words_of(items[b]) <= batch_words) {
        word_begin.push_back(words);
        words += words_of(items[b++]);
      }
      if (bits.size() < words) bits.resize(words);
      // Scanned motif by motif, each motif's rows through its hit bitmaps when they pay.
      order.resize(b - a);
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = a + i;
      std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
        return items[x].mid != items[y].mid ? items[x].mid < items[y].mid : x < y;
      });
      for (std::size_t g = 0; g < order.size();) {
        const std::size_t mid = items[order[g]].mid;
        std::size_t h = g, visits = 0;
        for (; h < order.size() && items[order[h]].mid == mid; ++h) visits = core::add_size(visits, items[order[h]].visits);
        const std::uint64_t* map = nullptr;
        if (bitmap_pays(mid, visits)) {
          const std::size_t k = motifs_.count(mid);
          if (bitmap.size() < k * n_map_words_) bitmap.resize(k * n_map_words_);
          for (std::size_t r = 0; r < k; ++r) build_bitmap(motifs_.at(mid)[r], bitmap.data() + r * n_map_words_);
          map = bitmap.data();
        }
        for (; g < h; ++g) scan_bits(items[order[g]], bits.data() + word_begin[order[g] - a], map);
      }
      // Emitted in row order.
      std::size_t n_hits = 0;
      for (std::size_t w = 0; w < words; ++w) n_hits += static_cast<std::size_t>(std::popcount(bits[w]));
      std::uint64_t* const start = hits.room(n_hits);
      std::uint64_t* out = start;
      for (std::size_t i = a; i < b; ++i) {
        std::uint64_t* const next = emit(items[i], bits.data() + word_begin[i - a], out);
        if (next != out) {
          row_ends.push_back(items[i].t);
          row_ends.push_back(hits.size() + static_cast<std::size_t>(next - start));
        }
        out = next;
      }
      hits.advance(n_hits);
      a = b;
    }

    RegionAttribution out;
    out.peak_indices = hits.take();
    out.row_indices.resize(out.peak_indices.size());
    std::size_t from = 0;
    for (std::size_t i = 0; i < row_ends.size(); i += 2) {
      std::fill(out.row_indices.begin() + static_cast<std::ptrdiff_t>(from),
                out.row_indices.begin() + static_cast<std::ptrdiff_t>(row_ends[i + 1]), row_ends[i]);
      from = row_ends[i + 1];
    }
    return out;
  }

 private:
  // The regulon's listed peaks, found once: peak ids (which are the columns when every
  // peak name is unique) in resolved_[res_begin_[rid] .. res_end_[rid]). Names are
  // hashed a few ahead and their slots prefetched: the peak table outgrows the caches.
  void resolve(std::size_t rid) {
    res_begin_[rid] = resolved_.size();
    std::size_t n_columns = 0;
    const std::size_t* entries = regulons_.at(rid);
    for (std::size_t e = 0; e < regulons_.count(rid); ++e) {
      const core::NameSpan peaks = names_.peak_regulon_peaks[entries[e]];
      const auto peak_name = [&](std::size_t j) { return peaks[j]; };
      core::for_each_hashed(peaks.size(), peaks_.ids, peak_name, [&](std::size_t j, std::uint64_t h) {
        const std::size_t pid = peaks_.ids.find(peaks[j], h);
        if (pid == kAbsent) return;
        resolved_.push_back(pid);
        n_columns += peaks_.count(pid);
      });
    }
    res_end_[rid] = resolved_.size();
    res_columns_[rid] = n_columns;
  }

  static std::size_t words_of(const Item& it) { return it.visits / 64 + (it.visits % 64 != 0); }

  const std::byte* row_data(std::size_t row) const {
    return rankings_.data + static_cast<std::ptrdiff_t>(row) * rankings_.row_stride;
  }
  bool hit_at(const std::byte* row, std::size_t col) const {
    return core::load<T>(row + static_cast<std::ptrdiff_t>(col) * rankings_.col_stride) <= cutoff_;
  }

  // A bitmap of a whole ranking row costs a pass over its columns (a stream when the row
  // is contiguous) and saves a scattered read per test.
  bool bitmap_pays(std::size_t mid, std::size_t visits) const {
    const std::size_t k = motifs_.count(mid);
    if (bitmaps_ != Bitmaps::Auto) return bitmaps_ == Bitmaps::Always;
    if (k > kBitmapWords / std::max<std::size_t>(n_map_words_, 1)) return false;
    const std::size_t cost = k * rankings_.cols;
    const bool stream = rankings_.col_stride == static_cast<std::ptrdiff_t>(sizeof(T));
    return stream ? visits / 8 >= cost / 64 : visits >= cost;
  }

  // Bit c of words set when rankings(row, c) is a hit.
  void build_bitmap(std::size_t row, std::uint64_t* words) const {
    const std::byte* p = row_data(row);
    const std::size_t n = rankings_.cols;
    const bool stream = rankings_.col_stride == static_cast<std::ptrdiff_t>(sizeof(T));
    alignas(16) std::uint8_t mask[64];
    for (std::size_t w = 0; w < n_map_words_; ++w) {
      const std::size_t b = w * 64, m = std::min<std::size_t>(64, n - b);
      if (stream && m == 64) {
        T v[64];
        std::memcpy(v, p + b * sizeof(T), sizeof v);
        for (std::size_t j = 0; j < 64; ++j) mask[j] = static_cast<std::uint8_t>(-static_cast<int>(v[j] <= cutoff_));
      } else {
        for (std::size_t j = 0; j < 64; ++j)
          mask[j] = j < m ? static_cast<std::uint8_t>(-static_cast<int>(hit_at(p, b + j))) : 0;
      }
      words[w] = pack_mask(mask);
    }
  }

  // f(column, index of the motif row) for every visit of the row, in output order: listed
  // peak, its columns ascending, the motif's rows ascending.
  template <class F>
  void for_each_visit(const Item& it, F&& f) const {
    const std::size_t k = motifs_.count(it.mid);
    for (std::size_t j = res_begin_[it.rid]; j < res_end_[it.rid]; ++j) {
      const std::size_t pid = resolved_[j];
      const std::size_t* cols = unique_peaks_ ? &resolved_[j] : peaks_.at(pid);
      const std::size_t n_cols = unique_peaks_ ? 1 : peaks_.count(pid);
      for (std::size_t c = 0; c < n_cols; ++c)
        for (std::size_t r = 0; r < k; ++r) f(cols[c], r);
    }
  }

  bool simple(const Item& it) const { return unique_peaks_ && motifs_.count(it.mid) == 1; }

  // One bit per visit, set on a hit, read from the motif's bitmaps when given; every word
  // of the row's range is written.
  void scan_bits(const Item& it, std::uint64_t* bits, const std::uint64_t* map) const {
    if (simple(it)) {
      const std::size_t* list = resolved_.data() + res_begin_[it.rid];
      const std::size_t n = it.visits;
      const std::byte* row = row_data(motifs_.at(it.mid)[0]);
      // A byte per test, packed 64 at a time: no chain of dependent shifts.
      alignas(16) std::uint8_t mask[64];
      for (std::size_t w = 0; w * 64 < n; ++w) {
        const std::size_t* cols = list + w * 64;
        const std::size_t m = std::min<std::size_t>(64, n - w * 64);
        if (m < 64) std::memset(mask, 0, sizeof mask);
        if (map != nullptr) {
          for (std::size_t j = 0; j < m; ++j)
            mask[j] = static_cast<std::uint8_t>(-static_cast<int>((map[cols[j] / 64] >> (cols[j] % 64)) & 1));
        } else {
          for (std::size_t j = 0; j < m; ++j) mask[j] = static_cast<std::uint8_t>(-static_cast<int>(hit_at(row, cols[j])));
        }
        bits[w] = pack_mask(mask);
      }
      return;
    }
    const std::size_t* rows = motifs_.at(it.mid);
    std::uint64_t word = 0;
    std::size_t n_bits = 0;
    for_each_visit(it, [&](std::size_t col, std::size_t r) {
      const bool hit = map != nullptr ? (map[r * n_map_words_ + col / 64] >> (col % 64)) & 1
                                      : hit_at(row_data(rows[r]), col);
      word |= std::uint64_t{hit} << n_bits;
      if (++n_bits == 64) {
        *bits++ = word;
        word = 0;
        n_bits = 0;
      }
    });
    if (n_bits != 0) *bits = word;
  }

  // Writes the columns of the row's set bits, in visit order; returns the end.
  std::uint64_t* emit(const Item& it, const std::uint64_t* bits, std::uint64_t* out) const {
    if (simple(it)) {
      const std::size_t* list = resolved_.data() + res_begin_[it.rid];
      for (std::size_t w = 0; w < words_of(it); ++w)
        for (std::uint64_t word = bits[w]; word != 0; word &= word - 1)
          *out++ = list[w * 64 + static_cast<std::size_t>(std::countr_zero(word))];
      return out;
    }
    std::size_t i = 0;
    for_each_visit(it, [&](std::size_t col, std::size_t) {
      if ((bits[i / 64] >> (i % 64)) & 1) *out++ = col;
      ++i;
    });
    return out;
  }

  // The plain scan: every visit written, the write position advanced on a hit.
  void scan_direct(const Item& it, HitColumns& hits) const {
    const std::size_t* rows = motifs_.at(it.mid);
    std::size_t in_block = 0, h = 0;
    std::uint64_t* out = nullptr;
    for_each_visit(it, [&](std::size_t col, std::size_t r) {
      if (in_block == 0) {
        hits.advance(h);
        out = hits.room(kBlock);
        h = 0;
        in_block = kBlock;
      }
      out[h] = col;
      h += hit_at(row_data(rows[r]), col);
      --in_block;
    });
    hits.advance(h);
  }

  const Bitmaps bitmaps_;
  const core::View2<T>& rankings_;
  const AttributionNames& names_;
  const T cutoff_;
  const Occurrences motifs_, peaks_, regulons_;
  const bool unique_peaks_;
  core::Vec<std::size_t> resolved_;
  core::Vec<std::size_t> res_begin_, res_end_, res_columns_;
  const std::size_t n_map_words_;
};

}  // namespace

template <class T>
RegionAttribution assemble_region_attribution(const core::View2<T>& rankings, const AttributionNames& names,
                                              T rank_cutoff, std::size_t batch_bits, Bitmaps bitmaps) {
  return Attribution<T>(rankings, names, rank_cutoff, bitmaps).run(batch_bits);
}

template RegionAttribution assemble_region_attribution(const core::View2<std::int16_t>&, const AttributionNames&,
                                                       std::int16_t, std::size_t, Bitmaps);
template RegionAttribution assemble_region_attribution(const core::View2<std::int32_t>&, const AttributionNames&,
                                                       std::int32_t, std::size_t, Bitmaps);
template RegionAttribution assemble_region_attribution(const core::View2<std::int64_t>&, const AttributionNames&,
                                                       std::int64_t, std::size_t, Bitmaps);

}  // namespace region
