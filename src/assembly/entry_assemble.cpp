// vantile_assemble{,_f32} and vantile_assemble_summary{,_f32}: conversion, contiguity and
// length checks with the lock held, the grouping without it, then the Python result. Names
// in the result are the caller's own str objects (keys are made once each), so a million
// rows naming a thousand genes share a thousand objects.
#include <ranges>
#include <span>
#include <utility>

#include "assembly/entry.h"
#include "assembly/grouping.h"
#include "module/gil.h"
#include "module/results.h"

namespace assembly {

namespace {

// One row per (regulon, target, peak), each column a list naming the caller's objects.
bind::Obj rows_to_py(const Vantiles& v, const bind::StrList& zandrel_peaks, const bind::StrList& enhancer_genes) {
  // This runs before any list is allocated, so a count that is too large raises before Python
  // objects exist.
  const core::Vec<std::uint32_t> n_links = narrow_n_links(v);

  // There is one output row per entry of target_peaks, and the innermost loop advances row once
  // per entry.
  const std::size_t n_rows = v.target_peaks.size();
  core::Vec<std::uint32_t> row_links(n_rows);
  core::Vec<double> row_mean(n_rows);
  bind::StrTable keys(v.keys.span()), peaks(zandrel_peaks), genes(enhancer_genes);
  bind::Obj factor_col = bind::new_list(n_rows), region_col = bind::new_list(n_rows),
            gene_col = bind::new_list(n_rows);
  std::size_t row = 0;
  // Regulon r's targets lie in target_offsets[r] to target_offsets[r+1], and target t's peaks lie
  // in peak_offsets[t] to peak_offsets[t+1]. For example, a regulon whose targets have 2 and 1
  // peaks yields 3 rows sharing its key, link count and mean.
  for (std::size_t r = 0; r < v.size(); ++r) {
    // The key is fetched once per regulon and the gene once per target, then reused for each of
    // their rows.
    const bind::Obj key = keys.get(r);
    for (std::size_t t = v.target_offsets[r]; t < v.target_offsets[r + 1]; ++t) {
      const bind::Obj gene = genes.get(v.target_genes[t]);
      for (std::size_t q = v.peak_offsets[t]; q < v.peak_offsets[t + 1]; ++q, ++row) {
        bind::list_set(factor_col, row, key);
        bind::list_set(region_col, row, peaks.get(v.target_peaks[q]));
        bind::list_set(gene_col, row, gene);
        row_links[row] = n_links[r];
        row_mean[row] = v.mean_auc[r];
      }
    }
  }
  // The tuple holds the three name columns, the per-row link counts and means, n_tf_keys, and the
  // regulon count.
  return bind::tuple(std::move(factor_col), std::move(region_col), std::move(gene_col),
                     bind::array(std::move(row_links)), bind::array(std::move(row_mean)), v.n_tf_keys,
                     static_cast<std::uint64_t>(v.size()));
}

// One summary per regulon.
bind::Obj summary_to_py(Vantiles& v, const bind::StrList& zandrel_peaks, const bind::StrList& enhancer_genes) {
  // Both n_links and v.mean_auc are moved into arrays, which is why v is taken by non-const
  // reference.
  core::Vec<std::uint32_t> n_links = narrow_n_links(v);

  const std::size_t n = v.size();
  // A list and a dict per regulon and a list per target: no collection while they are made.
  const bind::GcPause gc_paused;
  bind::StrTable keys(v.keys.span()), peaks(zandrel_peaks), genes(enhancer_genes);
  bind::Obj factors = bind::names(std::views::iota(std::size_t{0}, n), keys);
  // regions and region_offsets are filled only when the options carry the summary flag, which the
  // call sets from Summary.
  bind::Obj regions = bind::name_lists(v.region_offsets, v.regions, peaks);
  // A regulon has as many byte-ordered genes as targets, so target_offsets also bounds its slice
  // of sorted_genes.
  bind::Obj gene_lists = bind::name_lists(v.target_offsets, v.sorted_genes, genes);
  bind::Obj gene_regions = bind::new_list(n);
  for (std::size_t r = 0; r < n; ++r) {
    bind::Obj dict = bind::new_dict();
    // Each target of a regulon becomes one dict key mapped to the list of its peaks.
    for (std::size_t t = v.target_offsets[r]; t < v.target_offsets[r + 1]; ++t) {
      const std::size_t q = v.peak_offsets[t];
      bind::dict_set(dict, genes.get(v.target_genes[t]),
                     bind::names(std::span(v.target_peaks).subspan(q, v.peak_offsets[t + 1] - q), peaks));
    }
    bind::list_set(gene_regions, r, std::move(dict));
  }
  return bind::tuple(std::move(factors), std::move(regions), std::move(gene_lists),
                     bind::array(std::move(n_links)), bind::array(std::move(v.mean_auc)), std::move(gene_regions),
                     v.n_tf_keys, static_cast<std::uint64_t>(n));
}

}  // namespace

template <class T, bool Summary>
bind::Obj AssembleEntry<T, Summary>::call(bind::StrList grn_tfs, bind::StrList grn_targets,
                                          bind::StrList zandrel_regulons, bind::StrList zandrel_peaks,
                                          bind::Array1<T> zandrel_aucs, bind::StrList enhancer_peaks,
                                          bind::StrList enhancer_genes, bind::Array1<float> enhancer_correlations,
                                          std::uint64_t min_target_genes, std::uint64_t min_enhancer_links,
                                          double zandrel_auc_threshold, bool use_grn_intersection) {
  // Both contiguity checks and the length check raise while the lock is still held, before any
  // work without it.
  bind::require_contiguous(zandrel_aucs, "zandrel_aucs");
  bind::require_contiguous(enhancer_correlations, "enhancer_correlations");
  validate_vantile_assemble_lengths(grn_tfs.size(), grn_targets.size(), zandrel_regulons.size(),
                                    zandrel_peaks.size(), zandrel_aucs.size(), enhancer_peaks.size(),
                                    enhancer_genes.size(), enhancer_correlations.size());
  const AssembleOptions opt{min_target_genes, min_enhancer_links, zandrel_auc_threshold, use_grn_intersection,
                            Summary};
  const AssembleInput<T> in{grn_tfs.names(),     grn_targets.names(),    zandrel_regulons.names(),
                            zandrel_peaks.names(), zandrel_aucs.view,    enhancer_peaks.names(),
                            enhancer_genes.names(), enhancer_correlations.view};
  // The lambda reads only the names and views gathered above, and no Python object is touched
  // while the lock is released.
  Vantiles v = bind::without_gil([&] { return assemble_vantile_groups(in, opt); });
  if constexpr (Summary) {
    return summary_to_py(v, zandrel_peaks, enhancer_genes);
  } else {
    return rows_to_py(v, zandrel_peaks, enhancer_genes);
  }
}

// The four instantiations cover float32 and float64 AUCs, each in row and summary form.
template struct AssembleEntry<float, false>;
template struct AssembleEntry<double, false>;
template struct AssembleEntry<float, true>;
template struct AssembleEntry<double, true>;

}  // namespace assembly
