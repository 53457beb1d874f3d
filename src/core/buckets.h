// Stable counting sort by a small integer bucket per item: the grouping step of the name
// tables, where items carry dense ids and every bucket's items keep their input order.
// An item whose id is n_buckets or more (an absent id) belongs to no bucket and is left
// out, so a lookup that misses needs no pass of its own to drop it.
#pragma once
#include <cstddef>

#include "core/alloc.h"
#include "core/checked.h"

namespace core {

// Offsets of a stable counting sort: items with bucket b go to [offsets[b], offsets[b + 1]),
// offsets[n_buckets] items in all.
template <class Id>
Vec<std::size_t> bucket_offsets(const Vec<Id>& bucket_of, std::size_t n_buckets) {
  Vec<std::size_t> offsets(add_size(n_buckets, 1), 0);
  for (const Id id : bucket_of) {
    const auto b = static_cast<std::size_t>(id);
    if (b < n_buckets) ++offsets[b + 1];
  }
  for (std::size_t b = 0; b < n_buckets; ++b) offsets[b + 1] += offsets[b];
  return offsets;
}

// values (one per item) moved into bucket order, input order kept within a bucket.
template <class Id, class V>
Vec<V> bucket_values(const Vec<Id>& bucket_of, const Vec<V>& values, const Vec<std::size_t>& offsets) {
  Vec<V> out(offsets.back());
  Vec<std::size_t> next(offsets.begin(), offsets.end() - 1);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto b = static_cast<std::size_t>(bucket_of[i]);
    if (b < next.size()) out[next[b]++] = values[i];
  }
  return out;
}

// The items' positions in bucket order, ascending within a bucket, as Pos (which must
// hold every position).
template <class Pos = std::size_t, class Id>
Vec<Pos> bucket_positions(const Vec<Id>& bucket_of, const Vec<std::size_t>& offsets) {
  Vec<Pos> out(offsets.back());
  Vec<std::size_t> next(offsets.begin(), offsets.end() - 1);
  for (std::size_t i = 0; i < bucket_of.size(); ++i) {
    const auto b = static_cast<std::size_t>(bucket_of[i]);
    if (b < next.size()) out[next[b]++] = static_cast<Pos>(i);
  }
  return out;
}

}  // namespace core
