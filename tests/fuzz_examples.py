# One small valid argument set per registered function of _morvane, keyed by function
# name, for the fuzzer (test_fuzz.py) and the leak and concurrency checks
# (test_reliability.py). A new function adds its entry here; any registered function
# without one fails test_fuzz.py by name.
#
# An entry maps parameter names to values; parameters with a default may be left out
# (their default is taken from the text signature). An entry may also be a function of
# no arguments returning that mapping, for inputs that must be made fresh (files). Every
# example must succeed when called unchanged: the mutations start from a working call.
import numpy as np

_rng = np.random.default_rng(20240611)

EXAMPLES = {}


def _expression(cells, genes):
    # Non-negative with some exact zeros, so dropout masks and sparse forms differ.
    x = _rng.gamma(2.0, 1.0, size=(cells, genes)).astype(np.float32)
    x[_rng.random((cells, genes)) < 0.3] = 0.0
    return x


def _csc(dense):
    # Column-compressed form with sorted row indices, int64 column offsets.
    indptr, indices, data = [0], [], []
    for g in range(dense.shape[1]):
        rows = np.flatnonzero(dense[:, g])
        indices.extend(rows.tolist())
        data.extend(dense[rows, g].tolist())
        indptr.append(len(indices))
    return (np.array(indptr, dtype=np.int64), np.array(indices, dtype=np.int32),
            np.array(data, dtype=np.float32))


def _csc_args(dense):
    indptr, indices, data = _csc(dense)
    return {"indptr": indptr, "indices": indices, "data": data,
            "n_cells": dense.shape[0], "n_genes": dense.shape[1]}


# ---- network inference -----------------------------------------------------------------

_expr = _expression(12, 5)
_genes = [f"g{i}" for i in range(5)]
_grn_options = {"n_estimators": 12, "early_stop_window": 4, "seed": 7}

EXAMPLES["grn_infer"] = {
    "expression": _expr, "gene_names": _genes, "tf_names": ["g0", "g1", "TFX"], **_grn_options}
EXAMPLES["grn_infer_sparse_csc"] = {
    **_csc_args(_expr), "gene_names": _genes, "tf_names": ["g0", "g1", "TFX"], **_grn_options}

_pairs = {"tf_indices": np.array([0, 1, 1, 4], dtype=np.int64),
          "target_indices": np.array([2, 3, 0, 4], dtype=np.int64)}
EXAMPLES["grn_correlations_dense"] = {"expression": _expr, **_pairs}
EXAMPLES["grn_correlations_sparse_csc"] = {**_csc_args(_expr), **_pairs}

# ---- motif enrichment and pruning ------------------------------------------------------

_INT_SUFFIXES = {"_i16": np.int16, "_i32": np.int32, "_i64": np.int64}
_FLOAT_SUFFIXES = {"_f32": np.float32, "_f64": np.float64}

_n_motifs, _n_ranked = 4, 40
_full_rankings = np.stack([_rng.permutation(_n_ranked) for _ in range(_n_motifs)])
_motifs = [f"m{i}" for i in range(_n_motifs)]
_regulons = {"regulon_names": ["r0", "r1", "r2"],
             "regulon_gene_indices": [[0, 1, 2, 3], [5, 6, 7], []]}
_enrichment_options = {"top_frac": 0.25, "nes_min_motifs": 2}

for _suffix, _dtype in _INT_SUFFIXES.items():
    EXAMPLES["zandrel_enrichment_from_rankings" + _suffix] = {
        "rankings": _full_rankings.astype(_dtype), "motif_names": _motifs, **_regulons,
        **_enrichment_options}
    # Ten projected columns that keep their ranks in the full ranking of 40.
    EXAMPLES["zandrel_enrichment_from_projected_rankings" + _suffix] = {
        "rankings": _full_rankings[:, :10].astype(_dtype), "motif_names": _motifs, **_regulons,
        "rank_universe_size": _n_ranked, **_enrichment_options}

for _suffix, _dtype in _FLOAT_SUFFIXES.items():
    EXAMPLES["zandrel_rankings_to_i32" + _suffix] = {
        "rankings": _full_rankings[:3, :7].astype(_dtype)}

_prune_genes = [f"g{i}" for i in range(6)]
_prune_common = {
    "motif_names": ["m0", "m1", "m2"], "gene_names": _prune_genes,
    "candidate_names": ["r0", "r1", "r2"],
    "candidate_genes": [["g0", "g1", "g1", "g9"], ["g2", "g3", "g5"], ["g4"]],
    "pruned_regulons": ["r1", "r0", "r1", "rX"], "pruned_motifs": ["m0", "m1", "m2", "m0"],
    "min_genes": 1}
_prune_rankings = np.array([[5, 1, 1, 0, 7, 2], [0, 1, 2, 3, 4, 5], [3, 2, 9, 1, 0, 4]])

for _suffix, _dtype in {**_INT_SUFFIXES, **_FLOAT_SUFFIXES}.items():
    EXAMPLES["zandrel_prune_regulon_targets" + _suffix] = {
        "rankings": _prune_rankings.astype(_dtype), **_prune_common, "rank_cutoff": 3}
    EXAMPLES["zandrel_prune_regulon_targets_projected" + _suffix] = {
        "rankings": (_prune_rankings * 3).astype(_dtype), **_prune_common, "rank_cutoff": 10}

EXAMPLES["zandrel_prune_regulon_targets_unranked"] = {
    "candidate_names": _prune_common["candidate_names"],
    "candidate_genes": _prune_common["candidate_genes"],
    "pruned_regulons": _prune_common["pruned_regulons"], "min_genes": 2}

# ---- topic models -----------------------------------------------------------------------

# Five documents (one empty) over six words, int64 offsets.
_topic_rp = np.array([0, 3, 3, 5, 8, 9], dtype=np.int64)
_topic_ci = np.array([0, 2, 5, 1, 2, 0, 3, 4, 5], dtype=np.int32)
_topic_counts = np.array([1, 2, 1, 3, 1, 1, 2, 1, 4], dtype=np.float32)
_topic_csr = {"row_ptr": _topic_rp, "col_idx": _topic_ci, "n_words": 6}

EXAMPLES["topics_fit"] = {**_topic_csr, "counts": _topic_counts, "n_topics": 3, "batch_size": 2,
                          "n_passes": 2, "seed": 5}
EXAMPLES["topics_fit_gibbs"] = {**_topic_csr, "counts": _topic_counts, "n_topics": 3, "n_iters": 5,
                                "seed": 5, "n_threads": 2}
EXAMPLES["topics_npmi"] = {"topic_word": _rng.random((3, 6)).astype(np.float32), "n_topics": 3,
                           **_topic_csr, "top_n": 4}
EXAMPLES["topics_cell_assignment"] = {"cell_topic": _rng.random((5, 3)).astype(np.float32)}

# ---- regulon specificity ---------------------------------------------------------------

_labels = ["T cell", "B cell", "T cell", "NK", "B cell", "", "NK", "T cell"]
_missing = np.array([False, False, False, True, False, False, False, False])
EXAMPLES["specificity_group_codes_with_order"] = {"labels": _labels, "missing": _missing}
EXAMPLES["specificity_group_codes_with_numeric_order"] = {
    "labels": _labels, "missing": _missing,
    "numeric_values": np.array([2.0, 1.0, 2.0, 0.5, 1.0, -3.0, np.nan, 2.0])}

_auc = _rng.gamma(1.5, 1.0, size=(8, 5))
_auc[_rng.random((8, 5)) < 0.3] = 0.0
_codes = np.array([2, 0, 2, -1, 0, 1, 3, 2], dtype=np.int32)
_topic_peak = _rng.random((3, 12))
_topic_peak[0, 4] = _topic_peak[0, 7]  # a tie
for _suffix, _dtype in {"_f32": np.float32, "": np.float64}.items():
    EXAMPLES["specificity_rss" + _suffix] = {"auc": _auc.astype(_dtype), "group_codes": _codes, "n_groups": 4}
    EXAMPLES["specificity_candidate_top_indices" + _suffix] = {"topic_peak": _topic_peak.astype(_dtype), "top_n": 5}
    EXAMPLES["specificity_candidate_enhancers" + _suffix] = {
        "topic_peak": _topic_peak.astype(_dtype), "topic_names": ["Topic1", "Topic2", "Topic1"],
        "peak_names": [f"chr1:{100 * i}-{100 * i + 50}" for i in range(12)], "top_n": 5}

# ---- gene de-duplication ---------------------------------------------------------------

_DEDUPE_TYPES = {"_f32": np.float32, "_f64": np.float64, "_i32": np.int32, "_i64": np.int64,
                 "_u32": np.uint32, "_u64": np.uint64}
_dedupe_names = ["a", "b", "a", "c", "b"]
for _suffix, _dtype in _DEDUPE_TYPES.items():
    EXAMPLES["gene_dedupe_dense" + _suffix] = {
        "expression": np.arange(15).reshape(3, 5).astype(_dtype), "gene_names": _dedupe_names}
    EXAMPLES["gene_dedupe_sparse_csc" + _suffix] = {
        "indptr": np.array([0, 2, 3, 5, 5, 6], dtype=np.int64), "indices": np.array([3, 1, 0, 1, 3, 2], np.int32),
        "data": np.array([1, 2, 5, 10, 20, 7]).astype(_dtype), "n_rows": 4, "gene_names": _dedupe_names}
EXAMPLES["gene_duplicate_summary"] = {"gene_names": ["A", "B", "A", "C", "B", "A"], "max_examples": 2}

# ---- larger inputs for the concurrency checks ------------------------------------------
# Big enough that the functions that use the worker pool really split their loops; only
# needed where the example above is too small for that. Same rules as EXAMPLES.

LARGER_EXAMPLES = {}

_big_expr = _expression(300, 40)
_big_pairs = {"tf_indices": _rng.integers(0, 40, 400).astype(np.int64),
              "target_indices": _rng.integers(0, 40, 400).astype(np.int64)}
LARGER_EXAMPLES["grn_correlations_dense"] = {"expression": _big_expr, **_big_pairs}
LARGER_EXAMPLES["grn_correlations_sparse_csc"] = {**_csc_args(_big_expr), **_big_pairs}
_big_genes = [f"g{i}" for i in range(40)]
LARGER_EXAMPLES["grn_infer"] = {
    "expression": _big_expr[:60], "gene_names": _big_genes, "tf_names": _big_genes[:6],
    "n_estimators": 20, "early_stop_window": 5}

_big_rankings = np.stack([_rng.permutation(400) for _ in range(64)])
_big_regulons = {"regulon_names": [f"r{i}" for i in range(12)],
                 "regulon_gene_indices": [_rng.integers(0, 400, 30).tolist() for _ in range(12)]}
for _suffix, _dtype in _INT_SUFFIXES.items():
    LARGER_EXAMPLES["zandrel_enrichment_from_rankings" + _suffix] = {
        "rankings": _big_rankings.astype(_dtype), "motif_names": [f"m{i}" for i in range(64)],
        **_big_regulons, "top_frac": 0.1, "nes_min_motifs": 5}

_big_topic_docs = _rng.integers(0, 25, 120)
_big_topic_rp = np.concatenate([[0], np.cumsum(_big_topic_docs)]).astype(np.int64)
_big_topic_csr = {"row_ptr": _big_topic_rp, "col_idx": _rng.integers(0, 200, _big_topic_rp[-1]).astype(np.int32),
                  "counts": _rng.integers(0, 4, _big_topic_rp[-1]).astype(np.float32), "n_words": 200}
LARGER_EXAMPLES["topics_fit"] = {**_big_topic_csr, "n_topics": 8, "batch_size": 40, "n_passes": 2}
LARGER_EXAMPLES["topics_fit_gibbs"] = {**_big_topic_csr, "n_topics": 8, "n_iters": 4, "n_threads": 6}

_big_codes = _rng.integers(-1, 12, 700).astype(np.int32)
_big_auc = _rng.gamma(1.5, 1.0, size=(700, 40))
_big_topic_peak = _rng.random((24, 3000))
for _suffix, _dtype in {"_f32": np.float32, "": np.float64}.items():
    LARGER_EXAMPLES["specificity_rss" + _suffix] = {
        "auc": _big_auc.astype(_dtype), "group_codes": _big_codes, "n_groups": 12}
    LARGER_EXAMPLES["specificity_candidate_top_indices" + _suffix] = {
        "topic_peak": _big_topic_peak.astype(_dtype), "top_n": 200}
    LARGER_EXAMPLES["specificity_candidate_enhancers" + _suffix] = {
        "topic_peak": _big_topic_peak.astype(_dtype), "topic_names": [f"Topic{i}" for i in range(24)],
        "peak_names": [f"p{i}" for i in range(3000)], "top_n": 200}

# Rows long enough that a thread writing them meets the conversion and the selection of
# the pruning kernels mid-row (the racing-writer check).
_wide_rankings = np.stack([_rng.permutation(4000) for _ in range(48)])
for _suffix, _dtype in _FLOAT_SUFFIXES.items():
    LARGER_EXAMPLES["zandrel_rankings_to_i32" + _suffix] = {"rankings": _wide_rankings.astype(_dtype)}
_wide_prune = {
    "motif_names": [f"m{i}" for i in range(48)], "gene_names": [f"g{i}" for i in range(4000)],
    "candidate_names": ["r0", "r1"], "candidate_genes": [[f"g{i}" for i in range(0, 4000, 3)], ["g1", "g2"]],
    "pruned_regulons": ["r0"] * 48 + ["r1"], "pruned_motifs": [f"m{i}" for i in range(48)] + ["m0"],
    "min_genes": 1}
for _suffix, _dtype in {**_INT_SUFFIXES, **_FLOAT_SUFFIXES}.items():
    LARGER_EXAMPLES["zandrel_prune_regulon_targets" + _suffix] = {
        "rankings": _wide_rankings.astype(_dtype), **_wide_prune, "rank_cutoff": 700}

# ---- expectations ----------------------------------------------------------------------

# Functions allowed to raise the panic exception, with the message texts that may carry it
# (a substring of the message). Any other panic is a fault.
EXPECTED_PANICS = {
    # A factor present and zero cells, or more cells than the fit can count.
    "grn_infer": ("chunk_size must not be zero", "GRN supports at most 2^32-1 cells"),
    "grn_infer_sparse_csc": ("chunk_size must not be zero", "GRN supports at most 2^32-1 cells"),
    # Zero topics or iterations, too many topics for the sampler, or a model too large to address.
    "topics_fit": ("assertion failed: n_topics > 0", "capacity overflow"),
    "topics_fit_gibbs": ("n_topics must be > 0", "n_iters must be > 0", "supports at most", "capacity overflow"),
}

# Parameters whose value is an amount of work (passes, iterations) rather than a size: the
# fuzzer passes them no value above the limit here (a huge count is a valid, endless call)
# but still the values that fail conversion.
WORK_LIMITS = {
    "topics_fit": {"n_passes": 20},
    "topics_fit_gibbs": {"n_iters": 20},
}

# Functions whose results may differ in the last bits between runs (a parallel
# floating-point reduction); the concurrency check compares only their shapes. The
# variational topic fit reduces in a fixed order, so it is compared in full.
NONDETERMINISTIC = set()
