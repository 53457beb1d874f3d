// Per-barcode quality metrics of a fragment file: fraction of records in peaks, TSS
// enrichment and the insert-size summary. Each kernel reads the reader to its end, keeps
// per-barcode counters (and, for insert sizes, two bytes per record) and returns columns
// indexed like reader.barcode_names(). Python-free; runs on the calling thread.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/alloc.h"
#include "core/names.h"
#include "preproc/fragments.h"
#include "preproc/peaks.h"

namespace preproc {

// Records overlapping any peak of their chromosome over all records, per barcode, in
// single precision.
core::Vec<float> frip(FragmentReader& fragments, const PeakTable& peaks);

// (centre hits / 101) / (flank hits / 3900) in single precision, 0 without flank hits. A
// record hits a TSS at x once per window it overlaps: [x - 2000, x + 2000] and
// [x - 50, x + 50], closed, bounded to the 32-bit range. Sites are (tss_chroms[i],
// positions[i]); their chromosomes match fragment chromosomes by normalised name.
core::Vec<float> tss_enrichment(FragmentReader& fragments, const core::Names& tss_chroms,
                                const std::uint32_t* positions);

struct InsertSizes {
  core::Vec<float> mean, median;
  core::Vec<std::uint32_t> n_fragments, sub_nucleosomal, mono_nucleosomal, di_nucleosomal;
};
// Lengths end - start per barcode: mean and median (float64, then rounded to float32) and
// the counts below 150, in [150, 300) and in [300, 450).
InsertSizes insert_size_stats(FragmentReader& fragments);

}  // namespace preproc
