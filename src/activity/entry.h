// Regulon activity and specificity entry points (declarations for the registration list).
// Each section belongs to one family of functions.
#pragma once
#include <cstdint>
#include <vector>

#include "module/args.h"
#include "module/params.h"

namespace activity {

// ---- cell scoring and regulon staging

inline constexpr const char* kRaveloScoreDoc =
    "Compute per-cell Ravelo regulon activity.\n\n"
    "Parameters\n"
    "----------\n"
    "expression : (n_cells x n_genes) f32 matrix.\n"
    "regulon_names : list of regulon identifiers (length == n_regulons).\n"
    "regulon_gene_indices : per-regulon lists of gene indices; every index must be\n"
    "    below n_genes (enforced on the Python side).\n"
    "top_frac : fraction of top-ranked genes per cell used as the AUC cutoff\n"
    "    (0.05 is the method's customary default).\n\n"
    "Returns the (n_cells, n_regulons) f32 matrix of normalised recovery AUCs.";

// Binding for dense scoring: params names the Python arguments in the order call takes them, and
// gives top_frac's default as the text "0.05".
struct RaveloScore {
  static constexpr bind::Param params[] = {
      {"expression"}, {"regulon_names"}, {"regulon_gene_indices"}, {"top_frac", "0.05"}};
  // Checks run with the lock held, in this order: the gene count, the matrix maximum, the regulon
  // count, then the index bounds. Only the kernel runs without the lock. The result is a tuple of
  // the (cells x regulons) score matrix and that maximum. A top_frac outside (0, 1] panics in the
  // kernel. Every score is 0 when k = rank_limit(top_frac, n_genes) is 0, when there are no cells,
  // or when no regulon lists a gene.
  static bind::Obj call(bind::Array2<float> expression, bind::StrList regulon_names,
                        std::vector<std::vector<std::uint64_t>> regulon_gene_indices, float top_frac);
};

inline constexpr const char* kRaveloScoreSparseCsrDoc =
    "Sparse CSR Ravelo entry point. Keeps sparse AnnData inputs out of dense\n"
    "Python chunks while preserving dense Ravelo ranking semantics.";

// Sparse binding: the CSR parts arrive separately, and row_ptr comes in untyped.
struct RaveloScoreSparseCsr {
  static constexpr bind::Param params[] = {{"row_ptr"},       {"col_idx"},
                                           {"data"},          {"n_genes"},
                                           {"regulon_names"}, {"regulon_gene_indices"},
                                           {"top_frac", "0.05"}};
  // Offsets are converted only after col_idx and data are found flat and of equal length and the
  // regulon count passes. Per cell, positive values rank first, then zero-valued columns in column
  // order, then negative values. Entries whose column falls outside [0, n_genes) are skipped.
  // Returns (scores, max) like the dense form.
  static bind::Obj call(bind::Any row_ptr, bind::Array1<std::int32_t> col_idx, bind::Array1<float> data,
                        std::uint64_t n_genes, bind::StrList regulon_names,
                        std::vector<std::vector<std::uint64_t>> regulon_gene_indices, float top_frac);
};

inline constexpr const char* kStagePrepareRegulonIndicesDoc =
    "Map regulon gene names onto a feature axis.\n\n"
    "The Python side keeps the coercion of public regulon objects; this function owns\n"
    "the repeated hash-map lookup that Ravelo scoring and zandrel enrichment share.";

struct StagePrepareRegulonIndices {
  static constexpr bind::Param params[] = {{"gene_names"}, {"regulon_names"}, {"regulon_genes"}};
  // Raises when regulon_names and regulon_genes differ in length. Returns (kept names,
  // per-kept-regulon gene index lists, number dropped).
  static bind::Obj call(bind::StrList gene_names, bind::StrList regulon_names, bind::StrLists regulon_genes);
};

inline constexpr const char* kStagePrepareRegulonIndicesWithCoverageDoc =
    "Map regulon genes onto a feature axis and compute their coverage in a single\n"
    "hash-map pass.";

struct StagePrepareRegulonIndicesWithCoverage {
  static constexpr bind::Param params[] = {{"gene_names"}, {"regulon_names"}, {"regulon_genes"}};
  // Same mapping and tuple, with per-regulon found and total counts as arrays placed before the
  // dropped count.
  static bind::Obj call(bind::StrList gene_names, bind::StrList regulon_names, bind::StrLists regulon_genes);
};

inline constexpr const char* kStageRegulonCoverageCountsDoc =
    "Count how many genes from each regulon are present in a feature axis.";

struct StageRegulonCoverageCounts {
  static constexpr bind::Param params[] = {{"gene_names"}, {"regulon_genes"}};
  // Takes no regulon names, so it has no length check; returns the (n_found, n_total) arrays.
  static bind::Obj call(bind::StrList gene_names, bind::StrLists regulon_genes);
};

// ---- end of cell scoring and regulon staging

// ---- specificity: group coding, specificity scores, top regions per topic

// Both coding forms keep the interpreter lock for the whole call.
struct GroupCodesWithOrder {
  static constexpr bind::Param params[] = {{"labels"}, {"missing"}};
  // missing must be contiguous. Returns (codes, first_indices): an int32 code per cell, -1 where
  // missing, and for each code the first cell that carries it. Codes follow label byte order.
  static bind::Obj call(bind::StrList labels, bind::Flags missing);
};

struct GroupCodesWithNumericOrder {
  // numeric_values must be contiguous as well. Groups follow the total order of the value at each
  // label's first non-missing cell, with ties broken by label bytes.
  static constexpr bind::Param params[] = {{"labels"}, {"missing"}, {"numeric_values"}};
  static bind::Obj call(bind::StrList labels, bind::Flags missing, bind::Array1<double> numeric_values);
};

template <class T>
struct Rss {
  static constexpr bind::Param params[] = {{"auc"}, {"group_codes"}, {"n_groups"}};
  // group_codes must be contiguous, with one entry per auc row. Returns an (n_groups x auc
  // columns) float64 matrix.
  static bind::Obj call(bind::Array2<T> auc, bind::Array1<std::int32_t> group_codes, std::uint64_t n_groups);
};

template <class T>
struct CandidateTopIndices {
  static constexpr bind::Param params[] = {{"topic_peak"}, {"top_n"}};
  // Returns a (rows x min(top_n, columns)) array of column indices; no input is checked before the
  // lock is released.
  static bind::Obj call(bind::Array2<T> topic_peak, std::uint64_t top_n);
};

template <class T>
struct CandidateEnhancers {
  static constexpr bind::Param params[] = {{"topic_peak"}, {"topic_names"}, {"peak_names"}, {"top_n"}};
  // Name lengths must match rows and columns. Returns a dict from topic name to its list of top
  // peak names.
  static bind::Obj call(bind::Array2<T> topic_peak, bind::StrList topic_names, bind::StrList peak_names,
                        std::uint64_t top_n);
};

// ---- end of specificity

}  // namespace activity
