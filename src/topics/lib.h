// Topic models on a sparse documents x words matrix: the shared input checks, online
// variational LDA, NPMI coherence of fitted topics and the argmax topic of each cell.
// Python-free. The variational fit reduces each mini-batch word by word in a fixed order,
// so unlike a fold over pool pieces its results do not depend on the pool.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/alloc.h"
#include "core/simd.h"
#include "core/view.h"

namespace topics {

// A documents x words matrix with converted offsets. The offsets are owned by the caller
// and were checked (0 first, non-decreasing, last = nnz); col_idx and counts are the
// caller's buffers, which another thread may write while a kernel runs, so kernels bound
// every word index they read instead of trusting the earlier validation.
struct Corpus {
  const std::uint64_t* offsets = nullptr;  // n_docs + 1 entries
  std::size_t n_docs = 0;
  std::uint64_t n_words = 0;
  const std::int32_t* col_idx = nullptr;
  const float* counts = nullptr;  // null for a pattern-only corpus (coherence)
  std::size_t nnz = 0;
};

// ValueError on the first failed check, in order: at least one row, every column index in
// [0, n_words), then (only when counts is not empty) finite counts, non-negative counts
// and, with require_integer, whole counts within the float32 tolerance 1e-6.
void validate_topic_csr(std::uint64_t row_ptr_len, const core::View1<std::int32_t>& col_idx,
                        const core::View1<float>& counts, std::uint64_t n_words, bool require_integer);

// n x m elements of `elem` bytes, refused with the panic "capacity overflow" when the byte
// count leaves the signed 64-bit range.
std::size_t elements(std::uint64_t n, std::uint64_t m, std::size_t elem);

// The digamma function in float64, accurate to a few units in the last place for x > 0;
// -inf at 0, NaN at negative integers and for NaN, by reflection elsewhere below 0.
double digamma(double x);

struct VbParams {
  std::uint64_t n_topics = 50;
  float alpha = 0.02f;
  double eta = 0.02f;
  float tau0 = 64.0f;
  float kappa = 0.7f;
  std::uint64_t batch_size = 256;  // 0 is taken as 1
  std::uint64_t n_passes = 10;
  std::uint64_t seed = 42;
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

// Mean NPMI over the pairs of each topic's top_n words against the corpus's document
// containment; one float32 per topic row. Calling thread only.
core::Vec<float> topic_coherence_npmi_view(const core::View2<float>& topic_word, const Corpus& corpus,
                                           std::uint64_t top_n);

struct CellAssignment {
  core::Vec<std::int64_t> labels;  // -1 for a row without a usable maximum
  std::uint64_t n_active_topics = 0;
  std::uint64_t n_empty_rows = 0;
};

// The argmax topic of every row of a cells x topics matrix read through its strides.
CellAssignment cell_assignment(const core::View2<float>& cell_topic);

}  // namespace topics
