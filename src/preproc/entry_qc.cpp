// preproc_frip, preproc_tss_enrichment and preproc_insert_size_stats. The TSS length check
// runs with the lock held, before any file is opened; FRiP reads its peak file ahead of the
// fragment records, once the fragment file has opened, and holds the peak file's failure
// until the fragment file has read cleanly.
#include <utility>

#include "core/error.h"
#include "core/format.h"
#include "module/gil.h"
#include "module/results.h"
#include "preproc/entry.h"
#include "preproc/qc.h"

namespace preproc {

bind::Obj Frip::call(bind::Path fragments_path, bind::Path peaks_path) {
  struct Out {
    core::Vec<float> frip;
    core::Names barcodes;
  };
  Out out = bind::without_gil([&] {
    return with_peaks_then_fragments(peaks_path.value, fragments_path.value,
                                     [&](FragmentReader& fragments, PeakTable& peaks) {
      Out o;
      o.frip = frip(fragments, peaks);
      o.barcodes = fragments.barcode_names();
      return o;
    });
  });
  return bind::tuple(bind::to_py(out.barcodes), bind::array(std::move(out.frip)));
}

bind::Obj TssEnrichment::call(bind::Path fragments_path, bind::StrList tss_chroms,
                              std::vector<std::uint32_t> tss_positions) {
  if (tss_chroms.size() != tss_positions.size())
    core::raise_value(core::cat("tss_chroms (", tss_chroms.size(), ") and tss_positions (", tss_positions.size(),
                                ") must have the same length"));
  struct Out {
    core::Vec<float> scores;
    core::Names barcodes;
  };
  Out out = bind::without_gil([&] {
    FragmentReader fragments(fragments_path.value);
    Out o;
    o.scores = tss_enrichment(fragments, tss_chroms.names(), tss_positions.data());
    o.barcodes = fragments.barcode_names();
    return o;
  });
  return bind::tuple(bind::to_py(out.barcodes), bind::array(std::move(out.scores)));
}

bind::Obj InsertSizeStats::call(bind::Path fragments_path) {
  struct Out {
    InsertSizes s;
    core::Names barcodes;
  };
  Out out = bind::without_gil([&] {
    FragmentReader fragments(fragments_path.value);
    Out o;
    o.s = insert_size_stats(fragments);
    o.barcodes = fragments.barcode_names();
    return o;
  });
  InsertSizes& s = out.s;
  return bind::tuple(bind::to_py(out.barcodes), bind::array(std::move(s.mean)), bind::array(std::move(s.median)),
                     bind::array(std::move(s.n_fragments)), bind::array(std::move(s.sub_nucleosomal)),
                     bind::array(std::move(s.mono_nucleosomal)), bind::array(std::move(s.di_nucleosomal)));
}

}  // namespace preproc
