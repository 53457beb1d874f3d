// Byte-keyed hash maps for resolving millions of names: NameMap (name -> index, keys are
// views into strings the caller keeps alive) and NameInterner (name -> dense id, keys copied
// once into one arena so that probes compare against compact, cache-resident bytes). The
// hash is keyed by secrets drawn once per process from the OS, so crafted names cannot
// flood one bucket; nothing here reaches a result's order.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

#include "core/alloc.h"
#include "core/names.h"

namespace core {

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

// The process's hash secrets (odd 64-bit words), drawn on first use.
struct HashKey {
  std::uint64_t k0, k1, k2;
};
const HashKey& hash_key();

namespace detail {
// The folded 128-bit product: the mixing step of the hash.
inline std::uint64_t fold_mul(std::uint64_t a, std::uint64_t b) {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}
}  // namespace detail

// Keyed hash of a name's bytes: 16 bytes per multiply, the length folded in first.
inline std::uint64_t hash_name(std::string_view s) {
  const HashKey& k = hash_key();
  const char* p = s.data();
  const std::size_t n = s.size();
  std::uint64_t h = detail::fold_mul(k.k0 ^ n, k.k1);
  std::size_t i = 0;
  for (; i + 16 < n; i += 16) h = detail::fold_mul(detail::load64(p + i) ^ k.k1, detail::load64(p + i + 8) ^ h);
  std::uint64_t a, b;
  if (n >= 16) {
    a = detail::load64(p + n - 16);
    b = detail::load64(p + n - 8);
  } else if (n >= 8) {
    a = detail::load64(p);
    b = detail::load64(p + n - 8);
  } else {
    a = detail::tail_word(p, n);
    b = 0;
  }
  h = detail::fold_mul(a ^ k.k2, b ^ h);
  return detail::fold_mul(h ^ k.k0, k.k2);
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
      if (s.hash == h && same(s)) return s;
    }
  }
  template <class Same>
  const Slot* find(std::uint64_t h, const Same& same) const {
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      const Slot& s = slots[i];
      if (s.value == kEmpty) return nullptr;
      if (s.hash == h && same(s)) return &s;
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
  std::size_t find(std::string_view key) const { return find(key, hash_name(key)); }
  // The same, with the key's hash_name() already known.
  std::size_t find(std::string_view key, std::uint64_t h) const {
    const auto* s = table_.find(h, [&](const auto& slot) { return same_name(slot.key, key); });
    return s == nullptr ? kAbsent : s->value;
  }
  // Starts loading the slot where a key of hash h is probed first (a hint, no effect).
  void prefetch(std::uint64_t h) const { __builtin_prefetch(table_.slots.data() + (h & table_.mask)); }

  // Sets key -> value, replacing an earlier value: repeated names end on their last one.
  void assign(std::string_view key, std::size_t value) {
    const std::uint64_t h = hash_name(key);
    auto& s = table_.probe(h, [&](const auto& slot) { return same_name(slot.key, key); });
    if (s.value == kAbsent) {
      s.hash = h;
      s.key = key;
      ++table_.size;
    }
    s.value = value;
  }

  // Sets key -> value unless the key is present: repeated names keep their first one.
  // Returns the value the key now has.
  std::size_t insert_first(std::string_view key, std::size_t value) { return insert_first(key, hash_name(key), value); }
  // The same, with the key's hash_name() already known.
  std::size_t insert_first(std::string_view key, std::uint64_t h, std::size_t value) {
    auto& s = table_.probe(h, [&](const auto& slot) { return same_name(slot.key, key); });
    if (s.value == kAbsent) {
      s.hash = h;
      s.key = key;
      s.value = value;
      ++table_.size;
    }
    return s.value;
  }

  std::size_t size() const { return table_.size; }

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
    auto& s = table_.probe(h, [&](const auto& slot) { return same_name(names_[slot.value], key); });
    if (s.value == kFree) {
      s.hash = h;
      s.value = table_.size++;
      names_.push_back(key);
    }
    return s.value;
  }
  // The id of `key`, or kAbsent; h, when given, is hash_name(key) computed ahead (to
  // prefetch its slot).
  static constexpr std::size_t kAbsent = std::numeric_limits<std::size_t>::max();
  std::size_t find(std::string_view key) const { return find(key, hash_name(key)); }
  std::size_t find(std::string_view key, std::uint64_t h) const {
    const auto* s = table_.find(h, [&](const auto& slot) { return same_name(names_[slot.value], key); });
    return s == nullptr ? kAbsent : s->value;
  }

  // The interned names by id (views valid until the next intern()).
  std::string_view name(std::size_t id) const { return names_[id]; }
  const Names& names() const { return names_; }
  Names take_names() { return std::move(names_); }

 private:
  struct Unit {};
  static constexpr std::size_t kFree = detail::HashSlots<Unit>::kEmpty;

  detail::HashSlots<Unit> table_;
  Names names_;
};

// Calls f(i, hash of name_at(i)) for i = 0 .. n-1 in order. Hashes run a few names ahead
// and prefetch the slot `table` (a NameMap or NameInterner) will probe: a table of a few
// hundred thousand names outgrows the nearer caches, and a lookup otherwise waits on memory.
template <class Table, class NameAt, class F>
void for_each_hashed(std::size_t n, const Table& table, NameAt&& name_at, F&& f) {
  constexpr std::size_t kAhead = 16;
  std::uint64_t hashes[kAhead];
  const auto hash_ahead = [&](std::size_t i) {
    const std::uint64_t h = hash_name(name_at(i));
    table.prefetch(h);
    hashes[i % kAhead] = h;
  };
  for (std::size_t i = 0; i < n && i < kAhead; ++i) hash_ahead(i);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t h = hashes[i % kAhead];
    if (i + kAhead < n) hash_ahead(i + kAhead);
    f(i, h);
  }
}

// Dense ids in order of first occurrence, the numbering behind every grouping of repeated
// names: a name new to `table` gets the next id (table.size(), so 0, 1, 2, ... in a table
// kept for this), a repeated one the id of its first occurrence. A NameMap borrows the
// names (they must outlive it); a NameInterner copies them, for a table probed long after
// the names it came from are gone. Either answers later lookups with the same ids.
namespace detail {
inline std::size_t first_id(NameMap& table, std::string_view name, std::uint64_t h) {
  return table.insert_first(name, h, table.size());
}
inline std::size_t first_id(NameInterner& table, std::string_view name, std::uint64_t h) {
  return table.intern(name, h);
}
}  // namespace detail

// The dense id of `name` (of hash h); on_new(id) runs when the name is new, after it is
// entered, and may throw.
template <class Table, class OnNew>
std::size_t dense_id(Table& table, std::string_view name, std::uint64_t h, OnNew&& on_new) {
  const std::size_t next = table.size();
  const std::size_t id = detail::first_id(table, name, h);
  if (id == next) on_new(id);
  return id;
}

// The dense id of name_at(i) for i = 0 .. n-1, as Id; on_new(i, id) runs at each first
// occurrence. Names are hashed ahead (for_each_hashed).
template <class Id, class Table, class NameAt, class OnNew>
Vec<Id> dense_ids(std::size_t n, Table& table, NameAt&& name_at, OnNew&& on_new) {
  Vec<Id> ids(n);
  for_each_hashed(n, table, name_at, [&](std::size_t i, std::uint64_t h) {
    ids[i] = static_cast<Id>(dense_id(table, name_at(i), h, [&](std::size_t id) { on_new(i, id); }));
  });
  return ids;
}
template <class Id, class Table, class NameAt>
Vec<Id> dense_ids(std::size_t n, Table& table, NameAt&& name_at) {
  return dense_ids<Id>(n, table, name_at, [](std::size_t, std::size_t) {});
}

}  // namespace core
