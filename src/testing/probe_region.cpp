// The Unicode lower-casing helper and the annotation normalisation, which have no Python
// function of their own (tests hold them against Python's own str methods), and region
// attribution with each of its walks forced.
#include "testing/probe_region.h"

#include <string>
#include <tuple>
#include <vector>

#include "core/case_map.h"
#include "core/error.h"
#include "module/gil.h"
#include "module/results.h"
#include "region/annotation.h"
#include "region/attribution.h"

namespace probe {

namespace {

// Exposes lower_full on one Python string so tests can compare it with Python's own lower-casing.
struct LowerFull {
  static constexpr bind::Param params[] = {{"text"}};
  static bind::Obj call(std::string text) { return bind::to_py(core::lower_full(text)); }
};

// The normalised rows as (motif, key, factor) triples.
struct NormaliseAnnotations {
  static constexpr bind::Param params[] = {{"annotation_motifs"}, {"annotation_tf_values"}, {"case_sensitive"}};
  static bind::Obj call(bind::StrList motifs, bind::StrList tf_values, bool case_sensitive) {
    // The normalisation is run without the GIL. Its result holds per-row ids into three separate
    // name tables rather than strings.
    const region::AnnotationRows rows = bind::without_gil(
        [&] { return region::normalise_motif_annotations_rs(motifs.names(), tf_values.names(), case_sensitive); });
    std::vector<std::tuple<std::string_view, std::string_view, std::string_view>> out;
    // Each row's motif, key and factor ids are resolved through their own table (motifs, keys,
    // tfs), so an id is only meaningful with the table it came from.
    for (std::size_t r = 0; r < rows.size(); ++r)
      out.emplace_back(rows.motifs.name(rows.motif[r]), rows.keys.name(rows.key[r]), rows.tfs.name(rows.tf[r]));
    return bind::to_py(out);
  }
};

// Region attribution (int32 rankings) with its staging and bitmap choices forced.
struct AttributionPaths {
  static constexpr bind::Param params[] = {{"rankings"},          {"motif_names"},       {"peak_names"},
                                           {"peak_regulon_names"}, {"peak_regulon_peaks"}, {"enriched_regulons"},
                                           {"enriched_motifs"},    {"rank_cutoff"},        {"batch_bits"},
                                           {"bitmaps"}};
  static bind::Obj call(bind::Array2<std::int32_t> rankings, bind::StrList motif_names, bind::StrList peak_names,
                        bind::StrList peak_regulon_names, bind::StrLists peak_regulon_peaks,
                        bind::StrList enriched_regulons, bind::StrList enriched_motifs, std::int32_t rank_cutoff,
                        std::uint64_t batch_bits, std::string bitmaps) {
    // Auto is the default, so "auto" needs no branch of its own. Any string other than the three
    // listed raises before any work is done.
    region::Bitmaps mode = region::Bitmaps::Auto;
    if (bitmaps == "never") {
      mode = region::Bitmaps::Never;
    } else if (bitmaps == "always") {
      mode = region::Bitmaps::Always;
    } else if (bitmaps != "auto") {
      core::raise_value("unknown bitmaps " + bitmaps);
    }
    // The public validation runs before the names are bundled and before the GIL is released. This
    // way mismatched sizes raise a Python error instead of reaching the attribution code.
    region::validate_region_attribution_inputs(rankings.rows(), rankings.cols(), motif_names.size(),
                                               peak_names.size(), peak_regulon_names.size(),
                                               peak_regulon_peaks.size(), enriched_regulons.size(),
                                               enriched_motifs.size());
    const region::AttributionNames names{motif_names.names(),        peak_names.names(),
                                         peak_regulon_names.names(), peak_regulon_peaks.groups(),
                                         enriched_regulons.names(),  enriched_motifs.names()};
    // batch_bits and mode are passed through unchanged. This lets tests force each staging and
    // bitmap walk on the same inputs.
    region::RegionAttribution r = bind::without_gil(
        [&] { return region::assemble_region_attribution(rankings.view, names, rank_cutoff, batch_bits, mode); });
    // row_indices and peak_indices are returned as two parallel arrays, one entry per attributed
    // pair.
    return bind::tuple(bind::array(std::move(r.row_indices)), bind::array(std::move(r.peak_indices)));
  }
};

}  // namespace

// Registers the three region probes under the Python names the tests call.
void add_region_probes(bind::Registrar& r) {
  r.add<LowerFull>("lower_full");
  r.add<NormaliseAnnotations>("normalise_motif_annotations");
  r.add<AttributionPaths>("region_attribution_paths");
}

}  // namespace probe
