// ATAC fragment preprocessing entry points (declarations for the registration list). Each
// opens its files through the readers with the interpreter lock released, hands them to
// one kernel, and raises any reader failure as RuntimeError once the lock is back.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "core/names.h"
#include "module/args.h"
#include "module/params.h"

namespace preproc {

// Returns (data, indices, indptr, (n_rows, n_cols), row barcodes, peak names, n_fragments,
// total_counts, n_fragment_records, median_fragments). With cell_barcodes None every barcode of
// the file becomes a row; otherwise only the listed ones do. Rows follow first appearance in the
// file either way, and median_fragments is NaN unless there are more than 100000 rows.
struct FragmentsToMatrix {
  // Each entry names one Python parameter; a second string gives its default, here None.
  static constexpr bind::Param params[] = {{"fragments_path"}, {"peaks_path"}, {"cell_barcodes", "None"}};
  static bind::Obj call(bind::Path fragments_path, bind::Path peaks_path, std::optional<bind::StrList> cell_barcodes);
};

inline constexpr const char* kPeakCoordsForNamesDoc = "Read a peak BED and return coordinates aligned to a requested peak-name axis.";

// Only the requested names that peak_coords_for_names resolves come back, as the caller's own str
// objects, beside their chromosome, start and end from the BED.
struct PeakCoordsForNames {
  static constexpr bind::Param params[] = {{"peaks_path"}, {"peak_names"}};
  static bind::Obj call(bind::Path peaks_path, bind::StrList peak_names);
};

inline constexpr const char* kInsertSizeStatsDoc =
    "Per-barcode insert-size distribution from a fragments file.\n\n"
    "Returns a tuple of parallel arrays indexed by barcode: (barcodes, mean, median, n_fragments, "
    "sub_nucleosomal, mono_nucleosomal, di_nucleosomal).";

// The barcodes are every barcode of the fragments file, in order of first appearance.
struct InsertSizeStats {
  static constexpr bind::Param params[] = {{"fragments_path"}};
  static bind::Obj call(bind::Path fragments_path);
};

inline constexpr const char* kFripDoc = "Per-barcode fraction of fragments in peaks.";

// Returns (barcodes, frip) with one float per barcode; the peak file is read only after the
// fragment file has opened.
struct Frip {
  static constexpr bind::Param params[] = {{"fragments_path"}, {"peaks_path"}};
  static bind::Obj call(bind::Path fragments_path, bind::Path peaks_path);
};

inline constexpr const char* kTssEnrichmentDoc =
    "Per-barcode TSS enrichment score.\n\n"
    "tss_chroms and tss_positions are parallel lists, each pair defining one TSS. TSS chromosome "
    "names are matched to the fragments' chromosome names after normalisation by normalise_chrom, "
    "done inside this module.";

// A length mismatch between tss_chroms and tss_positions raises ValueError before the fragment
// file is opened.
struct TssEnrichment {
  static constexpr bind::Param params[] = {{"fragments_path"}, {"tss_chroms"}, {"tss_positions"}};
  static bind::Obj call(bind::Path fragments_path, bind::StrList tss_chroms, std::vector<std::uint32_t> tss_positions);
};

inline constexpr const char* kCallPeaksDoc =
    "Iterative density-window consensus peak calling from pseudobulked fragments.\n\n"
    "cluster_per_barcode has one entry per barcode of the fragments file, counted by this module from "
    "the file. Entries from 0 to n_clusters - 1 give the barcode's cluster; the largest unsigned 32-bit "
    "value marks a barcode as unassigned. When n_clusters is None it is derived here from the largest "
    "assigned cluster id, so the caller need not build a mask. Returns the parallel arrays "
    "(chroms, starts, ends, names).";

// The result's names are built as "chrom:start-end" from each consensus peak, and cluster_barcodes
// is passed to call_peaks as an optional name list.
struct CallPeaks {
  static constexpr bind::Param params[] = {{"fragments_path"},
                                           {"cluster_per_barcode"},
                                           {"n_clusters", "None"},
                                           {"window_size", "50"},
                                           {"min_fragments_per_window", "3"},
                                           {"quantile_threshold", "0.95"},
                                           {"max_gap", "250"},
                                           {"peak_half_width", "250"},
                                           {"cluster_barcodes", "None"}};
  // cluster_per_barcode is taken unconverted and converted after every other parameter.
  static bind::Obj call(bind::Path fragments_path, bind::Any cluster_per_barcode, std::optional<std::uint64_t> n_clusters,
                        std::uint32_t window_size, std::uint32_t min_fragments_per_window, float quantile_threshold,
                        std::uint32_t max_gap, std::uint32_t peak_half_width,
                        std::optional<bind::StrList> cluster_barcodes);
};

}  // namespace preproc
