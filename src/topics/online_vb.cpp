// Online variational LDA. The model is held word-major (one word's K topic values side by
// side) so that an entry reads its weights contiguously. A mini-batch is reduced word by
// word: each document keeps only its final expectations, and every word sums its entries'
// contributions in batch order, then storage order, straight into its lambda row, so no
// topics x words buffer is made per pool piece and the sums never depend on the pool.
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/error.h"
#include "core/parallel.h"
#include "core/rng.h"
#include "core/simd.h"
#include "topics/digamma.h"
#include "topics/online_vb.h"
#include "topics/vb_math.h"

namespace topics {

namespace {

// A standard normal value by the cosine branch of Box-Muller, u1 drawn first.
double gaussian(core::SeededRng& rng) {
  const double u1 = rng.next_f64();
  const double u2 = rng.next_f64();
  const double r = std::sqrt(std::log(u1) * -2.0);
  return std::cos(u2 * 6.283185307179586) * r;
}

// Keeps values above 0.01; anything else, NaN included, becomes 0.01.
double clamp_floor(double v) { return v > 0.01 ? v : 0.01; }

struct Model {
  const Corpus& corpus;
  std::size_t K;
  std::uint64_t V;
  double alpha;
  std::uint64_t seed;
  const double* elog_beta;  // V x K
  std::uint64_t gathered_values;
};

// One document's iteration state, and its entries read once from the caller's arrays: the
// word and count of every entry that names a word of the model, and the elog_beta rows of
// the first entries, at most gathered_values values, so that every iteration streams them
// in order; later entries read their rows in place (the same values), so the copy stays
// bounded however long the document.
struct DocScratch {
  core::Vec<double> gamma, gamma_new, elog_theta, phi;
  core::Vec<std::uint32_t> words;
  core::Vec<float> counts;
  core::Vec<double> rows;
  std::size_t n_entries = 0, n_gathered = 0;
  explicit DocScratch(std::size_t K) : gamma(K), gamma_new(K), elog_theta(K), phi(kEntryGroup * K) {}

  // Every buffer the fit of document d needs is allocated here, in the loop body, before
  // fit_gamma runs, which allocates nothing.
  void load(const Model& m, std::size_t d) {
    const std::uint64_t b = m.corpus.offsets[d], e = m.corpus.offsets[d + 1];
    words.resize(e - b);
    counts.resize(e - b);
    n_entries = 0;
    for (std::uint64_t j = b; j < e; ++j) {
      const auto w = static_cast<std::uint32_t>(m.corpus.col_idx[j]);
      if (w >= m.V) continue;  // only a concurrent writer can put it there
      words[n_entries] = w;
      counts[n_entries++] = m.corpus.counts[j];
    }
    n_gathered = static_cast<std::size_t>(std::min<std::uint64_t>(n_entries, m.gathered_values / m.K));
    rows.resize(n_gathered * m.K);
    for (std::size_t i = 0; i < n_gathered; ++i) {
      const double* row = m.elog_beta + std::size_t(words[i]) * m.K;
      std::copy(row, row + m.K, rows.data() + i * m.K);
    }
  }
  const double* row(const Model& m, std::size_t i) const {
    return i < n_gathered ? rows.data() + i * m.K : m.elog_beta + std::size_t(words[i]) * m.K;
  }
};

// elog_theta[k] = psi(gamma[k]) - psi(sum of gamma, ascending k).
void expect_log_theta(const double* gamma, std::size_t K, double* elog_theta) {
  double S = 0.0;
  for (std::size_t k = 0; k < K; ++k) S += gamma[k];
  const double dS = digamma(S);
  for (std::size_t k = 0; k < K; ++k) elog_theta[k] = digamma(gamma[k]) - dS;
}

// The variational document parameters of the document loaded into s, against the current
// elog_beta, from the initial gamma drawn from `doc_seed`; leaves them in s.gamma. Built for
// wider vector sets too: the element-wise loops give the same bits in any width, the sums
// stay in order. Allocates nothing.
template <core::Simd S>
[[gnu::always_inline]] inline void fit_gamma(const Model& m, std::uint64_t doc_seed, int max_iter,
                                             double tol, DocScratch& s) {
  const std::size_t K = m.K;
  core::SeededRng rng = core::SeededRng::from_seed(doc_seed);
  const double base = m.alpha + 1.0;
  for (std::size_t k = 0; k < K; ++k) s.gamma[k] = clamp_floor(gaussian(rng) * 0.1 + base);
  const std::size_t n_entries = s.n_entries;
  const double* et[kEntryGroup];
  const double* eb[kEntryGroup];
  double sums[kEntryGroup];
  for (int it = 0; it < max_iter; ++it) {
    expect_log_theta(s.gamma.data(), K, s.elog_theta.data());
    std::fill(s.gamma_new.begin(), s.gamma_new.end(), m.alpha);
    for (std::size_t first = 0; first < n_entries; first += kEntryGroup) {
      const std::size_t n = std::min(kEntryGroup, n_entries - first);
      for (std::size_t g = 0; g < n; ++g) {
        et[g] = s.elog_theta.data();
        eb[g] = s.row(m, first + g);
      }
      entry_phi_group<S>(et, eb, n, K, s.phi.data(), sums);
      for (std::size_t g = 0; g < n; ++g) {
        if (sums[g] > 0.0)
          add_scaled_phi(s.phi.data() + g * K, 1.0 / sums[g], s.counts[first + g], K, s.gamma_new.data());
      }
    }
    double change = 0.0;
    for (std::size_t k = 0; k < K; ++k) change += std::fabs(s.gamma_new[k] - s.gamma[k]);
    const double meanchange = change / static_cast<double>(K);
    std::swap(s.gamma, s.gamma_new);
    if (meanchange < tol) break;
  }
}

// fit_gamma for each instruction set (core/simd.h); all give the same bits.
using FitGammaFn = void (*)(const Model&, std::uint64_t, int, double, DocScratch&);
void fit_gamma_baseline(const Model& m, std::uint64_t doc_seed, int max_iter, double tol,
                        DocScratch& s) {
  fit_gamma<core::Simd::Baseline>(m, doc_seed, max_iter, tol, s);
}
[[gnu::target("avx2")]] void fit_gamma_avx2(const Model& m, std::uint64_t doc_seed, int max_iter,
                                             double tol, DocScratch& s) {
  fit_gamma<core::Simd::Avx2>(m, doc_seed, max_iter, tol, s);
}
[[gnu::target("avx512f")]] void fit_gamma_avx512(const Model& m, std::uint64_t doc_seed,
                                                  int max_iter, double tol, DocScratch& s) {
  fit_gamma<core::Simd::Avx512>(m, doc_seed, max_iter, tol, s);
}

// psi of every lambda value minus psi of its topic's total; the totals run over words in
// ascending order on the calling thread, the digammas on the pool. `sums` keeps the totals.
void update_elog_beta(const core::Vec<double>& lambda, std::size_t K, std::uint64_t V, core::Vec<double>& sums,
                      core::Vec<double>& topic_digamma, core::Vec<double>& elog_beta) {
  std::fill(sums.begin(), sums.end(), 0.0);
  for (std::uint64_t w = 0; w < V; ++w) {
    const double* row = lambda.data() + w * K;
    for (std::size_t k = 0; k < K; ++k) sums[k] += row[k];
  }
  for (std::size_t k = 0; k < K; ++k) topic_digamma[k] = digamma(sums[k]);
  const std::size_t grain = std::max<std::size_t>(1, 2048 / K);
  core::parallel_for(static_cast<std::size_t>(V), grain, [&](std::size_t wb, std::size_t we) {
    for (std::size_t w = wb; w < we; ++w) {
      const double* l = lambda.data() + w * K;
      double* out = elog_beta.data() + w * K;
      for (std::size_t k = 0; k < K; ++k) out[k] = digamma(l[k]) - topic_digamma[k];
    }
  });
}

// The batch's entries grouped by word, each word's run in batch order, then storage order.
// Its own counting sort, not core/buckets.h's: it drops stray words while it counts and
// keeps its buffers from batch to batch.
struct BatchByWord {
  core::Vec<std::uint64_t> start;  // V + 1
  core::Vec<std::uint32_t> pos;    // position of the entry's document in the batch
  core::Vec<std::uint64_t> entry;  // index of the stored entry
  core::Vec<std::uint32_t> words;  // scratch: each entry's word, read once
  core::Vec<std::uint32_t> owner;
  core::Vec<std::uint64_t> sorted_entry;  // kept between batches with the rest

  void build(const Corpus& c, const std::uint64_t* docs, std::size_t n) {
    const std::uint64_t V = c.n_words;
    start.assign(V + 1, 0);
    words.clear();
    owner.clear();
    entry.clear();
    for (std::size_t p = 0; p < n; ++p) {
      const std::uint64_t d = docs[p];
      for (std::uint64_t j = c.offsets[d]; j < c.offsets[d + 1]; ++j) {
        const auto w = static_cast<std::uint32_t>(c.col_idx[j]);
        if (w >= V) continue;
        words.push_back(w);
        owner.push_back(static_cast<std::uint32_t>(p));
        entry.push_back(j);
        ++start[w + 1];
      }
    }
    for (std::uint64_t w = 0; w < V; ++w) start[w + 1] += start[w];
    pos.resize(words.size());
    sorted_entry.resize(words.size());
    core::Vec<std::uint64_t> cursor(start.begin(), start.end() - 1);
    for (std::size_t i = 0; i < words.size(); ++i) {
      const std::uint64_t at = cursor[words[i]]++;
      pos[at] = owner[i];
      sorted_entry[at] = entry[i];
    }
    entry.swap(sorted_entry);
  }
};

struct LambdaStep {
  double scale, eta, rho, keep;
};

// One word's sufficient statistics from the batch (its entries in batch, then storage,
// order) and its lambda row's update. Built for wider vector sets like fit_gamma.
template <core::Simd S>
[[gnu::always_inline]] inline void update_word(
    const Corpus& corpus, const BatchByWord& by_word, const double* batch_theta, const double* elog_beta,
    std::size_t K, std::size_t w, const LambdaStep& step, double* sst, double* phi, double* lambda_row) {
  std::fill(sst, sst + K, 0.0);
  const double* et[kEntryGroup];
  const double* eb[kEntryGroup];
  double c[kEntryGroup], sums[kEntryGroup];
  for (std::uint64_t i = by_word.start[w]; i < by_word.start[w + 1];) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kEntryGroup, by_word.start[w + 1] - i));
    for (std::size_t g = 0; g < n; ++g, ++i) {
      c[g] = corpus.counts[by_word.entry[i]];
      et[g] = batch_theta + std::size_t(by_word.pos[i]) * K;
      eb[g] = elog_beta + w * K;
    }
    entry_phi_group<S>(et, eb, n, K, phi, sums);
    for (std::size_t g = 0; g < n; ++g)
      if (sums[g] > 0.0) add_scaled_phi(phi + g * K, 1.0 / sums[g], c[g], K, sst);
  }
  for (std::size_t k = 0; k < K; ++k)
    lambda_row[k] = ((sst[k] * step.scale) + step.eta) * step.rho + lambda_row[k] * step.keep;
}

// update_word for each instruction set.
using UpdateWordFn = void (*)(const Corpus&, const BatchByWord&, const double*, const double*, std::size_t,
                              std::size_t, const LambdaStep&, double*, double*, double*);
void update_word_baseline(const Corpus& corpus, const BatchByWord& by_word, const double* batch_theta,
                          const double* elog_beta, std::size_t K, std::size_t w, const LambdaStep& step, double* sst,
                          double* phi, double* lambda_row) {
  update_word<core::Simd::Baseline>(corpus, by_word, batch_theta, elog_beta, K, w, step, sst, phi, lambda_row);
}
[[gnu::target("avx2")]] void update_word_avx2(const Corpus& corpus, const BatchByWord& by_word,
                                               const double* batch_theta, const double* elog_beta, std::size_t K,
                                               std::size_t w, const LambdaStep& step, double* sst, double* phi,
                                               double* lambda_row) {
  update_word<core::Simd::Avx2>(corpus, by_word, batch_theta, elog_beta, K, w, step, sst, phi, lambda_row);
}
[[gnu::target("avx512f")]] void update_word_avx512(const Corpus& corpus, const BatchByWord& by_word,
                                                    const double* batch_theta, const double* elog_beta, std::size_t K,
                                                    std::size_t w, const LambdaStep& step, double* sst, double* phi,
                                                    double* lambda_row) {
  update_word<core::Simd::Avx512>(corpus, by_word, batch_theta, elog_beta, K, w, step, sst, phi, lambda_row);
}

}  // namespace

VbResult online_vb_lda(const Corpus& corpus, const VbParams& params, core::Simd simd) {
  if (params.n_topics == 0) core::panic("assertion failed: n_topics > 0");
  const std::uint64_t V = corpus.n_words;
  const std::size_t D = corpus.n_docs;
  const std::size_t KV = checked_product_or_panic(params.n_topics, V, sizeof(double));
  checked_product_or_panic(params.n_topics, D, sizeof(double));
  const auto K = static_cast<std::size_t>(params.n_topics);
  const auto B = static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(params.batch_size, 1), D));
  const double alpha = params.alpha;
  const double eta = params.eta;

  // lambda is drawn in topic-major order and stored word-major.
  core::SeededRng rng = core::SeededRng::from_seed(params.seed);
  core::Vec<double> lambda(KV);
  for (std::size_t k = 0; k < K; ++k)
    for (std::uint64_t w = 0; w < V; ++w) lambda[w * K + k] = clamp_floor(gaussian(rng) * 0.1 + 1.0);
  core::Vec<double> elog_beta(KV);
  core::Vec<double> sums(K), topic_digamma(K);
  const Model model{corpus, K, V, alpha, params.seed, elog_beta.data(), params.gathered_values};
  const FitGammaFn fit = core::pick<FitGammaFn>(simd, fit_gamma_baseline, fit_gamma_avx2, fit_gamma_avx512);
  const UpdateWordFn update =
      core::pick<UpdateWordFn>(simd, update_word_baseline, update_word_avx2, update_word_avx512);

  core::Vec<std::uint64_t> order(D);
  core::Vec<double> batch_theta(checked_product_or_panic(B, K, sizeof(double)));
  BatchByWord by_word;
  std::uint64_t t = 0;
  for (std::uint64_t pass = 0; pass < params.n_passes; ++pass) {
    for (std::size_t i = 0; i < D; ++i) order[i] = i;
    for (std::size_t i = D - 1; i >= 1; --i) {
      const std::uint64_t j = rng.next_in_range<std::uint64_t>(0, std::uint64_t(i) + 1);
      std::swap(order[i], order[j]);
    }
    for (std::size_t first = 0; first < D; first += B) {
      const std::size_t n = std::min(B, D - first);
      const std::uint64_t* docs = order.data() + first;
      update_elog_beta(lambda, K, V, sums, topic_digamma, elog_beta);

      // E-step: each document's final expectations, then its entries' phi by word.
      core::parallel_for(n, 1, [&](std::size_t pb, std::size_t pe) {
        DocScratch s(K);
        for (std::size_t p = pb; p < pe; ++p) {
          const std::uint64_t d = docs[p];
          if (corpus.offsets[d] == corpus.offsets[d + 1]) continue;
          s.load(model, d);
          fit(model, params.seed + d, 50, 0.001, s);
          expect_log_theta(s.gamma.data(), K, batch_theta.data() + p * K);
        }
      });
      by_word.build(corpus, docs, n);

      const float rho32 = std::pow(static_cast<float>(t) + params.tau0, -params.kappa);
      const double rho = rho32;
      const double keep = 1.0 - rho;
      const double scale = static_cast<double>(D) / static_cast<double>(n);
      const std::size_t grain = std::max<std::size_t>(1, 1024 / K);
      const LambdaStep step{scale, eta, rho, keep};
      core::parallel_for(static_cast<std::size_t>(V), grain, [&](std::size_t wb, std::size_t we) {
        core::Vec<double> sst(K), phi(kEntryGroup * K);
        for (std::size_t w = wb; w < we; ++w)
          update(corpus, by_word, batch_theta.data(), elog_beta.data(), K, w, step, sst.data(), phi.data(),
                 lambda.data() + w * K);
      });
      ++t;
    }
  }
  update_elog_beta(lambda, K, V, sums, topic_digamma, elog_beta);

  VbResult out;
  out.cell_topic.resize(D * K);
  const float uniform = 1.0f / static_cast<float>(K);
  core::parallel_for(D, 1, [&](std::size_t db, std::size_t de) {
    DocScratch s(K);
    for (std::size_t d = db; d < de; ++d) {
      float* row = out.cell_topic.data() + d * K;
      if (corpus.offsets[d] == corpus.offsets[d + 1]) {
        std::fill(row, row + K, uniform);
        continue;
      }
      s.load(model, d);
      fit(model, params.seed + 1000000u + d, 100, 0.00001, s);
      double S = 0.0;
      for (std::size_t k = 0; k < K; ++k) S += s.gamma[k];
      for (std::size_t k = 0; k < K; ++k) row[k] = static_cast<float>(s.gamma[k] / S);
    }
  });

  // sums still holds the topic totals of the final lambda.
  out.topic_word.assign(KV, 0.0f);
  const std::size_t word_grain = std::max<std::size_t>(1, 4096 / K);
  core::parallel_for(static_cast<std::size_t>(V), word_grain, [&](std::size_t wb, std::size_t we) {
    for (std::size_t k = 0; k < K; ++k) {
      const double s = sums[k];
      if (!(s > 0.0)) continue;
      float* row = out.topic_word.data() + k * V;
      for (std::size_t w = wb; w < we; ++w) row[w] = static_cast<float>(lambda[w * K + k] / s);
    }
  });
  return out;
}

}  // namespace topics
