// topics_fit and topics_fit_gibbs: contiguity, index pointers and the shared matrix checks
// with the lock held (for the Gibbs fit also the token total against the sampler's
// counters), then the whole fit without it, its own preconditions included.
#include "core/format.h"
#include "module/gil.h"
#include "module/results.h"
#include "module/sparse.h"
#include "topics/entry.h"
#include "topics/corpus.h"
#include "topics/gibbs.h"
#include "topics/online_vb.h"

namespace topics {

namespace {

// The checks of both fits in their order: contiguity, index pointers, then the shared
// matrix checks. The bundle keeps the arrays the corpus points into.
Corpus checked_corpus(bind::SparseArrays<float>& sparse, std::uint64_t n_words, bool require_integer) {
  sparse.check();
  validate_topic_csr(sparse.offsets().size(), sparse.indices().view, sparse.values().view, n_words, require_integer);
  const auto csr = sparse.view(static_cast<std::size_t>(n_words));
  return Corpus{csr.offsets, csr.n_major, n_words, csr.indices, csr.values, csr.nnz};
}

}  // namespace

bind::Obj Fit::call(bind::Any row_ptr, bind::Array1<std::int32_t> col_idx, bind::Array1<float> counts,
                    std::uint64_t n_words, std::uint64_t n_topics, float alpha, float eta, float tau0, float kappa,
                    std::uint64_t batch_size, std::uint64_t n_passes, std::uint64_t seed) {
  bind::SparseArrays<float> sparse(row_ptr, std::move(col_idx), std::move(counts), "col_idx", "counts");
  const Corpus corpus = checked_corpus(sparse, n_words, false);
  const VbParams params{n_topics, alpha, static_cast<double>(eta), tau0, kappa, batch_size, n_passes, seed};
  VbResult r = bind::without_gil([&] { return online_vb_lda(corpus, params); });
  const auto D = corpus.n_docs;
  const auto K = static_cast<std::size_t>(n_topics);
  return bind::tuple(bind::array2(std::move(r.cell_topic), D, K),
                     bind::array2(std::move(r.topic_word), K, static_cast<std::size_t>(n_words)));
}

bind::Obj FitGibbs::call(bind::Any row_ptr, bind::Array1<std::int32_t> col_idx, bind::Array1<float> counts,
                         std::uint64_t n_words, std::uint64_t n_topics, float alpha, float eta, std::uint64_t n_iters,
                         std::uint64_t seed, std::uint64_t n_threads) {
  bind::SparseArrays<float> sparse(row_ptr, std::move(col_idx), std::move(counts), "col_idx", "counts");
  const Corpus corpus = checked_corpus(sparse, n_words, true);
  const bool serial = n_threads < 2;
  const std::uint64_t limit = serial ? kSerialTokenLimit : kParallelTokenLimit;
  const std::uint64_t total = token_total(corpus);
  if (total > limit) {
    core::raise_value(core::cat("Gibbs LDA counts sum to ", total, " tokens, more than the ",
                                serial ? "serial" : "parallel", " sampler's limit of ", limit));
  }
  const GibbsParams params{n_topics, alpha, eta, n_iters, seed};
  GibbsResult r = bind::without_gil(
      [&] { return serial ? gibbs_fit_serial(corpus, params) : fit_par(corpus, params, n_threads); });
  const auto D = corpus.n_docs;
  const auto K = static_cast<std::size_t>(n_topics);
  return bind::tuple(bind::array2(std::move(r.theta), D, K),
                     bind::array2(std::move(r.beta), K, static_cast<std::size_t>(n_words)));
}

}  // namespace topics
