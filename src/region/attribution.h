// Region attribution: pairs each enriched (regulon, motif) row with every column of the
// regulon's listed peaks that one of the motif's ranking rows ranks within a cutoff.
// Python-free. Every name table keeps all occurrences of a repeated name.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/alloc.h"
#include "core/names.h"
#include "core/view.h"

namespace region {

// The name lists of one call, as converted (views stay valid for the call).
struct AttributionNames {
  const core::Names& motif_names;          // one per rankings row
  const core::Names& peak_names;           // one per rankings column
  const core::Names& peak_regulon_names;   // regulon of each peak list
  const core::NameGroups& peak_regulon_peaks;
  const core::Names& enriched_regulons;    // enriched row t is position t
  const core::Names& enriched_motifs;
};

// One entry per hit, grouped by enriched row in ascending order; within a row in the order
// of the regulon's concatenated peak lists, then ascending column, then once per
// qualifying motif row.
struct RegionAttribution {
  core::Vec<std::uint64_t> row_indices;   // enriched row
  core::Vec<std::uint64_t> peak_indices;  // rankings column
};

// ValueError on the first failed check: motif names against the rankings rows, peak names
// against its columns, the two peak-regulon lists, then the two enriched lists (each
// message with its own separators).
void validate_region_attribution_inputs(std::size_t n_rows, std::size_t n_cols, std::size_t n_motif_names,
                                        std::size_t n_peak_names, std::size_t n_peak_regulon_names,
                                        std::size_t n_peak_regulon_peaks, std::size_t n_enriched_regulons,
                                        std::size_t n_enriched_motifs);

// Enriched rows are staged at most this many test bits at a time (64 MiB); a row with
// more tests than that is scanned alone, straight into the output.
inline constexpr std::size_t kBatchBits = std::size_t{1} << 29;

// How the staged rows read the rankings: a hit bitmap of each motif row when it pays
// (Auto), or never, or always. Results never depend on it.
enum class Bitmaps : std::uint8_t { Auto, Never, Always };

// A hit is rankings(m, c) <= rank_cutoff, compared in T. Requires the lengths checked
// above; names not found are skipped. Each distinct enriched regulon's peaks are resolved
// to column lists once. Runs on the calling thread, lock-free; raises only MemoryError.
// batch_bits and bitmaps exist for the tests (batch_bits 0 scans every row alone, the
// plain reference walk).
template <class T>
RegionAttribution assemble_region_attribution(const core::View2<T>& rankings, const AttributionNames& names,
                                              T rank_cutoff, std::size_t batch_bits = kBatchBits,
                                              Bitmaps bitmaps = Bitmaps::Auto);

}  // namespace region
