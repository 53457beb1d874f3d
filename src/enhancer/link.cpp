// Linking runs in gene-major blocks: the genes that some peak's window reaches are copied,
// a group at a time, into contiguous per-gene vectors of all cells (from a dense matrix
// of any layout or from CSC columns, values unchanged), and the group's peaks, taken in
// the order of their first candidate gene, read those vectors while they sit in cache. A
// literal gather from cells x genes memory would miss cache on every product. Peaks whose
// window alone would overflow a block read the RNA in place instead.
#include "enhancer/link.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>

#include "core/buckets.h"
#include "core/checked.h"
#include "core/parallel.h"

namespace enhancer {

namespace {

// Float32 values in one block (256 MiB); a group of peaks shares one block.
constexpr std::size_t kBlockValues = std::size_t{1} << 26;
constexpr std::size_t kPeaksPerChunk = 128;  // neighbours share candidates: a chunk reads each vector once
constexpr std::size_t kStripGenes = 32;      // genes copied together, cell by cell, from a dense matrix
constexpr std::size_t kPrefetchRows = 8;

struct Link {
  std::uint32_t peak;
  std::uint32_t gene;
  std::int64_t distance;
  float correlation;
};

struct GeneStats {
  double sum;
  double std_dev;
};

std::int64_t sat_add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<std::int64_t>::max()
                                                     : std::numeric_limits<std::int64_t>::min();
  return r;
}
std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? std::numeric_limits<std::int64_t>::max()
                                                     : std::numeric_limits<std::int64_t>::min();
  return r;
}

// Population standard deviation from raw sums; NaN and negative variances give 0.
double deviation(double sum, double sq, double n) {
  const double mean = sum / n;
  const double var = sq / n - mean * mean;
  return var > 0.0 ? std::sqrt(var) : 0.0;
}

// ---- reading RNA

// A gene column as a function of the cell, each value widened to float64.
struct BlockCol {
  const float* v;
  double operator()(std::uint32_t r) const { return v[r]; }
};
struct StridedCol {
  const std::byte* base;
  std::ptrdiff_t row_stride;
  double operator()(std::uint32_t r) const {
    return core::load<float>(base + static_cast<std::ptrdiff_t>(r) * row_stride);
  }
};
// Absent cells read as 0, which adds nothing to a float64 sum that starts at +0.0.
struct SparseCol {
  const std::int32_t* rows;
  const float* values;
  std::size_t n;
  double operator()(std::uint32_t r) const {
    const std::int32_t* it = std::lower_bound(rows, rows + n, static_cast<std::int32_t>(r));
    return (it != rows + n && *it == static_cast<std::int32_t>(r)) ? values[it - rows] : 0.0;
  }
};

// One block slot per gene row: (RNA column, slot), ordered by column so a copy from a
// row-major matrix walks each row forwards.
struct SlotCol {
  std::uint32_t col;
  std::uint32_t slot;
};

// Both sources copy a group's genes into gene-major vectors and fill each slot's
// statistics in the same pass, summing in cell order as the direct reads do.
struct DenseSource {
  const core::View2<float>& rna;

  std::uint64_t n_cells() const { return rna.rows; }
  std::uint64_t n_cols() const { return rna.cols; }

  // Strips of genes adjacent in column order, each walked over all cells in order: a
  // strip's values of one cell share a few cache lines, and its sums stay sequential.
  void build(const SlotCol* by_col, std::size_t n_slots, float* block, std::size_t stride, GeneStats* stats) const {
    const std::size_t n = rna.rows;
    const std::size_t n_strips = (n_slots + kStripGenes - 1) / kStripGenes;
    const bool flat = rna.c_contiguous() && !rna.empty();
    core::parallel_for_each(n_strips, 1, [&](std::size_t t) {
      const std::size_t k0 = t * kStripGenes, kn = std::min(n_slots - k0, kStripGenes);
      float* dst[kStripGenes];
      std::size_t col[kStripGenes];
      double sum[kStripGenes] = {}, sq[kStripGenes] = {};
      for (std::size_t k = 0; k < kn; ++k) {
        dst[k] = block + by_col[k0 + k].slot * stride;
        col[k] = by_col[k0 + k].col;
      }
      const auto add = [&](std::size_t k, std::size_t r, float v) {
        dst[k][r] = v;
        const double x = v;
        sum[k] += x;
        sq[k] += x * x;
      };
      if (flat) {
        const float* base = rna.ptr();
        const std::size_t cols = rna.cols;
        // The strip's columns (ascending) as runs of at most 16 floats: whatever a row's
        // alignment, a run lies on at most two cache lines, those of its ends.
        std::size_t run_first[kStripGenes], run_last[kStripGenes];
        std::size_t n_runs = 0;
        for (std::size_t k = 0; k < kn; ++k) {
          if (n_runs == 0 || col[k] > run_first[n_runs - 1] + 15) run_first[n_runs++] = col[k];
          run_last[n_runs - 1] = col[k];
        }
        for (std::size_t r = 0; r < n; ++r) {
          if (r + kPrefetchRows < n) {
            const float* ahead = base + (r + kPrefetchRows) * cols;
            for (std::size_t j = 0; j < n_runs; ++j) {
              __builtin_prefetch(ahead + run_first[j]);
              __builtin_prefetch(ahead + run_last[j]);
            }
          }
          const float* row = base + r * cols;
          for (std::size_t k = 0; k < kn; ++k) add(k, r, row[col[k]]);
        }
      } else {
        for (std::size_t r = 0; r < n; ++r)
          for (std::size_t k = 0; k < kn; ++k) add(k, r, rna(r, col[k]));
      }
      for (std::size_t k = 0; k < kn; ++k) stats[by_col[k0 + k].slot] = {sum[k], deviation(sum[k], sq[k], double(n))};
    });
  }

  GeneStats direct_stats(std::uint32_t col) const {
    const StridedCol x = direct_col(col);
    double s = 0.0, q = 0.0;
    for (std::size_t r = 0; r < rna.rows; ++r) {
      const double v = x(static_cast<std::uint32_t>(r));
      s += v;
      q += v * v;
    }
    return {s, deviation(s, q, static_cast<double>(rna.rows))};
  }

  StridedCol direct_col(std::uint32_t col) const {
    return {rna.data + static_cast<std::ptrdiff_t>(col) * rna.col_stride, rna.row_stride};
  }
};

struct SparseSource {
  const core::CompressedView<float>& rna;

  std::uint64_t n_cells() const { return rna.n_minor; }
  std::uint64_t n_cols() const { return rna.n_major; }

  // The statistics come from the stored values: the absent cells' zeros would not change them.
  void build(const SlotCol* by_col, std::size_t n_slots, float* block, std::size_t stride, GeneStats* stats) const {
    const std::size_t n = rna.n_minor;
    const std::size_t grain = std::max<std::size_t>(1, 65536 / (n + 1));
    core::parallel_for(n_slots, grain, [&](std::size_t k0, std::size_t k1) {
      for (std::size_t k = k0; k < k1; ++k) {
        float* dst = block + by_col[k].slot * stride;
        std::fill(dst, dst + n, 0.0f);
        const std::uint32_t c = by_col[k].col;
        double sum = 0.0, sq = 0.0;  // as direct_stats sums them
        for (std::uint64_t i = rna.offsets[c]; i < rna.offsets[c + 1]; ++i) {
          const auto r = static_cast<std::uint32_t>(rna.indices[i]);
          const float v = rna.values[i];
          if (r < n) dst[r] = v;
          const double x = v;
          sum += x;
          sq += x * x;
        }
        stats[by_col[k].slot] = {sum, deviation(sum, sq, static_cast<double>(n))};
      }
    });
  }

  // Sums over the stored values in storage order (ascending rows): the zeros of the
  // absent cells would leave them unchanged.
  GeneStats direct_stats(std::uint32_t col) const {
    double s = 0.0, q = 0.0;
    for (std::uint64_t i = rna.offsets[col]; i < rna.offsets[col + 1]; ++i) {
      const double v = rna.values[i];
      s += v;
      q += v * v;
    }
    return {s, deviation(s, q, static_cast<double>(rna.n_minor))};
  }

  SparseCol direct_col(std::uint32_t col) const {
    const std::uint64_t b = rna.offsets[col], e = rna.offsets[col + 1];
    return {rna.indices + b, rna.values + b, static_cast<std::size_t>(e - b)};
  }
};

// ---- peaks and their candidate genes

// A code's gene rows: the last maximal run of that code in the gene arrays.
struct Run {
  std::int32_t code;
  std::uint64_t first, end;
};

core::Vec<Run> chrom_runs(core::View1<std::int32_t> codes) {
  core::Vec<Run> runs;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    const std::int32_t c = codes[i];
    if (runs.empty() || runs.back().code != c) {
      runs.push_back({c, i, i + 1});
    } else {
      runs.back().end = i + 1;
    }
  }
  std::sort(runs.begin(), runs.end(),
            [](const Run& x, const Run& y) { return x.code != y.code ? x.code < y.code : x.first < y.first; });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (i + 1 < runs.size() && runs[i + 1].code == runs[i].code) continue;
    runs[kept++] = runs[i];
  }
  runs.resize(kept);
  return runs;
}

// Candidate gene rows [a, b) and the ATAC column of one peak.
struct Window {
  std::uint64_t a, b;
  std::int64_t centre;
  std::uint64_t col;  // n_cols when the column cannot be read
};

core::Vec<Window> peak_windows(const LinkInputs& in, const core::Vec<Run>& runs, const core::Vec<std::int64_t>& tss,
                               std::int64_t max_distance) {
  const std::size_t n_peaks = in.peak_chrom_codes.size();
  const std::uint64_t n_cols = in.atac_offsets.size() - 1;
  core::Vec<Window> w(n_peaks);
  core::parallel_for(n_peaks, 4096, [&](std::size_t p0, std::size_t p1) {
    for (std::size_t p = p0; p < p1; ++p) {
      const std::uint64_t col = in.atac_peak_cols ? (*in.atac_peak_cols)[p] : p;
      const std::int64_t s = in.peak_starts[p], e = in.peak_ends[p];
      const std::int64_t centre = sat_add(s, sat_sub(e, s) / 2);
      w[p] = {0, 0, centre, col < n_cols ? col : n_cols};
      const std::int32_t code = in.peak_chrom_codes[p];
      const auto run = std::lower_bound(runs.begin(), runs.end(), code,
                                        [](const Run& r, std::int32_t c) { return r.code < c; });
      if (run == runs.end() || run->code != code) continue;
      const std::int64_t lower = sat_sub(centre, max_distance);
      const std::int64_t upper = sat_add(sat_add(centre, max_distance), 1);
      const std::int64_t* first = tss.data() + run->first;
      const std::int64_t* end = tss.data() + run->end;
      w[p].a = std::partition_point(first, end, [&](std::int64_t t) { return t < lower; }) - tss.data();
      w[p].b = std::partition_point(first, end, [&](std::int64_t t) { return t < upper; }) - tss.data();
    }
  });
  return w;
}

// Peaks with candidates, by first candidate row and then peak row.
core::Vec<std::size_t> peaks_in_gene_order(const core::Vec<Window>& w, std::size_t n_gene_rows) {
  core::Vec<std::uint64_t> first_row(w.size());
  for (std::size_t p = 0; p < w.size(); ++p) first_row[p] = w[p].a < w[p].b ? w[p].a : n_gene_rows;  // none: left out
  return core::bucket_positions(first_row, core::bucket_offsets(first_row, n_gene_rows));
}

// A run of peaks that share one set of block slots. The slots hold gene rows in
// ascending order, the union of the peaks' candidate ranges; a peak's candidates take
// consecutive slots from its slot_base.
struct Member {
  std::uint32_t peak;
  std::uint32_t slot_base;
};
struct Group {
  std::size_t member_begin, member_end;
  std::size_t slot_begin, slot_end;  // into the gene rows by slot
  bool blocked;
};

struct Plan {
  core::Vec<Member> members;
  core::Vec<std::uint32_t> slot_genes;  // gene row per slot, group after group
  core::Vec<Group> groups;
};

// Groups of peaks (taken in `order`) whose union of candidate genes fits a block; peaks
// that alone would not fit form one last group read in place.
Plan plan_groups(const core::Vec<Window>& w, const core::Vec<std::size_t>& order, std::uint64_t n_cells) {
  const std::uint64_t max_genes = kBlockValues / n_cells;  // genes per block; 0 when a cell vector is too long
  Plan plan;
  plan.members.reserve(order.size());
  struct Builder {
    Plan& plan;
    bool blocked;
    std::uint64_t covered = 0, run_gene = 0;  // union so far ends at `covered`; its last run starts at run_gene
    std::size_t run_slot = 0;
    bool open = false;

    std::uint64_t slots() const { return plan.slot_genes.size() - plan.groups.back().slot_begin; }
    void start() {
      const std::size_t m = plan.members.size(), s = plan.slot_genes.size();
      plan.groups.push_back({m, m, s, s, blocked});
      covered = run_gene = 0;
      run_slot = s;
      open = true;
    }
    void finish() {
      if (!open) return;
      plan.groups.back().member_end = plan.members.size();
      plan.groups.back().slot_end = plan.slot_genes.size();
      open = false;
    }
    std::uint64_t new_genes(const Window& x) const {
      if (!open) return x.b - x.a;
      const std::uint64_t from = std::max(x.a, covered);
      return x.b > from ? x.b - from : 0;
    }
    void add(std::uint32_t p, const Window& x) {
      if (!open || x.a >= covered) {
        run_gene = x.a;
        run_slot = plan.slot_genes.size();
        covered = x.a;
      }
      for (std::uint64_t g = covered; g < x.b; ++g) plan.slot_genes.push_back(static_cast<std::uint32_t>(g));
      covered = std::max(covered, x.b);
      const std::size_t base = run_slot + (x.a - run_gene) - plan.groups.back().slot_begin;
      plan.members.push_back({p, static_cast<std::uint32_t>(base)});
    }
  };
  Builder blocked{plan, true};
  for (const std::size_t p : order) {
    const Window& x = w[p];
    if (x.b - x.a > max_genes) continue;
    if (!blocked.open || blocked.slots() + blocked.new_genes(x) > max_genes) {
      blocked.finish();
      blocked.start();
    }
    blocked.add(static_cast<std::uint32_t>(p), x);
  }
  blocked.finish();
  Builder direct{plan, false};
  for (const std::size_t p : order) {
    const Window& x = w[p];
    if (x.b - x.a <= max_genes) continue;
    if (!direct.open) direct.start();
    direct.add(static_cast<std::uint32_t>(p), x);
  }
  direct.finish();
  return plan;
}

// ---- one peak

struct Scratch {
  core::Vec<std::uint32_t> rows;
  core::Vec<double> ys;
  core::Vec<double> den;
  core::Vec<double> cross;
  core::Vec<std::uint32_t> pending;
};

// Sums of (gene value x ATAC value) over the peak's entries in storage order, for the
// candidates listed in `pending`; four genes at a time so their chains overlap.
template <class MakeCol>
void cross_products(const MakeCol& col_of, const std::uint32_t* pending, std::size_t n_pending,
                    const std::uint32_t* rows, const double* ys, std::size_t n, double* out) {
  std::size_t t = 0;
  for (; t + 4 <= n_pending; t += 4) {
    const auto c0 = col_of(pending[t]), c1 = col_of(pending[t + 1]);
    const auto c2 = col_of(pending[t + 2]), c3 = col_of(pending[t + 3]);
    double b0 = 0.0, b1 = 0.0, b2 = 0.0, b3 = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
      const std::uint32_t r = rows[k];
      const double y = ys[k];
      b0 += c0(r) * y;
      b1 += c1(r) * y;
      b2 += c2(r) * y;
      b3 += c3(r) * y;
    }
    out[pending[t]] = b0;
    out[pending[t + 1]] = b1;
    out[pending[t + 2]] = b2;
    out[pending[t + 3]] = b3;
  }
  for (; t < n_pending; ++t) {
    const auto c = col_of(pending[t]);
    double b = 0.0;
    for (std::size_t k = 0; k < n; ++k) b += c(rows[k]) * ys[k];
    out[pending[t]] = b;
  }
}

struct PeakContext {
  const LinkInputs& in;
  const core::Vec<std::int64_t>& tss;
  std::uint64_t n_cells;
  float min_abs_corr;
};

// Appends the peak's surviving links in ascending gene row. col_of(j) reads candidate j
// (gene row w.a + j); stats[j] are its statistics.
template <class MakeCol>
void link_peak(const PeakContext& ctx, std::uint32_t p, const Window& w, const GeneStats* stats,
               const MakeCol& col_of, Scratch& sc, core::Vec<Link>& out) {
  const double n = static_cast<double>(ctx.n_cells);
  std::uint64_t begin = 0, end = 0;
  if (w.col + 1 < ctx.in.atac_offsets.size()) {
    begin = ctx.in.atac_offsets[w.col];
    end = ctx.in.atac_offsets[w.col + 1];
  }
  const std::size_t n_entries = static_cast<std::size_t>(end - begin);
  if (sc.rows.size() < n_entries) {
    sc.rows.resize(n_entries);
    sc.ys.resize(n_entries);
  }
  const std::int32_t* idx = ctx.in.atac_indices.flat();
  const float* val = ctx.in.atac_data.flat();
  double x_sum = 0.0, x_sq = 0.0;
  std::size_t m = 0;
  for (std::uint64_t i = begin; i < end; ++i) {
    const double y = val[i];
    x_sum += y;
    x_sq += y * y;
    const auto r = static_cast<std::uint32_t>(idx[i]);
    if (r < ctx.n_cells) {  // always, unless another thread rewrote the rows since they were checked
      sc.rows[m] = r;
      sc.ys[m] = y;
      ++m;
    }
  }
  const double d = deviation(x_sum, x_sq, n);

  const std::size_t n_cand = static_cast<std::size_t>(w.b - w.a);
  if (sc.den.size() < n_cand) {
    sc.den.resize(n_cand);
    sc.cross.resize(n_cand);
    sc.pending.resize(n_cand);
  }
  std::size_t n_pending = 0;
  for (std::size_t j = 0; j < n_cand; ++j) {
    sc.den[j] = stats[j].std_dev * d;
    if (sc.den[j] > 0.0) sc.pending[n_pending++] = static_cast<std::uint32_t>(j);
  }
  cross_products(col_of, sc.pending.data(), n_pending, sc.rows.data(), sc.ys.data(), m, sc.cross.data());

  const double x_mean = x_sum / n;
  for (std::size_t j = 0; j < n_cand; ++j) {
    float r = 0.0f;
    if (sc.den[j] > 0.0) r = core::narrow_to_f32(((sc.cross[j] / n) - (stats[j].sum / n) * x_mean) / sc.den[j]);
    if (!(ctx.min_abs_corr <= std::fabs(r))) continue;
    const std::uint64_t g = w.a + j;
    out.push_back({p, static_cast<std::uint32_t>(g), sat_sub(w.centre, ctx.tss[g]), r});
  }
}

// ---- groups

// Floats per gene vector in a block: whole cache lines.
std::size_t block_stride(std::uint64_t n_cells) { return static_cast<std::size_t>((n_cells + 15) / 16 * 16); }

template <class Source>
void run_group(const Source& src, const PeakContext& ctx, const Plan& plan, const Group& g,
               const core::Vec<Window>& w, const core::Vec<std::uint32_t>& gene_cols, float* block,
               core::Vec<core::Vec<Link>>& chunks) {
  const std::size_t n_slots = g.slot_end - g.slot_begin;
  const std::uint32_t* slot_genes = plan.slot_genes.data() + g.slot_begin;
  const std::size_t n = static_cast<std::size_t>(ctx.n_cells);
  core::Vec<GeneStats> stats(n_slots);

  const std::size_t n_members = g.member_end - g.member_begin;
  const std::size_t n_chunks = (n_members + kPeaksPerChunk - 1) / kPeaksPerChunk;
  const std::size_t first_chunk = chunks.size();
  chunks.resize(first_chunk + n_chunks);
  const auto link_all = [&](const auto& col_at_slot) {
    core::parallel_for_each(n_chunks, 1, [&](std::size_t c) {
      Scratch sc;
      core::Vec<Link>& out = chunks[first_chunk + c];
      const std::size_t m0 = g.member_begin + c * kPeaksPerChunk;
      const std::size_t m1 = std::min(g.member_end, m0 + kPeaksPerChunk);
      for (std::size_t k = m0; k < m1; ++k) {
        const Member& mb = plan.members[k];
        const auto col_of = [&](std::uint32_t j) { return col_at_slot(mb.slot_base + j); };
        link_peak(ctx, mb.peak, w[mb.peak], stats.data() + mb.slot_base, col_of, sc, out);
      }
    });
  };

  if (g.blocked) {
    const std::size_t stride = block_stride(n);
    core::Vec<SlotCol> by_col(n_slots);
    for (std::size_t s = 0; s < n_slots; ++s) by_col[s] = {gene_cols[slot_genes[s]], static_cast<std::uint32_t>(s)};
    std::sort(by_col.begin(), by_col.end(),
              [](const SlotCol& x, const SlotCol& y) { return x.col != y.col ? x.col < y.col : x.slot < y.slot; });
    src.build(by_col.data(), n_slots, block, stride, stats.data());
    link_all([&](std::size_t s) { return BlockCol{block + s * stride}; });
  } else {
    core::parallel_for_each(n_slots, 1, [&](std::size_t s) { stats[s] = src.direct_stats(gene_cols[slot_genes[s]]); });
    link_all([&](std::size_t s) { return src.direct_col(gene_cols[slot_genes[s]]); });
  }
}

bool link_before(const Link& x, const Link& y) {
  const std::uint32_t ax = std::bit_cast<std::uint32_t>(x.correlation) & 0x7fffffffu;
  const std::uint32_t ay = std::bit_cast<std::uint32_t>(y.correlation) & 0x7fffffffu;
  if (ax != ay) return ax > ay;
  if (x.peak != y.peak) return x.peak < y.peak;
  return x.gene < y.gene;
}

// Runs sorted in parallel, then merged pairwise; the order is total (a pair occurs once),
// so the run length only changes the speed.
void sort_links(core::Vec<Link>& links) {
  constexpr std::size_t kRun = std::size_t{1} << 14;
  const std::size_t n = links.size();
  const std::size_t n_runs = (n + kRun - 1) / kRun;
  core::parallel_for_each(n_runs, 1, [&](std::size_t i) {
    std::sort(links.begin() + i * kRun, links.begin() + std::min(n, (i + 1) * kRun), link_before);
  });
  if (n_runs < 2) return;
  core::Vec<Link> other(n);
  Link* src = links.data();
  Link* dst = other.data();
  for (std::size_t width = kRun; width < n; width *= 2) {
    core::parallel_for_each((n + 2 * width - 1) / (2 * width), 1, [&](std::size_t i) {
      const std::size_t lo = 2 * width * i, mid = std::min(n, lo + width), hi = std::min(n, lo + 2 * width);
      std::merge(src + lo, src + mid, src + mid, src + hi, dst + lo, link_before);
    });
    std::swap(src, dst);
  }
  if (src != links.data()) links.swap(other);
}

template <class Source>
LinkRows link_with(const Source& src, const LinkInputs& in, std::int64_t max_distance, float min_abs_corr) {
  LinkRows out;
  const std::uint64_t n_cells = src.n_cells();
  const std::size_t n_peaks = in.peak_chrom_codes.size();
  const std::size_t n_gene_rows = in.gene_rna_cols.size();
  if (n_cells == 0 || n_peaks == 0 || n_gene_rows == 0 || max_distance < 0) return out;

  // Own copies of what is read more than once, so a concurrent writer cannot make two
  // reads of one value disagree. A column rewritten since the checks reads column 0: a
  // wrong number, never a read outside the matrix (the checks passed, so it has columns).
  core::Vec<std::int64_t> tss(n_gene_rows);
  core::Vec<std::uint32_t> gene_cols(n_gene_rows);
  for (std::size_t i = 0; i < n_gene_rows; ++i) {
    tss[i] = in.gene_tss[i];
    const std::uint32_t c = in.gene_rna_cols[i];
    gene_cols[i] = c < src.n_cols() ? c : 0;
  }
  const core::Vec<Run> runs = chrom_runs(in.gene_chrom_codes);
  const core::Vec<Window> windows = peak_windows(in, runs, tss, max_distance);
  const core::Vec<std::size_t> order = peaks_in_gene_order(windows, n_gene_rows);
  const Plan plan = plan_groups(windows, order, n_cells);

  const PeakContext ctx{in, tss, n_cells, min_abs_corr};
  // One block for all groups: fresh pages cost a fault each, so they are touched once.
  std::size_t block_values = 0;
  for (const Group& g : plan.groups)
    if (g.blocked) block_values = std::max(block_values, core::mul_size(g.slot_end - g.slot_begin, block_stride(n_cells)));
  core::RawVec<float> block(block_values);  // written in full before it is read
  core::Vec<core::Vec<Link>> chunks;
  for (const Group& g : plan.groups) run_group(src, ctx, plan, g, windows, gene_cols, block.data(), chunks);

  std::size_t n_links = 0;
  for (const auto& c : chunks) n_links += c.size();
  core::Vec<Link> links;
  links.reserve(n_links);
  for (auto& c : chunks) {
    links.insert(links.end(), c.begin(), c.end());
    core::Vec<Link>().swap(c);
  }
  sort_links(links);

  out.peaks.resize(n_links);
  out.genes.resize(n_links);
  out.distances.resize(n_links);
  out.correlations.resize(n_links);
  for (std::size_t i = 0; i < n_links; ++i) {
    out.peaks[i] = links[i].peak;
    out.genes[i] = links[i].gene;
    out.distances[i] = links[i].distance;
    out.correlations[i] = links[i].correlation;
  }
  return out;
}

}  // namespace

LinkRows link_pearson_dense(const core::View2<float>& rna, const LinkInputs& in, std::int64_t max_distance,
                            float min_abs_corr) {
  return link_with(DenseSource{rna}, in, max_distance, min_abs_corr);
}

LinkRows link_pearson_sparse(const core::CompressedView<float>& rna, const LinkInputs& in,
                             std::int64_t max_distance, float min_abs_corr) {
  return link_with(SparseSource{rna}, in, max_distance, min_abs_corr);
}

}  // namespace enhancer
