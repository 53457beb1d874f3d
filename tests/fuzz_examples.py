# One small valid argument set per registered function of _morvane, keyed by function
# name, for the fuzzer (test_fuzz.py) and the leak and concurrency checks
# (test_reliability.py). A new function adds its entry here; any registered function
# without one fails test_fuzz.py by name.
#
# An entry maps parameter names to values; parameters with a default may be left out
# (their default is taken from the text signature). An entry may also be a function of
# no arguments returning that mapping, for inputs that must be made fresh (files). Every
# example must succeed when called unchanged: the mutations start from a working call.
import gzip
import os
import tempfile

import numpy as np

from support import csc_of, csr_of  # importers put tests/ on sys.path (fuzz_engine.py, test_reliability.py)

_rng = np.random.default_rng(20240611)

EXAMPLES = {}


def _expression(cells, genes):
    # Non-negative with some exact zeros, so dropout masks and sparse forms differ.
    x = _rng.gamma(2.0, 1.0, size=(cells, genes)).astype(np.float32)
    x[_rng.random((cells, genes)) < 0.3] = 0.0
    return x


def _csc_args(dense):
    indptr, indices, data = csc_of(dense)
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

# ---- regulon activity --------------------------------------------------------------------

_act_expr = _expression(6, 40)
_act_expr[1] = -_act_expr[1]  # a cell of negatives and zeros
_act_regulons = {"regulon_names": ["r0", "r1", "r2", "r3"],
                 "regulon_gene_indices": [[0, 1, 2, 3], [5, 5, 39], [], [7]]}


def _csr_args(dense):
    row_ptr, col_idx, data = csr_of(dense)
    return {"row_ptr": row_ptr, "col_idx": col_idx, "data": data, "n_genes": dense.shape[1]}


EXAMPLES["ravelo_score"] = {"expression": _act_expr, **_act_regulons, "top_frac": 0.1}
EXAMPLES["ravelo_score_sparse_csr"] = {**_csr_args(_act_expr), **_act_regulons, "top_frac": 0.1}

_stage = {"gene_names": ["g0", "g1", "g2", "g1", "G3"],
          "regulon_genes": [["g1", "g0", "zz", "g1"], [], ["g3"], ["G3"]]}
EXAMPLES["stage_prepare_regulon_indices"] = {**_stage, "regulon_names": ["a", "b", "c", "d"]}
EXAMPLES["stage_prepare_regulon_indices_with_coverage"] = {**_stage, "regulon_names": ["a", "b", "c", "d"]}
EXAMPLES["stage_regulon_coverage_counts"] = dict(_stage)

# ---- enhancer-driven regulon assembly --------------------------------------------------

_assembly_columns = {
    "grn_tfs": ["TF1", "TF1", "TF1", "TF2", "TF2"],
    "grn_targets": ["g1", "g2", "g3", "g1", "g4"],
    "zandrel_regulons": ["TF1(+)", "TF1(+)", "TF1_regulon", "TF2(+)", "TF2(+)", "TF3(+)"],
    "zandrel_peaks": ["p1", "p2", "p1", "p3", "p4", "p1"],
    "enhancer_peaks": ["p1", "p1", "p2", "p3", "p4", "p4", "p2"],
    "enhancer_genes": ["g1", "g2", "g3", "g1", "g4", "g9", "g2"],
    "enhancer_correlations": np.array([0.5, 0.4, 0.3, 0.2, 0.6, -0.1, 0.3], dtype=np.float32),
    "min_target_genes": 1}
_assembly_aucs = np.array([0.3, 0.2, 0.1, 0.4, 0.02, 0.5])

for _base in ("vantile_assemble", "vantile_assemble_summary"):
    EXAMPLES[_base] = {**_assembly_columns, "zandrel_aucs": _assembly_aucs}
    EXAMPLES[_base + "_f32"] = {**_assembly_columns, "zandrel_aucs": _assembly_aucs.astype(np.float32)}

EXAMPLES["vantile_regulon_pairs_from_columns"] = {
    "groups": ["B", "A", "B", "A"], "features": ["x", "y", "x", "z"], "suffix_with_index": True}
# ---- ATAC fragment preprocessing ------------------------------------------------------
# Small files written once per process into a directory removed at exit; each entry is a
# function so that its paths exist in whichever process asks for them.

_preproc_dir = None


def _preproc_files():
    global _preproc_dir
    if _preproc_dir is None:
        _preproc_dir = tempfile.TemporaryDirectory(prefix="morvane-fuzz-")
    frags = os.path.join(_preproc_dir.name, "fragments.tsv.gz")
    peaks = os.path.join(_preproc_dir.name, "peaks.bed")
    if not os.path.exists(frags):
        lines = ["# fragments", "chr1\t100\t200\tAAA\t2", "chr1\t150\t350\tBBB", "chr1\t180\t260\tAAA\t5",
                 "chr2\t10\t50\tCCC\t1", "chr1\t400\t500\tBBB\t3", "chr1\t110\t130\tAAA"]
        with open(frags, "wb") as f:
            f.write(gzip.compress("".join(x + "\n" for x in lines).encode()))
        with open(peaks, "w") as f:
            f.write("track name=x\nchr1\t120\t160\tpA\nchr1\t250\t420\t.\n2\t0\t20\n")
    return frags, peaks


def _preproc_example(**kw):
    def build():
        frags, peaks = _preproc_files()
        paths = {"fragments_path": frags, "peaks_path": peaks}
        return {k: (paths[k] if v is None and k in paths else v) for k, v in kw.items()}
    return build


EXAMPLES["preproc_fragments_to_matrix"] = _preproc_example(
    fragments_path=None, peaks_path=None, cell_barcodes=["CCC", "AAA", "ZZZ"])
EXAMPLES["preproc_peak_coords_for_names"] = _preproc_example(
    peaks_path=None, peak_names=["chr1:250-420", "missing", "pA"])
EXAMPLES["preproc_insert_size_stats"] = _preproc_example(fragments_path=None)
EXAMPLES["preproc_frip"] = _preproc_example(fragments_path=None, peaks_path=None)
EXAMPLES["preproc_tss_enrichment"] = _preproc_example(
    fragments_path=None, tss_chroms=["chr1", "2", "chrX"], tss_positions=[150, 30, 7])
EXAMPLES["preproc_call_peaks"] = _preproc_example(
    fragments_path=None, cluster_per_barcode=np.array([0, 1, 0], np.int32), n_clusters=None, window_size=50,
    min_fragments_per_window=1, quantile_threshold=0.5, max_gap=100, peak_half_width=60,
    cluster_barcodes=["BBB", "CCC", "AAA"])

# ---- region attribution and motif annotation -------------------------------------------

_region_rankings = np.array([[3, 9, 5, 7], [0, 2, 8, 1], [6, 4, 1, 2]])
_region_names = {
    "motif_names": ["M1", "M2", "M1"], "peak_names": ["pA", "pB", "pC", "pA"],
    "peak_regulon_names": ["R1", "R2", "R1"], "peak_regulon_peaks": [["pC", "pA"], ["pB"], ["pB", "pX"]],
    "enriched_regulons": ["R1", "R2", "R3"], "enriched_motifs": ["M1", "M2", "M1"]}
for _suffix, _dtype in _INT_SUFFIXES.items():
    for _base in ("zandrel_region_attribution", "zandrel_region_attribution_peak_values"):
        EXAMPLES[_base + _suffix] = {
            "rankings": _region_rankings.astype(_dtype), **_region_names, "rank_cutoff": 5}

for _suffix, _dtype in _FLOAT_SUFFIXES.items():
    for _base in ("zandrel_motif_annotation_prune_rows_filtered", "zandrel_motif_annotation_prune_standard_rows"):
        EXAMPLES[_base + _suffix] = {
            "enriched_regulons": ["GATA1(+)", "TAL1_extended", "GATA1(+)", "\u03a3AB"],
            "enriched_motifs": ["m1", "m2", "m2", "m1"],
            "enriched_auc": np.array([0.9, 0.4, 0.3, 0.2], dtype=_dtype),
            "enriched_nes": np.array([3.0, 2.0, np.nan, 1.0], dtype=_dtype),
            "annotation_motifs": ["m1", "m2", "m1"],
            "annotation_tf_values": ["GATA1, gata1", "TAL1/GATA1", "\u03c3ab"],
            "auc_threshold": 0.25, "nes_threshold": None, "case_sensitive": False}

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
# ---- pipeline staging ------------------------------------------------------------------

EXAMPLES["pipeline_candidate_regulons_from_grn"] = {
    "grn_tfs": ["A", "B", "A", "A", "B", "C"], "grn_targets": ["g1", "g2", "g3", "g4", "g5", "g1"],
    "importances": np.array([0.5, 0.9, 0.9, np.nan, 0.1, -0.0]), "top_targets": 2, "min_targets": 1}
EXAMPLES["pipeline_peak_regulons_and_features_from_edges"] = {
    "grn_tfs": ["T1", "T1", "T2", "T1"], "grn_targets": ["gA", "gB", "gB", "gA"],
    "enhancer_genes": ["gB", "gA", "gB", "gB"], "enhancer_peaks": ["p2", "p1", "p1", "p2"]}
EXAMPLES["pipeline_unique_regulon_features"] = {"regulon_genes": [["a", "b"], ["b", "c", "a"], []]}
EXAMPLES["pipeline_project_ranking_columns"] = {
    "columns": ["motif", "g1", "g2", "g3", "g1"], "requested_features": ["g3", "g1", "zz", "g1"],
    "motif_col": "motif"}
for _suffix, _dtype in {**_INT_SUFFIXES, **_FLOAT_SUFFIXES}.items():
    EXAMPLES["pipeline_pack_ranking_columns" + _suffix] = {
        "columns": [np.arange(4, dtype=_dtype), np.arange(4, 0, -1).astype(_dtype), np.zeros(4, _dtype)]}
EXAMPLES["pipeline_match_atac_cell_indices"] = {
    "rna_cells": ["c2", "c9", "c1"], "atac_cells": ["c1", "c3", "c2", "c1"]}
for _suffix, _dtype in _FLOAT_SUFFIXES.items():
    EXAMPLES["pipeline_filter_zandrel_peak_rows" + _suffix] = {
        "row_regulons": ["A", "A", "B", "A"], "row_motifs": ["m1", "m2", "m1", "m1"],
        "row_peaks": ["p1", "p2", "p3", "p4"], "row_aucs": np.array([0.5, 0.4, 0.3, 0.2], _dtype),
        "keep_regulons": ["A", "B"], "keep_motifs": ["m1", "m2"]}
    EXAMPLES["pipeline_expand_region_zandrel_rows" + _suffix] = {
        "row_indices": np.array([2, 0, 2], np.uint64), "peak_ids": ["p1", "p2", "p3"],
        "enriched_regulons": ["A", "B", "C"], "enriched_motifs": ["m1", "m2", "m3"],
        "enriched_aucs": np.array([0.3, 0.2, 0.1], _dtype)}
    EXAMPLES["pipeline_attribute_peaks_to_zandrel_rows" + _suffix] = {
        "enriched_regulons": ["TF_regulon", "TF(+)", "X"], "enriched_motifs": ["m1", "m2", "m3"],
        "enriched_aucs": np.array([0.3, 0.2, 0.1], _dtype), "regulon_names": ["TF_regulon", "TF(+)"],
        "regulon_targets": [["G1", "G2"], ["G2"]], "enhancer_genes": ["G1", "G1", "G2", "G2"],
        "enhancer_peaks": ["P1", "P1", "P1", "P2"]}

# ---- enhancer linking ------------------------------------------------------------------


# Its own generator, so the other sections' draws do not depend on this one.
_link_rng = np.random.default_rng(20240612)


def _link_matrix(rows, cols):
    x = _link_rng.gamma(2.0, 1.0, size=(rows, cols)).astype(np.float32)
    x[_link_rng.random((rows, cols)) < 0.3] = 0.0
    return x


def _link_case(cells, peaks, genes, chroms):
    # Peaks and genes on a few chromosomes (the last without genes), genes in linking
    # order, ATAC as a CSC triplet with int64 column offsets.
    starts = _link_rng.integers(0, 5000, peaks).astype(np.int64)
    g_codes = np.sort(_link_rng.integers(0, chroms, genes)).astype(np.int32)
    tss = np.zeros(genes, np.int64)
    for c in range(chroms):
        tss[g_codes == c] = np.sort(_link_rng.integers(0, 5000, (g_codes == c).sum()))
    indptr, indices, data = csc_of(_link_matrix(cells, peaks))
    return {"atac_indptr": indptr, "atac_indices": indices, "atac_data": data,
            "peak_chrom_codes": _link_rng.integers(0, chroms + 1, peaks).astype(np.int32),
            "peak_starts": starts, "peak_ends": starts + _link_rng.integers(0, 400, peaks),
            "gene_chrom_codes": g_codes, "gene_tss": tss,
            "gene_rna_cols": _link_rng.integers(0, genes, genes).astype(np.uint32),
            "max_distance": 1500, "min_abs_corr": 0.05}


def _sparse_rna(rna):
    indptr, indices, data = csc_of(rna)
    return {"rna_indptr": indptr, "rna_indices": indices, "rna_data": data,
            "n_cells": rna.shape[0], "n_rna_genes": rna.shape[1]}


_link = _link_case(8, 6, 5, 2)
_link_rna = _link_matrix(8, 5)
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

_big_act = _expression(400, 2100)  # long rows: the sampled threshold pass
_big_act_regulons = {"regulon_names": [f"r{i}" for i in range(30)],
                     "regulon_gene_indices": [_rng.integers(0, 2100, 40).tolist() for _ in range(30)]}
LARGER_EXAMPLES["ravelo_score"] = {"expression": _big_act, **_big_act_regulons}
LARGER_EXAMPLES["ravelo_score_sparse_csr"] = {**_csr_args(_big_act), **_big_act_regulons}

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

# Enough rows and links that a thread writing the AUCs and correlations meets the grouping
# while it reads them (the racing-writer check).
_big_peaks = [f"chr1:{i * 1000}-{i * 1000 + 500}" for i in range(400)]
_big_assembly = {
    "grn_tfs": [f"TF{i % 20}" for i in range(2000)], "grn_targets": [f"g{i % 300}" for i in range(2000)],
    "zandrel_regulons": [f"TF{i % 25}(+)" for i in range(3000)],
    "zandrel_peaks": [_big_peaks[i] for i in _rng.integers(0, 400, 3000)],
    "enhancer_peaks": [_big_peaks[i] for i in _rng.integers(0, 400, 8000)],
    "enhancer_genes": [f"g{i}" for i in _rng.integers(0, 300, 8000)],
    "enhancer_correlations": _rng.normal(0.0, 0.3, 8000).astype(np.float32)}
_big_aucs = _rng.uniform(0.0, 0.2, 3000)
for _base in ("vantile_assemble", "vantile_assemble_summary"):
    LARGER_EXAMPLES[_base] = {**_big_assembly, "zandrel_aucs": _big_aucs}
    LARGER_EXAMPLES[_base + "_f32"] = {**_big_assembly, "zandrel_aucs": _big_aucs.astype(np.float32)}
# Index and value arrays long enough that a thread writing them meets the staging kernels
# mid-walk (the racing-writer check): out-of-range row indices must stay an IndexError.
_n_long = 20000
for _suffix, _dtype in _FLOAT_SUFFIXES.items():
    LARGER_EXAMPLES["pipeline_expand_region_zandrel_rows" + _suffix] = {
        "row_indices": _rng.integers(0, 50, _n_long).astype(np.uint64), "peak_ids": [f"p{i}" for i in range(_n_long)],
        "enriched_regulons": [f"r{i % 7}" for i in range(50)], "enriched_motifs": [f"m{i}" for i in range(50)],
        "enriched_aucs": _rng.random(50).astype(_dtype)}
for _suffix, _dtype in {**_INT_SUFFIXES, **_FLOAT_SUFFIXES}.items():
    LARGER_EXAMPLES["pipeline_pack_ranking_columns" + _suffix] = {
        "columns": [_rng.permutation(_n_long).astype(_dtype) for _ in range(6)]}
LARGER_EXAMPLES["pipeline_candidate_regulons_from_grn"] = {
    "grn_tfs": [f"T{i % 13}" for i in range(_n_long)], "grn_targets": [f"g{i % 101}" for i in range(_n_long)],
    "importances": _rng.random(_n_long), "top_targets": 30, "min_targets": 5}

_big_link = _link_case(200, 400, 80, 3)
_big_link_rna = _link_matrix(200, 80)
LARGER_EXAMPLES["enhancer_link_pearson"] = {"rna": _big_link_rna, **_big_link}
LARGER_EXAMPLES["enhancer_link_pearson_sparse_rna"] = {**_sparse_rna(_big_link_rna), **_big_link}

# ---- expectations ----------------------------------------------------------------------

# Functions allowed to raise the panic exception, with the message texts that may carry it
# (a substring of the message). Any other panic is a fault.
EXPECTED_PANICS = {
    # A factor present and zero cells, or more cells than the fit can count.
    "grn_infer": ("chunk_size must not be zero", "GRN supports at most 2^32-1 cells"),
    "grn_infer_sparse_csc": ("chunk_size must not be zero", "GRN supports at most 2^32-1 cells"),
    # A top_frac outside (0, 1].
    "ravelo_score": ("top_frac must be in (0, 1]",),
    "ravelo_score_sparse_csr": ("top_frac must be in (0, 1]",),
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
