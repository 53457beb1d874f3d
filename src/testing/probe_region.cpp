// The Unicode lower-casing helper and the annotation normalisation, which have no Python
// function of their own: tests hold them against Python's own str methods.
#include "testing/probe_region.h"

#include <string>
#include <tuple>
#include <vector>

#include "core/case_map.h"
#include "region/annotation.h"

namespace probe {

namespace {

struct LowerFull {
  static constexpr bind::Param params[] = {{"text"}};
  static bind::Obj call(std::string text) { return bind::to_py(core::lower_full(text)); }
};

// The normalised rows as (motif, key, factor) triples.
struct NormaliseAnnotations {
  static constexpr bind::Param params[] = {{"annotation_motifs"}, {"annotation_tf_values"}, {"case_sensitive"}};
  static bind::Obj call(bind::StrList motifs, bind::StrList tf_values, bool case_sensitive) {
    const region::AnnotationRows rows = bind::without_gil(
        [&] { return region::normalise_motif_annotations_rs(motifs.names(), tf_values.names(), case_sensitive); });
    std::vector<std::tuple<std::string_view, std::string_view, std::string_view>> out;
    for (std::size_t r = 0; r < rows.size(); ++r)
      out.emplace_back(rows.motifs.name(rows.motif[r]), rows.keys.name(rows.key[r]), rows.tfs.name(rows.tf[r]));
    return bind::to_py(out);
  }
};

}  // namespace

void add_region_probes(bind::Registrar& r) {
  r.add<LowerFull>("lower_full");
  r.add<NormaliseAnnotations>("normalise_motif_annotations");
}

}  // namespace probe
