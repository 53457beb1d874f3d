// NPMI coherence of fitted topics against a corpus's document containment. Python-free.
#pragma once
#include <cstdint>

#include "core/alloc.h"
#include "core/view.h"
#include "topics/corpus.h"

namespace topics {

// Mean NPMI over the pairs of each topic's top_n words against the corpus's document
// containment; one float32 per topic row. Calling thread only.
core::Vec<float> topic_coherence_npmi_view(const core::View2<float>& topic_word, const Corpus& corpus,
                                           std::uint64_t top_n);

}  // namespace topics
