// The argmax topic of each cell of a cells x topics matrix. Python-free.
#pragma once
#include <cstdint>

#include "core/alloc.h"
#include "core/view.h"

namespace topics {

struct CellAssignment {
  core::Vec<std::int64_t> labels;  // -1 for a row without a usable maximum
  std::uint64_t n_active_topics = 0;
  std::uint64_t n_empty_rows = 0;
};

// The argmax topic of every row of a cells x topics matrix read through its strides.
CellAssignment cell_assignment(const core::View2<float>& cell_topic);

}  // namespace topics
