// Annotation normalisation and pruning. Annotation tables run to a million entries but
// name few distinct factors, so each distinct factor text is trimmed, copied and
// lower-cased once, and pairs of ids (motif, factor) or (motif, key) are what the hash
// tables hold; regulon names likewise get their factor and key once.
#include "region/annotation.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "core/case_map.h"
#include "core/checked.h"
#include "core/text.h"
#include "module/regulon_names.h"

namespace region {

namespace {

constexpr std::size_t kAbsent = core::NameMap::kAbsent;

// Dense ids of (a, b) pairs, through the keyed name table over the pair's 16 bytes.
class PairIds {
 public:
  explicit PairIds(std::size_t expected = 0) : table_(expected) {}
  std::size_t intern(std::size_t a, std::size_t b) {
    char k[16];
    pack(k, a, b);
    return table_.intern(std::string_view(k, sizeof k));
  }
  std::size_t find(std::size_t a, std::size_t b) const {
    char k[16];
    pack(k, a, b);
    return table_.find(std::string_view(k, sizeof k));
  }
  std::size_t size() const { return table_.size(); }

 private:
  static void pack(char* k, std::uint64_t a, std::uint64_t b) {
    std::memcpy(k, &a, 8);
    std::memcpy(k + 8, &b, 8);
  }
  core::NameInterner table_;
};

bool is_separator(char c) { return c == ',' || c == ';' || c == '/' || c == '|'; }

// Keeps the row unless a given threshold drops it: NaN, or a value below the threshold.
bool passes(std::optional<double> threshold, double value) {
  return !threshold || (!std::isnan(value) && !(*threshold > value));
}

}  // namespace

AnnotationRows normalise_motif_annotations_rs(const core::Names& annotation_motifs,
                                              const core::Names& annotation_tf_values, bool case_sensitive) {
  const std::size_t n = std::min(annotation_motifs.size(), annotation_tf_values.size());
  AnnotationRows out;
  out.motif_ids = core::NameMap(n);
  std::size_t n_motifs = 0;
  core::Vec<std::size_t> key_of_tf;  // by factor id
  PairIds seen(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view value = annotation_tf_values[i];
    std::size_t motif = kAbsent;  // its id, taken at the entry's first kept piece
    std::size_t start = 0;
    for (std::size_t end = 0; end <= value.size(); ++end) {
      if (end < value.size() && !is_separator(value[end])) continue;
      // The separators are ASCII, so a byte match is a whole character in UTF-8.
      const std::string_view piece = core::trim_unicode_ws(value.substr(start, end - start));
      start = end + 1;
      if (piece.empty()) continue;
      const std::size_t tf = out.tfs.intern(piece);
      if (tf == key_of_tf.size())
        key_of_tf.push_back(case_sensitive ? out.keys.intern(piece) : out.keys.intern(core::lower_full(piece)));
      if (motif == kAbsent) {
        motif = out.motif_ids.insert_first(annotation_motifs[i], n_motifs);
        if (motif == n_motifs) ++n_motifs;
      }
      const std::size_t n_seen = seen.size();
      if (seen.intern(motif, tf) != n_seen) continue;
      out.motif_entry.push_back(i);
      out.motif.push_back(motif);
      out.tf.push_back(tf);
      out.key.push_back(key_of_tf[tf]);
    }
  }
  return out;
}

template <class T>
FilteredAnnotationRows motif_annotation_prune_rows_filtered(const EnrichedRows<T>& enriched,
                                                            const core::Names& annotation_motifs,
                                                            const core::Names& annotation_tf_values,
                                                            std::optional<double> auc_threshold,
                                                            std::optional<double> nes_threshold,
                                                            bool case_sensitive) {
  AnnotationRows rows = normalise_motif_annotations_rs(annotation_motifs, annotation_tf_values, case_sensitive);

  // (motif, key) -> its rows, ascending: pair p holds at[begin[p] .. begin[p + 1]).
  PairIds index(rows.size());
  core::Vec<std::size_t> pair_of_row(rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) pair_of_row[r] = index.intern(rows.motif[r], rows.key[r]);
  core::Vec<std::size_t> begin(index.size() + 1, 0);
  for (const std::size_t p : pair_of_row) ++begin[p + 1];
  for (std::size_t p = 0; p < index.size(); ++p) begin[p + 1] += begin[p];
  core::Vec<std::size_t> at(rows.size());
  {
    core::Vec<std::size_t> next(begin.begin(), begin.end() - 1);
    for (std::size_t r = 0; r < rows.size(); ++r) at[next[pair_of_row[r]]++] = r;
  }

  FilteredAnnotationRows out;
  const std::size_t n = std::min(enriched.regulons.size(), enriched.motifs.size());
  // Per distinct regulon name: its factor's id in `factors` and its key's id, or kAbsent
  // when no annotation row has that key.
  core::NameMap regulon_ids;
  core::Vec<std::size_t> factor_of, key_of;
  core::NameInterner factors;
  for (std::size_t t = 0; t < n; ++t) {
    if (!passes(auc_threshold, static_cast<double>(enriched.auc[t]))) continue;
    if (nes_threshold && !passes(nes_threshold, static_cast<double>((*enriched.nes)[t]))) continue;
    if (rows.size() == 0) continue;
    const std::size_t rid = regulon_ids.insert_first(enriched.regulons[t], factor_of.size());
    if (rid == factor_of.size()) {
      const std::string factor = core::tf_from_regulon_name_rs(enriched.regulons[t]);
      factor_of.push_back(factors.intern(factor));
      key_of.push_back(rows.keys.find(case_sensitive ? factor : core::lower_full(factor)));
    }
    if (key_of[rid] == kAbsent) continue;
    const std::size_t motif = rows.motif_ids.find(enriched.motifs[t]);
    if (motif == kAbsent) continue;
    const std::size_t p = index.find(motif, key_of[rid]);
    if (p == kAbsent) continue;
    const std::size_t b = begin[p], e = begin[p + 1];
    const std::size_t o = out.row_indices.size();
    out.row_indices.resize(o + (e - b), t);
    out.regulon_tfs.resize(o + (e - b), factor_of[rid]);
    out.annotation_tfs.resize(o + (e - b));
    for (std::size_t j = b; j < e; ++j) out.annotation_tfs[o + (j - b)] = rows.tf[at[j]];
  }
  out.regulon_tf_names = factors.take_names();
  out.annotation_tf_names = rows.tfs.take_names();
  return out;
}

template FilteredAnnotationRows motif_annotation_prune_rows_filtered(const EnrichedRows<float>&, const core::Names&,
                                                                     const core::Names&, std::optional<double>,
                                                                     std::optional<double>, bool);
template FilteredAnnotationRows motif_annotation_prune_rows_filtered(const EnrichedRows<double>&, const core::Names&,
                                                                     const core::Names&, std::optional<double>,
                                                                     std::optional<double>, bool);

}  // namespace region
