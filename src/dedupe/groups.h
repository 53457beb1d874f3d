// Name grouping shared by the dense and sparse de-duplication: each distinct gene name in
// order of first occurrence, and per column the index of its group. Python-free; any
// thread; the result is owned by the caller.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/alloc.h"
#include "core/names.h"

namespace dedupe {

struct GeneGroups {
  core::Vec<std::uint64_t> group_of;     // per column: its group, numbered by first occurrence
  core::Vec<std::uint64_t> first_column;  // per group: the column where its name first occurs
  std::size_t n_groups() const { return first_column.size(); }
};

// One hash lookup per name; the first occurrence of a name decides its group's place.
GeneGroups dedupe_gene_groups(const core::Names& names);

}  // namespace dedupe
