// The fragment reader with its count limit as an argument, so that tests reach the refusal
// of more records, barcodes or chromosomes than 32-bit ids can number without writing
// four billion lines; and the count matrix with its event batch as an argument, so that
// small inputs reach the merging of batches.
#include "testing/probe_preproc.h"

#include <cstdint>
#include <optional>
#include <utility>

#include "module/gil.h"
#include "module/results.h"
#include "preproc/fragments.h"
#include "preproc/matrix.h"
#include "preproc/peaks.h"

namespace probe {

namespace {

struct ReadFragmentsLimited {
  static constexpr bind::Param params[] = {{"fragments_path"}, {"max_count"}};
  static bind::Obj call(bind::Path fragments_path, std::uint64_t max_count) {
    struct Out {
      std::uint64_t n_records;
      core::Names chroms, barcodes;
    };
    Out out = bind::without_gil([&] {
      preproc::FragmentReader reader(fragments_path.value, max_count);
      reader.drain();
      return Out{reader.n_records(), reader.chrom_names(), reader.barcode_names()};
    });
    return bind::tuple(out.n_records, bind::to_py(out.chroms), bind::to_py(out.barcodes));
  }
};

struct FragmentsToMatrixBatched {
  static constexpr bind::Param params[] = {{"fragments_path"}, {"peaks_path"}, {"cell_barcodes"}, {"batch"}};
  static bind::Obj call(bind::Path fragments_path, bind::Path peaks_path, std::optional<bind::StrList> cell_barcodes,
                        std::uint64_t batch) {
    preproc::CellPeakMatrix m = bind::without_gil([&] {
      return preproc::with_peaks_then_fragments(peaks_path.value, fragments_path.value,
                                                [&](preproc::FragmentReader& fragments, preproc::PeakTable& peaks) {
        return preproc::build_cell_peak_matrix(fragments, peaks, cell_barcodes ? &cell_barcodes->names() : nullptr,
                                               batch);
      });
    });
    return bind::tuple(bind::array(std::move(m.data)), bind::array(std::move(m.indices)),
                       bind::array(std::move(m.indptr)));
  }
};

}  // namespace

void add_preproc_probes(bind::Registrar& r) {
  r.add<ReadFragmentsLimited>("read_fragments_limited");
  r.add<FragmentsToMatrixBatched>("fragments_to_matrix_batched");
}

}  // namespace probe
