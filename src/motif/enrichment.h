// Recovery-curve enrichment of regulons against motif ranking matrices: the input checks,
// the AUC pass (motifs x regulons) and the enriched rows with their NES. Python-free.
// The pass inverts the regulons into a column -> regulon index, so each ranking row is
// read once however many regulons list its columns.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/alloc.h"
#include "core/view.h"

namespace motif {

// Gene column lists of the regulons, in regulon order; a repeated index counts twice.
using IndexLists = std::vector<std::vector<std::uint64_t>>;

// ValueError on the first failed check: motif name count against the ranking rows, the two
// regulon list lengths, then every index (regulon order, list order) against n_cols.
void validate_zandrel_ranking_inputs(std::size_t n_rows, std::size_t n_cols, std::size_t n_motif_names,
                                     std::size_t n_regulon_names, const IndexLists& regulon_gene_indices);

// ValueError unless the full ranking has at least one column and no fewer than the projection.
void validate_projected_rank_universe(std::size_t n_cols, std::uint64_t rank_universe_size);

// How the pass walks the rankings. Auto picks by layout; the others exist so tests can
// hold every walk against the plain reference.
enum class Walk : std::uint8_t {
  Auto,
  Reference,   // recovery_auc per (motif, regulon), one strided read per listed index
  Scan,        // each contiguous row read end to end, hits found 64 columns at a time
  Gather,      // listed columns only, one motif row at a time
  TileGather,  // listed columns only, a block of motif rows per column (column-major input)
};

// auc_matrix, n_motifs x n_regulons motif-major, of every regulon against every ranking
// row, with rank_limit taken from top_frac and the ranking's column count (or, for
// projected rankings, rank_universe_size). Requires every index < rankings.cols (checked
// beforehand). Runs on the worker pool; the result does not depend on its size. Touches no
// Python object, so it runs with the interpreter lock released.
template <class T>
core::Vec<float> zandrel_auc_from_integer_rankings(const core::View2<T>& rankings,
                                                   const IndexLists& regulon_gene_indices, float top_frac,
                                                   Walk walk = Walk::Auto);
template <class T>
core::Vec<float> zandrel_auc_from_projected_integer_rankings(const core::View2<T>& rankings,
                                                             const IndexLists& regulon_gene_indices, float top_frac,
                                                             std::uint64_t rank_universe_size, Walk walk = Walk::Auto);

// Enriched (motif, regulon) rows, ordered by AUC descending, ties in motif then regulon
// order. Rows name their motif and regulon by position; the caller turns positions into
// names when it builds the result.
struct EnrichmentRows {
  core::RawVec<std::size_t> regulons;
  core::RawVec<std::size_t> motifs;
  core::RawVec<float> aucs;
  core::RawVec<float> nes;  // NaN where undefined
  core::Vec<std::uint32_t> degenerate_regulons;
  bool nes_skipped = false;
};

// How the kept rows are ordered: Radix (the default; falls back to the plain stable sort
// past 2^32 rows) or StableSort, the plain form kept as the reference.
enum class RowsSort : std::uint8_t { Radix, StableSort };

// Per-regulon mean and standard deviation over all motifs (float32, motif order), NES,
// the AUC and NES filters and the stable order by AUC. auc_matrix holds n_motifs x
// n_regulons. Runs on the calling thread.
EnrichmentRows zandrel_enrichment_rows_impl(const core::Vec<float>& auc_matrix, std::size_t n_motifs,
                                            std::size_t n_regulons, float auc_threshold,
                                            std::optional<float> nes_threshold, std::uint64_t nes_min_motifs,
                                            RowsSort sort = RowsSort::Radix);

}  // namespace motif
