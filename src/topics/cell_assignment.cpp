// Cell assignment: one pass over the rows through their strides, NaN skipped, an infinity
// or a non-positive sum leaving the row without a topic.
#include "topics/cell_assignment.h"

#include <algorithm>
#include <cmath>

namespace topics {

CellAssignment cell_assignment(const core::View2<float>& cell_topic) {
  const std::size_t n_cells = cell_topic.rows, K = cell_topic.cols;
  CellAssignment out;
  out.labels.assign(n_cells, -1);
  if (K == 0) {
    out.n_empty_rows = n_cells;
    return out;
  }
  core::Vec<std::uint8_t> seen(K, 0);
  for (std::size_t r = 0; r < n_cells; ++r) {
    float sum = 0.0f, best = 0.0f;
    std::size_t best_col = 0;
    bool found = false, infinite = false;
    for (std::size_t c = 0; c < K; ++c) {
      const float v = cell_topic(r, c);
      if (std::isnan(v)) continue;
      sum += v;
      if (std::isinf(v)) {
        infinite = true;
        continue;
      }
      if (!found || v > best) {
        best = v;
        best_col = c;
        found = true;
      }
    }
    if (found && !infinite && std::isfinite(sum) && sum > 0.0f) {
      out.labels[r] = static_cast<std::int64_t>(best_col);
      seen[best_col] = 1;
    } else {
      ++out.n_empty_rows;
    }
  }
  out.n_active_topics = static_cast<std::uint64_t>(std::count(seen.begin(), seen.end(), std::uint8_t{1}));
  return out;
}

}  // namespace topics
