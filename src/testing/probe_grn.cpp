// Network-inference probes: generator draws, target seeds, column binning, the lane split
// kernel and a whole target fit beside their plain references, so pytest can hold each
// against values worked out independently.
#include "testing/probe_grn.h"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/finite.h"
#include "core/rng.h"
#include "grn/correlation.h"
#include "grn/gbm.h"
#include "grn/histogram.h"
#include "grn/tree.h"
#include "module/gil.h"
#include "module/results.h"
#include "testing/probe_simd.h"

namespace probe {

namespace {

using bind::Obj;

std::uint64_t parse_u64(const std::string& s) { return std::stoull(s, nullptr, 0); }

// Runs the draws named in `ops` ("u32", "u64", "f64", "r32:a:b", "r64:a:b") on a generator
// from `seed`, or from `key` at block `counter`; returns the values in order.
struct RngDraws {
  static constexpr bind::Param params[] = {{"ops"}, {"seed", "None"}, {"key", "None"}, {"counter", "0"}};
  static Obj call(bind::StrList ops, std::optional<std::uint64_t> seed,
                  std::optional<std::vector<std::uint32_t>> key, std::uint64_t counter) {
    std::optional<core::SeededRng> rng;
    if (key) {
      if (key->size() != 8) core::raise_value("key must have 8 words");
      std::array<std::uint32_t, 8> k{};
      for (std::size_t i = 0; i < 8; ++i) k[i] = (*key)[i];
      rng = core::SeededRng::from_key(k, counter);
    } else {
      rng = core::SeededRng::from_seed(seed.value_or(0));
    }
    Obj out = bind::new_list(ops.size());
    for (std::size_t i = 0; i < ops.size(); ++i) {
      const std::string op(ops[i]);
      if (op == "u32") {
        bind::list_set(out, i, bind::to_py(rng->next_u32()));
      } else if (op == "u64") {
        bind::list_set(out, i, bind::to_py(rng->next_u64()));
      } else if (op == "f64") {
        bind::list_set(out, i, bind::to_py(rng->next_f64()));
      } else if (op.rfind("r32:", 0) == 0 || op.rfind("r64:", 0) == 0) {
        const std::size_t colon = op.find(':', 4);
        const std::uint64_t a = parse_u64(op.substr(4, colon - 4)), b = parse_u64(op.substr(colon + 1));
        if (op[1] == '3') {
          bind::list_set(out, i, bind::to_py(rng->next_in_range<std::uint32_t>(std::uint32_t(a), std::uint32_t(b))));
        } else {
          bind::list_set(out, i, bind::to_py(rng->next_in_range<std::uint64_t>(a, b)));
        }
      } else {
        core::raise_value("unknown op " + op);
      }
    }
    return out;
  }
};

struct ChachaBlock {
  static constexpr bind::Param params[] = {{"key"}, {"counter"}, {"stream"}, {"double_rounds"}};
  static Obj call(std::vector<std::uint32_t> key, std::uint64_t counter, std::uint64_t stream,
                  std::uint32_t double_rounds) {
    if (key.size() != 8) core::raise_value("key must have 8 words");
    std::array<std::uint32_t, 8> k{};
    for (std::size_t i = 0; i < 8; ++i) k[i] = key[i];
    std::uint32_t out[16];
    core::chacha_block(k, counter, stream, double_rounds, out);
    return bind::to_py(std::vector<std::uint32_t>(out, out + 16));
  }
};

struct TargetSeed {
  static constexpr bind::Param params[] = {{"values"}, {"seed"}};
  static Obj call(bind::Array1<float> values, std::uint64_t seed) {
    bind::require_contiguous(values, "values");
    return bind::tuple(grn::derive_target_seed(values.flat(), values.size(), seed),
                       core::splitmix64_finalise(seed));
  }
};

struct AssignBins {
  static constexpr bind::Param params[] = {{"values"}};
  static Obj call(bind::Array1<float> values) {
    bind::require_contiguous(values, "values");
    core::Vec<std::uint8_t> codes(values.size());
    std::uint16_t n_bins = 1;
    grn::BinScratch scratch;
    grn::assign_bins_from_values(values.flat(), values.size(), codes.data(), n_bins, scratch);
    return bind::tuple(bind::array(std::move(codes)), std::uint64_t(n_bins));
  }
};

// `sums` / `counts` are lanes x 255 (lanes <= kLanes), every lane's counts adding up to the
// same total below 2^24. Returns, per lane, (lane kernel, its baseline variant, reference),
// each None or (threshold, gain).
struct BestSplit {
  static constexpr bind::Param params[] = {{"sums"}, {"counts"}, {"n_bins"}};
  static Obj call(bind::Array2<float> sums, bind::Array2<std::uint32_t> counts, std::vector<std::uint16_t> n_bins) {
    const std::size_t lanes = sums.rows();
    if (lanes == 0 || lanes > grn::kLanes || counts.rows() != lanes || n_bins.size() != lanes ||
        sums.cols() != grn::kMaxBins || counts.cols() != grn::kMaxBins)
      core::raise_value("need 1..kLanes lanes of 255 bins");
    auto h = std::make_unique<grn::NodeHist>();
    for (grn::BinCell& cell : h->cells) cell = grn::BinCell{0.0f, 0.0f};
    std::uint16_t nb[grn::kLanes];
    std::uint64_t total = 0;
    for (std::size_t j = 0; j < grn::kLanes; ++j) nb[j] = j < lanes ? n_bins[j] : 1;
    for (std::size_t j = 0; j < lanes; ++j) {
      std::uint64_t c = 0;
      for (std::size_t b = 0; b < grn::kMaxBins; ++b) {
        h->cells[j * 256 + b] = grn::BinCell{sums.view(j, b), static_cast<float>(counts.view(j, b))};
        c += counts.view(j, b);
      }
      if (j == 0) total = c;
      if (c != total) core::raise_value("every lane must count the same rows");
    }
    if (total >= grn::kMaxLaneRows) core::raise_value("lane counts must stay below 2^24");
    std::optional<grn::SplitChoice> fast[grn::kLanes], base[grn::kLanes];
    grn::best_split_lanes(*h, nb, total, fast);
    grn::best_split_lanes(*h, nb, total, base, core::Simd::Baseline);
    auto as_py = [](const std::optional<grn::SplitChoice>& s) -> Obj {
      if (!s) return bind::none();
      return bind::tuple(std::uint64_t(s->threshold), s->gain);
    };
    Obj out = bind::new_list(lanes);
    std::vector<float> ls(grn::kMaxBins);
    std::vector<std::uint32_t> lc(grn::kMaxBins);
    for (std::size_t j = 0; j < lanes; ++j) {
      for (std::size_t b = 0; b < grn::kMaxBins; ++b) {
        ls[b] = sums.view(j, b);
        lc[b] = counts.view(j, b);
      }
      bind::list_set(out, j,
                     bind::tuple(as_py(fast[j]), as_py(base[j]), as_py(grn::best_split(ls.data(), lc.data(), n_bins[j]))));
    }
    return out;
  }
};

// One target's boosting over the columns of `features`, through the lane search or the
// plain one-candidate search: (importances, trees).
struct FitTarget {
  static constexpr bind::Param params[] = {{"features"},       {"y"},         {"n_estimators"},
                                           {"learning_rate"},  {"max_features"}, {"subsample"},
                                           {"max_depth"},      {"early_stop_window"}, {"early_stop_mode"},
                                           {"seed"},           {"self_feature"}, {"reference"}};
  static Obj call(bind::Array2<float> features, bind::Array1<float> y, std::uint64_t n_estimators,
                  float learning_rate, float max_features, float subsample, std::uint64_t max_depth,
                  std::uint64_t early_stop_window, std::string early_stop_mode, std::uint64_t seed,
                  std::optional<std::uint32_t> self_feature, bool reference) {
    bind::require_contiguous(y, "y");
    if (y.size() != features.rows() || y.size() == 0) core::raise_value("y must have one value per row");
    const grn::GbmParams params{n_estimators,  max_depth,    early_stop_window, seed,
                                learning_rate, max_features, subsample,         grn::parse_early_stop_mode(early_stop_mode)};
    std::vector<std::uint64_t> cols(features.cols());
    for (std::size_t c = 0; c < cols.size(); ++c) cols[c] = c;
    core::Vec<float> imp;
    std::uint64_t trees = 0;
    bind::without_gil([&] {
      const grn::BinnedMatrix binned = grn::BinnedMatrix::from_dense_columns_view(features.view, cols);
      grn::GbmScratch scratch(binned.n_rows, binned.n_features);
      const grn::FitResult fit =
          grn::fit_and_importances_binned_with_scratch(binned, y.flat(), params, self_feature, scratch, reference);
      imp.assign(fit.importances, fit.importances + binned.n_features);
      trees = fit.trees;
    });
    return bind::tuple(bind::array(std::move(imp)), trees);
  }
};

// One CSC column gathered as the fit and the binning read it, with no prior checks: an
// index outside [0, n_rows) must end in the panic exception, never a write out of bounds.
struct CscColumn {
  static constexpr bind::Param params[] = {{"offsets"}, {"indices"}, {"data"}, {"n_rows"}, {"column"}};
  static Obj call(bind::Array1<std::uint64_t> offsets, bind::Array1<std::int32_t> indices, bind::Array1<float> data,
                  std::uint64_t n_rows, std::uint64_t column) {
    bind::require_contiguous(offsets, "offsets");
    bind::require_contiguous(indices, "indices");
    bind::require_contiguous(data, "data");
    if (indices.size() != data.size() || column + 1 >= offsets.size()) core::raise_value("bad probe arguments");
    const grn::CscColumns csc{offsets.flat(), indices.flat(), data.flat(), data.size(),
                              static_cast<std::size_t>(n_rows), offsets.size() - 1};
    core::Vec<float> out(n_rows);
    bind::without_gil([&] { csc.gather(column, out.data()); });
    return bind::array(std::move(out));
  }
};

// rho per pair through a chosen dense kernel at a chosen instruction set (None for the
// best this processor has), with the public function's checks. "baseline" is "auto" with
// no instructions beyond the baseline set. A path that this input would not reach (the
// row-major unmasked kernels asked for masked or strided input) is refused, so no test
// passes by running the plain loop under its name.
struct CorrelationsDensePath {
  static constexpr bind::Param params[] = {
      {"expression"}, {"tf_indices"}, {"target_indices"}, {"mask_dropouts"}, {"path"}, {"simd", "None"}};
  static Obj call(bind::Array2<float> expression, bind::Array1<std::int64_t> tf_indices,
                  bind::Array1<std::int64_t> target_indices, bool mask_dropouts, std::string path,
                  std::optional<std::uint64_t> simd) {
    grn::CorrelationPath p;
    core::Simd level = simd_level(simd);
    if (path == "auto") {
      p = grn::CorrelationPath::Auto;
    } else if (path == "baseline") {
      p = grn::CorrelationPath::Auto;
      level = core::Simd::Baseline;
    } else if (path == "gather") {
      p = grn::CorrelationPath::Gather;
    } else if (path == "generic") {
      p = grn::CorrelationPath::Generic;
    } else {
      core::raise_value("unknown path " + path);
    }
    core::validate_finite_array2_max(expression.view);
    bind::require_contiguous(tf_indices, "tf_indices");
    bind::require_contiguous(target_indices, "target_indices");
    // Any valid threshold: it labels the pairs, and only rho is returned.
    const core::Vec<grn::GenePair> pairs =
        grn::correlation_pairs_from_arrays(tf_indices.view, target_indices.view, expression.cols(), 0.5);
    const bool row_major_kernels = !mask_dropouts && expression.view.c_contiguous() &&
                                   expression.cols() <= std::size_t{std::numeric_limits<std::int32_t>::max()};
    if ((path == "baseline" || p == grn::CorrelationPath::Gather) && !row_major_kernels)
      core::raise_value("path " + path + " needs unmasked row-major input");
    core::Vec<double> rho = bind::without_gil(
        [&] { return grn::correlations_dense_view(expression.view, pairs, mask_dropouts, p, level); });
    return bind::array(std::move(rho));
  }
};

}  // namespace

void add_grn_probes(bind::Registrar& r) {
  r.add<RngDraws>("rng_draws");
  r.add<ChachaBlock>("chacha_block");
  r.add<TargetSeed>("derive_target_seed");
  r.add<AssignBins>("assign_bins");
  r.add<BestSplit>("best_split");
  r.add<FitTarget>("fit_target");
  r.add<CscColumn>("csc_column");
  r.add<CorrelationsDensePath>("grn_correlations_dense_path");
}

}  // namespace probe
