// preproc_fragments_to_matrix and preproc_peak_coords_for_names. The peak file is read
// before the fragment records (it is small and the matrix is counted while the fragments
// stream by), but only once the fragment file has opened, and its failure is raised only
// when the fragment file read cleanly.
#include <utility>

#include "core/alloc.h"
#include "module/gil.h"
#include "module/results.h"
#include "preproc/entry.h"
#include "preproc/matrix.h"
#include "preproc/peaks.h"

namespace preproc {

bind::Obj FragmentsToMatrix::call(bind::Path fragments_path, bind::Path peaks_path,
                                  std::optional<bind::StrList> cell_barcodes) {
  struct Out {
    CellPeakMatrix m;
    core::Names barcodes, peak_names;
  };
  Out out = bind::without_gil([&] {
    return with_peaks_then_fragments(peaks_path.value, fragments_path.value,
                                     [&](FragmentReader& fragments, PeakTable& peaks) {
      Out o;
      o.m = build_cell_peak_matrix(fragments, peaks, cell_barcodes ? &cell_barcodes->names() : nullptr);
      o.barcodes = fragments.barcode_names();
      o.peak_names = std::move(peaks.names);
      return o;
    });
  });
  CellPeakMatrix& m = out.m;
  bind::StrTable barcodes(out.barcodes.span());
  return bind::tuple(bind::array(std::move(m.data)), bind::array(std::move(m.indices)), bind::array(std::move(m.indptr)),
                     bind::tuple(static_cast<std::uint64_t>(m.n_rows), static_cast<std::uint64_t>(m.n_cols)),
                     bind::names(m.row_barcodes, barcodes), bind::to_py(out.peak_names),
                     bind::array(std::move(m.n_fragments)),
                     bind::array(std::move(m.total_counts)), m.n_fragment_records, m.median_fragments);
}

bind::Obj PeakCoordsForNames::call(bind::Path peaks_path, bind::StrList peak_names) {
  struct Out {
    PeakTable peaks;
    PeakCoords coords;
  };
  Out out = bind::without_gil([&] {
    Out o;
    o.peaks = read_peaks(peaks_path.value);
    o.coords = peak_coords_for_names(o.peaks, peak_names.names());
    return o;
  });
  const std::size_t n = out.coords.rows.size();
  core::Vec<std::uint32_t> chrom_ids(n), starts(n), ends(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t row = out.coords.rows[i];
    chrom_ids[i] = out.peaks.chroms[row];
    starts[i] = out.peaks.starts[row];
    ends[i] = out.peaks.ends[row];
  }
  bind::StrTable requested(peak_names);  // the caller's own str objects
  bind::StrTable chroms(out.peaks.chrom_names.span());
  return bind::tuple(bind::names(out.coords.request_idx, requested), bind::names(chrom_ids, chroms),
                     bind::array(std::move(starts)), bind::array(std::move(ends)));
}

}  // namespace preproc
