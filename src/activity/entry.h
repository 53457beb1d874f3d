// Regulon activity and specificity entry points (declarations for the registration list).
#pragma once
#include <cstdint>

#include "module/bind.h"

namespace activity {

// ---- specificity: group coding, specificity scores, top regions per topic

// Both coding forms keep the interpreter lock for the whole call.
struct GroupCodesWithOrder {
  static constexpr bind::Param params[] = {{"labels"}, {"missing"}};
  static bind::Obj call(bind::StrList labels, bind::Flags missing);
};

struct GroupCodesWithNumericOrder {
  static constexpr bind::Param params[] = {{"labels"}, {"missing"}, {"numeric_values"}};
  static bind::Obj call(bind::StrList labels, bind::Flags missing, bind::Array1<double> numeric_values);
};

template <class T>
struct Rss {
  static constexpr bind::Param params[] = {{"auc"}, {"group_codes"}, {"n_groups"}};
  static bind::Obj call(bind::Array2<T> auc, bind::Array1<std::int32_t> group_codes, std::uint64_t n_groups);
};

template <class T>
struct CandidateTopIndices {
  static constexpr bind::Param params[] = {{"topic_peak"}, {"top_n"}};
  static bind::Obj call(bind::Array2<T> topic_peak, std::uint64_t top_n);
};

template <class T>
struct CandidateEnhancers {
  static constexpr bind::Param params[] = {{"topic_peak"}, {"topic_names"}, {"peak_names"}, {"top_n"}};
  static bind::Obj call(bind::Array2<T> topic_peak, bind::StrList topic_names, bind::StrList peak_names,
                        std::uint64_t top_n);
};

}  // namespace activity
