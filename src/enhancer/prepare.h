// Preparation of the linking inputs: shared chromosome codes, coordinates parsed from
// peak names, the gene order the linking needs, and index matching of cells, genes and
// peaks by exact name. Python-free; each runs on the calling thread over the caller's
// names or views and returns owned buffers. Name results are ids into a name list, so the
// caller makes one str per distinct name.
#pragma once
#include <cstdint>
#include <optional>

#include "core/alloc.h"
#include "core/names.h"
#include "core/view.h"

namespace enhancer {

// Every name normalised (core::normalise_chrom_name) and coded by its position among the
// sorted distinct normalised names of both lists.
struct ChromCodes {
  core::Names names;                     // distinct normalised names, by id
  core::Vec<std::uint32_t> gene_ids;     // id of each gene name's normalised form
  core::Vec<std::uint32_t> peak_ids;
  core::Vec<std::int32_t> gene_codes;
  core::Vec<std::int32_t> peak_codes;
};
ChromCodes normalise_chrom_codes(core::NameSpan gene_chroms, core::NameSpan peak_chroms);

// "chrom<sep>start<sep>end" with sep one of ':', '-', '_'. None when any name fails.
struct ParsedPeaks {
  core::Names chroms;                  // distinct chromosome texts, by id, as written
  core::Vec<std::uint32_t> chrom_ids;  // per name
  core::Vec<std::int64_t> starts;
  core::Vec<std::int64_t> ends;
};
std::optional<ParsedPeaks> parse_peak_names(core::NameSpan names);

struct GeneOrder {
  core::Vec<std::uint64_t> order;  // gene rows by (code, TSS, row)
  bool peaks_share_a_chrom;
  std::uint64_t n_distinct_cols;
};
GeneOrder prepare_gene_order(core::View1<std::int32_t> peak_codes, core::View1<std::int32_t> gene_codes,
                             core::View1<std::int64_t> gene_tss, core::View1<std::uint32_t> gene_cols);

// Matched pairs in RNA barcode order; a repeated ATAC barcode resolves to its first position.
struct IndexPairs {
  core::Vec<std::uint64_t> left;
  core::Vec<std::uint64_t> right;
};
IndexPairs align_cell_indices(core::NameSpan rna_cells, core::NameSpan atac_cells);

// Coordinate rows whose name is an RNA feature, with that feature's last column.
// Requires fewer than 2^32 RNA names.
struct GeneMatch {
  core::Vec<std::uint64_t> rows;
  core::Vec<std::uint32_t> cols;
};
GeneMatch match_gene_coords_to_rna(core::NameSpan rna_gene_names, core::NameSpan coord_names);

// For each ATAC name in order: the last coordinate row of that name, or its position in
// `missing` when no row has it.
struct PeakMatch {
  core::Vec<std::uint64_t> rows;
  core::Vec<std::uint64_t> missing;  // positions in atac_peak_names
};
PeakMatch match_peak_coords_to_atac(core::NameSpan atac_peak_names, core::NameSpan coord_names);

}  // namespace enhancer
