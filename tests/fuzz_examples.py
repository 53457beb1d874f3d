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

# ---- enhancer linking ------------------------------------------------------------------


def _link_case(cells, peaks, genes, chroms):
    # Peaks and genes on a few chromosomes (the last without genes), genes in linking
    # order, ATAC as a CSC triplet with int64 column offsets.
    acc = _expression(cells, peaks)
    starts = _rng.integers(0, 5000, peaks).astype(np.int64)
    g_codes = np.sort(_rng.integers(0, chroms, genes)).astype(np.int32)
    tss = np.zeros(genes, np.int64)
    for c in range(chroms):
        tss[g_codes == c] = np.sort(_rng.integers(0, 5000, (g_codes == c).sum()))
    indptr, indices, data = _csc(acc)
    return {"atac_indptr": indptr, "atac_indices": indices, "atac_data": data,
            "peak_chrom_codes": _rng.integers(0, chroms + 1, peaks).astype(np.int32),
            "peak_starts": starts, "peak_ends": starts + _rng.integers(0, 400, peaks),
            "gene_chrom_codes": g_codes, "gene_tss": tss,
            "gene_rna_cols": _rng.integers(0, genes, genes).astype(np.uint32),
            "max_distance": 1500, "min_abs_corr": 0.05}


def _sparse_rna(rna):
    indptr, indices, data = _csc(rna)
    return {"rna_indptr": indptr, "rna_indices": indices, "rna_data": data,
            "n_cells": rna.shape[0], "n_rna_genes": rna.shape[1]}


_link = _link_case(8, 6, 5, 2)
_link_rna = _expression(8, 5)
EXAMPLES["enhancer_link_pearson"] = {"rna": _link_rna, **_link,
                                     "atac_peak_cols": np.array([0, 1, 2, 3, 4, 0], np.uint32)}
EXAMPLES["enhancer_link_pearson_sparse_rna"] = {**_sparse_rna(_link_rna), **_link}
EXAMPLES["enhancer_normalise_chrom_codes"] = {
    "gene_chroms": ["chr2", "chr10", "chrX", " chrM"], "peak_chroms": ["chr1", "2", "MT", "chrY"]}
EXAMPLES["enhancer_parse_peak_names"] = {"names": ["chr1:100-200", "chr2_5_90", "chrUn.7-1-2"]}
EXAMPLES["enhancer_prepare_gene_order"] = {
    "peak_chrom_codes": np.array([0, 2, 2], np.int32), "gene_chrom_codes": np.array([1, 0, 1, 0], np.int32),
    "gene_tss": np.array([50, 20, 10, 20], np.int64), "gene_source_cols": np.array([3, 1, 3, 0], np.uint32)}
EXAMPLES["enhancer_align_cell_indices"] = {"rna_cells": ["A", "B", "C", "A"], "atac_cells": ["C", "A", "C"]}
EXAMPLES["enhancer_match_gene_coords_to_rna"] = {
    "rna_gene_names": ["G1", "G2", "G1"], "gene_coord_names": ["G1", "G3", "G2"]}
EXAMPLES["enhancer_match_peak_coords_to_atac"] = {
    "atac_peak_names": ["P1", "P2", "P3"], "peak_coord_names": ["P3", "P1", "P3"]}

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

_big_link = _link_case(200, 400, 80, 3)
_big_link_rna = _expression(200, 80)
LARGER_EXAMPLES["enhancer_link_pearson"] = {"rna": _big_link_rna, **_big_link}
LARGER_EXAMPLES["enhancer_link_pearson_sparse_rna"] = {**_sparse_rna(_big_link_rna), **_big_link}

# ---- expectations ----------------------------------------------------------------------

# Functions allowed to raise the panic exception, with the message texts that may carry it
# (a substring of the message). Any other panic is a fault.
EXPECTED_PANICS = {
    # A factor present and zero cells, or more cells than the fit can count.
    "grn_infer": ("chunk_size must not be zero", "GRN supports at most 2^32-1 cells"),
    "grn_infer_sparse_csc": ("chunk_size must not be zero", "GRN supports at most 2^32-1 cells"),
}

# Functions whose results may differ in the last bits between runs (a parallel
# floating-point reduction); the concurrency check compares only their shapes.
NONDETERMINISTIC = {"topics_fit"}
