// Gene de-duplication entry points (declarations for the registration list): dense and
// sparse CSC twins from one template each, and the duplicate-name summary.
#pragma once
#include <cstdint>

#include "module/args.h"
#include "module/params.h"

namespace dedupe {

template <class T>
struct DedupeDense {
  static constexpr bind::Param params[] = {{"expression"}, {"gene_names"}};
  static bind::Obj call(bind::Array2<T> expression, bind::StrList gene_names);
};

template <class T>
struct DedupeSparseCsc {
  static constexpr bind::Param params[] = {{"indptr"}, {"indices"}, {"data"}, {"n_rows"}, {"gene_names"}};
  static bind::Obj call(bind::Any indptr, bind::Array1<std::int32_t> indices, bind::Array1<T> data,
                        std::uint64_t n_rows, bind::StrList gene_names);
};

// Holds the interpreter lock for the whole call.
struct DuplicateSummary {
  static constexpr bind::Param params[] = {{"gene_names"}, {"max_examples", "3"}};
  static bind::Obj call(bind::StrList gene_names, std::uint64_t max_examples);
};

}  // namespace dedupe
