// topics_npmi and topics_cell_assignment: the coherence checks the topic_word shape before
// anything about the corpus, then the corpus as the fits do (without counts); the
// assignment has no check of its own. Both compute on the calling thread without the lock.
#include "core/format.h"
#include "module/gil.h"
#include "module/results.h"
#include "module/validators.h"
#include "topics/cell_assignment.h"
#include "topics/coherence.h"
#include "topics/corpus.h"
#include "topics/entry.h"

namespace topics {

bind::Obj Npmi::call(bind::Array2<float> topic_word, std::uint64_t n_topics, std::uint64_t n_words,
                     bind::Any row_ptr, bind::Array1<std::int32_t> col_idx, std::uint64_t top_n) {
  if (topic_word.rows() != n_topics || topic_word.cols() != n_words) {
    core::raise_value(core::cat("topic_word shape [", topic_word.rows(), ", ", topic_word.cols(),
                                "] mismatch (n_topics, n_words)=(", n_topics, ", ", n_words, ")"));
  }
  bind::require_contiguous(col_idx, "col_idx");
  const core::Vec<std::uint64_t> offsets = bind::row_ptr_any_to_usize(row_ptr.obj, col_idx.size(), col_idx.size());
  validate_topic_csr(offsets.size(), col_idx.view, core::View1<float>{}, n_words, false);
  const Corpus corpus{offsets.data(), offsets.size() - 1, n_words, col_idx.flat(), nullptr, col_idx.size()};
  core::Vec<float> scores =
      bind::without_gil([&] { return topic_coherence_npmi_view(topic_word.view, corpus, top_n); });
  return bind::array(std::move(scores));
}

bind::Obj CellAssignmentEntry::call(bind::Array2<float> cell_topic) {
  CellAssignment r = bind::without_gil([&] { return cell_assignment(cell_topic.view); });
  return bind::tuple(bind::array(std::move(r.labels)), r.n_active_topics, r.n_empty_rows);
}

}  // namespace topics
