// Topic-model entry points (declarations for the registration list): the two fits, NPMI
// coherence and cell assignment. The index pointers arrive unconverted and are converted
// by the body, after the contiguity checks, so the errors come in the documented order.
#pragma once
#include <cstdint>

#include "module/args.h"
#include "module/params.h"

namespace topics {

inline constexpr const char* kFitDoc =
    "Fit online variational Latent Dirichlet Allocation on a sparse documents x words matrix.\n"
    "Meant for peak-topic modelling of single-cell ATAC data (cells x peaks); it also serves\n"
    "plain word-topic modelling.\n"
    "Returns (cell_topic, topic_word) as two NumPy arrays.";

// n_threads <= 1 here matches the body's n_threads < 2 test, which picks gibbs_fit_serial and the
// serial token limit.
inline constexpr const char* kFitGibbsDoc =
    "Fit collapsed-Gibbs LDA on a sparse (docs x words) matrix.\n\n"
    "Compared with the online variational fit (topics_fit) it gives better topic coherence\n"
    "(NPMI) on sparse single-cell ATAC data at 30 or more topics, at the cost of thousands of\n"
    "iterations instead of tens of passes. Returns (theta, beta) as two NumPy arrays of shape\n"
    "(n_docs, n_topics) and (n_topics, n_words).\n\n"
    "n_threads <= 1 runs the bit-deterministic serial path; n_threads > 1 dispatches to\n"
    "fit_par (AD-LDA), which partitions the documents across threads. Runs are reproducible\n"
    "at a fixed seed and thread count, but changing the thread count changes the stochastic\n"
    "trajectory and can reach a different posterior. The speed-up depends on the workload\n"
    "and may saturate on memory bandwidth.";

inline constexpr const char* kNpmiDoc =
    "Topic-coherence NPMI per topic: the mean pairwise NPMI over the top-N words of each\n"
    "topic, against the document containment of the supplied corpus. Higher is better.\n"
    "The standard intrinsic topic-quality measure for LDA, used to compare topic models\n"
    "fitted to the same corpus (the online variational and the collapsed Gibbs fits among them).";

inline constexpr const char* kCellAssignmentDoc =
    "Argmax topic assignment per cell. The Python side keeps the pandas labels and builds\n"
    "the nullable series; this function owns the row-wise scan over the dense cells x topics\n"
    "matrix, including the detection of empty rows and the counting of active topics.";

// topics_fit runs checked_corpus without requiring whole counts and then runs online_vb_lda
// without the lock. cell_topic has one row per CSR row, and topic_word has n_words columns.
struct Fit {
  static constexpr bind::Param params[] = {{"row_ptr"},         {"col_idx"},          {"counts"},
                                           {"n_words"},         {"n_topics", "50"},   {"alpha", "0.02"},
                                           {"eta", "0.02"},     {"tau0", "64.0"},     {"kappa", "0.7"},
                                           {"batch_size", "256"}, {"n_passes", "10"}, {"seed", "42"}};
  // eta arrives as float and is widened to double when VbParams is built, while alpha, tau0 and
  // kappa stay float.
  static bind::Obj call(bind::Any row_ptr, bind::Array1<std::int32_t> col_idx, bind::Array1<float> counts,
                        std::uint64_t n_words, std::uint64_t n_topics, float alpha, float eta, float tau0,
                        float kappa, std::uint64_t batch_size, std::uint64_t n_passes, std::uint64_t seed);
};

// topics_fit_gibbs requires whole counts. Before the lock is released, it also rejects a token
// total above kSerialTokenLimit (n_threads 0 or 1) or above kParallelTokenLimit (2 or more).
struct FitGibbs {
  static constexpr bind::Param params[] = {{"row_ptr"},      {"col_idx"},         {"counts"},
                                           {"n_words"},      {"n_topics", "50"},  {"alpha", "0.1"},
                                           {"eta", "0.01"},  {"n_iters", "200"},  {"seed", "42"},
                                           {"n_threads", "1"}};
  static bind::Obj call(bind::Any row_ptr, bind::Array1<std::int32_t> col_idx, bind::Array1<float> counts,
                        std::uint64_t n_words, std::uint64_t n_topics, float alpha, float eta, std::uint64_t n_iters,
                        std::uint64_t seed, std::uint64_t n_threads);
};

// The topic_word shape must equal (n_topics, n_words) before col_idx or row_ptr are looked at. No
// counts are taken: the corpus is a pattern with null counts. A top_n above n_words is clamped to
// n_words, and a top_n of 0 returns all-zero scores.
struct Npmi {
  static constexpr bind::Param params[] = {{"topic_word"}, {"n_topics"}, {"n_words"},
                                           {"row_ptr"},    {"col_idx"},  {"top_n", "10"}};
  static bind::Obj call(bind::Array2<float> topic_word, std::uint64_t n_topics, std::uint64_t n_words,
                        bind::Any row_ptr, bind::Array1<std::int32_t> col_idx, std::uint64_t top_n);
};

// The result is the tuple (labels, n_active_topics, n_empty_rows). A row that is all NaN, that
// holds an infinity, or whose finite sum is not positive gets label -1 and counts as empty.
struct CellAssignmentEntry {
  static constexpr bind::Param params[] = {{"cell_topic"}};
  static bind::Obj call(bind::Array2<float> cell_topic);
};

}  // namespace topics
