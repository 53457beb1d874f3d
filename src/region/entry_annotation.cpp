// zandrel_motif_annotation_prune_rows_filtered_{f32,f64} and
// zandrel_motif_annotation_prune_standard_rows_{f32,f64}. The two families check in
// different orders and places: the first runs every check with the lock held (a missing
// NES column before the lengths), the second only the contiguity checks, then the length
// checks once released, with a comma-free length message.
#include <optional>
#include <utility>

#include "core/error.h"
#include "core/format.h"
#include "module/gil.h"
#include "module/results.h"
#include "region/annotation.h"
#include "region/entry.h"

namespace region {

namespace {

struct Lengths {
  std::size_t regulons, motifs, auc;
  std::optional<std::size_t> nes;
  std::size_t annotation_motifs, annotation_tf_values;
  bool nes_threshold;
};

void raise_missing_nes() { core::raise_value("enriched_nes is required when nes_threshold is set"); }

// The length checks; `Standard` picks the message separators and where the missing NES
// column is reported.
template <bool Standard>
void check_lengths(const Lengths& n) {
  // In the filtered family a missing NES column is reported before any length mismatch. For
  // example, regulons=3, auc=2, no NES column and a set nes_threshold raise the NES message.
  if (!Standard && !n.nes && n.nes_threshold) raise_missing_nes();
  if (n.regulons != n.motifs || n.regulons != n.auc) {
    // For example, regulons=3, motifs=2, auc=3 reads "regulons=3, motifs=2, auc=3" in the filtered
    // family and "regulons=3 motifs=2 auc=3" in the standard one.
    const char* sep = Standard ? " " : ", ";
    core::raise_value(core::cat("enriched arrays must have the same length; got regulons=", n.regulons, sep,
                                "motifs=", n.motifs, sep, "auc=", n.auc));
  }
  // The standard family checks the missing NES column only after the enriched lengths have
  // matched.
  if (Standard && !n.nes && n.nes_threshold) raise_missing_nes();
  // NES length is checked only when a column was passed, and only against the regulon count, since
  // motifs and auc already equal it here.
  if (n.nes && *n.nes != n.regulons)
    core::raise_value(
        core::cat("enriched_nes has length ", *n.nes, " but enriched_regulons has length ", n.regulons));
  // The annotation pair is checked only against itself, so its length may differ from the enriched
  // rows.
  if (n.annotation_motifs != n.annotation_tf_values)
    core::raise_value(core::cat("annotation arrays must have the same length; got motifs=", n.annotation_motifs,
                                " tfs=", n.annotation_tf_values));
}

}  // namespace

template <class T, bool Standard>
bind::Obj MotifAnnotationPruneEntry<T, Standard>::call(bind::StrList enriched_regulons, bind::StrList enriched_motifs,
                                                       bind::Array1<T> enriched_auc,
                                                       std::optional<bind::Array1<T>> enriched_nes,
                                                       bind::StrList annotation_motifs,
                                                       bind::StrList annotation_tf_values,
                                                       std::optional<double> auc_threshold,
                                                       std::optional<double> nes_threshold, bool case_sensitive) {
  // Contiguity runs first in both families, so a strided array is reported before any length
  // problem.
  bind::require_contiguous(enriched_auc, "enriched_auc");
  if (enriched_nes) bind::require_contiguous(*enriched_nes, "enriched_nes");
  // Sizes are snapshotted here while the lock is held, because the standard family checks them
  // later inside the unlocked block, where the argument objects are not read for sizes.
  const Lengths lengths{enriched_regulons.size(),
                        enriched_motifs.size(),
                        enriched_auc.size(),
                        enriched_nes ? std::optional<std::size_t>(enriched_nes->size()) : std::nullopt,
                        annotation_motifs.size(),
                        annotation_tf_values.size(),
                        nes_threshold.has_value()};
  // The filtered family checks lengths now, with the lock held. The standard family defers this to
  // the unlocked block below.
  if constexpr (!Standard) check_lengths<false>(lengths);

  // NES stays empty unless a column was passed, and the kernel then sees it as absent.
  EnrichedRows<T> rows{enriched_regulons.names(), enriched_motifs.names(), enriched_auc.view, std::nullopt};
  if (enriched_nes) rows.nes = enriched_nes->view;
  // The same kernel serves both families. It captures by reference, so it is only called inside
  // this function.
  auto prune = [&] {
    return motif_annotation_prune_rows_filtered(rows, annotation_motifs.names(), annotation_tf_values.names(),
                                                auc_threshold, nes_threshold, case_sensitive);
  };

  if constexpr (!Standard) {
    // The kernel runs without the lock. The kept TF lists come back as ids into name lists the
    // kernel built, which the tables below turn into Python strings.
    FilteredAnnotationRows kept = bind::without_gil(prune);
    bind::StrTable regulon_tfs(kept.regulon_tf_names.span()), annotation_tfs(kept.annotation_tf_names.span());
    bind::Obj regulon_list = bind::names(kept.regulon_tfs, regulon_tfs);
    bind::Obj annotation_list = bind::names(kept.annotation_tfs, annotation_tfs);
    // Returns a triple of the kept row positions, the regulon TF names and the annotation TF
    // names.
    return bind::tuple(bind::array(std::move(kept.row_indices)), std::move(regulon_list), std::move(annotation_list));
  } else {
    // Carries the kernel result and the gathered values out of the unlocked block, so only Python
    // objects are made after the lock returns.
    struct Gathered {
      FilteredAnnotationRows kept;
      core::Vec<T> auc;
      std::optional<core::Vec<T>> nes;
    };
    Gathered g = bind::without_gil([&] {
      // Lengths are checked before prune so mismatched inputs never reach the kernel or the
      // gathers below.
      check_lengths<true>(lengths);
      Gathered out{prune(), {}, std::nullopt};
      const core::Vec<std::uint64_t>& at = out.kept.row_indices;
      out.auc.resize(at.size());
      // Copies the AUC of each kept row in kept order. For example, kept positions [2,0] over auc
      // [a,b,c] give [c,a].
      for (std::size_t i = 0; i < at.size(); ++i) out.auc[i] = rows.auc[at[i]];
      if (rows.nes) {
        // The NES gather happens only when a column was given; otherwise the result's NES slot
        // becomes None.
        out.nes.emplace(at.size());
        for (std::size_t i = 0; i < at.size(); ++i) (*out.nes)[i] = (*rows.nes)[at[i]];
      }
      return out;
    });
    // Regulon and motif names of kept rows are taken by position from the caller's own lists.
    bind::StrTable regulon_table(enriched_regulons), motif_table(enriched_motifs);
    bind::Obj regulons = bind::names(g.kept.row_indices, regulon_table);
    bind::Obj motifs = bind::names(g.kept.row_indices, motif_table);
    bind::Obj nes = g.nes ? bind::array(std::move(*g.nes)) : bind::none();
    bind::StrTable regulon_tfs(g.kept.regulon_tf_names.span()), annotation_tfs(g.kept.annotation_tf_names.span());
    bind::Obj regulon_list = bind::names(g.kept.regulon_tfs, regulon_tfs);
    bind::Obj annotation_list = bind::names(g.kept.annotation_tfs, annotation_tfs);
    // Returns a six-tuple: regulons, motifs, AUCs, NES or None, regulon TFs, annotation TFs.
    return bind::tuple(std::move(regulons), std::move(motifs), bind::array(std::move(g.auc)), std::move(nes),
                       std::move(regulon_list), std::move(annotation_list));
  }
}

// Explicit instantiations of both families for float and double, because the header only declares
// call.
template struct MotifAnnotationPruneEntry<float, false>;
template struct MotifAnnotationPruneEntry<double, false>;
template struct MotifAnnotationPruneEntry<float, true>;
template struct MotifAnnotationPruneEntry<double, true>;

}  // namespace region
