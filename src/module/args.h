// The C++ types an entry point's call() may take, one per argument kind. Each holds what
// its converter (module/convert.h) made of the Python argument, and keeps that argument
// alive and its buffer borrowed until the call ends.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/alloc.h"
#include "core/error.h"
#include "core/names.h"
#include "core/view.h"
#include "module/py.h"

namespace bind {

namespace detail {
struct StrListBuilder;
}

// A shared read borrow of an array's buffer, released when the argument is destroyed.
class Borrow {
 public:
  Borrow() = default;
  explicit Borrow(PyObject* array);
  Borrow(Borrow&& o) noexcept : key_(std::exchange(o.key_, nullptr)) {}
  Borrow& operator=(Borrow&& o) noexcept;
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;
  ~Borrow();

 private:
  void* key_ = nullptr;
};

// Number of read borrows currently held (for tests of the release paths).
std::size_t active_borrows();

// Array arguments own a strong reference for the whole call: converting a later argument
// runs Python code (__index__, a lazy sequence's __getitem__) that could otherwise resize
// or free an array we already hold a view of. NumPy refuses to resize a referenced array.
template <class T>
struct Array1 {
  core::View1<T> view;
  Obj obj;
  Borrow borrow;

  std::size_t size() const { return view.len; }
  T operator[](std::size_t i) const { return view[i]; }
  bool contiguous() const { return view.contiguous(); }
  const T* flat() const { return view.flat(); }
};

template <class T>
struct Array2 {
  core::View2<T> view;
  Obj obj;
  Borrow borrow;

  std::size_t rows() const { return view.rows; }
  std::size_t cols() const { return view.cols; }
};

// A 1-D NumPy bool array read as bytes: nonzero = true (a bool array may hold any byte
// when it views other memory, and loading such a byte as C++ bool is undefined).
struct Flags {
  core::View1<std::uint8_t> view;
  Obj obj;
  Borrow borrow;

  std::size_t size() const { return view.len; }
  bool operator[](std::size_t i) const { return view[i] != 0; }
  bool contiguous() const { return view.contiguous(); }
  const std::uint8_t* flat() const { return view.flat(); }
};

// An integer converted to a signed 64-bit value first (TypeError for a non-integer,
// OverflowError beyond 64 bits), then narrowed to T with the OverflowError "out of range
// integral type conversion attempted".
template <class T>
struct Narrowed {
  T value{};
};

// Any Python object, unconverted (the body converts it itself, e.g. an IndexPointerArray).
struct Any {
  PyObject* obj = nullptr;
};

// A file-system path (str, bytes or os.PathLike), in the file-system encoding.
struct Path {
  std::string value;
};

// A sequence of str, its UTF-8 bytes packed into one arena (core::Names). It also keeps a
// reference to each caller's str, so results naming the same texts can hand back the
// caller's own objects (see StrTable).
class StrList {
 public:
  std::size_t size() const { return names_.size(); }
  bool empty() const { return names_.empty(); }
  std::string_view operator[](std::size_t i) const { return names_[i]; }
  core::NameSpan::iterator begin() const { return names_.begin(); }
  core::NameSpan::iterator end() const { return names_.end(); }
  const core::Names& names() const { return names_; }
  operator const core::Names&() const { return names_; }
  operator core::NameSpan() const { return names_.span(); }
  // The caller's str object of element i (borrowed; alive while this list lives).
  PyObject* item(std::size_t i) const { return items_[i]; }
  PyObject* const* items() const { return items_.data(); }

  StrList() = default;
  StrList(StrList&&) noexcept = default;
  StrList& operator=(StrList&& o) noexcept;
  StrList(const StrList&) = delete;
  StrList& operator=(const StrList&) = delete;
  ~StrList();

 private:
  friend struct detail::StrListBuilder;
  core::Names names_;
  core::Vec<PyObject*> items_;  // owned references
};

// A sequence of str kept as the caller's own objects, for names that only pass through to
// a result: each item is refused as StrList refuses it (same errors, same order), but no
// bytes are copied. The objects sit in a list of our own, which no other thread sees while
// the lock is released, and which a result can take over whole.
class StrObjects {
 public:
  std::size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  // The caller's str object of element i (borrowed; alive while this holds its list).
  // Needs the interpreter lock.
  PyObject* item(std::size_t i) const;
  // Our list of the objects, in the caller's order, for a result that repeats them all;
  // this is empty afterwards. Needs the interpreter lock; taking it twice is a panic.
  Obj take_list();

  StrObjects() = default;
  StrObjects(StrObjects&&) noexcept = default;
  StrObjects& operator=(StrObjects&&) noexcept = default;
  StrObjects(const StrObjects&) = delete;
  StrObjects& operator=(const StrObjects&) = delete;

 private:
  friend struct detail::StrListBuilder;
  StrObjects(Obj list, std::size_t n);
  Obj list_;
  std::size_t n_ = 0;
};

// A sequence of sequences of str, in one arena (core::NameGroups); element (g, j) is also
// reachable by its flat position group_begin(g) + j, which is how StrTable indexes it.
class StrLists {
 public:
  std::size_t size() const { return groups_.size(); }
  bool empty() const { return groups_.empty(); }
  core::NameSpan operator[](std::size_t g) const { return groups_[g]; }
  const core::NameGroups& groups() const { return groups_; }
  operator const core::NameGroups&() const { return groups_; }
  PyObject* item(std::size_t flat) const { return items_[flat]; }
  PyObject* const* items() const { return items_.data(); }

  StrLists() = default;
  StrLists(StrLists&&) noexcept = default;
  StrLists& operator=(StrLists&& o) noexcept;
  StrLists(const StrLists&) = delete;
  StrLists& operator=(const StrLists&) = delete;
  ~StrLists();

 private:
  friend struct detail::StrListBuilder;
  core::NameGroups groups_;
  core::Vec<PyObject*> items_;  // owned references, flat
};

// Raises ValueError "{name} must be contiguous" unless the 1-D array is a flat run.
template <class T>
void require_contiguous(const Array1<T>& a, std::string_view name) {
  if (!a.contiguous()) core::raise_value(std::string(name) + " must be contiguous");
}

}  // namespace bind
