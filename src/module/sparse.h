// A compressed sparse matrix (CSR or CSC) as one argument bundle: its index pointers (any
// object, converted by row_ptr_any_to_usize), flat index and value arrays, and the names
// its messages use. Entry points build it from their converted arguments and run its
// checks in the order their contract gives; the kernels get a plain CompressedView.
#pragma once
#include <cstdint>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "core/format.h"
#include "core/view.h"
#include "module/args.h"
#include "module/validators.h"

namespace bind {

template <class T, class I = std::int32_t>
class SparseArrays {
 public:
  SparseArrays(Any indptr, Array1<I>&& indices, Array1<T>&& values, std::string_view indices_name,
               std::string_view values_name)
      : indptr_(indptr),
        indices_(std::move(indices)),
        values_(std::move(values)),
        indices_name_(indices_name),
        values_name_(values_name) {}

  // "<indices> must be contiguous", then "<values> must be contiguous".
  void require_flat() const {
    require_contiguous(indices_, indices_name_);
    require_contiguous(values_, values_name_);
  }
  // "<indices> length N differs from <values> length M", for entry points that compare the
  // two lengths before the index pointers.
  void require_same_length() const {
    if (indices_.size() != values_.size())
      core::raise_value(core::cat(indices_name_, " length ", indices_.size(), " differs from ", values_name_,
                                  " length ", values_.size()));
  }
  // The index pointers, whose last entry must equal the lengths of the index and value
  // arrays. Needs the interpreter lock.
  void convert_offsets() { offsets_ = row_ptr_any_to_usize(indptr_.obj, indices_.size(), values_.size()); }
  // Both, in that order: what most sparse entry points check first.
  void check() {
    require_flat();
    convert_offsets();
  }

  const core::Vec<std::uint64_t>& offsets() const { return offsets_; }
  std::size_t n_major() const { return offsets_.empty() ? 0 : offsets_.size() - 1; }
  const Array1<I>& indices() const { return indices_; }
  const Array1<T>& values() const { return values_; }
  std::size_t nnz() const { return values_.size(); }

  // After check(): the matrix for a kernel, with n_minor columns (CSR) or rows (CSC).
  core::CompressedView<T, I> view(std::size_t n_minor) const {
    return {offsets_.data(), n_major(), n_minor, indices_.flat(), values_.flat(), values_.size()};
  }

 private:
  Any indptr_;
  Array1<I> indices_;
  Array1<T> values_;
  std::string_view indices_name_, values_name_;
  core::Vec<std::uint64_t> offsets_;
};

}  // namespace bind
