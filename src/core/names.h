// Lists of names packed into one arena of bytes plus offsets: a million gene names cost
// two allocations instead of a million. Names are raw bytes (the UTF-8 of the Python str);
// elements are read as std::string_view, valid while the list lives. Python-free.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <utility>

#include "core/alloc.h"
#include "core/error.h"

namespace core {

// A contiguous run of names of one arena: name i is bytes [offsets[i], offsets[i + 1]).
class NameSpan {
 public:
  NameSpan() = default;
  NameSpan(const char* bytes, const std::uint64_t* offsets, std::size_t n) : bytes_(bytes), offsets_(offsets), n_(n) {}

  std::size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  std::string_view operator[](std::size_t i) const {
    return {bytes_ + offsets_[i], static_cast<std::size_t>(offsets_[i + 1] - offsets_[i])};
  }

  class iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;
    iterator() = default;
    iterator(const char* bytes, const std::uint64_t* offsets) : bytes_(bytes), offsets_(offsets) {}
    std::string_view operator*() const {
      return {bytes_ + offsets_[0], static_cast<std::size_t>(offsets_[1] - offsets_[0])};
    }
    iterator& operator++() { ++offsets_; return *this; }
    iterator operator++(int) { iterator t = *this; ++offsets_; return t; }
    bool operator==(const iterator& o) const { return offsets_ == o.offsets_; }
    bool operator!=(const iterator& o) const { return offsets_ != o.offsets_; }
    difference_type operator-(const iterator& o) const { return offsets_ - o.offsets_; }

   private:
    const char* bytes_ = nullptr;
    const std::uint64_t* offsets_ = nullptr;
  };
  iterator begin() const { return {bytes_, offsets_}; }
  iterator end() const { return {bytes_, offsets_ + n_}; }

 private:
  const char* bytes_ = nullptr;
  const std::uint64_t* offsets_ = nullptr;
  std::size_t n_ = 0;
};

// Growable bytes, copied in with memcpy and grown by realloc, never zero-filled (what a
// std::vector of char would do on every resize). Allocation failure raises MemoryError.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(const ByteBuffer& o) { append(o.data_, o.size_); }
  ByteBuffer& operator=(const ByteBuffer& o) {
    if (this != &o) {
      size_ = 0;
      append(o.data_, o.size_);
    }
    return *this;
  }
  ByteBuffer(ByteBuffer&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)), cap_(std::exchange(o.cap_, 0)) {}
  ByteBuffer& operator=(ByteBuffer&& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    std::swap(cap_, o.cap_);
    o.size_ = 0;
    return *this;
  }
  ~ByteBuffer() { std::free(data_); }

  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  void clear() { size_ = 0; }
  void reserve(std::size_t cap) {
    if (cap > cap_) regrow(cap);
  }
  void append(const char* p, std::size_t n) {
    if (n == 0) return;
    if (n > cap_ - size_) regrow(std::max({size_ + n, cap_ * 2, std::size_t{64}}));
    std::memcpy(data_ + size_, p, n);
    size_ += n;
  }

 private:
  void regrow(std::size_t cap) {
    void* p = std::realloc(data_, cap);
    if (p == nullptr) raise_out_of_memory(cap);
    data_ = static_cast<char*>(p);
    cap_ = cap;
  }
  char* data_ = nullptr;
  std::size_t size_ = 0, cap_ = 0;
};

// An owned list of names in one arena. The leading zero offset is written with the first
// name, so an empty list (also one moved from) holds no memory and a move allocates
// nothing: a move must not throw.
class Names {
 public:
  Names() = default;
  Names(Names&&) noexcept = default;
  Names& operator=(Names&&) noexcept = default;
  Names(const Names&) = default;
  Names& operator=(const Names&) = default;

  // Room for n names of `bytes` bytes in all (a hint).
  void reserve(std::size_t n, std::size_t bytes) {
    offsets_.reserve(n + 1);
    bytes_.reserve(bytes);
  }
  void push_back(std::string_view s) {
    if (offsets_.empty()) offsets_.push_back(0);
    bytes_.append(s.data(), s.size());
    offsets_.push_back(bytes_.size());
  }
  void clear() {
    bytes_.clear();
    offsets_.clear();
  }

  std::size_t size() const { return offsets_.empty() ? 0 : offsets_.size() - 1; }
  bool empty() const { return size() == 0; }
  std::string_view operator[](std::size_t i) const {
    return {bytes_.data() + offsets_[i], static_cast<std::size_t>(offsets_[i + 1] - offsets_[i])};
  }
  // Total bytes of all names.
  std::size_t bytes() const { return bytes_.size(); }

  NameSpan span() const { return {bytes_.data(), offsets_.data(), size()}; }
  // Names [begin, end) as a view.
  NameSpan slice(std::size_t begin, std::size_t end) const {
    return {bytes_.data(), offsets_.data() + begin, end - begin};
  }
  operator NameSpan() const { return span(); }

  NameSpan::iterator begin() const { return {bytes_.data(), offsets_.data()}; }
  NameSpan::iterator end() const { return {bytes_.data(), offsets_.data() + size()}; }

 private:
  ByteBuffer bytes_;
  Vec<std::uint64_t> offsets_;
};

// A list of name lists (a nested sequence of str) in one arena: group g is names
// [group_offsets[g], group_offsets[g + 1]) of all().
// Like Names, it writes its leading zero with the first group, so a move allocates nothing.
class NameGroups {
 public:
  std::size_t size() const { return group_offsets_.empty() ? 0 : group_offsets_.size() - 1; }
  bool empty() const { return size() == 0; }
  NameSpan operator[](std::size_t g) const { return names_.slice(group_offsets_[g], group_offsets_[g + 1]); }
  std::size_t group_begin(std::size_t g) const { return static_cast<std::size_t>(group_offsets_[g]); }
  const Names& all() const { return names_; }

  // Building: push names, then close the group.
  Names& names() { return names_; }
  void end_group() {
    if (group_offsets_.empty()) group_offsets_.push_back(0);
    group_offsets_.push_back(names_.size());
  }
  void reserve_groups(std::size_t n) { group_offsets_.reserve(n + 1); }

 private:
  Names names_;
  Vec<std::uint64_t> group_offsets_;
};

}  // namespace core
