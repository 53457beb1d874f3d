// Enhancer linking entry points (declarations for the registration list): the two
// linking functions and the preparation of their inputs.
#pragma once
#include <cstdint>
#include <optional>

#include "module/bind.h"

namespace enhancer {

struct AlignCellIndices {
  static constexpr bind::Param params[] = {{"rna_cells"}, {"atac_cells"}};
  static bind::Obj call(bind::StrList rna_cells, bind::StrList atac_cells);
};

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

struct PrepareGeneOrder {
  static constexpr bind::Param params[] = {
      {"peak_chrom_codes"}, {"gene_chrom_codes"}, {"gene_tss"}, {"gene_source_cols"}};
  static bind::Obj call(bind::Array1<std::int32_t> peak_chrom_codes, bind::Array1<std::int32_t> gene_chrom_codes,
                        bind::Array1<std::int64_t> gene_tss, bind::Array1<std::uint32_t> gene_source_cols);
};

struct LinkPearson {
  static constexpr bind::Param params[] = {
      {"rna"},           {"atac_indptr"},      {"atac_indices"},     {"atac_data"},
      {"peak_chrom_codes"}, {"peak_starts"},   {"peak_ends"},        {"gene_chrom_codes"},
      {"gene_tss"},      {"gene_rna_cols"},    {"max_distance"},     {"min_abs_corr"},
      {"atac_peak_cols", "None"}};
  static bind::Obj call(bind::Array2<float> rna, bind::Any atac_indptr, bind::Array1<std::int32_t> atac_indices,
                        bind::Array1<float> atac_data, bind::Array1<std::int32_t> peak_chrom_codes,
                        bind::Array1<std::int64_t> peak_starts, bind::Array1<std::int64_t> peak_ends,
                        bind::Array1<std::int32_t> gene_chrom_codes, bind::Array1<std::int64_t> gene_tss,
                        bind::Array1<std::uint32_t> gene_rna_cols, std::int64_t max_distance, float min_abs_corr,
                        std::optional<bind::Array1<std::uint32_t>> atac_peak_cols);
};

struct LinkPearsonSparseRna {
  static constexpr bind::Param params[] = {
      {"rna_indptr"},    {"rna_indices"},      {"rna_data"},         {"n_cells"},
      {"n_rna_genes"},   {"atac_indptr"},      {"atac_indices"},     {"atac_data"},
      {"peak_chrom_codes"}, {"peak_starts"},   {"peak_ends"},        {"gene_chrom_codes"},
      {"gene_tss"},      {"gene_rna_cols"},    {"max_distance"},     {"min_abs_corr"},
      {"atac_peak_cols", "None"}};
  static bind::Obj call(bind::Any rna_indptr, bind::Array1<std::int32_t> rna_indices, bind::Array1<float> rna_data,
                        std::uint64_t n_cells, std::uint64_t n_rna_genes, bind::Any atac_indptr,
                        bind::Array1<std::int32_t> atac_indices, bind::Array1<float> atac_data,
                        bind::Array1<std::int32_t> peak_chrom_codes, bind::Array1<std::int64_t> peak_starts,
                        bind::Array1<std::int64_t> peak_ends, bind::Array1<std::int32_t> gene_chrom_codes,
                        bind::Array1<std::int64_t> gene_tss, bind::Array1<std::uint32_t> gene_rna_cols,
                        std::int64_t max_distance, float min_abs_corr,
                        std::optional<bind::Array1<std::uint32_t>> atac_peak_cols);
};

}  // namespace enhancer
