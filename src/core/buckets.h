// Stable counting sort by a small integer bucket per item: the grouping step of the name
// tables, where items carry dense ids and every bucket's items keep their input order.
#pragma once
#include <cstddef>

#include "core/alloc.h"
#include "core/checked.h"

namespace core {

// Offsets of a stable counting sort: items with bucket b go to [offsets[b], offsets[b + 1]).
// Every bucket id is below n_buckets.
template <class Id>
Vec<std::size_t> bucket_offsets(const Vec<Id>& bucket_of, std::size_t n_buckets) {
  Vec<std::size_t> offsets(add_size(n_buckets, 1), 0);
  for (const Id b : bucket_of) ++offsets[static_cast<std::size_t>(b) + 1];
  for (std::size_t b = 0; b < n_buckets; ++b) offsets[b + 1] += offsets[b];
  return offsets;
}

// values (one per item) moved into bucket order, input order kept within a bucket.
template <class Id, class V>
Vec<V> bucket_values(const Vec<Id>& bucket_of, const Vec<V>& values, const Vec<std::size_t>& offsets) {
  Vec<V> out(values.size());
  Vec<std::size_t> next(offsets.begin(), offsets.end() - 1);
  for (std::size_t i = 0; i < values.size(); ++i) out[next[static_cast<std::size_t>(bucket_of[i])]++] = values[i];
  return out;
}

// The items' positions in bucket order, ascending within a bucket.
template <class Id>
Vec<std::size_t> bucket_positions(const Vec<Id>& bucket_of, const Vec<std::size_t>& offsets) {
  Vec<std::size_t> out(bucket_of.size());
  Vec<std::size_t> next(offsets.begin(), offsets.end() - 1);
  for (std::size_t i = 0; i < bucket_of.size(); ++i) out[next[static_cast<std::size_t>(bucket_of[i])]++] = i;
  return out;
}

}  // namespace core
