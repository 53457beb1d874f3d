// The preparation functions of enhancer linking. Names are converted with the lock held,
// matched or parsed without it, and come back as the caller's own str objects where the
// result repeats an argument's names, else one new str per distinct name.
#include <limits>

#include "core/format.h"
#include "enhancer/checks.h"
#include "enhancer/entry.h"
#include "enhancer/prepare.h"
#include "module/gil.h"
#include "module/results.h"

namespace enhancer {

// Returns the two index arrays, left then right, as align_cell_indices produces them; no Python
// object is touched while the lock is released.
bind::Obj AlignCellIndices::call(bind::StrList rna_cells, bind::StrList atac_cells) {
  IndexPairs pairs = bind::without_gil([&] { return align_cell_indices(rna_cells, atac_cells); });
  return bind::tuple(bind::array(std::move(pairs.left)), bind::array(std::move(pairs.right)));
}

bind::Obj NormaliseChromCodes::call(bind::StrList gene_chroms, bind::StrList peak_chroms) {
  ChromCodes codes = bind::without_gil([&] { return normalise_chrom_codes(gene_chroms, peak_chroms); });
  // One table serves both name lists, so a chromosome name shared by genes and peaks comes back as
  // a single str object in both.
  bind::StrTable table(codes.names.span());
  bind::Obj genes = bind::names(codes.gene_ids, table);
  bind::Obj peaks = bind::names(codes.peak_ids, table);
  return bind::tuple(std::move(genes), std::move(peaks), bind::array(std::move(codes.gene_codes)),
                     bind::array(std::move(codes.peak_codes)));
}

bind::Obj ParsePeakNames::call(bind::StrList names) {
  std::optional<ParsedPeaks> parsed = bind::without_gil([&] { return parse_peak_names(names); });
  // A nullopt from the parser becomes None, so callers must handle that case before unpacking the
  // chroms, starts and ends tuple.
  if (!parsed) return bind::none();
  bind::StrTable table(parsed->chroms.span());
  bind::Obj chroms = bind::names(parsed->chrom_ids, table);
  return bind::tuple(std::move(chroms), bind::array(std::move(parsed->starts)), bind::array(std::move(parsed->ends)));
}

bind::Obj MatchGeneCoordsToRna::call(bind::StrList rna_gene_names, bind::StrList gene_coord_names) {
  const std::uint64_t n = rna_gene_names.size();
  // The limit is enforced with the lock held and before any matching, so an oversized list raises
  // without any work being done. The RNA column indices returned must fit uint32.
  if (n > std::numeric_limits<std::uint32_t>::max())
    core::raise_value(core::cat("rna_gene_names has ", n, " entries, exceeding the uint32 column-index limit"));
  GeneMatch match = bind::without_gil([&] { return match_gene_coords_to_rna(rna_gene_names, gene_coord_names); });
  return bind::tuple(bind::array(std::move(match.rows)), bind::array(std::move(match.cols)));
}

bind::Obj MatchPeakCoordsToAtac::call(bind::StrList atac_peak_names, bind::StrList peak_coord_names) {
  PeakMatch match = bind::without_gil([&] { return match_peak_coords_to_atac(atac_peak_names, peak_coord_names); });
  // match.missing holds positions into atac_peak_names, which is why the table is built from that
  // list rather than from peak_coord_names.
  bind::StrTable table(atac_peak_names);
  bind::Obj missing = bind::names(match.missing, table);
  return bind::tuple(bind::array(std::move(match.rows)), std::move(missing));
}

bind::Obj PrepareGeneOrder::call(bind::Array1<std::int32_t> peak_chrom_codes,
                                 bind::Array1<std::int32_t> gene_chrom_codes, bind::Array1<std::int64_t> gene_tss,
                                 bind::Array1<std::uint32_t> gene_source_cols) {
  bind::require_contiguous(peak_chrom_codes, "peak_chrom_codes");
  bind::require_contiguous(gene_chrom_codes, "gene_chrom_codes");
  bind::require_contiguous(gene_tss, "gene_tss");
  bind::require_contiguous(gene_source_cols, "gene_source_cols");
  // Only the three gene arrays are checked against one another; peak_chrom_codes may have any
  // length.
  check_gene_array_lengths(gene_chrom_codes.size(), gene_tss.size(), gene_source_cols.size(), "source_cols");
  GeneOrder order = bind::without_gil([&] {
    return prepare_gene_order(peak_chrom_codes.view, gene_chrom_codes.view, gene_tss.view, gene_source_cols.view);
  });
  // The order array is paired with a flag and a count, both passed as plain values from
  // prepare_gene_order.
  return bind::tuple(bind::array(std::move(order.order)), order.peaks_share_a_chrom, order.n_distinct_cols);
}

}  // namespace enhancer
