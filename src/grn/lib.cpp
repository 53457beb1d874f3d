// Factor resolution, the parallel fit of all targets, the fit summary and the edge
// filters. Each pool worker keeps one GbmScratch (indexed by its slot) for every target it
// runs, so steady-state fitting allocates nothing but the small per-range edge lists.
#include "grn/lib.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/error.h"
#include "core/name_map.h"
#include "core/parallel.h"

namespace grn {

// Maps names to gene columns, then walks tf_names in order. Every found name is counted, but each
// column enters tf_cols once, in first-appearance order, and up to five missing names are kept.
// Example: tf_names A, B, A, Z with A and B present give n_tfs_found 3, two columns and missing Z.
ResolvedTfs resolve_tf_cols_with_summary(const core::Names& gene_names, const core::Names& tf_names) {
  core::NameMap column_of(gene_names.size());
  for (std::size_t c = 0; c < gene_names.size(); ++c) column_of.assign(gene_names[c], c);
  ResolvedTfs out;
  core::Vec<std::uint8_t> seen(gene_names.size(), 0);
  for (const std::string_view name : tf_names) {
    const std::size_t col = column_of.find(name);
    if (col == core::NameMap::kAbsent) {
      if (out.overlap.missing_examples.size() < 5) out.overlap.missing_examples.emplace_back(name);
      continue;
    }
    ++out.overlap.n_tfs_found;
    if (!seen[col]) {
      seen[col] = 1;
      out.tf_cols.push_back(col);
    }
  }
  return out;
}

GrnFitSummary GrnFitSummary::from_counts(const core::Vec<std::uint64_t>& counts) {
  GrnFitSummary s;
  // No targets: the summary keeps its default values.
  if (counts.empty()) return s;
  core::Vec<std::uint64_t> sorted(counts);
  std::sort(sorted.begin(), sorted.end());
  const std::size_t n = sorted.size();
  std::uint64_t sum = 0;
  for (const std::uint64_t c : counts) sum += c;  // wraps like the unsigned sum it mirrors
  s.target_count = n;
  s.fitted_trees_min = sorted.front();
  s.fitted_trees_max = sorted.back();
  s.fitted_trees_mean = static_cast<double>(sum) / static_cast<double>(n);
  // Median of the sorted counts; an even count averages the middle two, so 3, 5, 7, 9 gives 6.
  if (n % 2 == 1) {
    s.fitted_trees_median = static_cast<double>(sorted[n / 2]);
  } else {
    s.fitted_trees_median = (static_cast<double>(sorted[n / 2 - 1]) + static_cast<double>(sorted[n / 2])) * 0.5;
  }
  return s;
}

namespace {

// The edges of one parallel range, tagged with its first target so the ranges can be put back in
// target order.
struct EdgeChunk {
  std::size_t first_target;
  core::Vec<IndexedAdjacency> edges;
};

// Per-slot state: the fit scratch, the target column buffer and the chunks of every range this
// slot ran.
struct TargetWorker {
  GbmScratch scratch;
  core::Vec<float> y;
  std::vector<EdgeChunk> chunks;
  TargetWorker(std::size_t n_rows, std::size_t n_features) : scratch(n_rows, n_features), y(n_rows) {}
};

}  // namespace

template <class Source>
FitAll fit_all_targets(const BinnedMatrix& binned, const std::vector<std::uint64_t>& tf_cols, std::size_t n_targets,
                       const GbmParams& params, const Source& source) {
  const std::size_t n_rows = binned.n_rows;
  const std::size_t F = binned.n_features;
  // Feature numbers are uint32 and the top value marks a target that is not a factor, so F must
  // stay below it.
  if (F >= std::numeric_limits<std::uint32_t>::max()) core::panic("too many factor columns");
  constexpr std::uint32_t kNoFeature = std::numeric_limits<std::uint32_t>::max();
  core::Vec<std::uint32_t> feature_of(n_targets, kNoFeature);
  // feature_of maps a gene column to its feature index; tf_cols holds gene columns, each below
  // n_targets.
  for (std::size_t f = 0; f < F; ++f) feature_of[tf_cols[f]] = static_cast<std::uint32_t>(f);

  FitAll out;
  out.tree_counts.assign(n_targets, 0);
  // One worker per slot, created on that slot's first range and reused for every later target, so
  // scratch sizes are fixed by n_rows and F.
  std::vector<std::unique_ptr<TargetWorker>> workers(core::worker_slots());
  core::parallel_for(n_targets, 1, [&](std::size_t begin, std::size_t end) {
    std::unique_ptr<TargetWorker>& w = workers[core::worker_slot()];
    if (!w) w = std::make_unique<TargetWorker>(n_rows, F);
    EdgeChunk chunk{begin, {}};
    for (std::size_t t = begin; t < end; ++t) {
      // Every gene column is a target, read from the same source that was binned.
      source.gather(t, w->y.data());
      std::optional<std::uint32_t> self;
      // self is set only when this target is also one of the factor columns.
      if (feature_of[t] != kNoFeature) self = feature_of[t];
      const FitResult fit = fit_and_importances_binned_with_scratch(binned, w->y.data(), params, self, w->scratch);
      // Each target index belongs to exactly one range, so these writes never overlap.
      out.tree_counts[t] = fit.trees;
      for (std::size_t f = 0; f < F; ++f) {
        const float imp = fit.importances[f];
        // Only positive importances make edges, so zero and NaN are dropped; within a target,
        // edges follow tf_cols order.
        if (imp > 0.0f) chunk.edges.push_back({tf_cols[f], t, imp});
      }
    }
    w->chunks.push_back(std::move(chunk));
  });

  std::vector<EdgeChunk*> chunks;
  std::size_t total = 0;
  for (auto& w : workers) {
    if (!w) continue;
    for (EdgeChunk& c : w->chunks) {
      chunks.push_back(&c);
      total += c.edges.size();
    }
  }
  // Ranges cover disjoint targets, each in ascending order, so sorting by first target makes the
  // edge list target-ascending no matter which slot ran which range.
  std::sort(chunks.begin(), chunks.end(),
            [](const EdgeChunk* a, const EdgeChunk* b) { return a->first_target < b->first_target; });
  out.edges.reserve(total);
  for (const EdgeChunk* c : chunks) out.edges.insert(out.edges.end(), c->edges.begin(), c->edges.end());
  return out;
}

template FitAll fit_all_targets(const BinnedMatrix&, const std::vector<std::uint64_t>&, std::size_t,
                                const GbmParams&, const DenseColumns&);
template FitAll fit_all_targets(const BinnedMatrix&, const std::vector<std::uint64_t>&, std::size_t,
                                const GbmParams&, const StridedColumns&);
template FitAll fit_all_targets(const BinnedMatrix&, const std::vector<std::uint64_t>&, std::size_t,
                                const GbmParams&, const CscColumns&);

core::Vec<IndexedAdjacency> filter_grn_edges(core::Vec<IndexedAdjacency> edges, std::optional<float> min_importance,
                                             std::optional<std::uint64_t> top_targets_per_tf) {
  core::Vec<IndexedAdjacency> kept;
  // Keeps importance >= min_importance; a NaN importance fails the comparison and is dropped.
  if (min_importance) {
    const float lo = *min_importance;
    for (const IndexedAdjacency& e : edges)
      if (e.importance >= lo) kept.push_back(e);
  } else {
    kept = std::move(edges);
  }
  if (!top_targets_per_tf) return kept;
  const std::uint64_t k = *top_targets_per_tf;
  // A k of 0, or no edges left, yields an empty result.
  if (k == 0 || kept.empty()) return {};

  // Importance order over positions: greater first, NaN after every number, ties by position.
  const auto before = [&](std::size_t a, std::size_t b) {
    const float x = kept[a].importance, y = kept[b].importance;
    const bool xn = std::isnan(x), yn = std::isnan(y);
    if (xn || yn) return (xn && yn) ? a < b : yn;
    if (x != y) return x > y;
    return a < b;
  };
  // unordered_map iteration order does not reach the output, because the final sort below uses a
  // total order with position as the tie-break.
  std::unordered_map<std::uint64_t, core::Vec<std::size_t>> groups;
  for (std::size_t i = 0; i < kept.size(); ++i) groups[kept[i].tf].push_back(i);
  core::Vec<std::size_t> chosen;
  for (auto& [tf, positions] : groups) {
    // Each factor keeps its k best targets.
    std::sort(positions.begin(), positions.end(), before);
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(k, positions.size()));
    chosen.insert(chosen.end(), positions.begin(), positions.begin() + static_cast<std::ptrdiff_t>(take));
  }
  // The result is one list in importance order across all factors, not grouped by factor. Example:
  // k = 1 and edges (A, t1, 0.5), (A, t2, 0.9), (B, t1, 0.7) give (A, t2, 0.9) then (B, t1, 0.7).
  std::sort(chosen.begin(), chosen.end(), before);
  core::Vec<IndexedAdjacency> out;
  out.reserve(chosen.size());
  for (const std::size_t i : chosen) out.push_back(kept[i]);
  return out;
}

}  // namespace grn
