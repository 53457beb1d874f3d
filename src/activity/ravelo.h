// Per-cell regulon activity: the recovery AUC of each regulon among a cell's best-ranked
// genes, from a dense cells x genes view or from CSR rows. Python-free. A cell's ranking
// is built from one packed integer key per gene (ordered value bits, then the gene), so
// every selection and sort below is plain integer order and ties need no extra rule.
//
// Both kernels borrow their inputs for the call, run the cells on the worker pool (each
// cell row written by one task, so results do not depend on the pool size) and return an
// n_cells x n_regulons buffer in row-major order, every row written (zeros when nothing
// ranks). They run with the interpreter lock released; a top_frac outside (0, 1] is a
// panic raised before any work. Inputs are expected checked (activity/scoring_checks.h); a
// value another thread changes meanwhile can change a score, never read outside the buffers.
#pragma once
#include <bit>
#include <cstdint>
#include <vector>

#include "core/alloc.h"
#include "core/simd.h"
#include "core/text.h"
#include "core/view.h"

namespace activity {

// Gene column lists of the regulons, in regulon order; a repeated index counts twice.
using IndexLists = std::vector<std::vector<std::uint64_t>>;

// One (column, value) entry of a row, packed: the high word holds the value's bits
// reordered so that a larger value gives a smaller word (-0 and +0 give the same one),
// the low word the column. Integer order of keys is the ranking order.
using EntryKey = std::uint64_t;

// The float32 total-order key, inverted, of the value with -0 read as +0: cell ranking
// ties the two zeros, where the total order sets -0 below +0.
inline std::uint32_t descending_value_bits(float v) {
  const std::uint32_t b = std::bit_cast<std::uint32_t>(v);
  return ~core::total_order_bits((b << 1) == 0 ? 0u : b);
}

inline EntryKey entry_key(std::uint32_t column, float value) {
  return (static_cast<EntryKey>(descending_value_bits(value)) << 32) | column;
}

inline std::uint32_t entry_column(EntryKey key) { return static_cast<std::uint32_t>(key); }

// True when entry a ranks before entry b: the larger value first, equal values (-0 and +0
// equal) by the smaller column.
inline bool compare_sparse_entry_desc(EntryKey a, EntryKey b) { return a < b; }

// Scores of every cell of `expression` (n_cells x n_genes, any strides; n_genes below
// 2^32) against every regulon (indices below n_genes). `simd` picks the instruction set of
// the row passes (core::pick); every choice gives the same scores.
core::RawVec<float> ravelo_view(const core::View2<float>& expression, const IndexLists& regulons, float top_frac,
                                core::Simd simd = core::best_simd());

// The same scores from CSR rows (offsets: n_cells + 1 converted row pointers; columns
// below n_genes < 2^32). A row storing each column at most once scores bit for bit as
// its dense form; a column stored twice takes a rank per stored entry.
core::RawVec<float> ravelo_sparse_csr(const core::CompressedView<float>& csr, std::uint64_t n_genes,
                                      const IndexLists& regulons, float top_frac);

}  // namespace activity
