// Dense pairs are grouped by factor so each factor value is read once per cell for all of
// its pairs; sparse pairs merge-walk their two columns. Sums are float64, one cell at a
// time in increasing row order, with no fused multiply-add (the build forbids contraction).
#include "grn/correlation.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/error.h"
#include "core/format.h"
#include "core/parallel.h"

namespace grn {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double pearson(double n, double sx, double sy, double sxx, double syy, double sxy) {
  if (n < 2.0) return kNaN;
  const double a = n * sxx - sx * sx;
  const double b = n * syy - sy * sy;
  if (a <= 0.0 || b <= 0.0) return kNaN;
  const double r = (n * sxy - sx * sy) / std::sqrt(a * b);
  return std::clamp(r, -1.0, 1.0);
}

struct Group {
  std::uint64_t tf;
  std::size_t begin, end;  // range in the grouped order
};

// Reads expression(i, col) through either the flat fast path or the strides.
template <bool Flat>
struct Reader {
  const core::View2<float>& m;
  float operator()(std::size_t i, std::size_t c) const {
    if constexpr (Flat) {
      return m.ptr()[i * m.cols + c];
    } else {
      return m(i, c);
    }
  }
};

template <bool Flat>
void dense_group(const core::View2<float>& m, std::uint64_t f, const std::uint64_t* targets, const std::size_t* pos,
                 std::size_t k, bool mask, double* out, core::Vec<double>& scratch) {
  const Reader<Flat> at{m};
  const std::size_t rows = m.rows;
  if (!mask) {
    scratch.assign(3 * k, 0.0);
    double* sy = scratch.data();
    double* syy = sy + k;
    double* sxy = syy + k;
    double sx = 0.0, sxx = 0.0;
    for (std::size_t i = 0; i < rows; ++i) {
      const double x = at(i, f);
      sx += x;
      sxx += x * x;
      for (std::size_t j = 0; j < k; ++j) {
        const double y = at(i, targets[j]);
        syy[j] += y * y;
        sy[j] += y;
        sxy[j] += x * y;
      }
    }
    const double n = static_cast<double>(rows);
    for (std::size_t j = 0; j < k; ++j) out[pos[j]] = pearson(n, sx, sy[j], sxx, syy[j], sxy[j]);
  } else {
    scratch.assign(6 * k, 0.0);
    double* cnt = scratch.data();  // counts stay exact in float64 far beyond any row count
    double* sx = cnt + k;
    double* sy = sx + k;
    double* sxx = sy + k;
    double* syy = sxx + k;
    double* sxy = syy + k;
    for (std::size_t i = 0; i < rows; ++i) {
      const double x = at(i, f);
      if (x == 0.0) continue;
      for (std::size_t j = 0; j < k; ++j) {
        const double y = at(i, targets[j]);
        if (y == 0.0) continue;
        cnt[j] += 1.0;
        sx[j] += x;
        sy[j] += y;
        sxx[j] += x * x;
        syy[j] += y * y;
        sxy[j] += x * y;
      }
    }
    for (std::size_t j = 0; j < k; ++j) out[pos[j]] = pearson(cnt[j], sx[j], sy[j], sxx[j], syy[j], sxy[j]);
  }
}

}  // namespace

core::Vec<GenePair> correlation_pairs_from_arrays(core::View1<std::int64_t> tf_indices,
                                                  core::View1<std::int64_t> target_indices,
                                                  std::uint64_t n_genes, double rho_threshold) {
  if (!(std::isfinite(rho_threshold) && rho_threshold > 0.0))
    core::raise_value(core::cat("rho_threshold must be finite and greater than zero, got ", rho_threshold));
  if (tf_indices.size() != target_indices.size())
    core::raise_value(core::cat("tf_indices and target_indices must have equal length, got ",
                                std::uint64_t(tf_indices.size()), " and ", std::uint64_t(target_indices.size())));
  core::Vec<GenePair> pairs;
  pairs.reserve(tf_indices.size());
  for (std::size_t i = 0; i < tf_indices.size(); ++i) {
    const std::int64_t tf = tf_indices[i], target = target_indices[i];
    const auto in_range = [&](std::int64_t v) { return v >= 0 && static_cast<std::uint64_t>(v) < n_genes; };
    if (!in_range(tf) || !in_range(target))
      core::raise_value(core::cat("edge ", i, " has out-of-range gene indices (", tf, ", ", target, ") for ", n_genes,
                                  " genes"));
    pairs.push_back({static_cast<std::uint64_t>(tf), static_cast<std::uint64_t>(target)});
  }
  return pairs;
}

core::Vec<double> correlations_dense_view(const core::View2<float>& m, const core::Vec<GenePair>& pairs,
                                          bool mask_dropouts) {
  const std::size_t n_pairs = pairs.size();
  core::Vec<double> rho(n_pairs, kNaN);
  if (n_pairs == 0) return rho;

  // Factor groups as one counting sort by factor column (stable: pair-list order within).
  core::Vec<std::size_t> start(m.cols + 1, 0);
  for (const auto& p : pairs) ++start[p.tf + 1];
  for (std::size_t c = 0; c < m.cols; ++c) start[c + 1] += start[c];
  core::Vec<std::size_t> pos(n_pairs);
  core::Vec<std::uint64_t> targets(n_pairs);
  {
    core::Vec<std::size_t> fill(start.begin(), start.end() - 1);
    for (std::size_t i = 0; i < n_pairs; ++i) {
      const std::size_t slot = fill[pairs[i].tf]++;
      pos[slot] = i;
      targets[slot] = pairs[i].target;
    }
  }
  core::Vec<Group> groups;
  for (std::size_t c = 0; c < m.cols; ++c)
    if (start[c + 1] > start[c]) groups.push_back({c, start[c], start[c + 1]});

  const bool flat = m.c_contiguous();
  double* out = rho.data();
  core::parallel_for(groups.size(), 1, [&](std::size_t b, std::size_t e) {
    core::Vec<double> scratch;
    for (std::size_t g = b; g < e; ++g) {
      const Group& grp = groups[g];
      const std::size_t k = grp.end - grp.begin;
      if (flat) {
        dense_group<true>(m, grp.tf, &targets[grp.begin], &pos[grp.begin], k, mask_dropouts, out, scratch);
      } else {
        dense_group<false>(m, grp.tf, &targets[grp.begin], &pos[grp.begin], k, mask_dropouts, out, scratch);
      }
    }
  });
  return rho;
}

core::Vec<double> correlations_sparse_csc(const core::CompressedView<float>& csc, std::uint64_t n_cells,
                                          const core::Vec<GenePair>& pairs, bool mask_dropouts) {
  const std::size_t n_pairs = pairs.size();
  core::Vec<double> rho(n_pairs, kNaN);
  if (n_pairs == 0) return rho;
  const std::uint64_t* off = csc.offsets;
  const std::int32_t* rows = csc.indices;
  const float* vals = csc.values;

  core::Vec<double> col_sum, col_sq;
  if (!mask_dropouts) {
    col_sum.assign(csc.n_major, 0.0);
    col_sq.assign(csc.n_major, 0.0);
    core::parallel_for(csc.n_major, 64, [&](std::size_t b, std::size_t e) {
      for (std::size_t c = b; c < e; ++c) {
        double s = 0.0, q = 0.0;
        for (std::uint64_t p = off[c]; p < off[c + 1]; ++p) {
          const double v = vals[p];
          s += v;
          q += v * v;
        }
        col_sum[c] = s;
        col_sq[c] = q;
      }
    });
  }
  const double n_all = static_cast<double>(n_cells);
  core::parallel_for(n_pairs, 256, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      const std::uint64_t f = pairs[i].tf, t = pairs[i].target;
      std::uint64_t pf = off[f], ef = off[f + 1], pt = off[t], et = off[t + 1];
      double n = 0.0, sx = 0.0, sy = 0.0, sxx = 0.0, syy = 0.0, sxy = 0.0;
      while (pf < ef && pt < et) {
        const std::int32_t rf = rows[pf], rt = rows[pt];
        if (rf == rt) {
          const double x = vals[pf], y = vals[pt];
          if (mask_dropouts) {
            n += 1.0;
            sx += x;
            sy += y;
            sxx += x * x;
            syy += y * y;
          }
          sxy += x * y;
          ++pf;
          ++pt;
        } else if (rf < rt) {
          ++pf;
        } else {
          ++pt;
        }
      }
      rho[i] = mask_dropouts ? pearson(n, sx, sy, sxx, syy, sxy)
                             : pearson(n_all, col_sum[f], col_sum[t], col_sq[f], col_sq[t], sxy);
    }
  });
  return rho;
}

core::Vec<std::int8_t> regulations_from_correlations(const core::Vec<double>& rho, double threshold) {
  core::Vec<std::int8_t> out(rho.size());
  for (std::size_t i = 0; i < rho.size(); ++i) {
    const double r = rho[i];
    out[i] = r > threshold ? 1 : (r < -threshold ? -1 : 0);
  }
  return out;
}

void check_csc_rows_sorted(const core::CompressedView<float>& csc) {
  for (std::size_t c = 0; c < csc.n_major; ++c) {
    for (std::uint64_t p = csc.offsets[c] + 1; p < csc.offsets[c + 1]; ++p) {
      if (!(csc.indices[p] > csc.indices[p - 1]))
        core::raise_value("CSC row indices must be sorted and unique within each gene column");
    }
  }
}

}  // namespace grn
