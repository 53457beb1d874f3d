// Ranked pruning with the memory for top sets as an argument, so that tests can walk the
// motifs in many blocks (the Python functions hold up to kTopSetBytes of sets at once).
#include "testing/probe_pruning.h"

#include <cstdint>
#include <string>
#include <vector>

#include "module/gil.h"
#include "module/results.h"
#include "motif/pruning.h"

namespace probe {

namespace {

struct PruneBlocked {
  static constexpr bind::Param params[] = {{"rankings"},        {"motif_names"},     {"gene_names"},
                                           {"candidate_names"}, {"candidate_genes"}, {"pruned_regulons"},
                                           {"pruned_motifs"},   {"rank_cutoff"},     {"min_genes"},
                                           {"top_set_bytes"}};
  static bind::Obj call(bind::Array2<std::int32_t> rankings, bind::StrList motif_names, bind::StrList gene_names,
                        bind::StrList candidate_names, bind::StrLists candidate_genes,
                        bind::StrList pruned_regulons, bind::StrList pruned_motifs, std::uint64_t rank_cutoff,
                        std::uint64_t min_genes, std::uint64_t top_set_bytes) {
    const motif::PruneNames names{motif_names.names(),      gene_names.names(),      candidate_names.names(),
                                  candidate_genes.groups(), pruned_regulons.names(), pruned_motifs.names()};
    const motif::PrunedRegulons r = bind::without_gil([&] {
      return motif::prune_regulon_targets_impl(rankings.view, names, rank_cutoff, min_genes, top_set_bytes);
    });
    std::vector<std::vector<std::string_view>> targets;
    std::vector<std::string_view> regulons;
    for (std::size_t i = 0; i < r.regulons.size(); ++i) {
      regulons.push_back(candidate_names[r.regulons[i]]);
      targets.emplace_back();
      for (std::size_t j = r.target_offsets[i]; j < r.target_offsets[i + 1]; ++j)
        targets.back().push_back(r.gene_names[r.target_ids[j]]);
    }
    return bind::tuple(regulons, targets);
  }
};

}  // namespace

void add_pruning_probes(bind::Registrar& r) { r.add<PruneBlocked>("prune_regulon_targets_blocked"); }

}  // namespace probe
