// Input checks, NPMI coherence and cell assignment of the topic models (the variational
// fit lives in online_vb.cpp). Every word index read from the caller's buffers is bounded
// again where it is used, since another thread may write them while the lock is released.
#include "topics/lib.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "core/checked.h"
#include "core/error.h"
#include "core/format.h"

namespace topics {

void validate_topic_csr(std::uint64_t row_ptr_len, const core::View1<std::int32_t>& col_idx,
                        const core::View1<float>& counts, std::uint64_t n_words, bool require_integer) {
  if (row_ptr_len < 2) core::raise_value("CSR matrix must contain at least one row");
  for (std::size_t j = 0; j < col_idx.size(); ++j) {
    const std::int64_t w = col_idx[j];
    if (w < 0 || static_cast<std::uint64_t>(w) >= n_words)
      core::raise_value(core::cat("col_idx[", j, "] = ", w, " is negative or exceeds n_words = ", n_words));
  }
  for (std::size_t i = 0; i < counts.size(); ++i) {
    const float c = counts[i];
    if (!std::isfinite(c)) core::raise_value(core::cat("input counts must be finite; counts[", i, "] = ", c));
  }
  for (std::size_t i = 0; i < counts.size(); ++i) {
    const float c = counts[i];
    if (c < 0.0f) core::raise_value(core::cat("input counts must be non-negative; counts[", i, "] = ", c));
  }
  if (!require_integer) return;
  const float tolerance = 1e-6f;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    const float c = counts[i];
    if (std::fabs(c - std::round(c)) > tolerance)
      core::raise_value(core::cat("Gibbs LDA counts must be integer values; counts[", i, "] = ", c));
  }
}

std::size_t elements(std::uint64_t n, std::uint64_t m, std::size_t elem) {
  const unsigned __int128 bytes = static_cast<unsigned __int128>(n) * m * elem;
  if (bytes > static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max()))
    core::panic("capacity overflow");
  return static_cast<std::size_t>(n * m);
}

double digamma(double x) {
  if (std::isnan(x)) return x;
  if (x <= 0.0) {
    if (x == 0.0) return std::signbit(x) ? std::numeric_limits<double>::infinity()
                                         : -std::numeric_limits<double>::infinity();
    if (x == std::floor(x)) return std::numeric_limits<double>::quiet_NaN();
    // Reflection; tan(pi x) is evaluated on the reduced argument so large |x| keeps its digits.
    const double frac = x - std::floor(x);
    return digamma(1.0 - x) - std::numbers::pi / std::tan(std::numbers::pi * frac);
  }
  if (std::isinf(x)) return x;
  // Recurrence up to 10, where the asymptotic series to x^-14 is exact to the last bit.
  double shift = 0.0;
  while (x < 10.0) {
    shift -= 1.0 / x;
    x += 1.0;
  }
  const double f = 1.0 / (x * x);
  const double series =
      f * (-1.0 / 12 +
           f * (1.0 / 120 + f * (-1.0 / 252 + f * (1.0 / 240 + f * (-1.0 / 132 + f * (691.0 / 32760 - f / 12))))));
  return shift + (std::log(x) - 0.5 / x + series);
}

// ---- coherence

namespace {

// Documents containing each needed word, one element per stored entry of those words,
// documents ascending; the other words get empty runs.
struct WordDocs {
  core::Vec<std::uint64_t> start;  // n_words + 1
  core::Vec<std::uint32_t> docs;
};

WordDocs word_documents(const Corpus& c, const core::Vec<std::uint8_t>& needed) {
  const std::uint64_t V = c.n_words;
  WordDocs out;
  out.start.assign(V + 1, 0);
  // Each index is read once: the words are kept, so the fill cannot overrun a word's run.
  core::Vec<std::uint32_t> words(c.nnz);
  for (std::size_t j = 0; j < c.nnz; ++j) {
    const auto w = static_cast<std::uint32_t>(c.col_idx[j]);
    words[j] = w;
    if (w < V && needed[w]) ++out.start[w + 1];
  }
  for (std::uint64_t w = 0; w < V; ++w) out.start[w + 1] += out.start[w];
  out.docs.resize(out.start[V]);
  core::Vec<std::uint64_t> cursor(out.start.begin(), out.start.end() - 1);
  for (std::size_t d = 0; d < c.n_docs; ++d) {
    for (std::uint64_t j = c.offsets[d]; j < c.offsets[d + 1]; ++j) {
      const std::uint32_t w = words[j];
      if (w < V && needed[w]) out.docs[cursor[w]++] = static_cast<std::uint32_t>(d);
    }
  }
  return out;
}

std::uint64_t co_documents(const std::uint32_t* a, std::size_t na, const std::uint32_t* b, std::size_t nb) {
  std::uint64_t co = 0;
  std::size_t i = 0, j = 0;
  while (i < na && j < nb) {
    if (a[i] == b[j]) {
      ++co;
      ++i;
      ++j;
    } else if (a[i] < b[j]) {
      ++i;
    } else {
      ++j;
    }
  }
  return co;
}

struct Ranked {
  float weight;
  std::uint64_t word;
};

// Larger weight first, equal weights (+0 and -0 alike) by word index, NaN weights last by
// word index: a total order, so the top words never depend on the sort's implementation.
bool ranks_before(const Ranked& a, const Ranked& b) {
  const bool na = std::isnan(a.weight), nb = std::isnan(b.weight);
  if (na != nb) return nb;
  if (!na && a.weight != b.weight) return a.weight > b.weight;
  return a.word < b.word;
}

}  // namespace

core::Vec<float> topic_coherence_npmi_view(const core::View2<float>& topic_word, const Corpus& corpus,
                                           std::uint64_t top_n) {
  if (corpus.n_docs > std::numeric_limits<std::uint32_t>::max())
    core::raise_value("topics_npmi supports at most 4294967295 documents");
  const std::size_t n_topics = topic_word.rows;
  const std::size_t V = topic_word.cols;
  core::Vec<float> scores(n_topics, 0.0f);
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(top_n, V));
  if (n == 0) return scores;
  // Every topic's top words first: only their document lists are built.
  core::Vec<std::uint64_t> top(core::mul_size(n_topics, n));
  core::Vec<std::uint8_t> needed(V, 0);
  {
    core::Vec<Ranked> ranked(V);
    for (std::size_t t = 0; t < n_topics; ++t) {
      for (std::size_t w = 0; w < V; ++w) ranked[w] = {topic_word(t, w), w};
      std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(n), ranked.end(), ranks_before);
      for (std::size_t i = 0; i < n; ++i) {
        top[t * n + i] = ranked[i].word;
        needed[ranked[i].word] = 1;
      }
    }
  }
  const WordDocs lists = word_documents(corpus, needed);
  const double D = static_cast<double>(corpus.n_docs);
  for (std::size_t t = 0; t < n_topics; ++t) {
    const std::uint64_t* words = top.data() + t * n;
    float acc = 0.0f;
    std::uint64_t pairs = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t a = words[i];
      const std::uint32_t* da = lists.docs.data() + lists.start[a];
      const std::size_t na = lists.start[a + 1] - lists.start[a];
      for (std::size_t j = i + 1; j < n; ++j) {
        ++pairs;
        const std::uint64_t b = words[j];
        const std::uint32_t* db = lists.docs.data() + lists.start[b];
        const std::size_t nb = lists.start[b + 1] - lists.start[b];
        const std::uint64_t co = co_documents(da, na, db, nb);
        const double p_a = static_cast<double>(na) / D;
        const double p_b = static_cast<double>(nb) / D;
        const double p_ab = static_cast<double>(co) / D;
        if (!(p_b > 0.0 && p_a > 0.0 && p_ab > 0.0)) continue;
        const double log_ab = std::log(p_ab);
        if (log_ab == 0.0) {
          // Together in every document: perfect association, where the formula is 0 / 0.
          acc += 1.0f;
          continue;
        }
        const double pmi = std::log(p_ab / (p_b * p_a));
        acc -= static_cast<float>(pmi / log_ab);
      }
    }
    if (pairs > 0) scores[t] = acc / static_cast<float>(pairs);
  }
  return scores;
}

// ---- cell assignment

CellAssignment cell_assignment(const core::View2<float>& cell_topic) {
  const std::size_t n_cells = cell_topic.rows, K = cell_topic.cols;
  CellAssignment out;
  out.labels.assign(n_cells, -1);
  if (K == 0) {
    out.n_empty_rows = n_cells;
    return out;
  }
  core::Vec<std::uint8_t> seen(K, 0);
  for (std::size_t r = 0; r < n_cells; ++r) {
    float sum = 0.0f, best = 0.0f;
    std::size_t best_col = 0;
    bool found = false, infinite = false;
    for (std::size_t c = 0; c < K; ++c) {
      const float v = cell_topic(r, c);
      if (std::isnan(v)) continue;
      sum += v;
      if (std::isinf(v)) {
        infinite = true;
        continue;
      }
      if (!found || v > best) {
        best = v;
        best_col = c;
        found = true;
      }
    }
    if (found && !infinite && std::isfinite(sum) && sum > 0.0f) {
      out.labels[r] = static_cast<std::int64_t>(best_col);
      seen[best_col] = 1;
    } else {
      ++out.n_empty_rows;
    }
  }
  out.n_active_topics = static_cast<std::uint64_t>(std::count(seen.begin(), seen.end(), std::uint8_t{1}));
  return out;
}

}  // namespace topics
