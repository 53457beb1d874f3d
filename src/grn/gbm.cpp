// Boosting of one target. Every float sum runs one value at a time in row (or feature)
// order in float32, and the random draws follow a fixed order (row sample, then the tree's
// candidate draws), so a fit depends only on its values, the options and the seed.
#include "grn/gbm.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/checked.h"
#include "core/error.h"
#include "core/format.h"
#include "core/rng.h"

namespace grn {

EarlyStopMode parse_early_stop_mode(std::string_view text) {
  if (text == "brisvale") return EarlyStopMode::Brisvale;
  if (text == "legacy_inbag") return EarlyStopMode::LegacyInbag;
  core::raise_value(core::cat("early_stop_mode must be 'brisvale' or 'legacy_inbag', got ", core::quote_debug(text)));
}

// Two targets whose first 64 values have the same bits get the same stream for the same seed; with
// n of 0 the result depends on the seed alone.
std::uint64_t derive_target_seed(const float* values, std::size_t n, std::uint64_t seed) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  const std::size_t m = std::min<std::size_t>(n, 64);
  for (std::size_t i = 0; i < m; ++i) h = (h ^ std::uint64_t(std::bit_cast<std::uint32_t>(values[i]))) * 0x100000001b3ull;
  h = (h & 0x00ffffffffffffffull) * 0x9e3779b97f4a7c15ull;
  const std::uint64_t z = (h ^ seed) + 0x9e3779b97f4a7c15ull;
  return core::splitmix64_finalise(z);
}

namespace {
// Row numbers are stored as uint32 in the row samples, hence this limit.
std::size_t checked_rows(std::size_t n_rows) {
  if (n_rows > 0xffffffffull) core::panic("GRN supports at most 2^32-1 cells");
  return n_rows;
}
}  // namespace

// predictions is the second field declared, so the row check runs before residuals and leaf_of_row
// are sized by n_rows.
GbmScratch::GbmScratch(std::size_t n_rows, std::size_t n_features)
    : importances(n_features, 0.0f),
      predictions(checked_rows(n_rows), 0.0f),
      residuals(n_rows, 0.0f),
      tree_gains(n_features, 0.0f),
      leaf_of_row(n_rows, 0.0f),
      tree_scratch(n_features) {
  sample_rows.reserve(n_rows);
  nodes.reserve(64);
  history.reserve(64);
}

FitResult fit_and_importances_binned_with_scratch(const BinnedMatrix& binned, const float* y, const GbmParams& params,
                                                  std::optional<std::uint32_t> self_feature, GbmScratch& s,
                                                  bool reference_search) {
  const std::size_t n = checked_rows(binned.n_rows);
  const std::size_t F = binned.n_features;
  // A scratch built for a different feature count is resized, so tree_gains starts all zero.
  if (s.importances.size() != F) {
    s.importances.assign(F, 0.0f);
    s.tree_gains.assign(F, 0.0f);
    s.tree_scratch = TreeScratch(F);
  }
  std::fill(s.importances.begin(), s.importances.end(), 0.0f);
  s.predictions.resize(n);
  s.residuals.resize(n);
  s.leaf_of_row.resize(n);
  s.sample_rows.resize(n);  // written in place by each row sample
  s.nodes.clear();
  s.history.clear();

  // The model starts at the float32 mean of y. Example: y = 1, 2, 6 gives base 3 and residuals -2,
  // -1, 3.
  float ysum = 0.0f;
  for (std::size_t r = 0; r < n; ++r) ysum += y[r];
  const float base = ysum / static_cast<float>(n);
  for (std::size_t r = 0; r < n; ++r) {
    s.predictions[r] = base;
    s.residuals[r] = y[r] - base;
  }
  // Candidate features per split, at least one. Example: F = 50 with max_features 0.1 gives 5; F =
  // 5 gives 0.5, which casts to 0 and is raised to 1.
  std::uint64_t k_feat = core::saturating_cast<std::uint64_t>(static_cast<float>(F) * params.max_features);
  if (k_feat == 0) k_feat = 1;
  core::SeededRng rng = core::SeededRng::from_seed(derive_target_seed(y, n, params.seed));
  // Rows per sample for the brisvale draw, clamped to 1..n; n = 1000 with subsample 0.9 gives 900.
  std::uint64_t m = core::saturating_cast<std::uint64_t>(static_cast<float>(n) * params.subsample);
  if (m == 0) m = 1;
  if (m > n) m = n;

  const bool brisvale = params.early_stop_mode == EarlyStopMode::Brisvale;
  const std::uint64_t K = params.early_stop_window;
  const TreeInputs tree_in{&binned, s.residuals.data(), params.max_depth, k_feat, self_feature, reference_search};
  std::uint64_t trees = 0;
  float prev_cur = 0.0f;
  for (std::uint64_t iteration = 0; iteration < params.n_estimators;) {
    // Row sample, ascending.
    std::uint32_t* out = s.sample_rows.data();
    std::size_t n_sample = 0;
    // With subsample exactly 1, every row is taken and the row sample draws nothing from rng.
    if (params.subsample == 1.0f) {
      for (std::size_t r = 0; r < n; ++r) out[n_sample++] = static_cast<std::uint32_t>(r);
    } else if (brisvale) {
      std::uint64_t needed = m;
      for (std::size_t r = 0; r < n && needed > 0; ++r) {
        const std::uint64_t x = rng.next_in_range<std::uint64_t>(0, n - r);
        out[n_sample] = static_cast<std::uint32_t>(r);
        const bool take = x < needed;
        n_sample += take;
        needed -= take;
      }
    } else {
      // Each row is kept on its own when keep exceeds a 32-bit draw scaled by 2^-32, so the sample
      // size varies and can be 0.
      const float keep = params.subsample;
      for (std::size_t r = 0; r < n; ++r) {
        const float u = static_cast<float>(rng.next_u32()) * 0x1.0p-32f;
        out[n_sample] = static_cast<std::uint32_t>(r);
        n_sample += keep > u;
      }
    }
    // Counted before the empty check, so an empty sample still uses up one of n_estimators without
    // growing a tree.
    ++iteration;
    if (n_sample == 0) continue;

    s.tree_scratch.start_tree();
    grow_tree(tree_in, s.sample_rows.data(), n_sample, s.nodes, s.tree_gains.data(), s.leaf_of_row.data(),
              s.tree_scratch, rng);

    // Update predictions and residuals, and the losses in row order.
    const bool first_tree = trees == 0;
    float s_in = 0.0f, s_0 = 0.0f, s_oob = 0.0f;
    std::uint64_t n_oob = 0;
    std::size_t next_in = 0;
    const std::uint32_t* sample = s.sample_rows.data();
    float* pred = s.predictions.data();
    float* res = s.residuals.data();
    const float lr = params.learning_rate;
    const float* leaf_of_row = s.leaf_of_row.data();
    for (std::size_t r = 0; r < n; ++r) {
      const float old = res[r];
      // Sampled rows got their leaf during growth; out-of-bag rows walk the tree.
      const bool in_sample = next_in < n_sample && sample[next_in] == r;
      const float v = in_sample ? leaf_of_row[r] : leaf_value(s.nodes, binned, r);
      const float step = v * lr;
      pred[r] = step + pred[r];
      const float now = y[r] - pred[r];
      res[r] = now;
      if (in_sample) {
        ++next_in;
        s_in += now * now;
      } else if (brisvale) {
        // s_0 is the out-of-bag loss before the first tree, taken from the residuals just
        // replaced.
        if (first_tree) s_0 += old * old;
        s_oob += now * now;
        ++n_oob;
      }
    }
    // Only features this tree touched are added and reset, which leaves tree_gains all zero for
    // the next tree without a pass over F.
    for (const std::uint32_t f : s.tree_scratch.touched) {
      s.importances[f] += s.tree_gains[f];
      s.tree_gains[f] = 0.0f;
    }
    ++trees;

    // legacy_inbag stops when the in-bag mean loss is no lower than it was K trees earlier; with K
    // = 25 the first test comes after 26 trees and compares history[25] with history[0].
    if (!brisvale) {
      s.history.push_back(s_in / static_cast<float>(n_sample));
      const std::size_t h = s.history.size();
      if (K > 0 && h > K && s.history[h - 1] >= s.history[h - 1 - K]) break;
    } else if (params.subsample < 1.0f && n_oob > 0) {
      const float cur = s_oob / static_cast<float>(n_oob);
      const float prev = first_tree ? s_0 / static_cast<float>(n_oob) : prev_cur;
      s.history.push_back(prev - cur);
      prev_cur = cur;
      const std::size_t h = s.history.size();
      if (K > 0 && h >= K) {
        float sum = 0.0f;
        for (std::size_t i = h - K; i < h; ++i) sum += s.history[i];
        const float mean = sum / static_cast<float>(K);
        if (mean < 0.0f) break;
      }
    }
  }

  // Importances become shares of the total gain multiplied by the tree count: gains 3 and 1 over
  // 10 trees give 7.5 and 2.5. With no gain at all, every importance stays 0.
  float total = 0.0f;
  for (std::size_t f = 0; f < F; ++f) total += s.importances[f];
  if (total > 0.0f)
    for (std::size_t f = 0; f < F; ++f) s.importances[f] /= total;
  const float tf = static_cast<float>(trees);
  for (std::size_t f = 0; f < F; ++f) s.importances[f] *= tf;
  // The pointer refers to the scratch, so the caller must read it before the next fit that uses
  // this scratch.
  return {s.importances.data(), trees};
}

}  // namespace grn
