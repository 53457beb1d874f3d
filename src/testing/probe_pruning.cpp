// Motif probes: ranked pruning with the memory for top sets as an argument, so that tests
// can walk the motifs in many blocks (the Python functions hold up to kTopSetBytes of sets
// at once), and pruning and the rankings conversion with their instruction set forced (None
// for the best this processor has), so every compiled variant is held against the reference.
#include "testing/probe_pruning.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "module/gil.h"
#include "module/results.h"
#include "motif/pruning.h"
#include "motif/rankings.h"
#include "testing/probe_simd.h"

namespace probe {

namespace {

template <class T>
struct PruneBlocked {
  static constexpr bind::Param params[] = {{"rankings"},        {"motif_names"},     {"gene_names"},
                                           {"candidate_names"}, {"candidate_genes"}, {"pruned_regulons"},
                                           {"pruned_motifs"},   {"rank_cutoff"},     {"min_genes"},
                                           {"top_set_bytes"},   {"simd", "None"}};
  static bind::Obj call(bind::Array2<T> rankings, bind::StrList motif_names, bind::StrList gene_names,
                        bind::StrList candidate_names, bind::StrLists candidate_genes,
                        bind::StrList pruned_regulons, bind::StrList pruned_motifs, std::uint64_t rank_cutoff,
                        std::uint64_t min_genes, std::uint64_t top_set_bytes, std::optional<std::uint64_t> simd) {
    const motif::PruneNames names{motif_names.names(),      gene_names.names(),      candidate_names.names(),
                                  candidate_genes.groups(), pruned_regulons.names(), pruned_motifs.names()};
    const motif::PrunedRegulons r = bind::without_gil([&] {
      return motif::prune_regulon_targets_impl(rankings.view, names, rank_cutoff, min_genes, top_set_bytes,
                                               simd_level(simd));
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

// zandrel_rankings_to_i32_* at a forced level.
template <class F>
struct RankingsToI32At {
  static constexpr bind::Param params[] = {{"rankings"}, {"simd"}};
  static bind::Obj call(bind::Array2<F> rankings, std::optional<std::uint64_t> simd) {
    core::RawVec<std::int32_t> out =
        bind::without_gil([&] { return motif::rankings_to_i32(rankings.view, simd_level(simd)); });
    return bind::array2(std::move(out), rankings.rows(), rankings.cols());
  }
};

}  // namespace

void add_pruning_probes(bind::Registrar& r) {
  r.add_twins<PruneBlocked, bind::Unsuffixed<std::int32_t>, std::int16_t, std::int64_t, float, double>(
      "prune_regulon_targets_blocked");
  r.add_twins<RankingsToI32At, float, double>("rankings_to_i32_at");
}

}  // namespace probe
