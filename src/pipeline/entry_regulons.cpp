// pipeline_candidate_regulons_from_grn, pipeline_peak_regulons_and_features_from_edges and
// pipeline_unique_regulon_features: checks with the lock held, the kernel without it.
// Members come back as the caller's own str objects; only regulon names are new strs.
#include "core/format.h"
#include "module/gil.h"
#include "module/results.h"
#include "pipeline/entry.h"
#include "pipeline/regulons.h"

namespace pipeline {

namespace {

// The member lists of `r`, each member being the caller's str at its position in `source`.
bind::Obj member_lists(const NamedRegulons& r, const bind::StrList& source) {
  // Built once the lock is back, after the kernel: the kernel works on positions, and this table
  // turns each position into the str at that index of source.
  bind::StrTable members(source);
  // r.offsets and r.members are passed together, giving one member list per regulon.
  return bind::name_lists(r.offsets, r.members, members);
}

}  // namespace

bind::Obj CandidateRegulonsFromGrn::call(bind::StrList grn_tfs, bind::StrList grn_targets,
                                         bind::Array1<double> importances, std::uint64_t top_targets,
                                         std::uint64_t min_targets) {
  // Layout and lengths are checked with the lock held, so a mismatch raises before any work
  // starts; for example, 3 TFs, 3 targets and 2 importances raise with all three counts in the
  // message.
  bind::require_contiguous(importances, "importances");
  if (grn_tfs.size() != grn_targets.size() || grn_tfs.size() != importances.size())
    core::raise_value(core::cat("GRN edge arrays must have the same length; got TFs=", grn_tfs.size(),
                                ", targets=", grn_targets.size(), ", importances=", importances.size()));
  // The kernel never sees grn_targets: its members are edge positions, so edge 5 becomes
  // grn_targets[5] in member_lists, which is why the three lengths had to agree.
  const NamedRegulons r = bind::without_gil(
      [&] { return build_candidate_regulons_from_grn(grn_tfs, importances.view, top_targets, min_targets); });
  bind::Obj targets = member_lists(r, grn_targets);
  // Only the regulon names are new strs; the target lists hold the caller's objects.
  return bind::tuple(bind::to_py(r.names), std::move(targets));
}

bind::Obj PeakRegulonsAndFeaturesFromEdges::call(bind::StrList grn_tfs, bind::StrList grn_targets,
                                                 bind::StrList enhancer_genes, bind::StrList enhancer_peaks) {
  // The two pairs are checked separately, so each message names the pair that disagrees.
  if (grn_tfs.size() != grn_targets.size())
    core::raise_value(core::cat("grn_tfs length ", grn_tfs.size(), " does not match grn_targets length ",
                                grn_targets.size()));
  if (enhancer_genes.size() != enhancer_peaks.size())
    core::raise_value(core::cat("enhancer_genes length ", enhancer_genes.size(),
                                " does not match enhancer_peaks length ", enhancer_peaks.size()));
  const PeakRegulons r = bind::without_gil(
      [&] { return peak_regulons_and_features_from_edges(grn_tfs, grn_targets, enhancer_genes, enhancer_peaks); });
  // Both the per-regulon peak lists and the features are positions into enhancer_peaks, so both
  // resolve to the caller's peak strs.
  bind::Obj peak_lists = member_lists(r.regulons, enhancer_peaks);
  bind::Obj names = bind::to_py(r.regulons.names);
  bind::StrTable peaks(enhancer_peaks);
  return bind::tuple(std::move(names), std::move(peak_lists), bind::names(r.features, peaks));
}

bind::Obj UniqueRegulonFeatures::call(bind::StrLists regulon_genes) {
  // first holds positions that the table over regulon_genes resolves to the caller's strs.
  const core::Vec<std::size_t> first = bind::without_gil([&] { return unique_regulon_features(regulon_genes); });
  bind::StrTable names(regulon_genes);
  return bind::names(first, names);
}

}  // namespace pipeline
