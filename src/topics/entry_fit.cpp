// topics_fit and topics_fit_gibbs: contiguity, index pointers and the shared matrix checks
// with the lock held (for the Gibbs fit also the token total against the sampler's
// counters), then the whole fit without it, its own preconditions included.
#include "core/format.h"
#include "module/validators.h"
#include "topics/entry.h"
#include "topics/gibbs.h"
#include "topics/lib.h"

namespace topics {

namespace {

struct CheckedCorpus {
  core::Vec<std::uint64_t> offsets;
  Corpus corpus;
};

CheckedCorpus checked_corpus(const bind::Any& row_ptr, const bind::Array1<std::int32_t>& col_idx,
                             const bind::Array1<float>& counts, std::uint64_t n_words, bool require_integer) {
  bind::require_contiguous(col_idx, "col_idx");
  bind::require_contiguous(counts, "counts");
  CheckedCorpus c;
  c.offsets = bind::row_ptr_any_to_usize(row_ptr.obj, col_idx.size(), counts.size());
  validate_topic_csr(c.offsets.size(), col_idx.view, counts.view, n_words, require_integer);
  c.corpus = Corpus{c.offsets.data(), c.offsets.size() - 1, n_words, col_idx.flat(), counts.flat(), col_idx.size()};
  return c;
}

}  // namespace

bind::Obj Fit::call(bind::Any row_ptr, bind::Array1<std::int32_t> col_idx, bind::Array1<float> counts,
                    std::uint64_t n_words, std::uint64_t n_topics, float alpha, float eta, float tau0, float kappa,
                    std::uint64_t batch_size, std::uint64_t n_passes, std::uint64_t seed) {
  const CheckedCorpus c = checked_corpus(row_ptr, col_idx, counts, n_words, false);
  const VbParams params{n_topics, alpha, static_cast<double>(eta), tau0, kappa, batch_size, n_passes, seed};
  VbResult r = bind::without_gil([&] { return online_vb_lda(c.corpus, params); });
  const auto D = c.corpus.n_docs;
  const auto K = static_cast<std::size_t>(n_topics);
  return bind::tuple(bind::array2(std::move(r.cell_topic), D, K),
                     bind::array2(std::move(r.topic_word), K, static_cast<std::size_t>(n_words)));
}

bind::Obj FitGibbs::call(bind::Any row_ptr, bind::Array1<std::int32_t> col_idx, bind::Array1<float> counts,
                         std::uint64_t n_words, std::uint64_t n_topics, float alpha, float eta, std::uint64_t n_iters,
                         std::uint64_t seed, std::uint64_t n_threads) {
  const CheckedCorpus c = checked_corpus(row_ptr, col_idx, counts, n_words, true);
  const bool serial = n_threads < 2;
  const std::uint64_t limit = serial ? kSerialTokenLimit : kParallelTokenLimit;
  const std::uint64_t total = token_total(c.corpus);
  if (total > limit) {
    core::raise_value(core::cat("Gibbs LDA counts sum to ", total, " tokens, more than the ",
                                serial ? "serial" : "parallel", " sampler's limit of ", limit));
  }
  const GibbsParams params{n_topics, alpha, eta, n_iters, seed};
  GibbsResult r = bind::without_gil(
      [&] { return serial ? gibbs_fit_serial(c.corpus, params) : fit_par(c.corpus, params, n_threads); });
  const auto D = c.corpus.n_docs;
  const auto K = static_cast<std::size_t>(n_topics);
  return bind::tuple(bind::array2(std::move(r.theta), D, K),
                     bind::array2(std::move(r.beta), K, static_cast<std::size_t>(n_words)));
}

}  // namespace topics
