// Annotation normalisation and pruning. Annotation tables run to a million entries but
// name few distinct factors, so each distinct factor text is copied and lower-cased once.
// Pieces are then grouped by motif with a counting sort: de-duplication and the match
// index walk each motif's pieces in turn, where hash tables of id pairs would miss the
// caches on every piece. Ids are 32-bit whenever the input allows, halving that traffic.
#include "region/annotation.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "core/case_map.h"
#include "core/checked.h"
#include "core/text.h"
#include "module/regulon_names.h"

namespace region {

namespace {

constexpr std::size_t kAbsent = core::NameInterner::kAbsent;

bool is_separator(char c) { return c == ',' || c == ';' || c == '/' || c == '|'; }

// Keeps the row unless a given threshold drops it: NaN, or a value below the threshold.
bool passes(std::optional<double> threshold, double value) {
  return !threshold || (!std::isnan(value) && !(*threshold > value));
}

// The distinct texts of one annotation table.
struct AnnotationTexts {
  core::NameInterner motifs, tfs, keys;
};

// Every factor piece in entry order; entry i holds pieces [piece_begin[i],
// piece_begin[i + 1]) and motif id motif_of[i].
template <class Id>
struct Pieces {
  core::Vec<Id> motif_of;
  core::Vec<Id> piece_begin;
  core::Vec<Id> piece_tf;
  core::Vec<Id> key_of_tf;  // by factor id
};

template <class Id>
Pieces<Id> split_pieces(const core::Names& annotation_motifs, const core::Names& annotation_tf_values,
                        std::size_t n, bool case_sensitive, AnnotationTexts& texts) {
  Pieces<Id> out;
  out.motif_of.resize(n);
  out.piece_begin.resize(n + 1);
  out.piece_tf.reserve(n);
  // Motif names are hashed ahead: the motif table outgrows the caches.
  const auto motif_name = [&](std::size_t i) { return annotation_motifs[i]; };
  core::for_each_hashed(n, texts.motifs, motif_name, [&](std::size_t i, std::uint64_t h) {
    out.piece_begin[i] = static_cast<Id>(out.piece_tf.size());
    out.motif_of[i] = static_cast<Id>(texts.motifs.intern(annotation_motifs[i], h));
    const std::string_view value = annotation_tf_values[i];
    std::size_t start = 0;
    for (std::size_t end = 0; end <= value.size(); ++end) {
      if (end < value.size() && !is_separator(value[end])) continue;
      // The separators are ASCII, so a byte match is a whole character in UTF-8.
      const std::string_view piece = core::trim_unicode_ws(value.substr(start, end - start));
      start = end + 1;
      if (piece.empty()) continue;
      const std::size_t tf = core::dense_id(texts.tfs, piece, core::hash_name(piece), [&](std::size_t) {
        out.key_of_tf.push_back(static_cast<Id>(case_sensitive ? texts.keys.intern(piece)
                                                               : texts.keys.intern(core::lower_full(piece))));
      });
      out.piece_tf.push_back(static_cast<Id>(tf));
    }
  });
  out.piece_begin[n] = static_cast<Id>(out.piece_tf.size());
  return out;
}

// A kept (motif, factor) pair: its key, its first piece (so its place in the row order)
// and its factor.
template <class Id>
struct Kept {
  Id key, piece, tf;
};

// The kept pairs grouped by motif: motif m's are kept[begin[m] .. begin[m + 1]), in
// piece order. The key follows from the factor, so the pair is the whole row.
template <class Id>
struct ByMotif {
  core::Vec<Id> begin;
  core::Vec<Kept<Id>> kept;
};

template <class Id>
ByMotif<Id> group_by_motif(const Pieces<Id>& pieces, std::size_t n_motifs, std::size_t n_tfs) {
  const std::size_t n = pieces.motif_of.size();
  ByMotif<Id> out;
  out.begin.assign(n_motifs + 1, 0);
  for (std::size_t i = 0; i < n; ++i)
    out.begin[pieces.motif_of[i] + 1] += pieces.piece_begin[i + 1] - pieces.piece_begin[i];
  for (std::size_t m = 0; m < n_motifs; ++m) out.begin[m + 1] += out.begin[m];
  out.kept.resize(pieces.piece_tf.size());
  {
    core::Vec<Id> next(out.begin.begin(), out.begin.end() - 1);
    for (std::size_t i = 0; i < n; ++i) {
      Id& w = next[pieces.motif_of[i]];
      for (Id p = pieces.piece_begin[i]; p < pieces.piece_begin[i + 1]; ++p) {
        const Id tf = pieces.piece_tf[p];
        out.kept[w++] = Kept<Id>{pieces.key_of_tf[tf], p, tf};
      }
    }
  }
  // First occurrence of each factor within each motif, compacted in place.
  constexpr Id kNone = std::numeric_limits<Id>::max();
  core::Vec<Id> last_motif(n_tfs, kNone);
  std::size_t w = 0;
  for (std::size_t m = 0; m < n_motifs; ++m) {
    const std::size_t b = out.begin[m], e = out.begin[m + 1];
    out.begin[m] = static_cast<Id>(w);
    for (std::size_t j = b; j < e; ++j) {
      const Kept<Id> k = out.kept[j];
      if (last_motif[k.tf] == m) continue;
      last_motif[k.tf] = static_cast<Id>(m);
      out.kept[w++] = k;
    }
  }
  out.begin[n_motifs] = static_cast<Id>(w);
  out.kept.resize(w);
  return out;
}

// Whether every id and position of the table fits 32 bits (pieces are never more than
// the bytes of the factor values).
bool fits_u32(std::size_t n, const core::Names& annotation_tf_values) {
  constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max() - 1;
  return n < kMax && annotation_tf_values.bytes() < kMax;
}

template <class Id>
AnnotationRows normalise_impl(const core::Names& annotation_motifs, const core::Names& annotation_tf_values,
                              std::size_t n, bool case_sensitive) {
  AnnotationTexts texts;
  const Pieces<Id> pieces = split_pieces<Id>(annotation_motifs, annotation_tf_values, n, case_sensitive, texts);
  const ByMotif<Id> grouped = group_by_motif(pieces, texts.motifs.size(), texts.tfs.size());
  core::Vec<std::uint8_t> keep(pieces.piece_tf.size(), 0);
  for (const Kept<Id>& k : grouped.kept) keep[k.piece] = 1;
  AnnotationRows out;
  out.motif.reserve(grouped.kept.size());
  out.tf.reserve(grouped.kept.size());
  out.key.reserve(grouped.kept.size());
  for (std::size_t i = 0; i < n; ++i) {
    for (Id p = pieces.piece_begin[i]; p < pieces.piece_begin[i + 1]; ++p) {
      if (!keep[p]) continue;
      out.motif.push_back(pieces.motif_of[i]);
      out.tf.push_back(pieces.piece_tf[p]);
      out.key.push_back(pieces.key_of_tf[pieces.piece_tf[p]]);
    }
  }
  out.motifs = std::move(texts.motifs);
  out.tfs = std::move(texts.tfs);
  out.keys = std::move(texts.keys);
  return out;
}

template <class T, class Id>
FilteredAnnotationRows prune_impl(const EnrichedRows<T>& enriched, const core::Names& annotation_motifs,
                                  const core::Names& annotation_tf_values, std::size_t n_annotations,
                                  std::optional<double> auc_threshold, std::optional<double> nes_threshold,
                                  bool case_sensitive) {
  AnnotationTexts texts;
  ByMotif<Id> index;
  {
    const Pieces<Id> pieces =
        split_pieces<Id>(annotation_motifs, annotation_tf_values, n_annotations, case_sensitive, texts);
    index = group_by_motif(pieces, texts.motifs.size(), texts.tfs.size());
  }
  // Each motif's rows by (key, row): a key's rows stand together in row order. Pairs are
  // distinct, so any sort gives this one order.
  const auto by_key_then_row = [](const Kept<Id>& a, const Kept<Id>& b) {
    return a.key != b.key ? a.key < b.key : a.piece < b.piece;
  };
  for (std::size_t m = 0; m < texts.motifs.size(); ++m)
    std::sort(index.kept.begin() + index.begin[m], index.kept.begin() + index.begin[m + 1], by_key_then_row);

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
    if (index.kept.empty()) continue;
    const std::string_view regulon = enriched.regulons[t];
    const std::size_t rid = core::dense_id(regulon_ids, regulon, core::hash_name(regulon), [&](std::size_t) {
      const std::string factor = core::tf_from_regulon_name_rs(regulon);
      factor_of.push_back(factors.intern(factor));
      key_of.push_back(texts.keys.find(case_sensitive ? factor : core::lower_full(factor)));
    });
    if (key_of[rid] == kAbsent) continue;
    const Id key = static_cast<Id>(key_of[rid]);
    const std::size_t motif = texts.motifs.find(enriched.motifs[t]);
    if (motif == kAbsent) continue;
    const auto first = index.kept.begin() + index.begin[motif], last = index.kept.begin() + index.begin[motif + 1];
    const auto b = std::partition_point(first, last, [&](const Kept<Id>& k) { return k.key < key; });
    const auto e = std::partition_point(b, last, [&](const Kept<Id>& k) { return k.key == key; });
    if (b == e) continue;
    const std::size_t o = out.row_indices.size(), k = static_cast<std::size_t>(e - b);
    out.row_indices.resize(o + k, t);
    out.regulon_tfs.resize(o + k, factor_of[rid]);
    out.annotation_tfs.resize(o + k);
    for (std::size_t j = 0; j < k; ++j) out.annotation_tfs[o + j] = b[static_cast<std::ptrdiff_t>(j)].tf;
  }
  out.regulon_tf_names = factors.take_names();
  out.annotation_tf_names = texts.tfs.take_names();
  return out;
}

}  // namespace

AnnotationRows normalise_motif_annotations_rs(const core::Names& annotation_motifs,
                                              const core::Names& annotation_tf_values, bool case_sensitive) {
  const std::size_t n = std::min(annotation_motifs.size(), annotation_tf_values.size());
  if (fits_u32(n, annotation_tf_values))
    return normalise_impl<std::uint32_t>(annotation_motifs, annotation_tf_values, n, case_sensitive);
  return normalise_impl<std::uint64_t>(annotation_motifs, annotation_tf_values, n, case_sensitive);
}

template <class T>
FilteredAnnotationRows motif_annotation_prune_rows_filtered(const EnrichedRows<T>& enriched,
                                                            const core::Names& annotation_motifs,
                                                            const core::Names& annotation_tf_values,
                                                            std::optional<double> auc_threshold,
                                                            std::optional<double> nes_threshold,
                                                            bool case_sensitive) {
  const std::size_t n = std::min(annotation_motifs.size(), annotation_tf_values.size());
  if (fits_u32(n, annotation_tf_values))
    return prune_impl<T, std::uint32_t>(enriched, annotation_motifs, annotation_tf_values, n, auc_threshold,
                                        nes_threshold, case_sensitive);
  return prune_impl<T, std::uint64_t>(enriched, annotation_motifs, annotation_tf_values, n, auc_threshold,
                                      nes_threshold, case_sensitive);
}

template FilteredAnnotationRows motif_annotation_prune_rows_filtered(const EnrichedRows<float>&, const core::Names&,
                                                                     const core::Names&, std::optional<double>,
                                                                     std::optional<double>, bool);
template FilteredAnnotationRows motif_annotation_prune_rows_filtered(const EnrichedRows<double>&, const core::Names&,
                                                                     const core::Names&, std::optional<double>,
                                                                     std::optional<double>, bool);

}  // namespace region
