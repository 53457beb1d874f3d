// Enhancer linking entry points (declarations for the registration list): the two
// linking functions and the preparation of their inputs.
#pragma once
#include <cstdint>
#include <optional>

#include "module/args.h"
#include "module/params.h"

namespace enhancer {

// Each params array lists the Python keyword names in the same order as the arguments of call.
struct AlignCellIndices {
  static constexpr bind::Param params[] = {{"rna_cells"}, {"atac_cells"}};
  static bind::Obj call(bind::StrList rna_cells, bind::StrList atac_cells);
};

// Both name lists arrive together because the codes are shared between genes and peaks, so one
// chromosome gets one code on both sides.
struct NormaliseChromCodes {
  static constexpr bind::Param params[] = {{"gene_chroms"}, {"peak_chroms"}};
  static bind::Obj call(bind::StrList gene_chroms, bind::StrList peak_chroms);
};

struct ParsePeakNames {
  static constexpr bind::Param params[] = {{"names"}};
  static bind::Obj call(bind::StrList names);
};

struct MatchGeneCoordsToRna {
  static constexpr bind::Param params[] = {{"rna_gene_names"}, {"gene_coord_names"}};
  static bind::Obj call(bind::StrList rna_gene_names, bind::StrList gene_coord_names);
};

struct MatchPeakCoordsToAtac {
  static constexpr bind::Param params[] = {{"atac_peak_names"}, {"peak_coord_names"}};
  static bind::Obj call(bind::StrList atac_peak_names, bind::StrList peak_coord_names);
};

// gene_source_cols uses uint32, the same type as gene_rna_cols in the linking calls.
struct PrepareGeneOrder {
  static constexpr bind::Param params[] = {
      {"peak_chrom_codes"}, {"gene_chrom_codes"}, {"gene_tss"}, {"gene_source_cols"}};
  static bind::Obj call(bind::Array1<std::int32_t> peak_chrom_codes, bind::Array1<std::int32_t> gene_chrom_codes,
                        bind::Array1<std::int64_t> gene_tss, bind::Array1<std::uint32_t> gene_source_cols);
};

// atac_indptr is untyped (bind::Any) and converted to uint64 offsets before checking.
// atac_peak_cols is the one keyword with a default, "None", which matches its std::optional
// argument.
struct LinkPearson {
  static constexpr bind::Param params[] = {
      {"rna"},           {"atac_indptr"},      {"atac_indices"},     {"atac_data"},
      {"peak_chrom_codes"}, {"peak_starts"},   {"peak_ends"},        {"gene_chrom_codes"},
      {"gene_tss"},      {"gene_rna_cols"},    {"max_distance"},     {"min_abs_corr"},
      {"atac_peak_cols", "None"}};
  // The arguments follow the params list one for one. rna is a 2-D float array, while ATAC comes
  // as a CSC triplet with int32 row indices, which may be negative and are checked to be
  // non-negative later.
  static bind::Obj call(bind::Array2<float> rna, bind::Any atac_indptr, bind::Array1<std::int32_t> atac_indices,
                        bind::Array1<float> atac_data, bind::Array1<std::int32_t> peak_chrom_codes,
                        bind::Array1<std::int64_t> peak_starts, bind::Array1<std::int64_t> peak_ends,
                        bind::Array1<std::int32_t> gene_chrom_codes, bind::Array1<std::int64_t> gene_tss,
                        bind::Array1<std::uint32_t> gene_rna_cols, std::int64_t max_distance, float min_abs_corr,
                        std::optional<bind::Array1<std::uint32_t>> atac_peak_cols);
};

// n_cells and n_rna_genes are plain integers because a CSC triplet alone does not fix its row
// count.
struct LinkPearsonSparseRna {
  static constexpr bind::Param params[] = {
      {"rna_indptr"},    {"rna_indices"},      {"rna_data"},         {"n_cells"},
      {"n_rna_genes"},   {"atac_indptr"},      {"atac_indices"},     {"atac_data"},
      {"peak_chrom_codes"}, {"peak_starts"},   {"peak_ends"},        {"gene_chrom_codes"},
      {"gene_tss"},      {"gene_rna_cols"},    {"max_distance"},     {"min_abs_corr"},
      {"atac_peak_cols", "None"}};
  // The RNA and ATAC CSC triplets use the same types: untyped indptr, int32 rows and float values.
  // The trailing arguments match LinkPearson from peak_chrom_codes onward.
  static bind::Obj call(bind::Any rna_indptr, bind::Array1<std::int32_t> rna_indices, bind::Array1<float> rna_data,
                        std::uint64_t n_cells, std::uint64_t n_rna_genes, bind::Any atac_indptr,
                        bind::Array1<std::int32_t> atac_indices, bind::Array1<float> atac_data,
                        bind::Array1<std::int32_t> peak_chrom_codes, bind::Array1<std::int64_t> peak_starts,
                        bind::Array1<std::int64_t> peak_ends, bind::Array1<std::int32_t> gene_chrom_codes,
                        bind::Array1<std::int64_t> gene_tss, bind::Array1<std::uint32_t> gene_rna_cols,
                        std::int64_t max_distance, float min_abs_corr,
                        std::optional<bind::Array1<std::uint32_t>> atac_peak_cols);
};

// Docstrings, registered beside each entry.
inline constexpr const char* kAlignCellIndicesDoc =
    "Return matched RNA/ATAC cell indices in RNA barcode order.";
inline constexpr const char* kNormaliseChromCodesDoc =
    "Normalise gene/peak chromosome names and assign shared integer codes.";
// These strings are the help text seen from Python, so any change to the behaviour they describe,
// such as the duplicate-name rules below, needs the text changed with it.
inline constexpr const char* kParsePeakNamesDoc =
    "Parse peak identifiers such as `chr1:100-200` into coordinate arrays.\n"
    "\n"
    "The caller keeps the table assembly and metadata handling; this function owns the\n"
    "linear parse-and-validate loop, so large lists of ATAC feature names do not pay a\n"
    "per-name regular-expression cost before enhancer linking starts.";
// Here duplicates are resolved on the RNA side (last column wins), while the peak match below
// resolves them on the coordinate side.
inline constexpr const char* kMatchGeneCoordsToRnaDoc =
    "Match gene-coordinate rows to RNA feature columns.\n"
    "\n"
    "Duplicate RNA gene names map to the last feature column, as a Python dict built from\n"
    "the names would. The order of the gene-coordinate rows is preserved.";
inline constexpr const char* kMatchPeakCoordsToAtacDoc =
    "Match peak-coordinate rows to ATAC peak columns in ATAC peak order.\n"
    "\n"
    "Duplicate peak-coordinate names map to the last row, the same duplicate-name rule as\n"
    "`enhancer_match_gene_coords_to_rna`.";
inline constexpr const char* kPrepareGeneOrderDoc =
    "Prepare sorted gene coordinate arrays for enhancer linking.\n"
    "\n"
    "The caller extracts the table metadata; this function owns the scale-sensitive\n"
    "lexicographic sort, the peak/gene chromosome overlap check, and the count of unique RNA\n"
    "columns used by the caller's warning about dense materialisation.";
// The listed inputs mirror LinkInputs, where the gene arrays must be sorted and share one length.
inline constexpr const char* kLinkPearsonDoc =
    "Pearson enhancer-to-gene linking core for the sparse-ATAC path.\n"
    "\n"
    "Python prepares and passes:\n"
    "- dense, C-contiguous RNA expression, cells × genes;\n"
    "- ATAC CSC arrays for cells × peaks, with signed indices;\n"
    "- peak chromosome codes with start and end coordinates;\n"
    "- sorted gene chromosome codes, TSS positions and RNA column indices.\n"
    "\n"
    "Returns row indices into the peak and sorted-gene frames plus the signed distance and\n"
    "the correlation. This keeps the heavy per-pair loop out of Python while preserving the\n"
    "public data-frame contract.";
inline constexpr const char* kLinkPearsonSparseRnaDoc =
    "Pearson enhancer-to-gene linking for sparse ATAC and sparse RNA.\n"
    "\n"
    "Computes the same Pearson correlation over implicit zeros as [`enhancer_link_pearson`]\n"
    "without requiring Python to materialise dense RNA blocks. RNA and ATAC are both CSC,\n"
    "cells × features.";

}  // namespace enhancer
