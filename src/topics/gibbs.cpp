// Both collapsed Gibbs samplers. Tokens are kept per document run (word and topic only; the
// document is the run), and each token's topic weights are written as their running sum,
// so the total and the selection walk read one sequential float64 sum. The parallel
// sampler keeps per-bucket deltas only for the words a bucket holds, so zeroing and
// merging touch those rows alone and memory does not grow with n_buckets x n_words.
#include "topics/gibbs.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <queue>
#include <utility>
#include <vector>

#include "core/buckets.h"
#include "core/checked.h"
#include "core/error.h"
#include "core/parallel.h"
#include "core/rng.h"
#include "core/simd.h"

namespace topics {

namespace {

struct Priors {
  double alpha, eta, v_eta;
  Priors(const GibbsParams& p, std::uint64_t V)
      : alpha(p.alpha), eta(p.eta), v_eta(static_cast<double>(V) * static_cast<double>(p.eta)) {}
};

// Topic selection over cumulative weights: the first k whose running sum reaches
// total x u, or K - 1 when none does (rounding, or a NaN anywhere).
std::size_t select_topic(const double* cumulative, std::size_t K, double u) {
  const double target = cumulative[K - 1] * u;
  for (std::size_t k = 0; k < K; ++k)
    if (cumulative[k] >= target) return k;
  return K - 1;
}

// Running sums in place, ascending k, from zero.
void running_sum(double* p, std::size_t K) {
  double acc = 0.0;
  for (std::size_t k = 0; k < K; ++k) {
    acc += p[k];
    p[k] = acc;
  }
}

void theta_row(const std::uint32_t* counts, std::size_t K, double alpha, float* out) {
  double S = 0.0;
  for (std::size_t k = 0; k < K; ++k) S += static_cast<double>(counts[k]);
  S += static_cast<double>(K) * alpha;
  if (S <= 0.0) {
    std::fill(out, out + K, 1.0f / static_cast<float>(K));
    return;
  }
  for (std::size_t k = 0; k < K; ++k) out[k] = static_cast<float>((static_cast<double>(counts[k]) + alpha) / S);
}

core::Vec<float> beta_from_counts(const core::Vec<std::uint32_t>& word_topic, const core::Vec<std::uint32_t>& topic,
                                  std::size_t K, std::uint64_t V, const Priors& pr) {
  core::Vec<float> beta(static_cast<std::size_t>(K * V));
  for (std::size_t k = 0; k < K; ++k) {
    float* row = beta.data() + k * V;
    const double T = static_cast<double>(topic[k]) + pr.v_eta;
    if (T <= 0.0) {
      std::fill(row, row + V, 1.0f / static_cast<float>(V));
      continue;
    }
    for (std::uint64_t w = 0; w < V; ++w)
      row[w] = static_cast<float>((static_cast<double>(word_topic[w * K + k]) + pr.eta) / T);
  }
  return beta;
}

// The corpus's tokens in CSR order, at most `budget` of them (the counts were checked
// before, but another thread may have raised them since): words and document runs.
struct Tokens {
  core::Vec<std::uint32_t> words;
  core::Vec<std::uint64_t> doc_start;  // n_docs + 1
};

Tokens expand_tokens(const Corpus& c, std::uint64_t budget) {
  Tokens t;
  t.words.resize(checked_product_or_panic(budget, 1, sizeof(std::uint32_t)));
  t.doc_start.resize(c.n_docs + 1);
  std::uint64_t filled = 0;
  for (std::size_t d = 0; d < c.n_docs; ++d) {
    t.doc_start[d] = filled;
    for (std::uint64_t j = c.offsets[d]; j < c.offsets[d + 1]; ++j) {
      const auto w = static_cast<std::uint32_t>(c.col_idx[j]);
      if (w >= c.n_words) continue;
      const std::uint64_t n = std::min(tokens_of(c.counts[j]), budget - filled);
      std::fill_n(t.words.data() + filled, n, w);
      filled += n;
    }
  }
  t.doc_start[c.n_docs] = filled;
  t.words.resize(filled);
  return t;
}

// A merged count: below 0 only if the buckets' changes disagree, which exact tallies never do.
std::uint32_t clamp_count(std::int64_t v) {
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 0, std::numeric_limits<std::int32_t>::max()));
}

void check_iterations(const GibbsParams& p) {
  if (p.n_iters == 0) core::panic("n_iters must be > 0");
}

struct SerialState {
  const Tokens& tok;
  std::uint32_t* topics;
  std::uint32_t* doc_topic;
  std::uint32_t* word_topic;
  std::uint32_t* topic_total;
  double* probs;
  std::size_t K, D;
};

// One sweep over all tokens in token order.
void serial_sweep(SerialState& st, const Priors& pr,
                                                                             core::SeededRng& rng) {
  const std::size_t K = st.K;
  double* probs = st.probs;
  for (std::size_t d = 0; d < st.D; ++d) {
    std::uint32_t* dt = st.doc_topic + d * K;
    for (std::uint64_t i = st.tok.doc_start[d]; i < st.tok.doc_start[d + 1]; ++i) {
      std::uint32_t* wt = st.word_topic + std::size_t(st.tok.words[i]) * K;
      const std::uint32_t z = st.topics[i];
      --dt[z];
      --wt[z];
      --st.topic_total[z];
      for (std::size_t k = 0; k < K; ++k) {
        probs[k] = (static_cast<double>(wt[k]) + pr.eta) * (static_cast<double>(dt[k]) + pr.alpha) /
                   (static_cast<double>(st.topic_total[k]) + pr.v_eta);
      }
      running_sum(probs, K);
      const auto nz = static_cast<std::uint32_t>(select_topic(probs, K, rng.next_f64()));
      ++dt[nz];
      ++wt[nz];
      ++st.topic_total[nz];
      st.topics[i] = nz;
    }
  }
}

}  // namespace

std::uint64_t tokens_of(float count) { return core::saturating_cast<std::uint64_t>(count); }

std::uint64_t token_total(const Corpus& corpus) {
  std::uint64_t total = 0;
  for (std::size_t j = 0; j < corpus.nnz; ++j) {
    if (__builtin_add_overflow(total, tokens_of(corpus.counts[j]), &total))
      return std::numeric_limits<std::uint64_t>::max();
  }
  return total;
}

std::uint64_t bucket_iteration_seed(std::uint64_t seed, std::uint64_t bucket, std::uint64_t iteration) {
  return core::splitmix64_finalise(seed + (bucket + 1) * 0x9E3779B97F4A7C15ull + iteration * 0xBF58476D1CE4E5B9ull);
}

// ---- serial sampler

GibbsResult gibbs_fit_serial(const Corpus& corpus, const GibbsParams& params) {
  if (params.n_topics == 0) core::panic("n_topics must be > 0");
  if (params.n_topics > 0xFFFFFFFFull) core::panic("serial Gibbs supports at most 4294967295 topics");
  check_iterations(params);
  const std::uint64_t V = corpus.n_words;
  const std::size_t D = corpus.n_docs;
  const auto K = static_cast<std::size_t>(params.n_topics);
  const std::size_t n_doc_topic = checked_product_or_panic(D, K, sizeof(std::uint32_t));
  const std::size_t n_word_topic = checked_product_or_panic(V, K, sizeof(std::uint32_t));
  const Priors pr(params, V);

  const Tokens tok = expand_tokens(corpus, std::min(token_total(corpus), kSerialTokenLimit));
  const std::size_t n_tokens = tok.words.size();
  core::SeededRng rng = core::SeededRng::from_seed(params.seed);
  core::Vec<std::uint32_t> topics(n_tokens);
  const auto k32 = static_cast<std::uint32_t>(K);
  for (std::size_t i = 0; i < n_tokens; ++i) topics[i] = rng.next_in_range<std::uint32_t>(0, k32);

  core::Vec<std::uint32_t> doc_topic(n_doc_topic, 0), word_topic(n_word_topic, 0), topic_total(K, 0);
  for (std::size_t d = 0; d < D; ++d) {
    for (std::uint64_t i = tok.doc_start[d]; i < tok.doc_start[d + 1]; ++i) {
      const std::uint32_t z = topics[i];
      ++doc_topic[d * K + z];
      ++word_topic[std::size_t(tok.words[i]) * K + z];
      ++topic_total[z];
    }
  }
  core::Vec<double> probs(K);
  // An empty sweep draws nothing and changes nothing, so without tokens none is run.
  const std::uint64_t sweeps = n_tokens == 0 ? 0 : params.n_iters;
  SerialState st{tok, topics.data(), doc_topic.data(), word_topic.data(), topic_total.data(), probs.data(), K, D};
  for (std::uint64_t it = 0; it < sweeps; ++it) serial_sweep(st, pr, rng);

  GibbsResult out;
  out.theta.resize(D * K);
  for (std::size_t d = 0; d < D; ++d) theta_row(doc_topic.data() + d * K, K, pr.alpha, out.theta.data() + d * K);
  out.beta = beta_from_counts(word_topic, topic_total, K, V, pr);
  return out;
}

// ---- parallel sampler

Buckets partition_docs_by_load(const core::Vec<std::uint64_t>& loads, std::uint64_t n_buckets) {
  const std::size_t D = loads.size();
  core::Vec<std::uint64_t> order(D);
  for (std::size_t d = 0; d < D; ++d) order[d] = d;
  std::sort(order.begin(), order.end(), [&](std::uint64_t a, std::uint64_t b) {
    return loads[a] != loads[b] ? loads[a] > loads[b] : a < b;
  });
  // Buckets past the document count never receive one, so only that many are tracked.
  const auto n_used = static_cast<std::size_t>(std::min<std::uint64_t>(n_buckets, D));
  using Slot = std::pair<std::uint64_t, std::size_t>;  // load, bucket index
  std::priority_queue<Slot, std::vector<Slot>, std::greater<Slot>> heap;
  for (std::size_t b = 0; b < n_used; ++b) heap.push({0, b});
  core::Vec<std::uint64_t> bucket_of(D);
  for (std::uint64_t d : order) {
    Slot s = heap.top();
    heap.pop();
    bucket_of[d] = s.second;
    s.first += loads[d];
    heap.push(s);
  }
  Buckets out;
  out.start = core::bucket_offsets(bucket_of, n_used);
  out.docs = core::bucket_positions(bucket_of, out.start);
  return out;
}

namespace {

// The per-token arrays of one sweep. The task that runs the sweep allocates them and drops
// them after it: so they are that task's own, not neighbours of other buckets' in the heap
// (no cache line is written by two sweeps), and the sweep itself allocates nothing.
struct SweepScratch {
  core::Vec<std::int32_t> topic_delta;
  core::Vec<double> probs;
  explicit SweepScratch(std::size_t K) : topic_delta(K, 0), probs(K) {}
};

// One bucket's documents, tokens and counts; written only by that bucket's sweep. Words are
// renumbered densely within the bucket (rows of word_topic_delta), `global_word` maps back.
struct ThreadState {
  core::Vec<std::uint64_t> docs;
  core::Vec<std::uint32_t> words;  // local word row per token
  core::Vec<std::uint64_t> doc_offsets;
  core::Vec<std::uint16_t> topics;
  core::Vec<std::uint32_t> doc_topic_counts;  // docs x K
  core::Vec<std::uint32_t> global_word;       // local row -> word
  core::Vec<std::int32_t> word_topic_delta;   // local rows x K
  core::Vec<std::int32_t> topic_delta;        // K, written once at the end of a sweep
  SweepScratch* scratch = nullptr;            // the running sweep's, lent by its task
};

// One bucket's sweep against the counts of the last merge plus its own deltas. The sums
// are signed 32-bit: a count plus this bucket's delta is the current tally of the other
// buckets' tokens at the merge and this bucket's own, so it stays within the token total.
[[gnu::always_inline]] inline void sweep_bucket(
    ThreadState& s, const std::uint32_t* word_topic, const std::uint32_t* topic_total, std::size_t K,
    const Priors& pr, std::uint64_t seed) {
  std::fill(s.word_topic_delta.begin(), s.word_topic_delta.end(), 0);
  std::int32_t* topic_delta = s.scratch->topic_delta.data();
  double* probs = s.scratch->probs.data();
  core::SeededRng rng = core::SeededRng::from_seed(seed);
  for (std::size_t j = 0; j < s.docs.size(); ++j) {
    std::uint32_t* dt = s.doc_topic_counts.data() + j * K;
    for (std::uint64_t i = s.doc_offsets[j]; i < s.doc_offsets[j + 1]; ++i) {
      const std::uint32_t row = s.words[i];
      std::int32_t* delta = s.word_topic_delta.data() + std::size_t(row) * K;
      const std::uint32_t* wt = word_topic + std::size_t(s.global_word[row]) * K;
      const std::uint16_t z = s.topics[i];
      --dt[z];
      --delta[z];
      --topic_delta[z];
      for (std::size_t k = 0; k < K; ++k) {
        const std::int32_t nw = std::max(static_cast<std::int32_t>(wt[k]) + delta[k], 0);
        const std::int32_t nt = std::max(static_cast<std::int32_t>(topic_total[k]) + topic_delta[k], 0);
        probs[k] = (static_cast<double>(static_cast<std::int32_t>(dt[k])) + pr.alpha) *
                   (static_cast<double>(nw) + pr.eta) / (static_cast<double>(nt) + pr.v_eta);
      }
      running_sum(probs, K);
      const auto nz = static_cast<std::uint16_t>(select_topic(probs, K, rng.next_f64()));
      ++dt[nz];
      ++delta[nz];
      ++topic_delta[nz];
      s.topics[i] = nz;
    }
  }
  std::copy(topic_delta, topic_delta + K, s.topic_delta.begin());
}

// The sweep for each instruction set (core/simd.h); all draw the same topics.
using SweepFn = void (*)(ThreadState&, const std::uint32_t*, const std::uint32_t*, std::size_t, const Priors&,
                         std::uint64_t);
void sweep_bucket_baseline(ThreadState& s, const std::uint32_t* word_topic, const std::uint32_t* topic_total,
                           std::size_t K, const Priors& pr, std::uint64_t seed) {
  sweep_bucket(s, word_topic, topic_total, K, pr, seed);
}
[[gnu::target("avx2")]] void sweep_bucket_avx2(ThreadState& s, const std::uint32_t* word_topic,
                                                const std::uint32_t* topic_total, std::size_t K, const Priors& pr,
                                                std::uint64_t seed) {
  sweep_bucket(s, word_topic, topic_total, K, pr, seed);
}

}  // namespace

GibbsResult fit_par(const Corpus& corpus, const GibbsParams& params, std::uint64_t n_buckets, core::Simd simd) {
  if (params.n_topics == 0) core::panic("n_topics must be > 0");
  if (params.n_topics > 65535) core::panic("parallel Gibbs supports at most 65,535 topics");
  check_iterations(params);
  const std::uint64_t V = corpus.n_words;
  const std::size_t D = corpus.n_docs;
  const auto K = static_cast<std::size_t>(params.n_topics);
  const std::size_t n_word_topic = checked_product_or_panic(V, K, sizeof(std::uint32_t));
  checked_product_or_panic(D, K, sizeof(std::uint32_t));
  const Priors pr(params, V);

  // Every count is read once, into the tokens; loads and tallies come from the tokens.
  const Tokens tok = expand_tokens(corpus, std::min(token_total(corpus), kParallelTokenLimit));
  core::Vec<std::uint64_t> loads(D);
  for (std::size_t d = 0; d < D; ++d) loads[d] = std::max<std::uint64_t>(tok.doc_start[d + 1] - tok.doc_start[d], 1);
  const Buckets buckets = partition_docs_by_load(loads, n_buckets);
  const std::size_t n_used = buckets.start.size() - 1;

  core::SeededRng init = core::SeededRng::from_seed(params.seed);
  std::vector<ThreadState> states(n_used);
  core::Vec<std::uint32_t> local_row(static_cast<std::size_t>(V), std::numeric_limits<std::uint32_t>::max());
  for (std::size_t b = 0; b < n_used; ++b) {
    ThreadState& s = states[b];
    s.docs.assign(buckets.docs.begin() + static_cast<std::ptrdiff_t>(buckets.start[b]),
                  buckets.docs.begin() + static_cast<std::ptrdiff_t>(buckets.start[b + 1]));
    std::uint64_t n = 0;
    for (std::uint64_t d : s.docs) n += tok.doc_start[d + 1] - tok.doc_start[d];
    s.words.resize(n);
    s.topics.resize(n);
    s.doc_offsets.resize(s.docs.size() + 1);
    std::size_t at = 0;
    for (std::size_t j = 0; j < s.docs.size(); ++j) {
      s.doc_offsets[j] = at;
      const std::uint64_t d = s.docs[j];
      for (std::uint64_t i = tok.doc_start[d]; i < tok.doc_start[d + 1]; ++i, ++at) {
        const std::uint32_t w = tok.words[i];
        if (local_row[w] == std::numeric_limits<std::uint32_t>::max()) {
          local_row[w] = static_cast<std::uint32_t>(s.global_word.size());
          s.global_word.push_back(w);
        }
        s.words[at] = local_row[w];
        s.topics[at] = static_cast<std::uint16_t>(init.next_in_range<std::uint32_t>(0, static_cast<std::uint32_t>(K)));
      }
    }
    s.doc_offsets[s.docs.size()] = at;
    for (std::uint32_t w : s.global_word) local_row[w] = std::numeric_limits<std::uint32_t>::max();
    s.doc_topic_counts.assign(checked_product_or_panic(s.docs.size(), K, sizeof(std::uint32_t)), 0);
    s.word_topic_delta.assign(checked_product_or_panic(s.global_word.size(), K, sizeof(std::int32_t)), 0);
    s.topic_delta.assign(K, 0);
  }

  core::Vec<std::uint32_t> word_topic(n_word_topic, 0), topic_total(K, 0);
  for (ThreadState& s : states) {
    for (std::size_t j = 0; j < s.docs.size(); ++j) {
      for (std::uint64_t i = s.doc_offsets[j]; i < s.doc_offsets[j + 1]; ++i) {
        const std::uint16_t z = s.topics[i];
        ++s.doc_topic_counts[j * K + z];
        ++word_topic[std::size_t(s.global_word[s.words[i]]) * K + z];
        ++topic_total[z];
      }
    }
  }

  // Which buckets hold each word, bucket order: the merge reads exactly those delta rows.
  using Holder = std::pair<std::uint32_t, std::uint32_t>;  // bucket, local row
  core::Vec<std::size_t> holder_start;
  core::Vec<Holder> holders;
  {
    core::Vec<std::uint32_t> word_of;
    core::Vec<Holder> held;
    for (std::size_t b = 0; b < n_used; ++b) {
      const ThreadState& s = states[b];
      for (std::size_t r = 0; r < s.global_word.size(); ++r) {
        word_of.push_back(s.global_word[r]);
        held.push_back({static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(r)});
      }
    }
    holder_start = core::bucket_offsets(word_of, static_cast<std::size_t>(V));
    holders = core::bucket_values(word_of, held, holder_start);
  }
  core::Vec<std::uint32_t> held_words;
  for (std::uint64_t w = 0; w < V; ++w)
    if (holder_start[w + 1] > holder_start[w]) held_words.push_back(static_cast<std::uint32_t>(w));

  // Without tokens an iteration draws nothing and changes nothing, so none is run.
  const std::uint64_t iterations = tok.words.empty() ? 0 : params.n_iters;
  const SweepFn sweep = core::pick<SweepFn>(simd, sweep_bucket_baseline, sweep_bucket_avx2);
  for (std::uint64_t it = 0; it < iterations; ++it) {
    core::parallel_for(n_used, 1, [&](std::size_t bb, std::size_t be) {
      for (std::size_t b = bb; b < be; ++b) {
        SweepScratch scratch(K);
        states[b].scratch = &scratch;
        sweep(states[b], word_topic.data(), topic_total.data(), K, pr, bucket_iteration_seed(params.seed, b, it));
        states[b].scratch = nullptr;
      }
    });
    core::parallel_for(held_words.size(), std::max<std::size_t>(1, 4096 / K), [&](std::size_t ib, std::size_t ie) {
      core::Vec<std::int64_t> acc(K);
      for (std::size_t i = ib; i < ie; ++i) {
        const std::uint32_t w = held_words[i];
        std::uint32_t* wt = word_topic.data() + std::size_t(w) * K;
        for (std::size_t k = 0; k < K; ++k) acc[k] = wt[k];
        for (std::uint64_t h = holder_start[w]; h < holder_start[w + 1]; ++h) {
          const auto [bucket, local] = holders[h];
          const std::int32_t* row = states[bucket].word_topic_delta.data() + std::size_t(local) * K;
          for (std::size_t k = 0; k < K; ++k) acc[k] += row[k];
        }
        for (std::size_t k = 0; k < K; ++k)
          wt[k] = clamp_count(acc[k]);
      }
    });
    for (std::size_t k = 0; k < K; ++k) {
      std::int64_t acc = topic_total[k];
      for (const ThreadState& s : states) acc += s.topic_delta[k];
      topic_total[k] = clamp_count(acc);
    }
  }

  GibbsResult out;
  out.theta.resize(D * K);
  for (const ThreadState& s : states)
    for (std::size_t j = 0; j < s.docs.size(); ++j)
      theta_row(s.doc_topic_counts.data() + j * K, K, pr.alpha, out.theta.data() + s.docs[j] * K);
  out.beta = beta_from_counts(word_topic, topic_total, K, V, pr);
  return out;
}

}  // namespace topics
