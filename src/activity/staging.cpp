// Regulon staging: one keyed hash table over the axis per call, one lookup per listed
// gene. Assigning every axis name in order leaves each repeated name on its last position.
#include "activity/staging.h"

#include "core/name_map.h"

namespace activity {

namespace {

core::NameMap axis_table(const core::Names& gene_names) {
  core::NameMap axis(gene_names.size());
  for (std::size_t i = 0; i < gene_names.size(); ++i) axis.assign(gene_names[i], i);
  return axis;
}

}  // namespace

// The found axis positions of every regulon are appended to kept_indices, and kept_offsets gets
// one end offset per kept regulon after its leading 0. For example, with axis [a, b] and regulons
// [a, x], [y] and [b, a], the result is kept [0, 2], kept_offsets [0, 1, 3], kept_indices [0, 1,
// 0], n_found [1, 0, 2], n_total [2, 1, 2] and n_dropped 1.
StagedRegulons prepare_regulon_indices_and_coverage_rs(const core::Names& gene_names,
                                                       const core::NameGroups& regulon_genes) {
  const core::NameMap axis = axis_table(gene_names);
  StagedRegulons out;
  const std::size_t n = regulon_genes.size();
  out.n_found.reserve(n);
  out.n_total.reserve(n);
  // Each listed name adds at most one index, so the total number of listed names bounds
  // kept_indices.
  out.kept_indices.reserve(regulon_genes.all().size());
  for (std::size_t r = 0; r < n; ++r) {
    const core::NameSpan genes = regulon_genes[r];
    const std::size_t before = out.kept_indices.size();
    for (const std::string_view g : genes) {
      const std::size_t at = axis.find(g);
      if (at != core::NameMap::kAbsent) out.kept_indices.push_back(at);
    }
    const std::size_t found = out.kept_indices.size() - before;
    out.n_found.push_back(found);
    out.n_total.push_back(genes.size());
    // A regulon with no found gene appended nothing, so skipping its offset keeps kept_offsets in
    // step with kept.
    if (found == 0) {
      ++out.n_dropped;
      continue;
    }
    out.kept.push_back(r);
    out.kept_offsets.push_back(out.kept_indices.size());
  }
  return out;
}

// These are the same counts as the n_found and n_total of the staging call, without storing
// positions.
CoverageCounts regulon_coverage_counts(const core::Names& gene_names, const core::NameGroups& regulon_genes) {
  const core::NameMap axis = axis_table(gene_names);
  CoverageCounts out;
  out.n_found.reserve(regulon_genes.size());
  out.n_total.reserve(regulon_genes.size());
  for (std::size_t r = 0; r < regulon_genes.size(); ++r) {
    std::uint64_t found = 0;
    // The comparison adds 1 for each hit.
    for (const std::string_view g : regulon_genes[r]) found += axis.find(g) != core::NameMap::kAbsent;
    out.n_found.push_back(found);
    out.n_total.push_back(regulon_genes[r].size());
  }
  return out;
}

}  // namespace activity
