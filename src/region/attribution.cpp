// Region attribution. Names get dense ids through keyed hash tables over the caller's
// converted strings (no copies); each id lists all its positions. The scan writes every
// visited column and advances the write position only on a hit, so the inner loop has no
// branch on the rank; room for the worst case is made before each block.
#include "region/attribution.h"

#include <algorithm>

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
    const std::size_t n = names.size();
    core::Vec<std::size_t> id_of(n);
    std::size_t n_ids = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t id = ids.insert_first(names[i], n_ids);
      if (id == n_ids) ++n_ids;
      id_of[i] = id;
    }
    begin.assign(n_ids + 1, 0);
    for (std::size_t i = 0; i < n; ++i) ++begin[id_of[i] + 1];
    for (std::size_t id = 0; id < n_ids; ++id) begin[id + 1] += begin[id];
    positions.resize(n);
    core::Vec<std::size_t> next(begin.begin(), begin.end() - 1);
    for (std::size_t i = 0; i < n; ++i) positions[next[id_of[i]]++] = i;
  }

  std::size_t n_ids() const { return begin.size() - 1; }
  // Every name occurs once: id i is position i.
  bool unique() const { return n_ids() == positions.size(); }
  std::size_t find(std::string_view name) const { return ids.find(name); }
  std::size_t count(std::size_t id) const { return begin[id + 1] - begin[id]; }
  const std::size_t* at(std::size_t id) const { return positions.data() + begin[id]; }
};

constexpr std::size_t kAbsent = core::NameMap::kAbsent;

// Column positions written for every visited (column, motif row), kept only on a hit.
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

// Columns per block of the scan: bounds the room made ahead of it.
constexpr std::size_t kBlock = 1024;

template <class T>
struct Scan {
  const core::View2<T>& rankings;
  T cutoff;
  HitColumns& hits;

  // Columns cols[0 .. n) against the motif rows rows[0 .. k), column-major over the rows.
  template <bool kOneRow>
  void columns(const std::size_t* cols, std::size_t n, const std::size_t* rows, std::size_t k) const {
    const std::ptrdiff_t cs = rankings.col_stride, rs = rankings.row_stride;
    for (std::size_t b = 0; b < n; b += kBlock) {
      const std::size_t e = std::min(n, b + kBlock);
      std::uint64_t* out = hits.room(core::mul_size(e - b, k));
      std::size_t h = 0;
      if constexpr (kOneRow) {
        const std::byte* row = rankings.data + static_cast<std::ptrdiff_t>(rows[0]) * rs;
        for (std::size_t j = b; j < e; ++j) {
          const std::size_t c = cols[j];
          const T v = core::load<T>(row + static_cast<std::ptrdiff_t>(c) * cs);
          out[h] = c;
          h += v <= cutoff;
        }
      } else {
        for (std::size_t j = b; j < e; ++j) {
          const std::size_t c = cols[j];
          const std::byte* col = rankings.data + static_cast<std::ptrdiff_t>(c) * cs;
          for (std::size_t r = 0; r < k; ++r) {
            const T v = core::load<T>(col + static_cast<std::ptrdiff_t>(rows[r]) * rs);
            out[h] = c;
            h += v <= cutoff;
          }
        }
      }
      hits.advance(h);
    }
  }
};

}  // namespace

template <class T>
RegionAttribution assemble_region_attribution(const core::View2<T>& rankings, const AttributionNames& names,
                                              T rank_cutoff) {
  const Occurrences motifs(names.motif_names);
  const Occurrences peaks(names.peak_names);
  const Occurrences regulons(names.peak_regulon_names);

  // Per regulon id, its listed peaks resolved once, on first use: peak ids (columns, when
  // every peak name is unique) at resolved[res_begin[id] .. res_end[id]).
  core::Vec<std::size_t> resolved;
  core::Vec<std::size_t> res_begin(regulons.n_ids(), kAbsent), res_end(regulons.n_ids(), 0);
  const bool unique_peaks = peaks.unique();
  auto resolve = [&](std::size_t rid) {
    res_begin[rid] = resolved.size();
    const std::size_t* entries = regulons.at(rid);
    for (std::size_t k = 0; k < regulons.count(rid); ++k) {
      for (const std::string_view peak : names.peak_regulon_peaks[entries[k]]) {
        const std::size_t pid = peaks.find(peak);
        if (pid != kAbsent) resolved.push_back(pid);
      }
    }
    res_end[rid] = resolved.size();
  };

  HitColumns hits;
  const Scan<T> scan{rankings, rank_cutoff, hits};
  // (enriched row, hit count after it) for rows with hits: the row column is filled last.
  core::Vec<std::size_t> row_ends;
  const std::size_t n_enriched = names.enriched_regulons.size();
  for (std::size_t t = 0; t < n_enriched; ++t) {
    const std::size_t rid = regulons.find(names.enriched_regulons[t]);
    if (rid == kAbsent) continue;
    const std::size_t mid = motifs.find(names.enriched_motifs[t]);
    if (mid == kAbsent) continue;
    if (res_begin[rid] == kAbsent) resolve(rid);
    const std::size_t* list = resolved.data() + res_begin[rid];
    const std::size_t n_list = res_end[rid] - res_begin[rid];
    const std::size_t* rows = motifs.at(mid);
    const std::size_t k = motifs.count(mid);
    const std::size_t before = hits.size();
    if (unique_peaks) {
      if (k == 1) scan.template columns<true>(list, n_list, rows, k);
      else scan.template columns<false>(list, n_list, rows, k);
    } else {
      for (std::size_t j = 0; j < n_list; ++j) {
        const std::size_t pid = list[j];
        if (k == 1) scan.template columns<true>(peaks.at(pid), peaks.count(pid), rows, k);
        else scan.template columns<false>(peaks.at(pid), peaks.count(pid), rows, k);
      }
    }
    if (hits.size() != before) {
      row_ends.push_back(t);
      row_ends.push_back(hits.size());
    }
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

template RegionAttribution assemble_region_attribution(const core::View2<std::int16_t>&, const AttributionNames&,
                                                       std::int16_t);
template RegionAttribution assemble_region_attribution(const core::View2<std::int32_t>&, const AttributionNames&,
                                                       std::int32_t);
template RegionAttribution assemble_region_attribution(const core::View2<std::int64_t>&, const AttributionNames&,
                                                       std::int64_t);

}  // namespace region
