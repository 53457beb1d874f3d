// Network inference entry points (declarations for the registration list).
#pragma once
#include <cstdint>

#include "module/bind.h"

namespace grn {

struct CorrelationsDense {
  static constexpr bind::Param params[] = {{"expression"}, {"tf_indices"}, {"target_indices"},
                                           {"rho_threshold", "0.03"}, {"mask_dropouts", "False"}};
  static bind::Obj call(bind::Array2<float> expression, bind::Array1<std::int64_t> tf_indices,
                        bind::Array1<std::int64_t> target_indices, double rho_threshold, bool mask_dropouts);
};

struct CorrelationsSparseCsc {
  static constexpr bind::Param params[] = {{"indptr"},         {"indices"},        {"data"},
                                           {"n_cells"},        {"n_genes"},        {"tf_indices"},
                                           {"target_indices"}, {"rho_threshold", "0.03"}, {"mask_dropouts", "False"}};
  static bind::Obj call(bind::Any indptr, bind::Array1<std::int32_t> indices, bind::Array1<float> data,
                        std::uint64_t n_cells, std::uint64_t n_genes, bind::Array1<std::int64_t> tf_indices,
                        bind::Array1<std::int64_t> target_indices, double rho_threshold, bool mask_dropouts);
};

}  // namespace grn
