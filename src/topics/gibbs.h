// Collapsed Gibbs LDA: the serial sampler (one token stream, bit-reproducible) and the
// parallel sampler over document buckets (AD-LDA). Python-free. Both take the corpus with
// counts already checked as whole numbers and the token total already checked against
// their counters (token_total below); both return new buffers owned by the caller.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/alloc.h"
#include "core/simd.h"
#include "topics/corpus.h"

namespace topics {

struct GibbsParams {
  std::uint64_t n_topics = 50;
  float alpha = 0.1f;
  float eta = 0.01f;
  std::uint64_t n_iters = 200;
  std::uint64_t seed = 42;
};

struct GibbsResult {
  core::Vec<float> theta;  // n_docs x n_topics, row-major
  core::Vec<float> beta;   // n_topics x n_words, row-major
};

// Tokens of one stored count: truncated toward zero, saturating (NaN and below 0 give 0).
std::uint64_t tokens_of(float count);

// The number of tokens of the corpus, saturating at the largest u64.
std::uint64_t token_total(const Corpus& corpus);

// The largest token totals the samplers' counters hold: u32 serial, i32 parallel.
inline constexpr std::uint64_t kSerialTokenLimit = 0xFFFFFFFFull;
inline constexpr std::uint64_t kParallelTokenLimit = 0x7FFFFFFFull;

// One token stream and one generator on the calling thread. Panics, in order:
// "n_topics must be > 0", "serial Gibbs supports at most 4294967295 topics",
// "n_iters must be > 0", then "capacity overflow" for unaddressable buffers.
GibbsResult gibbs_fit_serial(const Corpus& corpus, const GibbsParams& params);

// n_buckets >= 2 document buckets swept in parallel on the worker pool and merged after
// every iteration. Results depend on the seed and n_buckets, never on the pool. Panics, in
// order: "n_topics must be > 0", "parallel Gibbs supports at most 65,535 topics",
// "n_iters must be > 0", "capacity overflow". `simd` picks the sweep's instruction set
// (core::pick); every choice draws the same topics.
GibbsResult fit_par(const Corpus& corpus, const GibbsParams& params, std::uint64_t n_buckets,
                    core::Simd simd = core::best_simd());

// Bucket lists of the greedy partition: documents by load, largest first (equal loads by
// document index), each to the least-loaded bucket (lowest index among equals); lists
// ascending. Only buckets that receive a document are listed: entry i is bucket i, and
// the buckets after the last listed one stay empty.
struct Buckets {
  core::Vec<std::uint64_t> start;  // n_listed + 1
  core::Vec<std::uint64_t> docs;
};
Buckets partition_docs_by_load(const core::Vec<std::uint64_t>& loads, std::uint64_t n_buckets);

// splitmix64_finalise(seed + (bucket + 1) x golden + iteration x 0xBF58476D1CE4E5B9).
std::uint64_t bucket_iteration_seed(std::uint64_t seed, std::uint64_t bucket, std::uint64_t iteration);

}  // namespace topics
