// How far a list of gene names is from being free of repeats. Python-free; stateless.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/alloc.h"
#include "core/names.h"

namespace dedupe {

struct DuplicateTally {
  std::uint64_t surplus = 0;               // names beyond the first occurrence of each
  core::Vec<std::uint64_t> example_first;  // first position of each example name
};

// Examples: repeated names by count descending, then first position; at most max_examples.
DuplicateTally duplicate_gene_summary_rs(const core::Names& names, std::uint64_t max_examples);

}  // namespace dedupe
