// Cell-scoring input checks. The value scans split the matrix into blocks on the pool and
// keep, per block, its maximum and whether it failed; a failure is then reported by the
// serial walk itself, so its position and text are exactly the element-order ones.
#include "activity/scoring_checks.h"

#include <atomic>
#include <cmath>
#include <limits>

#include "core/alloc.h"
#include "core/error.h"
#include "core/format.h"
#include "core/parallel.h"
#include "module/validators.h"

namespace activity {

namespace {

constexpr std::size_t kScanBlock = std::size_t{1} << 16;  // elements per pool item

std::ptrdiff_t magnitude(std::ptrdiff_t s) { return s < 0 ? -s : s; }

struct BlockMax {
  float max = 0.0f;
  bool failed = false;
};

// Maxima combined in block order, a block's value replacing the running one only when
// strictly larger: the element-order rule, given blocks in element order.
float combine(const core::Vec<BlockMax>& blocks) {
  float best = blocks[0].max;
  for (const BlockMax& b : blocks)
    if (b.max > best) best = b.max;
  return best;
}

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

float expression_max(const core::View2<float>& m) {
  if (m.empty()) return 0.0f;
  if (m.rows * m.cols <= kScanBlock) return core::validate_finite_array2_max(m);
  // Blocks of whole rows, or of whole columns when columns are the contiguous axis; a
  // column block is read as its transpose, so the shared walk takes its fast path.
  const bool by_rows = magnitude(m.col_stride) <= magnitude(m.row_stride);
  const std::size_t outer = by_rows ? m.rows : m.cols, inner = by_rows ? m.cols : m.rows;
  const std::size_t per_block = std::max<std::size_t>(1, kScanBlock / inner);
  const std::size_t n_blocks = (outer + per_block - 1) / per_block;
  core::Vec<BlockMax> blocks(n_blocks);
  core::parallel_for_each(n_blocks, 1, [&](std::size_t b) {
    const std::size_t lo = b * per_block, n = std::min(per_block, outer - lo);
    core::View2<float> part;
    if (by_rows) {
      part = {m.data + static_cast<std::ptrdiff_t>(lo) * m.row_stride, n, m.cols, m.row_stride, m.col_stride};
    } else {
      part = {m.data + static_cast<std::ptrdiff_t>(lo) * m.col_stride, n, m.rows, m.col_stride, m.row_stride};
    }
    try {
      blocks[b].max = core::validate_finite_array2_max(part);
    } catch (const core::Error&) {
      blocks[b].failed = true;
    }
  });
  for (const BlockMax& b : blocks)
    if (b.failed) return core::validate_finite_array2_max(m);  // raises at the first one
  const float best = combine(blocks);
  // Column blocks meet equal values out of row-major order; only zero has two faces.
  if (!by_rows && best == 0.0f) return core::validate_finite_array2_max(m);
  return best;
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

float csr_checked_max(const core::CompressedView<float>& csr, std::uint64_t n_genes) {
  if (csr.nnz == 0) return 0.0f;
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  struct Block {
    std::size_t bad_value_at = kNone, bad_col_at = kNone;
    float bad_value = 0.0f;
    std::int32_t bad_col = 0;
    float max = 0.0f;
  };
  const std::size_t n_blocks = (csr.nnz + kScanBlock - 1) / kScanBlock;
  core::Vec<Block> blocks(n_blocks);
  core::parallel_for_each(n_blocks, 1, [&](std::size_t b) {
    Block& out = blocks[b];
    const std::size_t lo = b * kScanBlock, hi = std::min(csr.nnz, lo + kScanBlock);
    float best = -std::numeric_limits<float>::infinity();
    bool first = true;
    for (std::size_t j = lo; j < hi; ++j) {
      const float v = csr.values[j];
      if (!std::isfinite(v)) {
        if (out.bad_value_at == kNone) {
          out.bad_value_at = j;
          out.bad_value = v;
        }
      } else if (first || v > best) {
        best = v;
        first = false;
      }
      const std::int32_t c = csr.indices[j];
      if ((c < 0 || static_cast<std::uint64_t>(c) >= n_genes) && out.bad_col_at == kNone) {
        out.bad_col_at = j;
        out.bad_col = c;
      }
    }
    out.max = best;
  });
  for (const Block& b : blocks)
    if (b.bad_value_at != kNone)
      core::raise_value(core::cat("expression data contains NaN or Inf at position ", b.bad_value_at, ": ", b.bad_value));
  for (const Block& b : blocks) {
    if (b.bad_col_at == kNone) continue;
    if (b.bad_col < 0) core::raise_value(core::cat("col_idx[", b.bad_col_at, "] = ", b.bad_col, " must be non-negative"));
    core::raise_value(core::cat("col_idx[", b.bad_col_at, "] = ", b.bad_col, " exceeds n_genes = ", n_genes));
  }
  float stored = blocks[0].max;
  for (const Block& b : blocks)
    if (b.max > stored) stored = b.max;
  if (has_unstored_column(csr, n_genes)) return stored > 0.0f ? stored : 0.0f;
  return stored;
}

}  // namespace activity
