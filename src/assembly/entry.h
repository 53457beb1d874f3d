// Enhancer-driven regulon assembly entry points (declarations for the registration list).
// The edge-row and summary families are templates over the AUC element type, registered
// as typed twins whose float64 member carries no suffix.
#pragma once
#include <cstdint>

#include "module/args.h"
#include "module/params.h"

namespace assembly {

inline constexpr bind::Param kAssembleParams[] = {{"grn_tfs"},
                                                  {"grn_targets"},
                                                  {"zandrel_regulons"},
                                                  {"zandrel_peaks"},
                                                  {"zandrel_aucs"},
                                                  {"enhancer_peaks"},
                                                  {"enhancer_genes"},
                                                  {"enhancer_correlations"},
                                                  {"min_target_genes", "5"},
                                                  {"min_enhancer_links", "2"},
                                                  {"zandrel_auc_threshold", "0.05"},
                                                  {"use_grn_intersection", "True"}};

inline constexpr const char* kAssembleDoc =
    "Assemble vantile edge rows from typed columns.\n\n"
    "The scale-sensitive part of build_vantiles: intersects zandrel factor-to-peak rows, enhancer\n"
    "peak-to-gene links and, optionally, network factor-to-gene support without building\n"
    "intermediate joined tables on the Python side.";

inline constexpr const char* kAssembleSummaryDoc =
    "Assemble grouped vantile objects from typed columns.\n\n"
    "The fast path of build_vantiles: the intersection and the grouped summaries of targets and\n"
    "peaks are built here, so the Python side only wraps one object per regulon.";

// Summary = false: one (regulon, target gene, supporting peak) row per link, with the
// regulon's counts. Summary = true: one summary per regulon: regions, genes and a
// gene-to-regions dict. Both take the same arguments and run the same grouping.
template <class T, bool Summary>
struct AssembleEntry {
  static constexpr auto& params = kAssembleParams;
  static bind::Obj call(bind::StrList grn_tfs, bind::StrList grn_targets, bind::StrList zandrel_regulons,
                        bind::StrList zandrel_peaks, bind::Array1<T> zandrel_aucs, bind::StrList enhancer_peaks,
                        bind::StrList enhancer_genes, bind::Array1<float> enhancer_correlations,
                        std::uint64_t min_target_genes, std::uint64_t min_enhancer_links,
                        double zandrel_auc_threshold, bool use_grn_intersection);
};
template <class T>
using Assemble = AssembleEntry<T, false>;
template <class T>
using AssembleSummary = AssembleEntry<T, true>;

struct RegulonPairsFromColumns {
  static constexpr bind::Param params[] = {{"groups"}, {"features"}, {"suffix_with_index", "False"}};
  static bind::Obj call(bind::StrList groups, bind::StrList features, bool suffix_with_index);
};

}  // namespace assembly
