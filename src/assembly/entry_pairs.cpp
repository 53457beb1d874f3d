// vantile_regulon_pairs_from_columns: the length check with the lock held, the grouping
// and naming without it. Members come back as the caller's own str objects.
#include <utility>

#include "assembly/entry.h"
#include "assembly/pairs.h"
#include "module/gil.h"
#include "module/results.h"

namespace assembly {

bind::Obj RegulonPairsFromColumns::call(bind::StrList groups, bind::StrList features, bool suffix_with_index) {
  validate_regulon_pair_lengths(groups.size(), features.size());
  const RegulonPairs pairs =
      bind::without_gil([&] { return regulon_pairs_from_columns(groups, features, suffix_with_index); });
  bind::StrTable members(features);
  bind::Obj lists = bind::name_lists(pairs.feature_offsets, pairs.features, members);
  return bind::tuple(bind::to_py(pairs.names), std::move(lists));
}

}  // namespace assembly
