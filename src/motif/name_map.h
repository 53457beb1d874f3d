// Byte-keyed hash maps for resolving millions of gene names: NameMap (name -> index, keys
// are views into strings the caller keeps alive) and NameInterner (name -> dense id, keys
// copied once into one arena so that probes compare against compact, cache-resident bytes).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

#include "core/alloc.h"
#include "core/rng.h"

namespace motif {

namespace detail {
inline std::uint64_t load64(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}
inline std::uint32_t load32(const char* p) {
  std::uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}
// The last (up to) eight bytes of a name of n bytes as one word: overlapping loads
// instead of a byte loop or a library call, since most names are short.
inline std::uint64_t tail_word(const char* p, std::size_t n) {
  if (n >= 8) return load64(p + n - 8);
  if (n >= 4) return (std::uint64_t{load32(p)} << 32) | load32(p + n - 4);
  std::uint64_t w = 0;
  for (std::size_t i = 0; i < n; ++i) w = (w << 8) | static_cast<unsigned char>(p[i]);
  return w;
}
}  // namespace detail

inline std::uint64_t hash_name(std::string_view s) {
  const auto mix = core::splitmix64_finalise;
  const char* p = s.data();
  const std::size_t n = s.size();
  // The length seeds the hash, so the tail word need not tell lengths apart.
  std::uint64_t h = mix(0x9e3779b97f4a7c15ull + n);
  for (std::size_t i = 0; i + 8 < n; i += 8) h = mix(h ^ detail::load64(p + i));
  return mix(h ^ detail::tail_word(p, n));
}

// Byte equality of two names, inline for short ones.
inline bool same_name(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char *p = a.data(), *q = b.data();
  for (std::size_t i = 0; i + 8 < n; i += 8)
    if (detail::load64(p + i) != detail::load64(q + i)) return false;
  return detail::tail_word(p, n) == detail::tail_word(q, n);
}

namespace detail {
// Open addressing with linear probing, load factor at most one half. A slot keeps the full
// hash and where its key is, so a probe touches one slot and, on a hash match, the bytes.
template <class Key>
struct HashSlots {
  static constexpr std::size_t kEmpty = std::numeric_limits<std::size_t>::max();
  struct Slot {
    std::uint64_t hash = 0;
    std::size_t value = kEmpty;  // kEmpty marks a free slot
    Key key{};
  };
  core::Vec<Slot> slots;
  std::size_t mask = 0, size = 0;

  explicit HashSlots(std::size_t expected) {
    std::size_t cap = 16;
    while (cap / 2 < expected) cap *= 2;
    slots.resize(cap);
    mask = cap - 1;
  }
  // The slot of the key of hash h that `same` accepts, or the free slot where it goes
  // (growing the table first when the insert would pass the load factor).
  template <class Same>
  Slot& probe(std::uint64_t h, const Same& same) {
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      Slot& s = slots[i];
      if (s.value == kEmpty) {
        if ((size + 1) * 2 <= slots.size()) return s;
        grow();
        return probe(h, same);
      }
      if (s.hash == h && same(s.key)) return s;
    }
  }
  template <class Same>
  const Slot* find(std::uint64_t h, const Same& same) const {
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      const Slot& s = slots[i];
      if (s.value == kEmpty) return nullptr;
      if (s.hash == h && same(s.key)) return &s;
    }
  }
  void grow() {
    core::Vec<Slot> old(slots.size() * 2);
    old.swap(slots);
    mask = slots.size() - 1;
    for (const Slot& s : old) {
      if (s.value == kEmpty) continue;
      std::size_t i = s.hash & mask;
      while (slots[i].value != kEmpty) i = (i + 1) & mask;
      slots[i] = s;
    }
  }
};
}  // namespace detail

class NameMap {
 public:
  static constexpr std::size_t kAbsent = detail::HashSlots<std::string_view>::kEmpty;

  explicit NameMap(std::size_t expected = 0) : table_(expected) {}

  // The value of `key`, or kAbsent.
  std::size_t find(std::string_view key) const {
    const auto* s = table_.find(hash_name(key), [&](std::string_view k) { return same_name(k, key); });
    return s == nullptr ? kAbsent : s->value;
  }

  // Sets key -> value, replacing an earlier value: repeated names end on their last one.
  void assign(std::string_view key, std::size_t value) {
    const std::uint64_t h = hash_name(key);
    auto& s = table_.probe(h, [&](std::string_view k) { return same_name(k, key); });
    if (s.value == kAbsent) {
      s.hash = h;
      s.key = key;
      ++table_.size;
    }
    s.value = value;
  }

 private:
  detail::HashSlots<std::string_view> table_;
};

class NameInterner {
 public:
  explicit NameInterner(std::size_t expected = 0) : table_(expected) {}

  std::size_t size() const { return table_.size; }

  // Starts loading the slot where a key of hash h is probed first (a hint, no effect).
  void prefetch(std::uint64_t h) const { __builtin_prefetch(table_.slots.data() + (h & table_.mask)); }

  // The id of `key`: its existing one, or the next free id, the key being copied.
  std::size_t intern(std::string_view key) { return intern(key, hash_name(key)); }
  std::size_t intern(std::string_view key, std::uint64_t h) {
    auto& s = table_.probe(h, [&](const Span& k) { return same_name(view(k), key); });
    if (s.value == kFree) {
      s.hash = h;
      s.value = table_.size++;
      s.key = {arena_.size(), key.size()};
      arena_.insert(arena_.end(), key.begin(), key.end());
      spans_.push_back(s.key);
    }
    return s.value;
  }

  // Valid until the next intern().
  std::string_view name(std::size_t id) const { return view(spans_[id]); }

  // Hands over the arena; views made by name() before stay valid, as the buffer moves.
  core::Vec<char> take_arena() { return std::move(arena_); }

 private:
  struct Span {
    std::size_t start, len;
  };
  static constexpr std::size_t kFree = detail::HashSlots<Span>::kEmpty;
  std::string_view view(const Span& k) const { return {arena_.data() + k.start, k.len}; }

  detail::HashSlots<Span> table_;
  core::Vec<char> arena_;
  core::Vec<Span> spans_;
};

}  // namespace motif
