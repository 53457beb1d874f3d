// Interning, grouping, key ordering and the id-pair set of the staging kernels. The key
// order is a least-significant-digit radix sort that skips every digit all keys share:
// importances widened from float32 leave the low 29 bits of their keys constant.
#include "pipeline/ids.h"

#include <algorithm>
#include <numeric>
#include <utility>

#include "core/checked.h"

namespace pipeline {

core::Vec<std::size_t> intern_all(core::NameSpan names, core::NameInterner& interner) {
  const std::size_t n = names.size();
  core::Vec<std::size_t> ids(n);
  constexpr std::size_t kAhead = 16;
  std::uint64_t hashes[kAhead];
  std::size_t n_hashed = 0;
  const auto hash_next = [&] {
    if (n_hashed == n) return;
    const std::uint64_t h = core::hash_name(names[n_hashed]);
    interner.prefetch(h);
    hashes[n_hashed++ % kAhead] = h;
  };
  for (std::size_t i = 0; i < kAhead; ++i) hash_next();
  for (std::size_t i = 0; i < n; ++i) {
    ids[i] = interner.intern(names[i], hashes[i % kAhead]);
    hash_next();
  }
  return ids;
}

core::Vec<std::size_t> find_all(core::NameSpan names, const core::NameInterner& interner) {
  core::Vec<std::size_t> ids(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) ids[i] = interner.find(names[i]);
  return ids;
}

Groups group_positions(const core::Vec<std::size_t>& ids, std::size_t n_groups) {
  Groups g;
  g.offsets.assign(core::add_size(n_groups, 1), 0);
  std::size_t n_members = 0;
  for (const std::size_t id : ids) {
    if (id == kNoId) continue;
    ++g.offsets[id + 1];
    ++n_members;
  }
  for (std::size_t i = 0; i < n_groups; ++i) g.offsets[i + 1] += g.offsets[i];
  g.members.resize(n_members);
  core::Vec<std::size_t> fill(g.offsets.begin(), g.offsets.end() - 1);
  for (std::size_t p = 0; p < ids.size(); ++p) {
    if (ids[p] == kNoId) continue;
    g.members[fill[ids[p]]++] = p;
  }
  return g;
}

core::Vec<std::size_t> stable_order_by_key(core::Vec<std::uint64_t>&& keys) {
  const std::size_t n = keys.size();
  core::Vec<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Below this many keys the histograms cost more than the comparisons they save.
  constexpr std::size_t kRadixMin = 1024;
  if (n < kRadixMin) {
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    return order;
  }
  constexpr unsigned kBits = 11;
  constexpr std::size_t kBuckets = std::size_t{1} << kBits;
  constexpr unsigned kDigits = (64 + kBits - 1) / kBits;
  core::Vec<std::size_t> counts(kDigits * kBuckets, 0);
  for (const std::uint64_t k : keys)
    for (unsigned d = 0; d < kDigits; ++d) ++counts[d * kBuckets + ((k >> (d * kBits)) & (kBuckets - 1))];
  core::Vec<std::uint64_t> keys_out(n);
  core::Vec<std::size_t> order_out(n);
  for (unsigned d = 0; d < kDigits; ++d) {
    std::size_t* c = counts.data() + d * kBuckets;
    if (std::any_of(c, c + kBuckets, [n](std::size_t v) { return v == n; })) continue;  // one bucket: no move
    std::size_t sum = 0;
    for (std::size_t b = 0; b < kBuckets; ++b) sum += std::exchange(c[b], sum);
    const unsigned shift = d * kBits;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t k = keys[i];
      const std::size_t at = c[(k >> shift) & (kBuckets - 1)]++;
      keys_out[at] = k;
      order_out[at] = order[i];
    }
    keys.swap(keys_out);
    order.swap(order_out);
  }
  return order;
}

// ---- id pairs ----------------------------------------------------------------------------

IdPairSet::IdPairSet(std::size_t expected) {
  std::size_t cap = 16;
  while (cap / 2 < expected) cap = core::mul_size(cap, 2);
  slots_.assign(cap, Slot{0, 0, false});
  mask_ = cap - 1;
}

std::uint64_t IdPairSet::hash(std::uint64_t a, std::uint64_t b) const {
  const core::HashKey& k = core::hash_key();
  const std::uint64_t h = core::detail::fold_mul(a ^ k.k0, b ^ k.k1);
  return core::detail::fold_mul(h ^ k.k2, k.k0);
}

bool IdPairSet::insert(std::uint64_t a, std::uint64_t b) {
  if ((size_ + 1) * 2 > slots_.size()) grow();
  for (std::size_t i = hash(a, b) & mask_;; i = (i + 1) & mask_) {
    Slot& s = slots_[i];
    if (!s.used) {
      s = Slot{a, b, true};
      ++size_;
      return true;
    }
    if (s.a == a && s.b == b) return false;
  }
}

bool IdPairSet::contains(std::uint64_t a, std::uint64_t b) const {
  for (std::size_t i = hash(a, b) & mask_;; i = (i + 1) & mask_) {
    const Slot& s = slots_[i];
    if (!s.used) return false;
    if (s.a == a && s.b == b) return true;
  }
}

void IdPairSet::grow() {
  core::Vec<Slot> old(core::mul_size(slots_.size(), 2), Slot{0, 0, false});
  old.swap(slots_);
  mask_ = slots_.size() - 1;
  for (const Slot& s : old) {
    if (!s.used) continue;
    std::size_t i = hash(s.a, s.b) & mask_;
    while (slots_[i].used) i = (i + 1) & mask_;
    slots_[i] = s;
  }
}

}  // namespace pipeline
