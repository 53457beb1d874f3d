// preproc_fragments_to_matrix and preproc_peak_coords_for_names. The peak file is read
// before the fragment file (it is small and the matrix is counted while the fragments
// stream by), but its failure is raised only when the fragment file read cleanly.
#include <utility>

#include "core/alloc.h"
#include "preproc/entry.h"
#include "preproc/matrix.h"
#include "preproc/peaks.h"

namespace preproc {

namespace detail {

bind::Obj names_list(const core::Names& names) {
  bind::Obj list = bind::new_list(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) bind::list_set(list, i, bind::to_py(names[i]));
  return list;
}

bind::Obj names_list(const core::Names& names, const std::uint32_t* ids, std::size_t n) {
  core::Vec<bind::Obj> made(names.size());
  bind::Obj list = bind::new_list(n);
  for (std::size_t i = 0; i < n; ++i) {
    bind::Obj& s = made[ids[i]];
    if (!s) s = bind::to_py(names[ids[i]]);
    bind::list_set(list, i, s);
  }
  return list;
}

core::Names names_of(const bind::StrList& list) {
  core::Names names;
  for (const auto& s : list) names.push_back(s);
  return names;
}

}  // namespace detail

bind::Obj FragmentsToMatrix::call(bind::Path fragments_path, bind::Path peaks_path,
                                  std::optional<bind::StrList> cell_barcodes) {
  const core::Names cells = cell_barcodes ? detail::names_of(*cell_barcodes) : core::Names();
  struct Out {
    CellPeakMatrix m;
    core::Names barcodes, peak_names;
  };
  Out out = bind::without_gil([&] {
    HeldPeaks peaks = read_peaks_held(peaks_path.value);
    FragmentReader fragments(fragments_path.value);
    if (peaks.failure) {
      fragments.drain();
      throw *peaks.failure;
    }
    Out o;
    o.m = build_cell_peak_matrix(fragments, peaks.table, cell_barcodes ? &cells : nullptr);
    o.barcodes = fragments.barcode_names();
    o.peak_names = std::move(peaks.table.names);
    return o;
  });
  CellPeakMatrix& m = out.m;
  return bind::tuple(bind::array(std::move(m.data)), bind::array(std::move(m.indices)), bind::array(std::move(m.indptr)),
                     bind::tuple(static_cast<std::uint64_t>(m.n_rows), static_cast<std::uint64_t>(m.n_cols)),
                     detail::names_list(out.barcodes, m.row_barcodes.data(), m.row_barcodes.size()),
                     detail::names_list(out.peak_names), bind::array(std::move(m.n_fragments)),
                     bind::array(std::move(m.total_counts)), m.n_fragment_records, m.median_fragments);
}

bind::Obj PeakCoordsForNames::call(bind::Path peaks_path, bind::StrList peak_names) {
  const core::Names requested = detail::names_of(peak_names);
  struct Out {
    PeakTable peaks;
    PeakCoords coords;
  };
  Out out = bind::without_gil([&] {
    Out o;
    o.peaks = read_peaks(peaks_path.value);
    o.coords = peak_coords_for_names(o.peaks, requested);
    return o;
  });
  const std::size_t n = out.coords.rows.size();
  bind::Obj names = bind::new_list(n);
  core::Vec<std::uint32_t> chrom_ids(n), starts(n), ends(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t row = out.coords.rows[i];
    bind::list_set(names, i, bind::to_py(requested[out.coords.request_idx[i]]));
    chrom_ids[i] = out.peaks.chroms[row];
    starts[i] = out.peaks.starts[row];
    ends[i] = out.peaks.ends[row];
  }
  return bind::tuple(std::move(names), detail::names_list(out.peaks.chrom_names, chrom_ids.data(), n),
                     bind::array(std::move(starts)), bind::array(std::move(ends)));
}

}  // namespace preproc
