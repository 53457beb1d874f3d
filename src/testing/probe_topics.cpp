// Topic-model probes: digamma and the E-step's exponential over a list of values, the
// greedy document partition of the parallel Gibbs sampler as bucket lists, the variational
// fit with its per-document gather bound and its instruction set chosen, and the bucketed
// Gibbs sampler at a chosen instruction set.
#include "testing/probe_topics.h"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "module/gil.h"
#include "module/results.h"
#include "testing/probe_simd.h"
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

// The E-step's exponential over a list, through the compiled variant `simd` names.
struct Exp {
  static constexpr bind::Param params[] = {{"x"}, {"simd", "None"}};
  static bind::Obj call(std::vector<double> x, std::optional<std::uint64_t> simd) {
    topics::exp_in_place(x.data(), x.size(), simd_level(simd));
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

// Both parallel fits on a matrix the test keeps valid, the priors not given at their
// defaults: fit(corpus) runs without the lock and returns the per-document and per-topic
// matrices. `simd` names the instruction set (None: the best this processor has).
template <class Fit>
bind::Obj fit_on(const std::vector<std::uint64_t>& row_ptr, const std::vector<std::int32_t>& col_idx,
                 const std::vector<float>& counts, std::uint64_t n_words, std::uint64_t n_topics, Fit&& fit) {
  const topics::Corpus corpus{row_ptr.data(), row_ptr.size() - 1, n_words, col_idx.data(), counts.data(),
                              col_idx.size()};
  auto [per_doc, per_topic] = bind::without_gil([&] { return fit(corpus); });
  const auto K = static_cast<std::size_t>(n_topics);
  return bind::tuple(bind::array2(std::move(per_doc), corpus.n_docs, K),
                     bind::array2(std::move(per_topic), K, static_cast<std::size_t>(n_words)));
}

// The variational fit with the number of elog_beta values gathered per document set, so
// that tests can put the boundary inside a document.
struct FitGathered {
  static constexpr bind::Param params[] = {{"row_ptr"},  {"col_idx"},    {"counts"},   {"n_words"},
                                           {"n_topics"}, {"batch_size"}, {"n_passes"}, {"seed"},
                                           {"gathered_values"}, {"simd", "None"}};
  static bind::Obj call(std::vector<std::uint64_t> row_ptr, std::vector<std::int32_t> col_idx,
                        std::vector<float> counts, std::uint64_t n_words, std::uint64_t n_topics,
                        std::uint64_t batch_size, std::uint64_t n_passes, std::uint64_t seed,
                        std::uint64_t gathered_values, std::optional<std::uint64_t> simd) {
    topics::VbParams params;
    params.n_topics = n_topics;
    params.batch_size = batch_size;
    params.n_passes = n_passes;
    params.seed = seed;
    params.gathered_values = gathered_values;
    return fit_on(row_ptr, col_idx, counts, n_words, n_topics, [&](const topics::Corpus& corpus) {
      topics::VbResult r = topics::online_vb_lda(corpus, params, simd_level(simd));
      return std::pair{std::move(r.cell_topic), std::move(r.topic_word)};
    });
  }
};

// The bucketed Gibbs sampler (n_buckets >= 2).
struct FitGibbsAt {
  static constexpr bind::Param params[] = {{"row_ptr"}, {"col_idx"}, {"counts"},    {"n_words"}, {"n_topics"},
                                           {"n_iters"}, {"seed"},    {"n_buckets"}, {"simd"}};
  static bind::Obj call(std::vector<std::uint64_t> row_ptr, std::vector<std::int32_t> col_idx,
                        std::vector<float> counts, std::uint64_t n_words, std::uint64_t n_topics,
                        std::uint64_t n_iters, std::uint64_t seed, std::uint64_t n_buckets,
                        std::optional<std::uint64_t> simd) {
    topics::GibbsParams params;
    params.n_topics = n_topics;
    params.n_iters = n_iters;
    params.seed = seed;
    return fit_on(row_ptr, col_idx, counts, n_words, n_topics, [&](const topics::Corpus& corpus) {
      topics::GibbsResult r = topics::fit_par(corpus, params, n_buckets, simd_level(simd));
      return std::pair{std::move(r.theta), std::move(r.beta)};
    });
  }
};

}  // namespace

void add_topics_probes(bind::Registrar& r) {
  r.add<Digamma>("topics_digamma");
  r.add<Partition>("topics_partition");
  r.add<Exp>("topics_exp");
  r.add<FitGathered>("topics_fit_gathered");
  r.add<FitGibbsAt>("topics_fit_gibbs_at");
}

}  // namespace probe
