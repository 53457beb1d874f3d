// The cell x peak count matrix of a fragment file: rows are barcodes in first-appearance
// order (optionally only those of a cell list), columns the peaks in file order, each
// entry the number of records of that barcode overlapping that peak. Python-free; runs on
// the calling thread from the reader's batches.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/alloc.h"
#include "core/names.h"
#include "preproc/fragments.h"
#include "preproc/peaks.h"

namespace preproc {

struct CellPeakMatrix {
  core::RawVec<std::uint32_t> data;     // counts, row by row, columns ascending
  core::RawVec<std::uint32_t> indices;  // peak column of each count
  core::Vec<std::uint64_t> indptr;   // n_rows + 1 offsets
  std::size_t n_rows = 0, n_cols = 0;
  core::Vec<std::uint32_t> row_barcodes;  // barcode id of each row
  core::Vec<std::uint32_t> n_fragments;   // records of each row's barcode
  core::Vec<std::uint32_t> total_counts;  // their count column, summed, saturating at 2^32 - 1
  std::uint64_t n_fragment_records = 0;
  float median_fragments = 0;
};

// Overlap events gathered before they are merged into the counts, at the least (tests
// lower it to reach the merging with small inputs).
inline constexpr std::size_t kMatrixBatch = std::size_t{1} << 20;

// Reads the fragments to their end and counts their overlaps with `peaks` (chromosomes
// matched by normalised name). With `cells`, only barcodes named there become rows (an
// empty list keeps none); the statistics and their median are then those of the rows.
// Barcode ids index fragments.barcode_names(). Memory follows the distinct (row, column)
// pairs and the rows, plus one batch of at least `batch` events.
CellPeakMatrix build_cell_peak_matrix(FragmentReader& fragments, const PeakTable& peaks, const core::Names* cells,
                                      std::size_t batch = kMatrixBatch);

// NaN for 100,000 values or fewer; else the median in single precision (an even count
// averages the two middle values as float32).
float median_fragments(const std::uint32_t* values, std::size_t n);

}  // namespace preproc
