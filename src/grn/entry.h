// Network inference entry points (declarations for the registration list).
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "module/args.h"
#include "module/params.h"

namespace grn {

// Scores factor and target index pairs over a dense cells-by-genes matrix; the pairs are built
// against the matrix's column count, so every index is a gene column.
struct CorrelationsDense {
  // Entries follow the order of call's parameters; an entry with a second string is optional, and
  // that string holds its default written as a Python literal.
  static constexpr bind::Param params[] = {{"expression"}, {"tf_indices"}, {"target_indices"},
                                           {"rho_threshold", "0.03"}, {"mask_dropouts", "False"}};
  // Returns a pair of arrays: one value per pair and the int8 labels derived from those values
  // with rho_threshold.
  static bind::Obj call(bind::Array2<float> expression, bind::Array1<std::int64_t> tf_indices,
                        bind::Array1<std::int64_t> target_indices, double rho_threshold, bool mask_dropouts);
};

// The same scoring over a CSC matrix given as indptr, row indices and values, with n_cells rows
// and n_genes columns.
struct CorrelationsSparseCsc {
  static constexpr bind::Param params[] = {{"indptr"},         {"indices"},        {"data"},
                                           {"n_cells"},        {"n_genes"},        {"tf_indices"},
                                           {"target_indices"}, {"rho_threshold", "0.03"}, {"mask_dropouts", "False"}};
  // indptr is untyped because it is converted into owned 64-bit offsets before checking; indices
  // and data stay borrowed arrays.
  static bind::Obj call(bind::Any indptr, bind::Array1<std::int32_t> indices, bind::Array1<float> data,
                        std::uint64_t n_cells, std::uint64_t n_genes, bind::Array1<std::int64_t> tf_indices,
                        bind::Array1<std::int64_t> target_indices, double rho_threshold, bool mask_dropouts);
};

// Fits one boosted model per gene column over the resolved factor columns and returns an 8-tuple
// of edges and summaries.
struct Infer {
  // early_stop_mode defaults to the quoted string brisvale; top_targets_per_tf and min_importance
  // default to None, which turns that filter off.
  static constexpr bind::Param params[] = {
      {"expression"},           {"gene_names"},          {"tf_names"},
      {"n_estimators", "5000"}, {"learning_rate", "0.01"}, {"max_features", "0.1"},
      {"subsample", "0.9"},     {"max_depth", "3"},      {"early_stop_window", "25"},
      {"early_stop_mode", "\"brisvale\""}, {"seed", "777"}, {"target_block_size", "0"},
      {"top_targets_per_tf", "None"}, {"min_importance", "None"}};
  static bind::Obj call(bind::Array2<float> expression, bind::StrList gene_names, bind::StrList tf_names,
                        std::uint64_t n_estimators, float learning_rate, float max_features, float subsample,
                        std::uint64_t max_depth, std::uint64_t early_stop_window, std::string early_stop_mode,
                        std::uint64_t seed, std::uint64_t target_block_size,
                        std::optional<std::uint64_t> top_targets_per_tf, std::optional<float> min_importance);
};

// The same inference over CSC input; gene_names must have exactly n_genes entries.
struct InferSparseCsc {
  static constexpr bind::Param params[] = {
      {"indptr"},  {"indices"},           {"data"},
      {"n_cells"}, {"n_genes"},           {"gene_names"},
      {"tf_names"}, {"n_estimators", "5000"}, {"learning_rate", "0.01"},
      {"max_features", "0.1"}, {"subsample", "0.9"}, {"max_depth", "3"},
      {"early_stop_window", "25"}, {"early_stop_mode", "\"brisvale\""}, {"seed", "777"},
      {"target_block_size", "0"}, {"top_targets_per_tf", "None"}, {"min_importance", "None"}};
  static bind::Obj call(bind::Any indptr, bind::Array1<std::int32_t> indices, bind::Array1<float> data,
                        std::uint64_t n_cells, std::uint64_t n_genes, bind::StrList gene_names, bind::StrList tf_names,
                        std::uint64_t n_estimators, float learning_rate, float max_features, float subsample,
                        std::uint64_t max_depth, std::uint64_t early_stop_window, std::string early_stop_mode,
                        std::uint64_t seed, std::uint64_t target_block_size,
                        std::optional<std::uint64_t> top_targets_per_tf, std::optional<float> min_importance);
};

}  // namespace grn
