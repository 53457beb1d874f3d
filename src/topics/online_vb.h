// Online variational LDA on a documents x words matrix. Python-free. The fit reduces each
// mini-batch word by word in a fixed order, so unlike a fold over pool pieces its results
// do not depend on the pool.
#pragma once
#include <cstdint>

#include "core/alloc.h"
#include "core/simd.h"
#include "topics/corpus.h"

namespace topics {

struct VbParams {
  std::uint64_t n_topics = 50;
  float alpha = 0.02f;
  double eta = 0.02f;
  float tau0 = 64.0f;
  float kappa = 0.7f;
  std::uint64_t batch_size = 256;  // 0 is taken as 1
  std::uint64_t n_passes = 10;
  std::uint64_t seed = 42;
  // elog_beta values copied per document so that its iterations read them in order; the
  // rows of entries past them are read in place. Any value gives the same results.
  std::uint64_t gathered_values = std::uint64_t{1} << 20;
};

struct VbResult {
  core::Vec<float> cell_topic;  // n_docs x n_topics, row-major
  core::Vec<float> topic_word;  // n_topics x n_words, row-major
};

// Online variational Bayes with mini-batches. Panics "assertion failed: n_topics > 0" for
// zero topics and "capacity overflow" when n_topics x n_words cannot be addressed.
// Runs its per-word, per-document and per-batch loops on the worker pool; deterministic for
// a given input and parameters whatever the pool size. Call without the interpreter lock.
// `simd` picks the instruction set of the document and word steps (core::pick); every
// choice gives the same bits.
VbResult online_vb_lda(const Corpus& corpus, const VbParams& params, core::Simd simd = core::best_simd());

}  // namespace topics
