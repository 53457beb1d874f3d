// Topic-model probes: digamma and the E-step's exponential over a list of values, the
// greedy document partition of the parallel Gibbs sampler as bucket lists, and the
// variational fit with its per-document gather bound set.
#include "testing/probe_topics.h"

#include <vector>

#include "module/gil.h"
#include "module/results.h"
#include "topics/digamma.h"
#include "topics/gibbs.h"
#include "topics/online_vb.h"
#include "topics/vb_math.h"

namespace probe {

namespace {

struct Digamma {
  static constexpr bind::Param params[] = {{"x"}};
  static bind::Obj call(std::vector<double> x) {
    std::vector<double> out(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) out[i] = topics::digamma(x[i]);
    return bind::to_py(out);
  }
};

// The E-step's exponential over a list, through the compiled variant `simd` names (0
// baseline, 1 AVX2, 2 AVX-512; one the processor lacks falls back to the best it has).
struct Exp {
  static constexpr bind::Param params[] = {{"x"}, {"simd", "None"}};
  static bind::Obj call(std::vector<double> x, std::optional<std::uint32_t> simd) {
    core::Simd level = core::best_simd();
    if (simd && *simd < static_cast<std::uint32_t>(level)) level = static_cast<core::Simd>(*simd);
    topics::exp_in_place(x.data(), x.size(), level);
    return bind::to_py(x);
  }
};

struct Partition {
  static constexpr bind::Param params[] = {{"loads"}, {"n_buckets"}};
  static bind::Obj call(std::vector<std::uint64_t> loads, std::uint64_t n_buckets) {
    core::Vec<std::uint64_t> l(loads.begin(), loads.end());
    const topics::Buckets b = topics::partition_docs_by_load(l, n_buckets);
    std::vector<std::vector<std::uint64_t>> out(b.start.size() - 1);
    for (std::size_t i = 0; i + 1 < b.start.size(); ++i)
      out[i].assign(b.docs.begin() + b.start[i], b.docs.begin() + b.start[i + 1]);
    return bind::to_py(out);
  }
};

// The variational fit with the number of elog_beta values gathered per document set, so
// that tests can put the boundary inside a document; alpha, eta, tau0 and kappa default.
struct FitGathered {
  static constexpr bind::Param params[] = {{"row_ptr"}, {"col_idx"},  {"counts"}, {"n_words"},
                                           {"n_topics"}, {"batch_size"}, {"n_passes"}, {"seed"},
                                           {"gathered_values"}};
  static bind::Obj call(std::vector<std::uint64_t> row_ptr, std::vector<std::int32_t> col_idx,
                        std::vector<float> counts, std::uint64_t n_words, std::uint64_t n_topics,
                        std::uint64_t batch_size, std::uint64_t n_passes, std::uint64_t seed,
                        std::uint64_t gathered_values) {
    const topics::Corpus corpus{row_ptr.data(), row_ptr.size() - 1, n_words, col_idx.data(), counts.data(),
                                col_idx.size()};
    topics::VbParams params;
    params.n_topics = n_topics;
    params.batch_size = batch_size;
    params.n_passes = n_passes;
    params.seed = seed;
    params.gathered_values = gathered_values;
    topics::VbResult r = bind::without_gil([&] { return topics::online_vb_lda(corpus, params); });
    const auto K = static_cast<std::size_t>(n_topics);
    return bind::tuple(bind::array2(std::move(r.cell_topic), corpus.n_docs, K),
                       bind::array2(std::move(r.topic_word), K, static_cast<std::size_t>(n_words)));
  }
};

}  // namespace

void add_topics_probes(bind::Registrar& r) {
  r.add<Digamma>("topics_digamma");
  r.add<Partition>("topics_partition");
  r.add<Exp>("topics_exp");
  r.add<FitGathered>("topics_fit_gathered");
}

}  // namespace probe
