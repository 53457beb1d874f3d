// Gradient boosting of one target over the binned factor columns: row sampling, trees,
// the prediction update and the two early-stopping rules, giving each factor's share of
// the split gain times the number of trees. Python-free; one fit runs on one thread with
// a GbmScratch that its worker reuses from target to target (no value carries over).
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/alloc.h"
#include "grn/histogram.h"
#include "grn/tree.h"

namespace grn {

enum class EarlyStopMode : std::uint8_t { Brisvale = 0, LegacyInbag = 1 };

// "brisvale" or "legacy_inbag", bytewise; ValueError otherwise.
EarlyStopMode parse_early_stop_mode(std::string_view text);

struct GbmParams {
  std::uint64_t n_estimators;
  std::uint64_t max_depth;
  std::uint64_t early_stop_window;
  std::uint64_t seed;
  float learning_rate;
  float max_features;
  float subsample;
  EarlyStopMode early_stop_mode;
};

// The seed of one target's stream: FNV-1a over the bit patterns of its first 64 values
// (one step per value), mixed with the user seed.
std::uint64_t derive_target_seed(const float* values, std::size_t n, std::uint64_t seed);

struct GbmScratch {
  core::Vec<float> importances;
  core::Vec<float> predictions;
  core::Vec<float> residuals;
  core::Vec<std::uint32_t> sample_rows;
  core::Vec<Node> nodes;
  core::Vec<float> tree_gains;
  core::Vec<float> leaf_of_row;  // the current tree's leaf value of each sampled row
  TreeScratch tree_scratch;
  // One stopping value per tree; grows as trees are added (never sized by n_estimators).
  core::Vec<float> history;

  // Panics with "GRN supports at most 2^32-1 cells" above 4,294,967,295 rows.
  GbmScratch(std::size_t n_rows, std::size_t n_features);
};

struct FitResult {
  const float* importances;  // n_features values, valid until the scratch's next fit
  std::uint64_t trees;
};

// Fits target values y (binned.n_rows of them); `self_feature` is the target's own
// feature when the target is a factor column.
// `reference_search` grows every tree through the plain one-candidate split search.
FitResult fit_and_importances_binned_with_scratch(const BinnedMatrix& binned, const float* y, const GbmParams& params,
                                                  std::optional<std::uint32_t> self_feature, GbmScratch& scratch,
                                                  bool reference_search = false);

}  // namespace grn
