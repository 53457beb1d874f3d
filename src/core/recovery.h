// The recovery-curve rule shared by motif enrichment and cell scoring: how many best ranks
// count (rank_limit), what one ranked entry adds, and how the sum becomes an AUC. Sums
// and normalisers are held in 128 bits so that an unbounded top_frac or a huge universe
// can never wrap them; below 2^64 the values, and so the AUCs, are exactly the 64-bit ones.
#pragma once
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "core/checked.h"

namespace core {

// Wide enough for (rank_limit + 1) x list length and for any sum below it.
using Wide = unsigned __int128;

// Number of best ranks that count for `n_ranked` ranked columns: round(top_frac x N) - 1,
// at least 0. N goes to float32 once, the product and the half-away rounding stay in
// float32, and the conversion saturates (NaN gives 0), so any top_frac is accepted.
inline std::int64_t rank_limit(float top_frac, std::uint64_t n_ranked) {
  const float n = static_cast<float>(n_ranked);  // one correctly rounded u64 -> f32 step
  const float product = top_frac * n;
  const float rounded = std::round(product);
  const std::int64_t k = core::saturating_cast<std::int64_t>(rounded);
  return k >= 2 ? k - 1 : 0;
}

// (rank_limit + 1) x list length, exact.
inline Wide max_auc(std::int64_t limit, std::uint64_t list_len) {
  return (static_cast<Wide>(limit) + 1) * static_cast<Wide>(list_len);
}

// What one ranked entry adds to S: rank_limit - rank when 0 <= rank < rank_limit, else 0.
template <class T>
inline std::uint64_t rank_weight(T rank, std::int64_t limit) {
  const std::int64_t r = static_cast<std::int64_t>(rank);  // sign-extends the narrow types
  return (r >= 0 && r < limit) ? static_cast<std::uint64_t>(limit - r) : 0;
}

// min(1, S / max_auc) with both sides rounded to float64 and the quotient to float32; a
// max_auc of 0 (an empty list, or no counted ranks) gives 0. Acc is std::uint64_t or Wide:
// both convert the same integer with one correctly rounded step, so they agree.
template <class Acc>
inline float auc_from_sum(Acc s, Acc max) {
  if (max == 0) return 0.0f;
  const double q = static_cast<double>(s) / static_cast<double>(max);
  return static_cast<float>(q < 1.0 ? q : 1.0);
}

// recovery_auc of one index list, reading each rank through rank_at(index): the plain
// form of the rule, kept as the reference the fast passes are checked against.
template <class RankAt>
float recovery_auc(const std::uint64_t* indices, std::size_t n, std::int64_t limit, RankAt&& rank_at) {
  if (n == 0) return 0.0f;
  Wide s = 0;
  for (std::size_t i = 0; i < n; ++i) s += rank_weight(rank_at(indices[i]), limit);
  return auc_from_sum(s, max_auc(limit, n));
}

}  // namespace core
