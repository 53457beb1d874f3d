# Module frame and binding layer: registration, text signatures, argument binding and
# conversion errors, results, exceptions, shared validators, the grammar, the pool.
import gc
import inspect
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _morvane as m

probe = pytest.importorskip("_morvane_testing")

# The fixed registration order of all functions of the module.
REGISTRATION_ORDER = """
grn_infer grn_infer_sparse_csc grn_correlations_dense grn_correlations_sparse_csc
pipeline_candidate_regulons_from_grn ravelo_score ravelo_score_sparse_csr
zandrel_enrichment_from_rankings_i16 zandrel_enrichment_from_rankings_i32 zandrel_enrichment_from_rankings_i64
zandrel_enrichment_from_projected_rankings_i16 zandrel_enrichment_from_projected_rankings_i32
zandrel_enrichment_from_projected_rankings_i64 zandrel_rankings_to_i32_f32 zandrel_rankings_to_i32_f64
topics_fit topics_fit_gibbs topics_npmi topics_cell_assignment specificity_group_codes_with_order
specificity_group_codes_with_numeric_order specificity_rss_f32 specificity_rss specificity_candidate_top_indices_f32
specificity_candidate_top_indices specificity_candidate_enhancers_f32 specificity_candidate_enhancers
enhancer_align_cell_indices enhancer_normalise_chrom_codes enhancer_parse_peak_names
enhancer_match_gene_coords_to_rna enhancer_match_peak_coords_to_atac enhancer_prepare_gene_order
enhancer_link_pearson enhancer_link_pearson_sparse_rna vantile_assemble_f32 vantile_assemble
vantile_assemble_summary_f32 vantile_assemble_summary vantile_regulon_pairs_from_columns
pipeline_match_atac_cell_indices pipeline_attribute_peaks_to_zandrel_rows_f32
pipeline_attribute_peaks_to_zandrel_rows_f64 pipeline_expand_region_zandrel_rows_f32
pipeline_expand_region_zandrel_rows_f64 zandrel_motif_annotation_prune_rows_filtered_f32
zandrel_motif_annotation_prune_rows_filtered_f64 zandrel_motif_annotation_prune_standard_rows_f32
zandrel_motif_annotation_prune_standard_rows_f64 pipeline_filter_zandrel_peak_rows_f32
pipeline_filter_zandrel_peak_rows_f64 stage_prepare_regulon_indices stage_prepare_regulon_indices_with_coverage
stage_regulon_coverage_counts zandrel_prune_regulon_targets_i32 zandrel_prune_regulon_targets_i16
zandrel_prune_regulon_targets_i64 zandrel_prune_regulon_targets_f32 zandrel_prune_regulon_targets_f64
zandrel_prune_regulon_targets_projected_i32 zandrel_prune_regulon_targets_projected_i16
zandrel_prune_regulon_targets_projected_i64 zandrel_prune_regulon_targets_projected_f32
zandrel_prune_regulon_targets_projected_f64 zandrel_prune_regulon_targets_unranked
pipeline_peak_regulons_and_features_from_edges pipeline_unique_regulon_features pipeline_project_ranking_columns
pipeline_pack_ranking_columns_i16 pipeline_pack_ranking_columns_i32 pipeline_pack_ranking_columns_i64
pipeline_pack_ranking_columns_f32 pipeline_pack_ranking_columns_f64 zandrel_region_attribution_i16
zandrel_region_attribution_i32 zandrel_region_attribution_i64 zandrel_region_attribution_peak_values_i16
zandrel_region_attribution_peak_values_i32 zandrel_region_attribution_peak_values_i64 preproc_fragments_to_matrix
preproc_peak_coords_for_names preproc_insert_size_stats preproc_frip preproc_tss_enrichment preproc_call_peaks
gene_duplicate_summary gene_dedupe_dense_f32 gene_dedupe_dense_f64 gene_dedupe_dense_i32 gene_dedupe_dense_i64
gene_dedupe_dense_u32 gene_dedupe_dense_u64 gene_dedupe_sparse_csc_f32 gene_dedupe_sparse_csc_f64
gene_dedupe_sparse_csc_i32 gene_dedupe_sparse_csc_i64 gene_dedupe_sparse_csc_u32 gene_dedupe_sparse_csc_u64
""".split()

# Text signatures of the functions built so far (the parameter lists as the callers see them).
SIGNATURES = {
    "grn_correlations_dense": "(expression, tf_indices, target_indices, rho_threshold=0.03, mask_dropouts=False)",
    "grn_correlations_sparse_csc": "(indptr, indices, data, n_cells, n_genes, tf_indices, target_indices, "
                                   "rho_threshold=0.03, mask_dropouts=False)",
    "grn_infer": "(expression, gene_names, tf_names, n_estimators=5000, learning_rate=0.01, max_features=0.1, "
                 "subsample=0.9, max_depth=3, early_stop_window=25, early_stop_mode='brisvale', seed=777, "
                 "target_block_size=0, top_targets_per_tf=None, min_importance=None)",
    "grn_infer_sparse_csc": "(indptr, indices, data, n_cells, n_genes, gene_names, tf_names, n_estimators=5000, "
                            "learning_rate=0.01, max_features=0.1, subsample=0.9, max_depth=3, early_stop_window=25, "
                            "early_stop_mode='brisvale', seed=777, target_block_size=0, top_targets_per_tf=None, "
                            "min_importance=None)",
}


def registered():
    return [n for n in m.__all__ if n != "__version__"]


def test_module_attributes_and_order():
    assert len(REGISTRATION_ORDER) == 98 and len(set(REGISTRATION_ORDER)) == 98
    assert m.__version__ == "0.5.0"
    assert m.__doc__ == ""
    assert m.__all__[0] == "__version__"
    names = registered()
    assert {"grn_correlations_dense", "grn_correlations_sparse_csc"} <= set(names)
    assert names == [n for n in REGISTRATION_ORDER if n in set(names)], "registration order"
    assert not hasattr(m, "PanicException")
    for n in names:
        f = getattr(m, n)
        assert f.__name__ == n
        assert f.__module__ == "_morvane"


def test_signatures_and_docstrings():
    for name in registered():
        f = getattr(m, name)
        sig = inspect.signature(f)
        assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in sig.parameters.values())
        if name in SIGNATURES:
            assert str(sig) == SIGNATURES[name]
        if name.startswith(("grn_", "zandrel_")):
            assert f.__doc__ is None  # no docstring beyond the text signature
    assert f.__text_signature__.startswith("(")


def test_import_does_not_import_numpy():
    code = "import sys, _morvane; assert 'numpy' not in sys.modules; print(len(_morvane.__all__))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr


X = np.ones((3, 4), dtype=np.float32)
I = np.array([0], dtype=np.int64)


class Lazy:
    """A sequence that is neither a list nor a tuple: its items come from __getitem__."""

    def __init__(self, items, length=None, fail_at=None):
        self.items, self.length, self.fail_at = items, length, fail_at

    def __len__(self):
        return len(self.items) if self.length is None else self.length

    def __getitem__(self, i):
        if i == self.fail_at:
            raise KeyError(f"item {i} is gone")
        return self.items[i]


class ListOfNames(list):
    pass


class Liar(list):
    def __len__(self):
        return super().__len__() + 1


@pytest.mark.parametrize(
    "call, exc, message, note",
    [
        (lambda: m.grn_correlations_dense(), TypeError,
         "grn_correlations_dense() missing 3 required positional arguments: 'expression', 'tf_indices', and "
         "'target_indices'", None),
        (lambda: m.grn_correlations_dense(X, I), TypeError,
         "grn_correlations_dense() missing 1 required positional argument: 'target_indices'", None),
        (lambda: m.grn_correlations_dense(X, tf_indices=I), TypeError,
         "grn_correlations_dense() missing 1 required positional argument: 'target_indices'", None),
        (lambda: m.grn_correlations_sparse_csc(1, 2, 3, 4, 5, 6), TypeError,
         "grn_correlations_sparse_csc() missing 1 required positional argument: 'target_indices'", None),
        (lambda: m.grn_correlations_dense(X, I, I, 0.1, False, 1), TypeError,
         "grn_correlations_dense() takes from 3 to 5 positional arguments but 6 were given", None),
        (lambda: m.grn_correlations_dense(X, I, I, rho=0.1), TypeError,
         "grn_correlations_dense() got an unexpected keyword argument 'rho'", None),
        (lambda: m.grn_correlations_dense(X, I, I, expression=X), TypeError,
         "grn_correlations_dense() got multiple values for argument 'expression'", None),
        (lambda: m.grn_correlations_dense(X.astype(np.float64), I, I), TypeError,
         "'ndarray[float64, ndim=2]' object is not an instance of 'ndarray[float32, ndim=2]'", "expression"),
        (lambda: m.grn_correlations_dense(X[0], I, I), TypeError,
         "'ndarray[float32, ndim=1]' object is not an instance of 'ndarray[float32, ndim=2]'", "expression"),
        (lambda: m.grn_correlations_dense(X.astype(">f4"), I, I), TypeError,
         "'ndarray[>f4, ndim=2]' object is not an instance of 'ndarray[float32, ndim=2]'", "expression"),
        (lambda: m.grn_correlations_dense([[1.0]], I, I), TypeError,
         "'list' object is not an instance of 'ndarray[float32, ndim=2]'", "expression"),
        (lambda: m.grn_correlations_dense(X, I.astype(np.int32), I), TypeError,
         "'ndarray[int32, ndim=1]' object is not an instance of 'ndarray[int64, ndim=1]'", "tf_indices"),
        (lambda: m.grn_correlations_dense(X, I, I, "0.1"), TypeError, "must be real number, not str",
         "rho_threshold"),
        (lambda: m.grn_correlations_dense(X, I, I, 0.1, 1), TypeError,
         "'int' object is not an instance of 'bool'", "mask_dropouts"),
        (lambda: m.grn_correlations_sparse_csc(I, I.astype(np.int32), X[0], -1, 4, I, I), OverflowError,
         "can't convert negative int to unsigned", "n_cells"),
        (lambda: m.grn_correlations_sparse_csc(I, I.astype(np.int32), X[0], 1, 2**64, I, I), OverflowError,
         None, "n_genes"),
        (lambda: m.grn_correlations_sparse_csc(I, I.astype(np.int32), X[0], 1.5, 4, I, I), TypeError,
         "'float' object cannot be interpreted as an integer", "n_cells"),
        (lambda: probe.convert(X[0], np.ones((1, 1)), "ab", [], [], []), TypeError,
         "expected a sequence of str, got a bare str", "names"),
        (lambda: probe.convert(X[0], np.ones((1, 1)), ["a"], ["x"], [], []), TypeError,
         "expected a sequence of str, got a bare str", "nested"),
        (lambda: probe.convert(X[0], np.ones((1, 1)), ["a", 1], [], [], []), TypeError,
         "'int' object is not an instance of 'str'", "names"),
        (lambda: probe.convert(X[0], np.ones((1, 1)), 5, [], [], []), TypeError,
         "'int' object is not an instance of 'Sequence'", "names"),
        # a list whose __len__ claims an item more: each item present is checked first
        (lambda: probe.convert(X[0], np.ones((1, 1)), Liar(["a", 2]), [], [], []), TypeError,
         "'int' object is not an instance of 'str'", "names"),
        (lambda: probe.convert(X[0], np.ones((1, 1)), Liar(["a"] * 20), [], [], []), IndexError,
         "list index out of range", "names"),
        (lambda: probe.convert(X[0], np.ones((1, 1)), [], [], [], [I]), TypeError,
         "'ndarray[int64, ndim=1]' object is not an instance of 'ndarray[int32, ndim=1]'", "arrays"),
        (lambda: probe.convert(X[0], np.ones((1, 1)), [], [], [], [], i32=2**31), OverflowError,
         "int too big to convert", "i32"),
        # Keys the interpreter would quote whole: a NUL inside, a lone surrogate.
        (lambda: m.grn_correlations_dense(X, I, I, **{"rho\0x": 1}), TypeError,
         "grn_correlations_dense() got an unexpected keyword argument 'rho\x00x'", None),
        (lambda: m.grn_correlations_dense(X, I, I, **{"\udc80": 1}), TypeError,
         "grn_correlations_dense() got an unexpected keyword argument '\udc80'", None),
        (lambda: probe.convert(X[0], np.ones((1, 1)), [], [], [], [], flag=np.True_), TypeError,
         "'numpy.bool' object is not an instance of 'bool'", "flag"),
        (lambda: probe.convert(X[0], np.ones((1, 1)), [], [], [], [], path="a\0b"), ValueError,
         "embedded null byte", "path"),
        (lambda: probe.convert(X[0], np.ones((1, 1)), [], [], [], [], path=b"a\0b"), ValueError,
         "embedded null byte", "path"),
    ],
)
def test_binding_errors(call, exc, message, note):
    with pytest.raises(exc) as e:
        call()
    if message is not None:
        assert str(e.value) == message
    notes = getattr(e.value, "__notes__", [])
    if note is None:
        assert notes == []
    elif sys.version_info >= (3, 11):
        assert notes == [f"while processing '{note}'"]


def test_first_conversion_failure_wins():
    # Both expression and mask_dropouts are wrong: declaration order decides.
    with pytest.raises(TypeError) as e:
        m.grn_correlations_dense(X.astype(np.float64), I, I, 0.1, "yes")
    assert "float32" in str(e.value)


F64 = np.zeros((3, 2))
G = np.zeros(3, np.int32)


class Tagged(np.ndarray):
    pass


# A refused array is named as received; when a typed twin of the function takes that
# array at the same parameter, the message names the twin.
@pytest.mark.parametrize(
    "call, received, wanted, twin, note",
    [
        # a twin takes it, both ways round, an unsuffixed twin included
        (lambda: m.specificity_rss(F64.astype(np.float32), G, 1), "ndarray[float32, ndim=2]",
         "ndarray[float64, ndim=2]", "specificity_rss_f32 takes float32", "auc"),
        (lambda: m.specificity_rss_f32(F64, G, 1), "ndarray[float64, ndim=2]", "ndarray[float32, ndim=2]",
         "specificity_rss takes float64", "auc"),
        (lambda: m.zandrel_enrichment_from_rankings_i16(np.zeros((2, 2), np.int32), [], [], []),
         "ndarray[int32, ndim=2]", "ndarray[int16, ndim=2]", "zandrel_enrichment_from_rankings_i32 takes int32",
         "rankings"),
        # an element type known by an equivalent descriptor (long long is int64 here)
        (lambda: m.zandrel_enrichment_from_rankings_i16(np.zeros((2, 2), np.longlong), [], [], []),
         "ndarray[int64, ndim=2]", "ndarray[int16, ndim=2]", "zandrel_enrichment_from_rankings_i64 takes int64",
         "rankings"),
        # one member of a sequence of arrays
        (lambda: m.pipeline_pack_ranking_columns_i16([np.zeros(2, np.int16), np.zeros(2, np.float32)]),
         "ndarray[float32, ndim=1]", "ndarray[int16, ndim=1]", "pipeline_pack_ranking_columns_f32 takes float32",
         "columns"),
        # a subclass keeps its own name
        (lambda: m.specificity_rss(F64.astype(np.float32).view(Tagged), G, 1), "Tagged[float32, ndim=2]",
         "ndarray[float64, ndim=2]", "specificity_rss_f32 takes float32", "auc"),
        # no twin: a parameter every twin takes alike, a function without twins, a type no twin takes
        (lambda: m.pipeline_expand_region_zandrel_rows_f32(np.zeros(1, np.int64), [], [], [], np.zeros(0, np.float32)),
         "ndarray[int64, ndim=1]", "ndarray[uint64, ndim=1]", None, "row_indices"),
        (lambda: m.specificity_rss(F64, G.astype(np.int64), 1), "ndarray[int64, ndim=1]", "ndarray[int32, ndim=1]",
         None, "group_codes"),
        (lambda: m.topics_cell_assignment(F64), "ndarray[float64, ndim=2]", "ndarray[float32, ndim=2]", None,
         "cell_topic"),
        (lambda: m.specificity_rss(F64.astype(object), G, 1), "ndarray[object, ndim=2]", "ndarray[float64, ndim=2]",
         None, "auc"),
        # wrong dimensionality, also of the type a twin takes
        (lambda: m.specificity_rss(F64[0], G, 1), "ndarray[float64, ndim=1]", "ndarray[float64, ndim=2]", None, "auc"),
        (lambda: m.specificity_rss(np.zeros(3, np.float32), G, 1), "ndarray[float32, ndim=1]",
         "ndarray[float64, ndim=2]", None, "auc"),
        # not in native byte order: named by its code, never by a twin
        (lambda: m.specificity_rss(F64.astype(">f8"), G, 1), "ndarray[>f8, ndim=2]", "ndarray[float64, ndim=2]",
         None, "auc"),
        (lambda: m.specificity_rss(F64.astype(">f4"), G, 1), "ndarray[>f4, ndim=2]", "ndarray[float64, ndim=2]",
         None, "auc"),
        # not an array: the type's name alone
        (lambda: m.specificity_rss(F64.tolist(), G, 1), "list", "ndarray[float64, ndim=2]", None, "auc"),
        (lambda: m.specificity_rss(None, G, 1), "NoneType", "ndarray[float64, ndim=2]", None, "auc"),
    ],
)
def test_refused_array_names_what_it_got(call, received, wanted, twin, note):
    with pytest.raises(TypeError) as e:
        call()
    want = f"'{received}' object is not an instance of '{wanted}'" + (f" ({twin})" if twin else "")
    assert str(e.value) == want
    if sys.version_info >= (3, 11):
        assert e.value.__notes__ == [f"while processing '{note}'"]


def test_converters_and_defaults():
    x = np.arange(6, dtype=np.float32)[::-2]  # negative stride, read in place
    a2 = np.arange(6, dtype=np.float64).reshape(2, 3).T  # Fortran-ordered view
    out = probe.convert(x, a2, ("a", "é"), [("x", "y"), []], [[1, -2], range(3)],
                        [np.arange(3, dtype=np.int32), np.arange(4, dtype=np.int32)[::2]],
                        path=os.path.join("dir", "f.tsv"))
    assert out["arr1_sum"] == 9.0 and out["arr1_contiguous"] is False
    want2 = sum(a2[r, c] * (r * a2.shape[1] + c + 1) for r in range(a2.shape[0]) for c in range(a2.shape[1]))
    assert out["arr2_weighted"] == want2
    assert out["names"] == ["a", "é"] and out["nested"] == [["x", "y"], []]
    assert out["ints"] == [[1, -2], [0, 1, 2]] and out["array_sums"] == [3, 2]
    assert out["u64"] == 7 and out["i32"] == -1 and out["f64"] == 0.1 and out["flag"] is False
    assert out["f32"] == float(np.float32(0.1))  # rounded to float32
    assert out["opt"] is None and out["path"] == os.path.join("dir", "f.tsv") and out["text"] == "brisvale"
    assert out["borrows"] == 4  # x, a2 and the two arrays of the list, held during the call
    assert probe.active_borrows() == 0
    out = probe.convert(np.zeros(0, np.float32), np.zeros((0, 2)), [], [], [], [], u64=np.uint64(2**64 - 1),
                        opt=np.int64(3), flag=True)
    assert out["u64"] == 2**64 - 1 and out["opt"] == 3 and out["flag"] is True and out["arr1_contiguous"]


def test_results_take_over_buffers():
    a, b, nested, none, d = probe.results(4)
    assert a.dtype == np.float32 and a.tolist() == [0, 0.5, 1, 1.5] and a.flags.c_contiguous
    assert b.shape == (4, 3) and b.dtype == np.int64 and b[3, 2] == 11
    assert a.base is not None and type(a.base).__name__ == "BufferHolder"
    assert nested == [["a", "b"], [], ["c"]] and none is None and list(d.items()) == [("z", 1), ("a", 2.5)]
    empty = probe.results(0)
    assert empty[0].shape == (0,) and empty[1].shape == (0, 3)
    del a, b
    gc.collect()


@pytest.mark.parametrize(
    "kind, exc, message",
    [
        ("value", ValueError, "boom"),
        ("type", TypeError, "boom"),
        ("overflow", OverflowError, "boom"),
        ("index", IndexError, "boom"),
        ("runtime", RuntimeError, "boom"),
        ("memory", MemoryError, "memory allocation of 123 bytes failed"),
        ("alloc", MemoryError, None),
    ],
)
@pytest.mark.parametrize("unlocked", [False, True])
def test_errors_become_python_exceptions(kind, exc, message, unlocked):
    with pytest.raises(exc) as e:
        probe.raise_error(kind, "123" if kind == "memory" else "boom", unlocked)
    if message:
        assert str(e.value) == message


@pytest.mark.parametrize("unlocked", [False, True])
def test_panic_exception_is_a_base_exception(capfd, unlocked):
    with pytest.raises(BaseException) as e:
        probe.raise_error("panic", "invariant broken", unlocked)
    assert not isinstance(e.value, Exception)
    assert type(e.value).__name__ == "PanicException"
    assert type(e.value).__module__ == "_morvane"
    assert str(e.value) == "invariant broken"
    assert "invariant broken" in capfd.readouterr().err


# ---- shared validators


@pytest.mark.parametrize(
    "array, lengths, expected",
    [
        (np.array([0], np.int32), (0, 0), [0]),
        (np.array([0, 2, 5], np.int64), (5, 5), [0, 2, 5]),
        (np.array([5, 3, 0], np.int64)[::-1], (5, 5), [0, 3, 5]),
        (np.array([0, 2**63 + 1], np.uint64), (2**63 + 1, 2**63 + 1), [0, 2**63 + 1]),
        (np.array([0, 1, 1, 2], np.int32)[::1], (2, 2), [0, 1, 1, 2]),
    ],
)
def test_row_ptr_accepts(array, lengths, expected):
    out = probe.row_ptr_any_to_usize(array, *lengths)
    assert out.dtype == np.uint64 and out.tolist() == expected


@pytest.mark.parametrize(
    "array, lengths, exc, message",
    [
        (np.array([], np.int32), (0, 0), ValueError, "row_ptr must contain at least one element"),
        (np.array([0, 2, 1, -5], np.int64), (1, 1), ValueError, "row_ptr must be non-decreasing; row_ptr[2] = 1 < 2"),
        (np.array([0, -1], np.int32), (0, 0), OverflowError, "row_ptr[1] = -1 is negative or does not fit in usize"),
        (np.array([-1, 2], np.int32), (2, 2), OverflowError, "row_ptr[0] = -1 is negative or does not fit in usize"),
        (np.array([3, 4], np.int32), (4, 4), ValueError, "row_ptr[0] must be 0, got 3"),
        (np.array([0, 2, 5]), (5, 4), ValueError, "row_ptr[-1] = 5 but col_idx has length 5 and counts has length 4"),
        (np.array([0, 3, 5], np.int64)[::-1], (5, 5), ValueError, "row_ptr[0] must be 0, got 5"),
        (np.array([0, 2**63], np.uint64), (1, 1), ValueError,
         "row_ptr[-1] = 9223372036854775808 but col_idx has length 1 and counts has length 1"),
        (np.array([0.0, 1.0]), (1, 1), TypeError, None),
        (np.array([0, 1], np.int16), (1, 1), TypeError, None),
        (np.array([0, 1], np.uint32), (1, 1), TypeError, None),
        ([0, 1], (1, 1), TypeError, None),
        (np.zeros((2, 2), np.int32), (1, 1), TypeError, None),
    ],
)
def test_row_ptr_refuses(array, lengths, exc, message):
    with pytest.raises(exc) as e:
        probe.row_ptr_any_to_usize(array, *lengths)
    assert str(e.value) == (message or "row_ptr must be a one-dimensional int32, int64, or uint64 numpy array")
    assert probe.active_borrows() == 0


def test_finite_max():
    x = np.arange(6, dtype=np.float32).reshape(2, 3)
    x[1, 0] = np.nan
    for v in (x, np.asfortranarray(x), np.ascontiguousarray(x.T).T):
        with pytest.raises(ValueError) as e:
            probe.validate_finite_array2_max(v)
        assert str(e.value) == "expression matrix contains NaN or Inf at position 3: NaN"
    x[1, 0] = -np.inf
    with pytest.raises(ValueError, match=r"position 3: -inf$"):
        probe.validate_finite_array2_max(x)
    assert probe.validate_finite_array2_max(np.zeros((0, 5), np.float32)) == 0.0
    assert probe.validate_finite_array2_max(np.zeros((5, 0), np.float32)) == 0.0
    assert probe.validate_finite_array2_max(-np.ones((3, 2), np.float32)) == -1.0
    y = np.array([[1, 9], [4, 2]], np.float32)
    assert probe.validate_finite_array2_max(y[::-1, ::-1]) == 9.0


# ---- numbers and texts in messages, the grammar, float conversions


@pytest.mark.parametrize(
    "value, single, text",
    [
        (1e-7, False, "0.0000001"), (-1.0, False, "-1"), (-0.0, False, "-0"), (3.0, False, "3"),
        (0.1, False, "0.1"), (float("nan"), False, "NaN"), (float("inf"), False, "inf"),
        (float("-inf"), True, "-inf"), (0.1, True, "0.1"), (1e22, False, "10000000000000000000000"),
        (2.5e-8, True, "0.000000025"), (123456.789, False, "123456.789"), (5e-324, False, "0." + "0" * 323 + "5"),
        # The shortest digits padded with zeros, never the binary value's exact digits.
        (-1e23, False, "-100000000000000000000000"), (-1e20, True, "-100000000000000000000"),
        (1e39, True, "inf"), (-3.5e38, True, "-inf"),
    ],
)
def test_number_formatting(value, single, text):
    assert probe.format_number(value, single) == text


def test_cpp_self_tests():
    probe.core_self_test()  # the regulon-name grammar and the text escapes


@pytest.mark.parametrize("name, tf, polarity, key", [
    ("GATA1_extended (+)", "GATA1", "activator", "GATA1_activator"),
    ("TF(+)_regulon", "TF", None, "TF"),
    ("TF(-)_activator", "TF", "activator", "TF_activator"),
    ("  ", "", None, ""),
])
def test_regulon_names(name, tf, polarity, key):
    assert probe.regulon_name(name, True) == (tf, polarity, key)
    assert probe.regulon_name(name, False)[2] == tf


@pytest.mark.parametrize("value, want", [
    (float("nan"), (0, 0, 0)), (1e300, (2**63 - 1, 2**64 - 1, 2**31 - 1)),
    (-1e300, (-2**63, 0, -2**31)), (-1.9, (-1, 0, -1)), (2.9, (2, 2, 2)),
    (9223372036854775808.0, (2**63 - 1, 2**63, 2**31 - 1)),
])
def test_saturating_cast(value, want):
    assert probe.saturating_cast(value) == want


# ---- worker pool


def run_python(code, **env):
    full = dict(os.environ)
    full.pop("MORVANE_NUM_THREADS", None)
    full.pop("MORVANE_NUM_CPUS", None)
    full.update(env)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=full, capture_output=True, text=True,
                          timeout=120)


@pytest.mark.parametrize("env, want", [
    ({"MORVANE_NUM_THREADS": "3"}, "3"),
    ({"MORVANE_NUM_THREADS": "3", "MORVANE_NUM_CPUS": "5"}, "3"),
    ({"MORVANE_NUM_THREADS": "0", "MORVANE_NUM_CPUS": "5"}, "5"),
    ({"MORVANE_NUM_THREADS": "x", "MORVANE_NUM_CPUS": "2"}, "2"),
    ({"MORVANE_NUM_THREADS": "100000"}, "65535"),
    ({}, str(len(os.sched_getaffinity(0)))),
])
def test_pool_size_from_environment(env, want):
    out = run_python("import _morvane_testing as p; print(p.pool(10)[0])", **env)
    assert out.returncode == 0, out.stderr
    if not env and os.path.exists("/sys/fs/cgroup/cpu.max"):
        quota = open("/sys/fs/cgroup/cpu.max").read().split()
        if quota[0] != "max":
            want = str(max(1, min(int(want), int(quota[0]) // int(quota[1]))))
    assert out.stdout.strip() == want


def test_pool_loop_results_and_worker_exceptions():
    n = 200_000
    size, total, slots, _ = probe.pool(n)
    assert total == sum(i * i for i in range(n))
    assert 1 <= slots <= size
    with pytest.raises(ValueError, match="^item 12345 failed$"):
        probe.pool(n, 12345)
    assert probe.pool(10)[1] == 285  # the pool still works after a failed loop


def test_fork_after_pool_started_does_not_hang():
    code = """
        import os, _morvane_testing as p
        p.pool(100000)
        pid = os.fork()
        if pid == 0:
            ok = p.pool(100000)[1] == sum(i * i for i in range(100000))
            os._exit(0 if ok else 3)
        _, status = os.waitpid(pid, 0)
        print(os.waitstatus_to_exitcode(status))
    """
    out = run_python(code, MORVANE_NUM_THREADS="4")
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "0"


# ---- name, flag, dict and twin kinds


def test_name_results_share_one_str_per_name():
    names = ["x" + "y" * 30, "b", "x" + "y" * 30]  # equal texts, distinct objects
    nested = [["a", "b"], [], ["c", "a"]]
    keys = ["k", "j", "k"]
    by_arg, by_flat, made, d, _, groups = probe.name_kinds(names, [2, 0, 2, 1, 0], nested, [3, 0, 2], np.zeros(0, bool),
                                                           keys, [1, 2, 3])
    assert by_arg == [names[2], names[0], names[2], "b", names[0]]
    assert by_arg[0] is names[2] and by_arg[1] is names[0]  # the caller's own objects
    assert by_flat == ["a", "a", "c"] and by_flat[0] is nested[2][1] and by_flat[1] is nested[0][0]
    assert made == [n + "!" for n in by_arg] and made[0] is made[2] and made[1] is made[4]
    assert list(d.items()) == [("k", 3), ("j", 2)]  # first position, last value
    assert groups == nested


SHAPES = [list, tuple, ListOfNames, Lazy]


# Long lists (past 2**14 items) are made another way than short ones.
@pytest.mark.parametrize("repeat", [1, 5000])
@pytest.mark.parametrize("shape", SHAPES)
def test_str_objects_pass_the_callers_objects_through(shape, repeat):
    names = ["x" + "y" * 30, "b", "x" + "y" * 30, "é", ""] * repeat  # equal texts, distinct objects
    source = shape(names)
    taken, picked, n = probe.str_objects(source, [3, 0, 2, 0])
    assert n == len(names) and type(taken) is list and taken is not source
    assert taken == names and all(a is b for a, b in zip(taken, names))
    assert picked == [names[3], names[0], names[2], names[0]] and picked[0] is names[3] and picked[2] is names[2]
    assert probe.str_objects(shape([]), []) == ([], [], 0)


# Each refusal is the one the str-sequence converter gives, at the same item.
@pytest.mark.parametrize(
    "bad",
    [
        "ab", 5, None, ["a", 1], ("a", "b", None), ListOfNames(["a", b"b"]), Lazy(["a", 2.0]), ["ok", "\udc80"],
        Lazy(["a", "b", "c"], fail_at=1), Lazy(["a"], length=3), Liar(["a", "b"]), Liar(["a", 2]), Liar(["a"] * 20),
    ],
)
def test_str_objects_refuse_as_the_str_converter_does(bad):
    with pytest.raises(BaseException) as want:
        probe.convert(X[0], np.ones((1, 1)), bad, [], [], [])
    with pytest.raises(type(want.value)) as got:
        probe.str_objects(bad, [])
    assert str(got.value) == str(want.value)
    assert getattr(got.value, "__notes__", None) == getattr(want.value, "__notes__", None)


@pytest.mark.parametrize("repeat", [1, 5000])
@pytest.mark.parametrize("shape", SHAPES)
def test_str_objects_hold_no_reference_after_the_call(shape, repeat):
    names = [f"name {i} " * 3 for i in range(6)]
    long = names * repeat
    good, *bad = [shape(long), shape(long + [7]), shape(long[:-3] + ["\udc80"] + long[-3:])]
    before = [sys.getrefcount(x) for x in names]
    probe.str_objects(good, [5, 1])
    for refused in bad:
        with pytest.raises((TypeError, UnicodeEncodeError)):
            probe.str_objects(refused, [])
    gc.collect()
    assert [sys.getrefcount(x) for x in names] == before


def test_str_objects_keep_what_was_converted_while_later_arguments_run_code():
    names = ["p" + "q" * 20 for _ in range(50)]
    source = list(names)

    class Later:
        def __index__(self):
            source[:] = [1] * 60  # the caller's list changes ...
            for obj in gc.get_objects():  # ... and any list of these objects the collector can reach
                if type(obj) is list and obj is not names and len(obj) == 50 and obj[0] is names[0]:
                    obj[0] = None
            return 0

    taken, picked, n = probe.str_objects(source, [49, 0], Later())
    assert n == 50 and all(a is b for a, b in zip(taken, names)) and picked == [names[49], names[0]]


def test_flags_read_any_byte_as_nonzero():
    raw = np.frombuffer(bytes([0, 1, 2, 255, 0]), dtype=np.uint8)
    assert probe.name_kinds([], [], [], [], raw.view(bool), [], [])[4] == [False, True, True, True, False]
    assert probe.name_kinds([], [], [], [], raw.view(bool)[::-2], [], [])[4] == [False, True, False]
    with pytest.raises(TypeError, match=r"not an instance of 'ndarray\[bool, ndim=1\]'"):
        probe.name_kinds([], [], [], [], raw, [], [])


def test_twins_with_an_unsuffixed_member():
    assert probe.twin(np.zeros(3)) == 24 and probe.twin_f32(np.zeros(3, np.float32)) == 12
    assert probe.twin.__doc__ == "The float64 twin." and probe.twin_f32.__doc__ is None
    assert inspect.signature(probe.twin_f32) == inspect.signature(probe.twin)


def test_float32_arguments_round_to_infinity_beyond_range():
    base = (X[0], np.ones((1, 1)), [], [], [], [])
    assert probe.convert(*base, f32=1e300)["f32"] == float("inf")
    assert probe.convert(*base, f32=-1e39)["f32"] == float("-inf")
    assert probe.convert(*base, f32=3.4028235677973366e38)["f32"] == float("inf")  # halfway: to even
    assert probe.convert(*base, f32=3.40282356e38)["f32"] == float(np.finfo(np.float32).max)


def test_messages_replace_bad_utf8_and_keep_nul(capfd):
    with pytest.raises(RuntimeError) as e:
        probe.raise_bytes(b"line 3: bad \xff\xfe name \xe2\x82")
    assert str(e.value) == "line 3: bad \ufffd\ufffd name \ufffd"
    with pytest.raises(BaseException) as e:
        probe.raise_bytes(b"broken \xc3", True)
    assert type(e.value).__name__ == "PanicException" and str(e.value) == "broken \ufffd"


def test_result_shape_must_match_its_buffer():
    with pytest.raises(BaseException) as e:
        probe.bad_array2()
    assert type(e.value).__name__ == "PanicException"


def test_name_hash_is_keyed_per_process():
    code = "import _morvane_testing as p; print(p.name_hash('GATA1'), p.name_hash('GATA1'))"
    runs = [run_python(code).stdout.split() for _ in range(2)]
    assert runs[0][0] == runs[0][1]  # stable within a process
    assert runs[0][0] != runs[1][0]  # keyed anew in each


# ---- hostile callers: arrays changed by Python code that runs during the call


def test_an_array_cannot_be_resized_while_a_later_argument_converts():
    rng = np.random.default_rng(0)
    motifs = [f"m{i}" for i in range(64)]
    rankings = np.stack([rng.permutation(4096) for _ in range(64)]).astype(np.int32)
    want = m.zandrel_enrichment_from_rankings_i32(rankings.copy(), motifs, ["r"], [[1, 2, 3]], 0.05, 0.0)
    holder = [rankings]
    del rankings
    refused = []

    class Frac:
        def __float__(self):
            try:
                holder.pop().resize((1 << 22,))  # no name holds it: only the call does
                refused.append(False)
            except ValueError:
                refused.append(True)
            return 0.05

    got = m.zandrel_enrichment_from_rankings_i32(holder[0], motifs, ["r"], [[1, 2, 3]], Frac(), 0.0)
    assert refused == [True]
    assert got[0] == want[0] and np.array_equal(got[2], want[2])


def test_arrays_made_by_a_lazy_sequence_live_through_the_call():
    n = 1 << 18

    class Lazy:
        def __len__(self):
            return 4

        def __getitem__(self, i):
            if i >= 4:
                raise IndexError(i)
            return np.full(n, i + 1, np.int32)  # a new array each time, owned by no one else

    out = probe.convert(X[0], np.ones((1, 1)), [], [], [], Lazy())
    assert out["array_sums"] == [n, 2 * n, 3 * n, 4 * n]


# ---- threads


def test_daemon_thread_in_a_call_at_interpreter_exit():
    # The thread's call returns while the interpreter finalises; taking the lock back then
    # ends the thread with a forced unwind that must pass through cleanly. The main thread
    # leaves once the first call has returned, so the thread is in its next call however
    # slowly a busy machine started it.
    code = """
        import threading, numpy as np, _morvane as m
        x = np.random.default_rng(0).random((4000, 300), dtype=np.float32)
        tf = np.arange(300, dtype=np.int64); tg = tf[::-1].copy()
        one_done = threading.Event()
        def work():
            while True:
                m.grn_correlations_dense(x, tf, tg)
                one_done.set()
        threading.Thread(target=work, daemon=True).start()
        one_done.wait()
    """
    for _ in range(3):
        out = run_python(code)
        assert out.returncode == 0, out.stderr[-2000:]
        assert "terminate" not in out.stderr


def test_a_short_call_is_not_held_behind_a_long_one():
    # With two pool threads, a long inference keeps the worker busy while the main thread
    # makes short calls. A short call held behind it returns only when it ends, after most
    # of the long call's own time; one that runs at once takes a small share of that
    # however busy the machine is, as a busy machine slows both. A miss is measured once
    # more before failing.
    code = """
        import threading, time, numpy as np, _morvane as m
        rng = np.random.default_rng(1)
        big = rng.random((400, 64), dtype=np.float32)
        genes = [f"g{i}" for i in range(64)]
        small = rng.random((50, 8), dtype=np.float32)
        idx = np.arange(8, dtype=np.int64)
        m.grn_correlations_dense(small, idx, idx)  # the pool is up
        took = []
        def long_call():
            start = time.perf_counter()
            m.grn_infer(big, genes, genes[:8], n_estimators=4000, early_stop_window=4000)
            took.append(time.perf_counter() - start)
        t = threading.Thread(target=long_call)
        t.start()
        waits = []
        while t.is_alive():
            start = time.perf_counter()
            m.grn_correlations_dense(small, idx, idx)
            waits.append(time.perf_counter() - start)
            time.sleep(0.005)
        t.join()
        print(took[0], max(waits), len(waits))
    """
    for _ in range(2):
        out = run_python(code, MORVANE_NUM_THREADS="2")
        assert out.returncode == 0, out.stderr
        long_s, wait_s, n_short = out.stdout.split()
        if float(wait_s) < float(long_s) / 2:
            break
    assert float(wait_s) < float(long_s) / 2, \
        f"a short call waited {wait_s} s while a {long_s} s call ran ({n_short} short calls)"


def test_result_building_leaves_the_collector_as_it_was():
    import gc
    args = (["TF1"], ["g1"], ["TF1_regulon"], ["p1"], np.array([0.5]), ["p1"], ["g1"], np.array([0.5], np.float32))
    was = gc.isenabled()
    try:
        for enabled in (True, False):
            (gc.enable if enabled else gc.disable)()
            out = m.vantile_assemble_summary(*args, min_target_genes=1, min_enhancer_links=1)
            assert gc.isenabled() is enabled and out[5] == [{"g1": ["p1"]}]
    finally:
        (gc.enable if was else gc.disable)()


@pytest.mark.skipif(bool(os.environ.get("MORVANE_SANITIZED")), reason="the optimised run covers the example")
def test_the_example_pipeline_runs_end_to_end():
    here = os.path.dirname(os.path.abspath(__file__))
    out = subprocess.run([sys.executable, os.path.join(here, "..", "examples", "pipeline.py")], capture_output=True,
                         text=True, timeout=600)
    assert out.returncode == 0, out.stderr[-3000:]
    assert out.stdout.rstrip().endswith("done")
