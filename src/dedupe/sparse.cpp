// Merged groups sum into a row-indexed scratch stamped with the group's number, so no map
// is cleared between groups and only the distinct rows a group touched are sorted. When
// the rows in use span far more than the stored entries, a stable sort of each group's
// entries by row gives the same sums (same order of additions) without that scratch.
#include "dedupe/sparse.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>

#include "core/buckets.h"
#include "core/checked.h"

namespace dedupe {

namespace {
template <class T>
struct RowValue {
  std::int32_t row;
  T value;
};

// One merged group by a stable sort of its entries by row: each row's values then come in
// member-column and stored order, and are summed as the scratch path sums them.
template <class T>
std::size_t merge_by_sorting(const core::Vec<std::uint64_t>& offsets, const std::int32_t* indices, const T* values,
                             const std::size_t* members, std::size_t n_members, std::size_t n_slots,
                             core::Vec<RowValue<T>>& pairs, DedupedCsc<T>& out, std::size_t n_out) {
  pairs.clear();
  for (std::size_t i = 0; i < n_members; ++i) {
    const std::size_t c = members[i];
    for (std::size_t k = offsets[c]; k < offsets[c + 1]; ++k) {
      const std::int32_t r = indices[k];
      if (r < 0 || static_cast<std::size_t>(r) >= n_slots) continue;
      pairs.push_back({r, values[k]});
    }
  }
  std::stable_sort(pairs.begin(), pairs.end(), [](const RowValue<T>& a, const RowValue<T>& b) { return a.row < b.row; });
  for (std::size_t i = 0; i < pairs.size();) {
    const std::int32_t r = pairs[i].row;
    T s = pairs[i].value;
    for (++i; i < pairs.size() && pairs[i].row == r; ++i) s = core::wrapping_add(pairs[i].value, s);
    out.rows[n_out] = r;
    out.values[n_out++] = s;
  }
  return n_out;
}

}  // namespace

template <class T>
DedupedCsc<T> dedupe_sparse_csc_columns(const core::Vec<std::uint64_t>& offsets, const std::int32_t* indices,
                                        const T* values, std::size_t nnz, const core::Vec<std::uint64_t>& group_of,
                                        std::size_t n_groups, std::size_t row_span) {
  DedupedCsc<T> out;
  // Merging never adds entries: both outputs are sized once and cut to length at the end.
  out.values.resize(nnz);
  out.rows.resize(nnz);
  std::size_t n_out = 0;
  out.offsets.reserve(core::add_size(n_groups, 1));
  out.offsets.push_back(0);

  // Member columns of each group, ascending.
  const core::Vec<std::size_t> start = core::bucket_offsets(group_of, n_groups);
  const core::Vec<std::size_t> members = core::bucket_positions(group_of, start);

  const std::size_t n_slots = std::min<std::size_t>(row_span, std::size_t{1} << 31);
  const bool by_scratch = n_slots <= std::max<std::size_t>(std::size_t{1} << 20, 2 * nnz);
  core::Vec<T> sum;
  core::Vec<std::uint32_t> stamp;  // 1 + the merged group that last wrote the row
  core::Vec<std::int32_t> touched;
  core::Vec<RowValue<T>> pairs;
  std::uint32_t n_merged = 0;

  for (std::size_t g = 0; g < n_groups; ++g) {
    const std::size_t* m = members.data() + start[g];
    const std::size_t n_members = start[g + 1] - start[g];
    if (n_members == 1) {
      const std::size_t b = offsets[m[0]], e = offsets[m[0] + 1];
      if (e > b) {
        std::memcpy(out.rows.data() + n_out, indices + b, (e - b) * sizeof(std::int32_t));
        std::memcpy(out.values.data() + n_out, values + b, (e - b) * sizeof(T));
        n_out += e - b;
      }
    } else if (n_members > 1 && !by_scratch) {
      n_out = merge_by_sorting(offsets, indices, values, m, n_members, n_slots, pairs, out, n_out);
    } else if (n_members > 1) {
      if (sum.empty()) {
        sum.resize(n_slots);
        stamp.assign(n_slots, 0);
      }
      if (++n_merged == 0) {  // 2^32 merged groups: start the stamps over
        std::fill(stamp.begin(), stamp.end(), 0);
        n_merged = 1;
      }
      touched.clear();
      for (std::size_t i = 0; i < n_members; ++i) {
        const std::size_t c = m[i];
        for (std::size_t k = offsets[c]; k < offsets[c + 1]; ++k) {
          const std::int32_t r = indices[k];
          if (r < 0 || static_cast<std::size_t>(r) >= n_slots) continue;
          const T x = values[k];
          if (stamp[r] != n_merged) {
            stamp[r] = n_merged;
            sum[r] = x;
            touched.push_back(r);
          } else {
            sum[r] = core::wrapping_add(x, sum[r]);
          }
        }
      }
      // The touched rows in ascending order: sorted when few, else read off the stamps.
      const std::size_t t = touched.size();
      if (t * static_cast<std::size_t>(std::bit_width(t)) < n_slots) {
        std::sort(touched.begin(), touched.end());
        for (const std::int32_t r : touched) {
          out.rows[n_out] = r;
          out.values[n_out++] = sum[r];
        }
      } else {
        for (std::size_t r = 0; r < n_slots; ++r) {
          if (stamp[r] != n_merged) continue;
          out.rows[n_out] = static_cast<std::int32_t>(r);
          out.values[n_out++] = sum[r];
        }
      }
    }
    out.offsets.push_back(static_cast<std::int64_t>(n_out));
  }
  out.rows.resize(n_out);
  out.values.resize(n_out);
  return out;
}

using Groups = core::Vec<std::uint64_t>;
using Offsets = core::Vec<std::uint64_t>;
template DedupedCsc<float> dedupe_sparse_csc_columns(const Offsets&, const std::int32_t*, const float*, std::size_t,
                                                     const Groups&, std::size_t, std::size_t);
template DedupedCsc<double> dedupe_sparse_csc_columns(const Offsets&, const std::int32_t*, const double*, std::size_t,
                                                      const Groups&, std::size_t, std::size_t);
template DedupedCsc<std::int32_t> dedupe_sparse_csc_columns(const Offsets&, const std::int32_t*, const std::int32_t*,
                                                            std::size_t, const Groups&, std::size_t, std::size_t);
template DedupedCsc<std::int64_t> dedupe_sparse_csc_columns(const Offsets&, const std::int32_t*, const std::int64_t*,
                                                            std::size_t, const Groups&, std::size_t, std::size_t);
template DedupedCsc<std::uint32_t> dedupe_sparse_csc_columns(const Offsets&, const std::int32_t*, const std::uint32_t*,
                                                             std::size_t, const Groups&, std::size_t, std::size_t);
template DedupedCsc<std::uint64_t> dedupe_sparse_csc_columns(const Offsets&, const std::int32_t*, const std::uint64_t*,
                                                             std::size_t, const Groups&, std::size_t, std::size_t);

}  // namespace dedupe
