// An open-addressing map from name bytes to an index, for resolving millions of gene names.
// Keys are views into strings the caller keeps alive: nothing is copied or allocated per
// lookup, and the full hash is kept per slot so bytes are compared only on a hash match.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

#include "core/alloc.h"

namespace motif {

inline std::uint64_t hash_name(std::string_view s) {
  auto mix = [](std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebull;
    x ^= x >> 31;
    return x;
  };
  const char* p = s.data();
  std::size_t n = s.size();
  // The length seeds the hash, so a zero-padded tail cannot collide with a shorter name.
  std::uint64_t h = mix(0x9e3779b97f4a7c15ull + n);
  for (; n >= 8; n -= 8, p += 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    h = mix(h ^ w);
  }
  std::uint64_t w = 0;
  if (n != 0) std::memcpy(&w, p, n);
  return mix(h ^ w);
}

class NameMap {
 public:
  static constexpr std::size_t kAbsent = std::numeric_limits<std::size_t>::max();

  explicit NameMap(std::size_t expected = 0) { rehash(capacity_for(expected)); }

  std::size_t size() const { return size_; }

  // The value of `key`, or kAbsent.
  std::size_t find(std::string_view key) const {
    const std::uint64_t h = hash_name(key);
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.value == kAbsent) return kAbsent;
      if (s.hash == h && s.key == key) return s.value;
    }
  }

  // Sets key -> value, replacing an earlier value: repeated names end on their last one.
  void assign(std::string_view key, std::size_t value) { *slot_for(key, value) = value; }

  // The value already held for `key`, or `value` after inserting it.
  std::size_t intern(std::string_view key, std::size_t value) { return *slot_for(key, value); }

 private:
  struct Slot {
    std::uint64_t hash = 0;
    std::string_view key;
    std::size_t value = kAbsent;  // kAbsent marks an empty slot
  };

  static std::size_t capacity_for(std::size_t n) {
    std::size_t cap = 16;
    while (cap / 2 < n) cap *= 2;  // load factor at most one half
    return cap;
  }

  // The value slot of `key`, inserting it with `value` when it is new.
  std::size_t* slot_for(std::string_view key, std::size_t value) {
    const std::uint64_t h = hash_name(key);
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.value == kAbsent) {
        if ((size_ + 1) * 2 > slots_.size()) {
          rehash(slots_.size() * 2);
          return slot_for(key, value);
        }
        s.hash = h;
        s.key = key;
        s.value = value;
        ++size_;
        return &s.value;
      }
      if (s.hash == h && s.key == key) return &s.value;
    }
  }

  void rehash(std::size_t cap) {
    core::Vec<Slot> old(cap);
    old.swap(slots_);
    mask_ = cap - 1;
    for (const Slot& s : old) {
      if (s.value == kAbsent) continue;
      std::size_t i = s.hash & mask_;
      while (slots_[i].value != kAbsent) i = (i + 1) & mask_;
      slots_[i] = s;
    }
  }

  core::Vec<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
};

}  // namespace motif
