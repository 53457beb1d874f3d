// NPMI coherence: each topic's top words by a total order, then the sorted document lists
// of those words alone, intersected pair by pair. Every word index read from the caller's
// buffer is bounded again where it is used, since another thread may write it meanwhile.
#include "topics/coherence.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/checked.h"
#include "core/error.h"

namespace topics {

namespace {

// Documents containing each needed word, one element per stored entry of those words,
// documents ascending; the other words get empty runs. Its own counting sort, not
// core/buckets.h's: only the needed words' entries are placed, and each by its document.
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

}  // namespace topics
