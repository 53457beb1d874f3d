// The fragment reader with its count limit as an argument, so that tests reach the refusal
// of more records, barcodes or chromosomes than 32-bit ids can number without writing
// four billion lines.
#include "testing/probe_preproc.h"

#include <cstdint>

#include "module/gil.h"
#include "module/results.h"
#include "preproc/fragments.h"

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

}  // namespace

void add_preproc_probes(bind::Registrar& r) { r.add<ReadFragmentsLimited>("read_fragments_limited"); }

}  // namespace probe
