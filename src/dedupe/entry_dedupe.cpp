// gene_dedupe_dense_*, gene_dedupe_sparse_csc_* and gene_duplicate_summary: checks and the
// name grouping with the lock held, the merge without it; the distinct names come back as
// the caller's own str objects (each group's first occurrence).
#include <algorithm>

#include "core/format.h"
#include "dedupe/dense.h"
#include "dedupe/entry.h"
#include "dedupe/groups.h"
#include "dedupe/sparse.h"
#include "dedupe/summary.h"
#include "module/gil.h"
#include "module/results.h"
#include "module/sparse.h"

namespace dedupe {

namespace {

struct RowRange {
  std::int32_t min = 0, max = -1;
};

// Smallest and largest row index, in one branch-free pass (it vectorises; the first
// offending position is only searched for when the range is out).
RowRange row_range(const std::int32_t* rows, std::size_t n) {
  RowRange r;
  if (n == 0) return r;
  std::int32_t lo = rows[0], hi = rows[0];
  for (std::size_t k = 1; k < n; ++k) {
    lo = std::min(lo, rows[k]);
    hi = std::max(hi, rows[k]);
  }
  r.min = lo;
  r.max = hi;
  return r;
}

}  // namespace

// Checks the name count against the column count before any work, groups the names while the
// interpreter lock is held, and runs only the column sums without it. The result is a (rows x
// n_groups array, names) tuple, and each name is the caller's str at the group's first column.
template <class T>
bind::Obj DedupeDense<T>::call(bind::Array2<T> expression, bind::StrList gene_names) {
  // For example, 5 names for a 4-column matrix raise here, before any grouping or allocation.
  if (gene_names.size() != expression.cols())
    core::raise_value(core::cat("gene_names has length ", gene_names.size(), " but expression has ",
                                expression.cols(), " columns"));
  const GeneGroups groups = dedupe_gene_groups(gene_names);
  core::RawVec<T> out =
      bind::without_gil([&] { return dedupe_dense_columns(expression.view, groups.group_of, groups.n_groups()); });
  bind::StrTable names(gene_names);
  return bind::tuple(bind::array2(std::move(out), expression.rows(), groups.n_groups()),
                     bind::names(groups.first_column, names));
}

template <class T>
bind::Obj DedupeSparseCsc<T>::call(bind::Any indptr, bind::Array1<std::int32_t> indices, bind::Array1<T> data,
                                   std::uint64_t n_rows, bind::StrList gene_names) {
  // The checks run in this order: flat arrays, then equal indices and data lengths, then
  // conversion of indptr to uint64 offsets. Only after that do nnz() and offsets() describe the
  // input.
  bind::SparseArrays<T> sparse(indptr, std::move(indices), std::move(data), "indices", "data");
  sparse.require_flat();
  sparse.require_same_length();
  sparse.convert_offsets();
  const std::size_t nnz = sparse.nnz();
  const core::Vec<std::uint64_t>& offsets = sparse.offsets();
  // A column count of 3 needs exactly 4 offsets; otherwise the column walk in the merge would read
  // past the offsets.
  if (offsets.size() != gene_names.size() + 1)
    core::raise_value(core::cat("indptr has length ", offsets.size(), " but expected gene_names + 1 = ",
                                gene_names.size() + 1));
  const std::int32_t* rows = sparse.indices().flat();
  // A single min/max pass replaces a branch on every entry. With nnz 0 the range stays {0, -1}, so
  // max casts to the largest uint64 and the check below is entered, but its loop runs zero times
  // and nothing is raised.
  const RowRange range = row_range(rows, nnz);
  // With n_rows = 10 and rows {2, 9, 10}, max 10 >= 10 and the scan stops at k = 2.
  if (range.min < 0 || static_cast<std::uint64_t>(range.max) >= n_rows) {
    // Only a failing call looks for the first offending position.
    for (std::size_t k = 0; k < nnz; ++k) {
      const std::int32_t r = rows[k];
      if (r < 0 || static_cast<std::uint64_t>(r) >= n_rows)
        core::raise_value(core::cat("indices[", k, "] = ", r, " is negative or exceeds n_rows = ", n_rows));
    }
  }
  // row_span is one past the largest row actually stored, e.g. 10 when the largest row is 9, which
  // can be below n_rows. This sizes the merge's row scratch by the data instead of by n_rows.
  const std::size_t row_span = nnz == 0 ? 0 : static_cast<std::size_t>(range.max) + 1;
  const GeneGroups groups = dedupe_gene_groups(gene_names);
  // The lock is released only for the merge. rows and the values pointer point into arrays owned
  // by sparse, which lives until the return.
  DedupedCsc<T> out = bind::without_gil([&] {
    return dedupe_sparse_csc_columns(offsets, rows, sparse.values().flat(), nnz, groups.group_of, groups.n_groups(),
                                     row_span);
  });
  bind::StrTable names(gene_names);
  // The tuple order is values, row indices, column offsets (n_groups + 1 of them), names.
  return bind::tuple(bind::array(std::move(out.values)), bind::array(std::move(out.rows)),
                     bind::array(std::move(out.offsets)), bind::names(groups.first_column, names));
}

bind::Obj DuplicateSummary::call(bind::StrList gene_names, std::uint64_t max_examples) {
  // With names a, b, a, c, b, a: surplus = 6 - 3 = 3, and the examples are positions 0 (a, count
  // 3) and then 1 (b, count 2).
  const DuplicateTally s = duplicate_gene_summary_rs(gene_names, max_examples);
  bind::StrTable names(gene_names);
  return bind::tuple(s.surplus, bind::names(s.example_first, names));
}

// Only these six element types are compiled for either entry; any other T has no definition to
// link against.
template struct DedupeDense<float>;
template struct DedupeDense<double>;
template struct DedupeDense<std::int32_t>;
template struct DedupeDense<std::int64_t>;
template struct DedupeDense<std::uint32_t>;
template struct DedupeDense<std::uint64_t>;
template struct DedupeSparseCsc<float>;
template struct DedupeSparseCsc<double>;
template struct DedupeSparseCsc<std::int32_t>;
template struct DedupeSparseCsc<std::int64_t>;
template struct DedupeSparseCsc<std::uint32_t>;
template struct DedupeSparseCsc<std::uint64_t>;

}  // namespace dedupe
