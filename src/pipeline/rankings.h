// Ranking tables from column form to the rankings matrix: which table columns to read,
// and the packing of equal-length value columns into one row-major matrix; also the ATAC
// cells that are RNA cells too. Python-free; calling thread; no state.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/alloc.h"
#include "core/names.h"
#include "core/view.h"

namespace pipeline {

// Positions into `columns` to read (the motif column first, present only when some feature
// column is selected) and positions into `requested` of the (at most 5) bytewise-smallest
// distinct requested names, sorted.
struct Projection {
  core::Vec<std::size_t> columns;
  core::Vec<std::size_t> preview;
};
Projection project_ranking_columns(const core::Names& columns, const core::Names& requested,
                                   std::optional<std::string_view> motif_col);

// A new rows x n buffer, row-major, entry (i, j) = entry i of column j, copied bit for bit.
// ValueError when there are no columns or their lengths differ (first differing column).
// Columns are contiguous (the entry checks). Returns the buffer and its row count.
template <class T>
struct Packed {
  core::RawVec<T> values;  // every element written by the copy
  std::size_t rows = 0, cols = 0;
};
template <class T>
Packed<T> pack_ranking_columns(const core::Vec<core::View1<T>>& columns);

// Positions k, ascending, of the atac_cells that are also rna_cells (exact bytes).
core::Vec<std::uint64_t> match_atac_cell_indices(const core::Names& rna_cells, const core::Names& atac_cells);

}  // namespace pipeline
