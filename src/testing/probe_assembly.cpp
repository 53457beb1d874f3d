// The n_links narrowing with its limit as an argument, so that the refusal of a count
// above the column's range is reached without billions of enhancer links.
#include "testing/probe_assembly.h"

#include <cstdint>

#include "assembly/grouping.h"
#include "module/results.h"

namespace probe {

namespace {

// The grouping without a network and without minimums, narrowed against `limit`.
struct LinksLimit {
  static constexpr bind::Param params[] = {{"zandrel_regulons"}, {"zandrel_peaks"},  {"zandrel_aucs"},
                                           {"enhancer_peaks"},   {"enhancer_genes"}, {"enhancer_correlations"},
                                           {"limit"}};
  static bind::Obj call(bind::StrList zandrel_regulons, bind::StrList zandrel_peaks, bind::Array1<double> zandrel_aucs,
                        bind::StrList enhancer_peaks, bind::StrList enhancer_genes,
                        bind::Array1<float> enhancer_correlations, std::uint64_t limit) {
    const core::Names none;
    const assembly::AssembleInput<double> in{none,           none,           zandrel_regulons.names(),
                                             zandrel_peaks.names(), zandrel_aucs.view, enhancer_peaks.names(),
                                             enhancer_genes.names(), enhancer_correlations.view};
    const assembly::Vantiles v = assembly::assemble_vantile_groups(in, {0, 0, 0.0, false, false});
    return bind::array(assembly::narrow_n_links(v, limit));
  }
};

}  // namespace

void add_assembly_probes(bind::Registrar& r) { r.add<LinksLimit>("vantile_links_limit"); }

}  // namespace probe
