// Cell-scoring input checks. The value scans split the matrix into blocks on the pool and
// keep, per block, its maximum and whether it failed; a failure (and a maximum of zero,
// whose sign depends on which zero comes first) is then settled by the serial walk
// itself, so positions, texts and values are exactly the element-order ones.
#include "activity/scoring_checks.h"

#include <atomic>
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/alloc.h"
#include "core/error.h"
#include "core/format.h"
#include "core/parallel.h"
#include "core/simd.h"
#include "core/finite.h"
#include "core/text.h"

namespace activity {

namespace {

constexpr std::size_t kScanBlock = std::size_t{1} << 16;  // elements per pool item

// Maxima are taken over total-order keys (-0 just below +0): an integer maximum the
// compiler can vectorise, read back by value_of.
std::uint32_t key_of(float v) { return core::total_order_bits(std::bit_cast<std::uint32_t>(v)); }
float value_of(std::uint32_t key) { return std::bit_cast<float>(core::from_total_order_bits(key)); }

struct BlockScan {
  std::uint32_t max = 0;  // the smallest key
  bool failed = false;
};

// A flat run: whether some value is NaN or infinite, and the largest in value order. The
// body is compiled twice, for the baseline and for AVX2 (eight lanes and a real integer
// maximum); both give the same answer.
[[gnu::always_inline]] inline void scan_run_body(const float* p, std::size_t n, BlockScan& out) {
  std::uint32_t bad = 0;
  std::uint32_t best = out.max;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t b;
    std::memcpy(&b, p + i, sizeof b);
    bad |= (b & 0x7f800000) == 0x7f800000;
    best = std::max(best, core::total_order_bits(b));
  }
  out.max = best;
  out.failed = out.failed || bad != 0;
}

void scan_run_baseline(const float* p, std::size_t n, BlockScan& out) { scan_run_body(p, n, out); }
[[gnu::target("avx2")]] void scan_run_avx2(const float* p, std::size_t n, BlockScan& out) { scan_run_body(p, n, out); }

}  // namespace

void check_gene_count(std::uint64_t n_genes) {
  if (n_genes > std::numeric_limits<std::uint32_t>::max())
    core::raise_value(core::cat("n_genes = ", n_genes, " exceeds the 32-bit gene positions (at most 4294967295)"));
}

void check_regulon_count(std::size_t n_names, std::size_t n_lists) {
  if (n_names != n_lists)
    core::raise_value(core::cat("len(regulon_names)=", n_names, " mismatch len(regulon_gene_indices)=", n_lists));
}

void check_regulon_indices(const IndexLists& lists, std::uint64_t n_genes) {
  for (std::size_t r = 0; r < lists.size(); ++r)
    for (const std::uint64_t g : lists[r])
      if (g >= n_genes) core::raise_value(core::cat("regulon[", r, "] has gene index ", g, " >= n_genes ", n_genes));
}

float expression_max(const core::View2<float>& m, core::Simd simd) {
  if (m.empty()) return 0.0f;
  if (m.rows * m.cols <= kScanBlock) return core::validate_finite_array2_max(m);
  // Blocks of whole rows, or of whole columns read as rows of the transpose when columns
  // are the contiguous axis. A block whose rows are flat runs is scanned here; any other
  // goes through the shared walk.
  const bool by_rows = core::stride_magnitude(m.col_stride) <= core::stride_magnitude(m.row_stride);
  const core::View2<float> t = by_rows ? m
                                       : core::View2<float>{m.data, m.cols, m.rows, m.col_stride, m.row_stride};
  const std::size_t per_block = std::max<std::size_t>(1, kScanBlock / t.cols);
  const std::size_t n_blocks = (t.rows + per_block - 1) / per_block;
  const bool flat_rows = t.col_stride == static_cast<std::ptrdiff_t>(sizeof(float)) && t.aligned() &&
                         t.row_stride % static_cast<std::ptrdiff_t>(sizeof(float)) == 0;
  const auto scan_run = core::pick(simd, scan_run_baseline, scan_run_avx2);
  core::Vec<BlockScan> blocks(n_blocks);
  core::parallel_for_each(n_blocks, 1, [&](std::size_t b) {
    const std::size_t lo = b * per_block, hi = std::min(t.rows, lo + per_block);
    if (flat_rows) {
      for (std::size_t r = lo; r < hi; ++r)
        scan_run(reinterpret_cast<const float*>(t.data + static_cast<std::ptrdiff_t>(r) * t.row_stride), t.cols,
                 blocks[b]);
      return;
    }
    const core::View2<float> part{t.data + static_cast<std::ptrdiff_t>(lo) * t.row_stride, hi - lo, t.cols,
                                  t.row_stride, t.col_stride};
    try {
      blocks[b].max = key_of(core::validate_finite_array2_max(part));
    } catch (const core::Error&) {
      blocks[b].failed = true;
    }
  });
  std::uint32_t best = 0;
  for (const BlockScan& b : blocks) {
    if (b.failed) return core::validate_finite_array2_max(m);  // raises at the first one
    best = std::max(best, b.max);
  }
  const float v = value_of(best);
  // Zero has two faces; which one the row-major walk meets first, only the walk knows.
  if (v == 0.0f) return core::validate_finite_array2_max(m);
  return v;
}

namespace {

// Whether some row leaves a column unstored. Rows can only all be full when the stored
// count reaches n_cells x n_genes; duplicates can get there with columns still missing,
// so full-looking rows have their distinct columns counted.
bool has_unstored_column(const core::CompressedView<float>& csr, std::uint64_t n_genes) {
  std::uint64_t cells_x_genes;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(csr.n_major), n_genes, &cells_x_genes))
    cells_x_genes = std::numeric_limits<std::uint64_t>::max();
  if (cells_x_genes > csr.nnz) return true;
  // Here n_genes <= nnz, so a bit per column stays within the input's size.
  std::atomic<bool> gap{false};
  core::parallel_for(csr.n_major, 64, [&](std::size_t begin, std::size_t end) {
    core::Vec<std::uint64_t> seen(static_cast<std::size_t>((n_genes + 63) / 64), 0);
    for (std::size_t row = begin; row < end && !gap.load(std::memory_order_relaxed); ++row) {
      const std::uint64_t lo = csr.offsets[row], hi = csr.offsets[row + 1];
      std::uint64_t distinct = 0;
      for (std::uint64_t j = lo; j < hi; ++j) {
        const std::int32_t c = csr.indices[j];
        if (c < 0 || static_cast<std::uint64_t>(c) >= n_genes) continue;  // rewritten since checked
        std::uint64_t& word = seen[static_cast<std::size_t>(c) / 64];
        const std::uint64_t bit = std::uint64_t{1} << (c % 64);
        distinct += (word & bit) == 0;
        word |= bit;
      }
      for (std::uint64_t j = lo; j < hi; ++j) {
        const std::int32_t c = csr.indices[j];
        if (c >= 0 && static_cast<std::uint64_t>(c) < n_genes) seen[static_cast<std::size_t>(c) / 64] = 0;
      }
      if (distinct < n_genes) gap.store(true, std::memory_order_relaxed);
    }
  });
  return gap.load();
}

}  // namespace

namespace {

struct CsrBlockScan {
  std::uint32_t max = 0;  // a key_of, the smallest key at first
  bool bad_value = false, bad_col = false;
};

// Stored values and their columns: whether some value is NaN or infinite, whether some
// column falls outside [0, n_genes), and the largest value. Compiled like scan_run_body.
[[gnu::always_inline]] inline void scan_csr_body(const float* values, const std::int32_t* cols, std::size_t n,
                                                 std::uint32_t n_genes, CsrBlockScan& out) {
  std::uint32_t bad_value = 0, bad_col = 0;
  std::uint32_t best = out.max;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t b;
    std::memcpy(&b, values + i, sizeof b);
    bad_value |= (b & 0x7f800000) == 0x7f800000;
    best = std::max(best, core::total_order_bits(b));
    const std::int32_t c = cols[i];
    bad_col |= (c < 0) | (static_cast<std::uint32_t>(c) >= n_genes);
  }
  out.max = best;
  out.bad_value = bad_value != 0;
  out.bad_col = bad_col != 0;
}

void scan_csr_baseline(const float* v, const std::int32_t* c, std::size_t n, std::uint32_t g, CsrBlockScan& out) {
  scan_csr_body(v, c, n, g, out);
}
[[gnu::target("avx2")]] void scan_csr_avx2(const float* v, const std::int32_t* c, std::size_t n, std::uint32_t g,
                                            CsrBlockScan& out) {
  scan_csr_body(v, c, n, g, out);
}

}  // namespace

float csr_checked_max(const core::CompressedView<float>& csr, std::uint64_t n_genes, core::Simd simd) {
  if (csr.nnz == 0) return 0.0f;
  // Callers refuse larger counts first; clamping keeps the comparison honest regardless.
  const auto genes32 = static_cast<std::uint32_t>(std::min<std::uint64_t>(n_genes, 0xffffffffu));
  const std::size_t n_blocks = (csr.nnz + kScanBlock - 1) / kScanBlock;
  const auto scan = core::pick(simd, scan_csr_baseline, scan_csr_avx2);
  core::Vec<CsrBlockScan> blocks(n_blocks);
  core::parallel_for_each(n_blocks, 1, [&](std::size_t b) {
    const std::size_t lo = b * kScanBlock, n = std::min(csr.nnz - lo, kScanBlock);
    scan(csr.values + lo, csr.indices + lo, n, genes32, blocks[b]);
  });
  // A failing block is walked again in stored order for the first failure. (Should another
  // thread have repaired the value meanwhile, the walk finds nothing and the scan goes on.)
  const auto block_range = [&](std::size_t b) {
    return std::pair{b * kScanBlock, std::min(csr.nnz, (b + 1) * kScanBlock)};
  };
  for (std::size_t b = 0; b < n_blocks; ++b) {
    if (!blocks[b].bad_value) continue;
    for (auto [j, end] = block_range(b); j < end; ++j) {
      const float v = csr.values[j];
      if (!std::isfinite(v)) core::raise_value(core::cat("expression data contains NaN or Inf at position ", j, ": ", v));
    }
  }
  for (std::size_t b = 0; b < n_blocks; ++b) {
    if (!blocks[b].bad_col) continue;
    for (auto [j, end] = block_range(b); j < end; ++j) {
      const std::int32_t c = csr.indices[j];
      if (c < 0) core::raise_value(core::cat("col_idx[", j, "] = ", c, " must be non-negative"));
      if (static_cast<std::uint64_t>(c) >= n_genes)
        core::raise_value(core::cat("col_idx[", j, "] = ", c, " exceeds n_genes = ", n_genes));
    }
  }
  std::uint32_t best = 0;
  for (const CsrBlockScan& b : blocks) best = std::max(best, b.max);
  float stored = value_of(best);
  if (has_unstored_column(csr, n_genes)) return stored > 0.0f ? stored : 0.0f;
  // Every column stored: the maximum is the first stored value not below all others, so a
  // zero maximum keeps the sign of the first zero stored.
  if (stored == 0.0f) {
    for (std::size_t j = 0; j < csr.nnz; ++j) {
      if (csr.values[j] == 0.0f) return csr.values[j];
    }
  }
  return stored;
}

}  // namespace activity
