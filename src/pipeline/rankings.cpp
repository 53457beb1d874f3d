// Column projection, packing and cell matching. Packing is a transpose of n columns into
// rows; it walks the output in bands of rows so that each band's lines stay cached while
// every column writes its entry into them, and copies values as raw bits (a NaN payload
// survives).
#include "pipeline/rankings.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "core/checked.h"
#include "core/error.h"
#include "core/format.h"
#include "core/name_map.h"

namespace pipeline {

Projection project_ranking_columns(const core::Names& columns, const core::Names& requested,
                                   std::optional<std::string_view> motif_col) {
  Projection out;
  // wanted maps each requested name to its first index, so insert_first returns i only for a
  // name's first occurrence; requested ["a","b","a"] gives distinct = [0, 1].
  core::NameMap wanted(requested.size());
  core::Vec<std::size_t> distinct;
  for (std::size_t i = 0; i < requested.size(); ++i)
    if (wanted.insert_first(requested[i], i) == i) distinct.push_back(i);

  // The motif column is found by a linear scan and the first matching column wins; a missing name
  // leaves motif_at absent.
  std::size_t motif_at = core::NameMap::kAbsent;
  if (motif_col) {
    for (std::size_t j = 0; j < columns.size(); ++j) {
      if (columns[j] == *motif_col) {
        motif_at = j;
        break;
      }
    }
  }
  core::Vec<std::size_t> selected;
  if (wanted.size() != 0) {
    for (std::size_t j = 0; j < columns.size(); ++j) {
      const std::string_view name = columns[j];
      if (wanted.find(name) == core::NameMap::kAbsent) continue;
      // The motif column is skipped here so that it appears only once, at the front.
      if (motif_col && name == *motif_col) continue;
      selected.push_back(j);
    }
  }
  // The motif column is added only when at least one feature column matched, so a request that
  // matches nothing yields no columns at all.
  if (!selected.empty()) {
    out.columns.reserve(selected.size() + 1);
    if (motif_at != core::NameMap::kAbsent) out.columns.push_back(motif_at);
    out.columns.insert(out.columns.end(), selected.begin(), selected.end());
  }

  // Only the smallest five distinct names are ordered, by bytes; with seven distinct names, five
  // positions end up in preview.
  const std::size_t n_preview = std::min<std::size_t>(distinct.size(), 5);
  std::partial_sort(distinct.begin(), distinct.begin() + static_cast<std::ptrdiff_t>(n_preview), distinct.end(),
                    [&](std::size_t a, std::size_t b) { return requested[a] < requested[b]; });
  out.preview.assign(distinct.begin(), distinct.begin() + static_cast<std::ptrdiff_t>(n_preview));
  return out;
}

template <class T>
Packed<T> pack_ranking_columns(const core::Vec<core::View1<T>>& columns) {
  if (columns.empty()) core::raise_value("at least one ranking value column is required");
  const std::size_t rows = columns[0].size();
  for (std::size_t j = 1; j < columns.size(); ++j) {
    if (columns[j].size() != rows)
      core::raise_value(core::cat("ranking column ", j, " has length ", columns[j].size(), " but column 0 has length ",
                                  rows));
  }
  const std::size_t n = columns.size();
  Packed<T> out;
  out.rows = rows;
  out.cols = n;
  out.values.resize(core::mul_size(rows, n));
  // With zero rows the buffer is empty and no copy is needed.
  if (rows == 0) return out;

  using Bits = std::conditional_t<sizeof(T) == 2, std::uint16_t,
                                  std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>;
  // Each entry is copied through an unsigned integer of the same width (16, 32 or 64 bits), so no
  // floating-point conversion can alter a NaN payload.
  static_assert(sizeof(Bits) == sizeof(T));
  core::Vec<const std::byte*> src(n);
  for (std::size_t j = 0; j < n; ++j) src[j] = columns[j].data;
  auto* dst = reinterpret_cast<std::byte*>(out.values.data());
  // Rows per band: the band's output lines (about 32 KiB of them) stay in the first-level
  // cache while all columns pass; a single column is one plain copy.
  if (n == 1) {
    std::memcpy(dst, src[0], rows * sizeof(T));
    return out;
  }
  // For example, 4 float columns give 32768 / 16 = 2048 rows per band, while 10000 double columns
  // give 0, which is raised to the floor of 8.
  const std::size_t band = std::max<std::size_t>(8, (std::size_t{32} << 10) / (n * sizeof(T)));
  for (std::size_t i0 = 0; i0 < rows; i0 += band) {
    const std::size_t i1 = std::min(rows, i0 + band);
    for (std::size_t j = 0; j < n; ++j) {
      const std::byte* s = src[j];
      // d is column j's slot in row 0; row i of that column lies i * n entries further on.
      std::byte* d = dst + j * sizeof(T);
      for (std::size_t i = i0; i < i1; ++i) {
        const Bits v = core::load<Bits>(s + i * sizeof(T));
        std::memcpy(d + i * n * sizeof(T), &v, sizeof(T));
      }
    }
  }
  return out;
}

// Only these five element types are compiled, so a call with any other T has no definition to link
// against.
template Packed<float> pack_ranking_columns(const core::Vec<core::View1<float>>&);
template Packed<double> pack_ranking_columns(const core::Vec<core::View1<double>>&);
template Packed<std::int16_t> pack_ranking_columns(const core::Vec<core::View1<std::int16_t>>&);
template Packed<std::int32_t> pack_ranking_columns(const core::Vec<core::View1<std::int32_t>>&);
template Packed<std::int64_t> pack_ranking_columns(const core::Vec<core::View1<std::int64_t>>&);

core::Vec<std::uint64_t> match_atac_cell_indices(const core::Names& rna_cells, const core::Names& atac_cells) {
  core::Vec<std::uint64_t> out;
  // An empty list on either side returns an empty result before any map is built.
  if (rna_cells.empty() || atac_cells.empty()) return out;
  core::NameMap rna(rna_cells.size());
  // Only membership matters, so a repeated RNA name keeps its first position.
  for (std::size_t i = 0; i < rna_cells.size(); ++i) rna.insert_first(rna_cells[i], i);
  // k increases, so the output is ascending, and a repeated ATAC name is reported once per
  // position.
  for (std::size_t k = 0; k < atac_cells.size(); ++k)
    if (rna.find(atac_cells[k]) != core::NameMap::kAbsent) out.push_back(k);
  return out;
}

}  // namespace pipeline
