// Filter, expansion and peak attribution of region rows. Results are positions, never
// strings: the entry turns them into the caller's own str objects. The attribution keys
// each distinct regulon name once, and its first-seen rules (a peak once per gene, once per
// key) are counting-sort groups walked with a marker per peak instead of sets of pairs.
#include "pipeline/region_rows.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "core/checked.h"
#include "core/error.h"
#include "core/format.h"
#include "core/name_map.h"
#include "module/regulon_names.h"
#include "pipeline/ids.h"

namespace pipeline {

namespace {

// One load of a value another thread may be writing: whatever it reads is then checked and
// used as that single value.
inline std::uint64_t read_once(const std::uint64_t* p) { return *static_cast<const volatile std::uint64_t*>(p); }

// The kept (regulon, motif) pairs: one probe per row, keyed by both names' keyed hashes,
// holding positions into the keep lists (repeated pairs stay once).
class KeepPairs {
 public:
  KeepPairs(const core::Names& regulons, const core::Names& motifs)
      : regulons_(regulons), motifs_(motifs), table_(regulons.size()) {
    for (std::size_t i = 0; i < regulons.size(); ++i) {
      const std::string_view r = regulons[i], m = motifs[i];
      const std::uint64_t h = hash(r, m);
      auto& slot = table_.probe(h, [&](const auto& s) { return same(s.value, r, m); });
      if (slot.value == kFree) {
        slot.hash = h;
        slot.value = i;
        ++table_.size;
      }
    }
  }
  bool contains(std::string_view r, std::string_view m) const {
    return table_.find(hash(r, m), [&](const auto& s) { return same(s.value, r, m); }) != nullptr;
  }

 private:
  struct Unit {};
  static constexpr std::size_t kFree = core::detail::HashSlots<Unit>::kEmpty;
  static std::uint64_t hash(std::string_view r, std::string_view m) {
    const core::HashKey& k = core::hash_key();
    return core::detail::fold_mul(core::hash_name(r) ^ k.k1, core::hash_name(m) ^ k.k2);
  }
  bool same(std::size_t i, std::string_view r, std::string_view m) const {
    return core::same_name(regulons_[i], r) && core::same_name(motifs_[i], m);
  }
  const core::Names& regulons_;
  const core::Names& motifs_;
  core::detail::HashSlots<Unit> table_;
};

}  // namespace

template <class T>
RegionRows<T> filter_zandrel_peak_rows(const core::Names& row_regulons, const core::Names& row_motifs,
                                       std::size_t n_row_peaks, const core::View1<T>& row_aucs,
                                       const core::Names& keep_regulons, const core::Names& keep_motifs) {
  const std::size_t n = row_regulons.size();
  if (row_motifs.size() != n || n_row_peaks != n || row_aucs.size() != n)
    core::raise_value(core::cat("row arrays must have the same length; got regulons=", n, " motifs=",
                                row_motifs.size(), " peaks=", n_row_peaks, " aucs=", row_aucs.size()));
  if (keep_regulons.size() != keep_motifs.size())
    core::raise_value(core::cat("keep arrays must have the same length; got regulons=", keep_regulons.size(),
                                " motifs=", keep_motifs.size()));
  RegionRows<T> out;
  const std::size_t n_keep = keep_regulons.size();
  if (n == 0 || n_keep == 0) return out;

  const KeepPairs keep(keep_regulons, keep_motifs);
  // Rows come in runs of one (regulon, motif) pair, one row per peak: a run is decided once.
  const T* aucs = row_aucs.flat();
  std::string_view last_r, last_m;
  bool have_last = false, last_kept = false;
  for (std::size_t k = 0; k < n; ++k) {
    const std::string_view r = row_regulons[k], m = row_motifs[k];
    if (!have_last || !core::same_name(r, last_r) || !core::same_name(m, last_m)) {
      last_kept = keep.contains(r, m);
      last_r = r;
      last_m = m;
      have_last = true;
    }
    if (!last_kept) continue;
    out.source.push_back(k);
    out.peak.push_back(k);
    out.auc.push_back(aucs[k]);
  }
  return out;
}

template <class T>
RegionRows<T> expand_region_zandrel_rows(const core::View1<std::uint64_t>& row_indices, std::size_t n_peak_ids,
                                         std::size_t n_enriched_regulons, std::size_t n_enriched_motifs,
                                         const core::View1<T>& enriched_aucs) {
  const std::size_t n = row_indices.size();
  if (n_peak_ids != n)
    core::raise_value(core::cat("row_indices length ", n, " does not match peak_ids length ", n_peak_ids));
  const std::size_t n_enriched = n_enriched_regulons;
  if (n_enriched_motifs != n_enriched || enriched_aucs.size() != n_enriched)
    core::raise_value(core::cat("enriched arrays must have the same length; got regulons=", n_enriched, " motifs=",
                                n_enriched_motifs, " aucs=", enriched_aucs.size()));
  RegionRows<T> out;
  out.source = core::fresh_buffer<std::size_t>(n);
  out.auc = core::fresh_buffer<T>(n);
  const std::uint64_t* idx = row_indices.flat();
  const T* aucs = enriched_aucs.flat();
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint64_t r = read_once(idx + k);
    if (r >= n_enriched)
      core::raise_index(core::cat("row index ", r, " out of bounds for ", n_enriched, " enriched rows"));
    out.source[k] = static_cast<std::size_t>(r);
    out.auc[k] = aucs[r];
  }
  return out;
}

template <class T>
RegionRows<T> attribute_peaks_to_zandrel_rows(const core::Names& enriched_regulons,
                                              std::optional<std::size_t> n_enriched_motifs,
                                              const core::View1<T>& enriched_aucs, const core::Names& regulon_names,
                                              const core::NameGroups& regulon_targets,
                                              const core::Names& enhancer_genes, const core::Names& enhancer_peaks) {
  const std::size_t n_rows = enriched_regulons.size();
  if (enriched_aucs.size() != n_rows)
    core::raise_value(core::cat("enriched arrays must have the same length; got regulons=", n_rows,
                                " aucs=", enriched_aucs.size()));
  if (n_enriched_motifs && *n_enriched_motifs != n_rows)
    core::raise_value(core::cat("enriched motifs length ", *n_enriched_motifs,
                                " does not match regulons length ", n_rows));
  if (regulon_names.size() != regulon_targets.size())
    core::raise_value(core::cat("regulon arrays must have the same length; got names=", regulon_names.size(),
                                " targets=", regulon_targets.size()));
  if (enhancer_genes.size() != enhancer_peaks.size())
    core::raise_value(core::cat("enhancer arrays must have the same length; got genes=", enhancer_genes.size(),
                                " peaks=", enhancer_peaks.size()));
  RegionRows<T> out;

  // One polarity rule for the whole call: regulon names decide first, enriched rows only
  // when no regulon name has a polarity.
  const bool with_polarity = core::any_regulon_polarity(regulon_names) || core::any_regulon_polarity(enriched_regulons);

  // Factor keys of the regulons, as ids.
  core::NameInterner keys(regulon_names.size());
  core::Vec<std::size_t> regulon_key(regulon_names.size());
  for (std::size_t i = 0; i < regulon_names.size(); ++i)
    regulon_key[i] = keys.intern(core::vantile_tf_key_rs(regulon_names[i], with_polarity));
  const std::size_t n_keys = keys.size();

  // Links by gene, each (gene, peak) pair at its first row.
  const std::size_t n_links = enhancer_genes.size();
  core::NameInterner genes(std::min<std::size_t>(n_links, 1 << 16)), peaks(std::min<std::size_t>(n_links, 1 << 16));
  const core::Vec<std::size_t> gene_of = intern_all(enhancer_genes, genes);
  const core::Vec<std::size_t> peak_of = intern_all(enhancer_peaks, peaks);
  core::Vec<std::size_t> peak_mark(peaks.size(), 0);  // 1 + the last group that took the peak
  const GeneLinks gene_links = distinct_gene_links(gene_of, genes.size(), peak_of, peak_mark);

  // Target pairs grouped by key (pairs of one key keep their order); a target without
  // links is left out, since it reaches no peak.
  const core::Names& targets = regulon_targets.all();
  core::Vec<std::size_t> pair_key(targets.size(), kNoId);
  core::Vec<std::size_t> pair_gene(targets.size(), kNoId);
  for (std::size_t i = 0; i < regulon_targets.size(); ++i) {
    const std::size_t b = regulon_targets.group_begin(i), e = b + regulon_targets[i].size();
    for (std::size_t j = b; j < e; ++j) {
      pair_gene[j] = genes.find(targets[j]);
      if (pair_gene[j] != kNoId) pair_key[j] = regulon_key[i];
    }
  }
  const Groups pairs_by_key = group_positions(pair_key, n_keys);

  // Per key, the link rows that first reach each distinct peak.
  std::fill(peak_mark.begin(), peak_mark.end(), 0);
  core::Vec<std::size_t> key_offsets{0};
  core::Vec<std::size_t> key_rows;
  key_offsets.reserve(n_keys + 1);
  for (std::size_t k = 0; k < n_keys; ++k) {
    for (std::size_t j = pairs_by_key.begin(k); j < pairs_by_key.end(k); ++j) {
      const std::size_t g = pair_gene[pairs_by_key.members[j]];
      for (std::size_t t = gene_links.offsets[g]; t < gene_links.offsets[g + 1]; ++t) {
        const std::size_t row = gene_links.rows[t];
        if (peak_mark[peak_of[row]] == k + 1) continue;
        peak_mark[peak_of[row]] = k + 1;
        key_rows.push_back(row);
      }
    }
    key_offsets.push_back(key_rows.size());
  }

  // The key of each enriched row, derived once per distinct regulon name.
  core::NameInterner row_names(std::min<std::size_t>(n_rows, 1 << 16));
  const core::Vec<std::size_t> row_name_of = intern_all(enriched_regulons, row_names);
  core::Vec<std::size_t> name_key(row_names.size());
  for (std::size_t id = 0; id < row_names.size(); ++id)
    name_key[id] = keys.find(core::vantile_tf_key_rs(row_names.name(id), with_polarity));

  std::size_t n_out = 0;
  for (std::size_t r = 0; r < n_rows; ++r) {
    const std::size_t k = name_key[row_name_of[r]];
    if (k != kNoId) n_out = core::add_size(n_out, key_offsets[k + 1] - key_offsets[k]);
  }
  out.source.reserve(n_out);
  out.peak.reserve(n_out);
  out.auc.reserve(n_out);
  const T* aucs = enriched_aucs.flat();
  for (std::size_t r = 0; r < n_rows; ++r) {
    const std::size_t k = name_key[row_name_of[r]];
    if (k == kNoId) continue;
    const T auc = aucs[r];
    for (std::size_t t = key_offsets[k]; t < key_offsets[k + 1]; ++t) {
      out.source.push_back(r);
      out.peak.push_back(key_rows[t]);
      out.auc.push_back(auc);
    }
  }
  return out;
}

template RegionRows<float> filter_zandrel_peak_rows(const core::Names&, const core::Names&, std::size_t,
                                                   const core::View1<float>&, const core::Names&, const core::Names&);
template RegionRows<float> expand_region_zandrel_rows(const core::View1<std::uint64_t>&, std::size_t, std::size_t,
                                                     std::size_t, const core::View1<float>&);
template RegionRows<float> attribute_peaks_to_zandrel_rows(const core::Names&, std::optional<std::size_t>,
                                                          const core::View1<float>&,
                                                          const core::Names&, const core::NameGroups&,
                                                          const core::Names&, const core::Names&);
template RegionRows<double> filter_zandrel_peak_rows(const core::Names&, const core::Names&, std::size_t,
                                                    const core::View1<double>&, const core::Names&, const core::Names&);
template RegionRows<double> expand_region_zandrel_rows(const core::View1<std::uint64_t>&, std::size_t, std::size_t,
                                                      std::size_t, const core::View1<double>&);
template RegionRows<double> attribute_peaks_to_zandrel_rows(const core::Names&, std::optional<std::size_t>,
                                                           const core::View1<double>&,
                                                          const core::Names&, const core::NameGroups&,
                                                          const core::Names&, const core::Names&);

}  // namespace pipeline
