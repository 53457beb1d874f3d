// preproc_call_peaks. The labels are converted after every other parameter (lock held),
// trying uint32, int32, int64 and uint64 in that order; misaligned labels are found only
// once the fragment file has been read, and are raised after the lock is back.
#include <optional>
#include <utility>

#include "core/error.h"
#include "core/format.h"
#include "module/convert.h"
#include "module/gil.h"
#include "module/results.h"
#include "preproc/entry.h"
#include "preproc/peak_calling.h"

namespace preproc {

namespace {

// Nullopt when the object is not a one-dimensional array of T, so convert_labels tries the next
// type; an array of T that is not contiguous raises ValueError at once instead of falling through.
template <class T>
std::optional<core::Vec<std::uint32_t>> labels_as(PyObject* o) {
  std::optional<bind::Array1<T>> a = bind::try_array1<T>(o);
  if (!a) return std::nullopt;
  if (!a->contiguous()) core::raise_value("cluster_per_barcode must be a contiguous one-dimensional array");
  return cluster_labels_to_u32(a->view);
}

core::Vec<std::uint32_t> convert_labels(PyObject* o) {
  if (auto v = labels_as<std::uint32_t>(o)) return std::move(*v);
  if (auto v = labels_as<std::int32_t>(o)) return std::move(*v);
  if (auto v = labels_as<std::int64_t>(o)) return std::move(*v);
  if (auto v = labels_as<std::uint64_t>(o)) return std::move(*v);
  core::raise_type("cluster_per_barcode must be a one-dimensional int32, int64, uint32, or uint64 numpy array");
}

}  // namespace

bind::Obj CallPeaks::call(bind::Path fragments_path, bind::Any cluster_per_barcode, std::optional<std::uint64_t> n_clusters,
                          std::uint32_t window_size, std::uint32_t min_fragments_per_window, float quantile_threshold,
                          std::uint32_t max_gap, std::uint32_t peak_half_width,
                          std::optional<bind::StrList> cluster_barcodes) {
  // Converted while the lock is still held, since it reads a Python object; the resulting Vec is
  // owned here, so the lock-free lambda below reads only C++ data.
  const core::Vec<std::uint32_t> labels = convert_labels(cluster_per_barcode.obj);
  const PeakCallParams params{window_size, min_fragments_per_window, quantile_threshold, max_gap, peak_half_width};
  struct Out {
    ConsensusPeaks peaks;
    core::Names chroms;
  };
  Out out = bind::without_gil([&] {
    FragmentReader fragments(fragments_path.value);
    Out o;
    o.peaks = call_peaks(fragments, labels, cluster_barcodes ? &cluster_barcodes->names() : nullptr, n_clusters, params);
    // Read after call_peaks has consumed the file, since chromosome names grow as records arrive
    // and p.chroms indexes this list.
    o.chroms = fragments.chrom_names();
    return o;
  });
  ConsensusPeaks& p = out.peaks;
  const std::size_t n = p.starts.size();
  // Each name is chrom:start-end, so a peak on chr2 from 1000 to 1500 becomes "chr2:1000-1500".
  bind::Obj peak_names = bind::new_list(n);
  for (std::size_t i = 0; i < n; ++i)
    bind::list_set(peak_names, i, bind::to_py(core::cat(out.chroms[p.chroms[i]], ":", p.starts[i], "-", p.ends[i])));
  // One str per chromosome, shared by every peak that refers to it through its id.
  bind::StrTable chroms(out.chroms.span());
  return bind::tuple(bind::names(p.chroms, chroms), bind::array(std::move(p.starts)),
                     bind::array(std::move(p.ends)), std::move(peak_names));
}

}  // namespace preproc
