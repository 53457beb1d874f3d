// Motif enrichment and target pruning entry points (declarations for the registration
// list). Each family is one template over the element type; its twins are registered
// from one type list.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "module/bind.h"

namespace motif {

// ---- enrichment and rankings conversion

template <class T>
struct EnrichmentFromRankings {
  static constexpr bind::Param params[] = {{"rankings"},
                                           {"motif_names"},
                                           {"regulon_names"},
                                           {"regulon_gene_indices"},
                                           {"top_frac", "0.05"},
                                           {"auc_threshold", "0.05"},
                                           {"nes_threshold", "None"},
                                           {"nes_min_motifs", "30"}};
  static bind::Obj call(bind::Array2<T> rankings, bind::StrList motif_names, bind::StrList regulon_names,
                        std::vector<std::vector<std::uint64_t>> regulon_gene_indices, float top_frac,
                        float auc_threshold, std::optional<float> nes_threshold, std::uint64_t nes_min_motifs);
};

template <class T>
struct EnrichmentFromProjectedRankings {
  static constexpr bind::Param params[] = {{"rankings"},
                                           {"motif_names"},
                                           {"regulon_names"},
                                           {"regulon_gene_indices"},
                                           {"rank_universe_size"},
                                           {"top_frac", "0.05"},
                                           {"auc_threshold", "0.05"},
                                           {"nes_threshold", "None"},
                                           {"nes_min_motifs", "30"}};
  static bind::Obj call(bind::Array2<T> rankings, bind::StrList motif_names, bind::StrList regulon_names,
                        std::vector<std::vector<std::uint64_t>> regulon_gene_indices,
                        std::uint64_t rank_universe_size, float top_frac, float auc_threshold,
                        std::optional<float> nes_threshold, std::uint64_t nes_min_motifs);
};

template <class F>
struct RankingsToI32 {
  static constexpr bind::Param params[] = {{"rankings"}};
  static bind::Obj call(bind::Array2<F> rankings);
};

}  // namespace motif
