# Pipeline staging: candidate regulons from network edges, peak regulons and regulon
# features, ranking-column projection and packing, ATAC cell matching, and the region-row
# filter, expansion and peak attribution. Each kernel is also checked against a plain
# Python statement of its rule on random inputs drawn from tiny name alphabets, so that
# repeats, ties and shared names are the common case.
import math
import re
import struct

import numpy as np
import pytest

import _morvane as m

from support import regulon_key, regulon_polarity

FLOATS = {"f32": np.float32, "f64": np.float64}
PACK_TYPES = {"i16": np.int16, "i32": np.int32, "i64": np.int64, "f32": np.float32, "f64": np.float64}
NAN = float("nan")
INF = float("inf")


def raises_exactly(error, message):
    return pytest.raises(error, match=f"^{re.escape(message)}$")


def strided(a):
    """The same values as a non-contiguous view (every second element of a longer array)."""
    wide = np.zeros(2 * len(a), dtype=a.dtype)
    wide[::2] = a
    return wide[::2]


def bits(a):
    return np.asarray(a).tobytes()


# ---- candidate regulons ----------------------------------------------------------------


def candidates(tfs, targets, importances, top, min_targets):
    return m.pipeline_candidate_regulons_from_grn(tfs, targets, np.asarray(importances, np.float64), top, min_targets)


def ref_candidates(tfs, targets, importances, top, min_targets):
    """Stable sort by importance descending with NaN last, then each factor's head."""
    if top == 0:
        return [], []
    order = sorted(range(len(tfs)), key=lambda i: (math.isnan(importances[i]),
                                                   0.0 if math.isnan(importances[i]) else -importances[i]))
    lists = {}
    for i in order:
        taken = lists.setdefault(tfs[i], [])
        if len(taken) < top:
            taken.append(targets[i])
    kept = [(f, t) for f, t in lists.items() if len(t) >= min_targets]
    return [f + "_regulon" for f, _ in kept], [t for _, t in kept]


WORKED_EDGES = (["A", "B", "A", "A", "B"], ["g1", "g2", "g3", "g4", "g5"], [0.5, 0.9, 0.9, NAN, 0.1])


@pytest.mark.parametrize(
    "top, min_targets, want",
    [
        (2, 2, (["B_regulon", "A_regulon"], [["g2", "g5"], ["g3", "g1"]])),
        (3, 2, (["B_regulon", "A_regulon"], [["g2", "g5"], ["g3", "g1", "g4"]])),  # a NaN row once numbers run out
        (3, 3, (["A_regulon"], [["g3", "g1", "g4"]])),
        (1, 0, (["B_regulon", "A_regulon"], [["g2"], ["g3"]])),
        (2, 3, ([], [])),  # more than a factor can take
        (0, 0, ([], [])),
        (2**64 - 1, 1, (["B_regulon", "A_regulon"], [["g2", "g5"], ["g3", "g1", "g4"]])),
    ],
)
def test_candidate_worked_example(top, min_targets, want):
    got = candidates(*WORKED_EDGES, top, min_targets)
    assert got == want
    assert isinstance(got, tuple) and isinstance(got[0], list) and isinstance(got[1], list)


@pytest.mark.parametrize(
    "tfs, targets, importances, top, min_targets, want",
    [
        # -0.0 equals 0.0: position decides.
        (["A", "A", "A"], ["z", "y", "x"], [0.0, -0.0, 0.0], 3, 0, (["A_regulon"], [["z", "y", "x"]])),
        # +inf first, -inf after every finite value and before NaN, whatever the NaN's sign.
        (["A"] * 5, ["nan", "-inf", "1", "-nan", "inf"], [NAN, -INF, 1.0, -NAN, INF], 5, 0,
         (["A_regulon"], [["inf", "1", "-inf", "nan", "-nan"]])),
        # A factor whose rows are all NaN comes after every factor with a number.
        (["N", "N", "B"], ["n1", "n2", "b1"], [NAN, NAN, -1e300], 2, 2, (["N_regulon"], [["n1", "n2"]])),
        (["N", "N", "B"], ["n1", "n2", "b1"], [NAN, NAN, -1e300], 2, 1,
         (["B_regulon", "N_regulon"], [["b1"], ["n1", "n2"]])),
        # A repeated edge is taken twice and counts twice.
        (["A", "A", "A"], ["g", "g", "h"], [1.0, 1.0, 0.5], 2, 2, (["A_regulon"], [["g", "g"]])),
        # Names are used unchanged: a trailing blank makes another factor; "" names "_regulon".
        (["A", "A ", ""], ["g1", "g2", "g3"], [1.0, 2.0, 3.0], 1, 1,
         (["_regulon", "A _regulon", "A_regulon"], [["g3"], ["g2"], ["g1"]])),
        ([], [], [], 5, 0, ([], [])),
    ],
)
def test_candidate_ordering_rules(tfs, targets, importances, top, min_targets, want):
    assert candidates(tfs, targets, importances, top, min_targets) == want


def random_edges(rng, n):
    tfs = rng.choice(["A", "B", "C", "DD", "e"], n).tolist()
    targets = rng.choice(["g1", "g2", "g3", "g4"], n).tolist()
    values = np.array([0.0, -0.0, 0.25, 0.5, 1.0, -1.0, INF, -INF, NAN, 1e-300, 5e-324])
    imp = rng.choice(values, n)
    free = rng.random(n) < 0.3  # some distinct values too, float32 ones among them
    imp[free] = rng.random(int(free.sum())).astype(np.float32)
    return tfs, targets, imp


# Sizes on both sides of the switch from a merge sort to a radix sort (1,024 keys).
@pytest.mark.parametrize("n", [1, 7, 200, 1023, 1024, 5000])
def test_candidate_matches_reference(n):
    rng = np.random.default_rng(n)
    tfs, targets, imp = random_edges(rng, n)
    for top, min_targets in [(1, 0), (3, 2), (n, 1), (40, 30)]:
        want = ref_candidates(tfs, targets, imp.tolist(), top, min_targets)
        assert candidates(tfs, targets, imp, top, min_targets) == want


def test_candidate_radix_sort_on_float32_importances():
    # Importances widened from float32 share their low key bits: those digits are skipped.
    rng = np.random.default_rng(5)
    n = 20000
    tfs = rng.choice([f"T{i}" for i in range(30)], n).tolist()
    targets = [f"g{i}" for i in range(n)]
    imp = rng.standard_normal(n).astype(np.float32).astype(np.float64)
    imp[rng.random(n) < 0.1] = 0.5  # many exact ties
    for value in (NAN, -NAN, 0.0, -0.0, INF, -INF):
        imp[rng.random(n) < 0.01] = value
    assert candidates(tfs, targets, imp, 50, 10) == ref_candidates(tfs, targets, imp.tolist(), 50, 10)


@pytest.mark.parametrize(
    "tfs, targets, importances, top, message",
    [
        (["A", "B"], ["g"], [1.0, 2.0], 1,
         "GRN edge arrays must have the same length; got TFs=2, targets=1, importances=2"),
        (["A"], ["g"], [1.0, 2.0], 0,  # checked even when nothing is to be taken
         "GRN edge arrays must have the same length; got TFs=1, targets=1, importances=2"),
        (["A", "B"], ["g", "h"], strided(np.array([1.0, 2.0])), 1, "importances must be contiguous"),
        (["A"], ["g", "h"], strided(np.array([1.0, 2.0, 3.0])), 1, "importances must be contiguous"),  # first
    ],
)
def test_candidate_errors(tfs, targets, importances, top, message):
    with raises_exactly(ValueError, message):
        m.pipeline_candidate_regulons_from_grn(tfs, targets, np.asarray(importances, np.float64), top, 0)


def test_candidate_conversion_errors():
    imp = np.array([1.0])
    assert candidates([], [], strided(np.array([], np.float64)), 1, 0) == ([], [])  # an empty view passes
    with pytest.raises(OverflowError):
        m.pipeline_candidate_regulons_from_grn(["A"], ["g"], imp, -1, 0)
    with pytest.raises(OverflowError):
        m.pipeline_candidate_regulons_from_grn(["A"], ["g"], imp, 1, -1)
    with pytest.raises(TypeError):
        m.pipeline_candidate_regulons_from_grn(["A"], ["g"], imp.astype(np.float32), 1, 0)
    with pytest.raises(TypeError):
        m.pipeline_candidate_regulons_from_grn("A", ["g"], imp, 1, 0)


# ---- peak regulons and regulon features ------------------------------------------------


def ref_peak_regulons(tfs, targets, genes, peaks):
    gene_peaks, factor_targets = {}, {}
    for g, p in zip(genes, peaks):
        listed = gene_peaks.setdefault(g, [])
        if p not in listed:
            listed.append(p)
    for f, t in zip(tfs, targets):
        listed = factor_targets.setdefault(f, [])
        if t not in listed:
            listed.append(t)
    names, lists, features = [], [], set()
    for f, ts in factor_targets.items():
        union = []
        for t in ts:
            union += [p for p in gene_peaks.get(t, []) if p not in union]
        if union:
            names.append(f + "_regulon")
            lists.append(union)
            features.update(union)
    return names, lists, sorted(features, key=lambda s: s.encode())


@pytest.mark.parametrize(
    "edges, links, want",
    [
        ([("T1", "gA"), ("T1", "gB"), ("T2", "gB"), ("T1", "gA")],
         [("gB", "p2"), ("gA", "p1"), ("gB", "p1"), ("gB", "p2")],
         (["T1_regulon", "T2_regulon"], [["p1", "p2"], ["p2", "p1"]], ["p1", "p2"])),
        # A factor whose targets have no link forms nothing; case counts in names.
        ([("T1", "gA"), ("T2", "GB"), ("T3", "gB")], [("gB", "p"), ("gA", "q")],
         (["T1_regulon", "T3_regulon"], [["q"], ["p"]], ["p", "q"])),
        # Bytewise feature order: chr10 before chr2, upper case before lower case; a proper prefix first.
        ([("T", "g")], [("g", "chr2:1-2"), ("g", "chr10:1-2"), ("g", "b"), ("g", "B"), ("g", "bb")],
         (["T_regulon"], [["chr2:1-2", "chr10:1-2", "b", "B", "bb"]], ["B", "b", "bb", "chr10:1-2", "chr2:1-2"])),
        ([], [("g", "p")], ([], [], [])),
        ([("T", "g")], [], ([], [], [])),
    ],
)
def test_peak_regulons_worked_examples(edges, links, want):
    tfs, targets = [e[0] for e in edges], [e[1] for e in edges]
    genes, peaks = [l[0] for l in links], [l[1] for l in links]
    assert m.pipeline_peak_regulons_and_features_from_edges(tfs, targets, genes, peaks) == want


@pytest.mark.parametrize("seed", range(4))
def test_peak_regulons_match_reference(seed):
    rng = np.random.default_rng(seed)
    n_edges, n_links = [(0, 5), (30, 30), (300, 80), (2000, 2000)][seed]
    tfs = rng.choice(["A", "B", "C", "D"], n_edges).tolist()
    targets = rng.choice(["g1", "g2", "g3", "g4", "g5", "G1"], n_edges).tolist()
    genes = rng.choice(["g1", "g2", "g3", "g4", "gX"], n_links).tolist()
    peaks = rng.choice(["p1", "p2", "p3", "P", "p10", ""], n_links).tolist()
    want = ref_peak_regulons(tfs, targets, genes, peaks)
    assert m.pipeline_peak_regulons_and_features_from_edges(tfs, targets, genes, peaks) == want


@pytest.mark.parametrize(
    "args, message",
    [
        ((["T"], [], ["g"], []), "grn_tfs length 1 does not match grn_targets length 0"),  # first of both
        ((["T"], ["g"], ["g", "h"], ["p"]), "enhancer_genes length 2 does not match enhancer_peaks length 1"),
    ],
)
def test_peak_regulons_errors(args, message):
    with raises_exactly(ValueError, message):
        m.pipeline_peak_regulons_and_features_from_edges(*args)


@pytest.mark.parametrize(
    "lists, want",
    [
        ([["a", "b"], ["b", "c", "a"]], ["a", "b", "c"]),
        ([[], ["x", "x"], [], ["y", "X", "x"]], ["x", "y", "X"]),
        ([], []),
        ([[], []], []),
    ],
)
def test_unique_regulon_features(lists, want):
    assert m.pipeline_unique_regulon_features(lists) == want


def test_unique_regulon_features_refuses_bare_str():
    with pytest.raises(TypeError):
        m.pipeline_unique_regulon_features("ab")
    with pytest.raises(TypeError):
        m.pipeline_unique_regulon_features(["ab"])


# ---- ranking-column projection and packing ---------------------------------------------

TABLE = ["motif", "g1", "g2", "g3", "g1"]


@pytest.mark.parametrize(
    "columns, requested, motif_col, want",
    [
        (TABLE, ["g3", "g1", "zz", "g1"], "motif", (["motif", "g1", "g3", "g1"], ["g1", "g3", "zz"])),
        (TABLE, ["zz", "yy"], "motif", ([], ["yy", "zz"])),  # nothing selected: not even the motif column
        (TABLE, [], "motif", ([], [])),
        (TABLE, ["g2"], None, (["g2"], ["g2"])),
        (TABLE, ["g2"], "absent", (["g2"], ["g2"])),
        (TABLE, ["motif", "g2"], "motif", (["motif", "g2"], ["g2", "motif"])),  # the motif column once, in front
        (TABLE, ["motif"], "motif", ([], ["motif"])),
        (["m", "x", "m"], ["m", "x"], "m", (["m", "x"], ["m", "x"])),  # every column named motif_col is left out
        (TABLE, ["g7", "g6", "g5", "g4", "g3", "g2", "g1", "g1"], "motif",
         (["motif", "g1", "g2", "g3", "g1"], ["g1", "g2", "g3", "g4", "g5"])),
        (["B", "a", "A"], ["a", "B", "A"], None, (["B", "a", "A"], ["A", "B", "a"])),
    ],
)
def test_project_ranking_columns(columns, requested, motif_col, want):
    assert m.pipeline_project_ranking_columns(columns, requested, motif_col) == want


def test_project_ranking_columns_conversion_errors():
    with pytest.raises(TypeError):
        m.pipeline_project_ranking_columns(TABLE, ["g1"], 3)
    with pytest.raises(TypeError):
        m.pipeline_project_ranking_columns("motif", ["g1"], None)


@pytest.mark.parametrize("suffix", PACK_TYPES)
@pytest.mark.parametrize("rows, cols", [(3, 3), (1, 1), (1000, 1), (777, 37), (5, 3000)])
def test_pack_matches_numpy(suffix, rows, cols):
    dtype = PACK_TYPES[suffix]
    rng = np.random.default_rng(rows * cols)
    columns = [rng.integers(-30000, 30000, rows).astype(dtype) for _ in range(cols)]
    got = getattr(m, f"pipeline_pack_ranking_columns_{suffix}")(columns)
    assert got.dtype == dtype and got.shape == (rows, cols) and got.flags.c_contiguous
    assert bits(got) == bits(np.stack(columns, axis=1))


@pytest.mark.parametrize("suffix", ["f32", "f64"])
def test_pack_copies_bits(suffix):
    dtype = FLOATS[suffix]
    udt = np.uint32 if dtype == np.float32 else np.uint64
    odd_nan = np.array([0x7FC00001 if dtype == np.float32 else 0x7FF8000000000001], udt).view(dtype)
    col = np.concatenate([odd_nan, np.array([-0.0, -1e30, INF], dtype)])
    got = getattr(m, f"pipeline_pack_ranking_columns_{suffix}")([col, col[::-1].copy()])
    assert bits(got[:, 0]) == bits(col) and bits(got[:, 1]) == bits(col[::-1])


@pytest.mark.parametrize("suffix", PACK_TYPES)
def test_pack_all_empty_columns(suffix):
    dtype = PACK_TYPES[suffix]
    got = getattr(m, f"pipeline_pack_ranking_columns_{suffix}")([np.zeros(0, dtype)] * 4)
    assert got.shape == (0, 4) and got.dtype == dtype


def a32(*values):
    return np.array(values, np.int32)


@pytest.mark.parametrize(
    "columns, message",
    [
        ([], "at least one ranking value column is required"),
        ([a32(1, 2, 3), a32(1, 2, 3), a32(1, 2)], "ranking column 2 has length 2 but column 0 has length 3"),
        ([a32(1, 2, 3, 4), a32(1, 2), a32(1)], "ranking column 1 has length 2 but column 0 has length 4"),
        ([a32(1, 2), strided(a32(1, 2))], "ranking columns must be contiguous one-dimensional arrays"),
        ([a32(1, 2, 3), strided(a32(1, 2))], "ranking columns must be contiguous one-dimensional arrays"),  # first
        ([a32(), strided(a32()), a32(1)], "ranking column 2 has length 1 but column 0 has length 0"),  # empty passes
    ],
)
def test_pack_errors(columns, message):
    with raises_exactly(ValueError, message):
        m.pipeline_pack_ranking_columns_i32(columns)


def test_pack_conversion_errors():
    with pytest.raises(TypeError):  # no casting between element types
        m.pipeline_pack_ranking_columns_i64([np.arange(3, dtype=np.int64), np.arange(3, dtype=np.int32)])
    with pytest.raises(TypeError):
        m.pipeline_pack_ranking_columns_i32([np.zeros((2, 2), np.int32)])
    with pytest.raises(TypeError):
        m.pipeline_pack_ranking_columns_i32("ab")
    # A tuple works as well as a list.
    assert m.pipeline_pack_ranking_columns_i32((a32(1, 2), a32(3, 4))).tolist() == [[1, 3], [2, 4]]


# ---- ATAC cell matching ----------------------------------------------------------------


@pytest.mark.parametrize(
    "rna, atac, want",
    [
        (["c2", "c9", "c1"], ["c1", "c3", "c2", "c1"], [0, 2, 3]),
        (["c1", "c1"], ["c1"], [0]),
        ([], ["c1"], []),
        (["c1"], [], []),
        (["AAAC-1", "aaac", " AAAC"], ["AAAC", "AAAC-1", "aaac "], [1]),  # exact bytes only
    ],
)
def test_match_atac_cell_indices(rna, atac, want):
    got = m.pipeline_match_atac_cell_indices(rna, atac)
    assert got.dtype == np.uint64 and got.shape == (len(want),) and got.tolist() == want


# ---- region rows: filter and expansion -------------------------------------------------


def region_rows(got):
    regulons, motifs, peaks, aucs = got
    return regulons, motifs, peaks, aucs.tolist()


@pytest.mark.parametrize("suffix", FLOATS)
@pytest.mark.parametrize(
    "rows, keep, want",
    [
        ([("A", "m1", "p1"), ("A", "m2", "p2"), ("a", "m1", "p3"), ("A", "m1 ", "p4"), ("A", "m1", "p5")],
         [("A", "m1"), ("A", "m1")], [0, 4]),
        ([("A", "m1", "p1"), ("B", "m2", "p2")], [], []),
        ([("A", "m1", "p1"), ("B", "m2", "p2")], [("A", "m2"), ("B", "m1")], []),  # both halves must match one pair
        ([], [("A", "m1")], []),
        ([("A", "m1", "p"), ("A", "m1", "p"), ("B", "m1", "q"), ("A", "m1", "p")], [("A", "m1")], [0, 1, 3]),
    ],
)
def test_filter_keeps_matching_rows_in_order(suffix, rows, keep, want):
    dtype = FLOATS[suffix]
    aucs = np.arange(len(rows), dtype=dtype) / 8
    fn = getattr(m, f"pipeline_filter_zandrel_peak_rows_{suffix}")
    got = fn([r[0] for r in rows], [r[1] for r in rows], [r[2] for r in rows], aucs,
             [k[0] for k in keep], [k[1] for k in keep])
    assert got[3].dtype == dtype and got[3].shape == (len(want),)
    assert region_rows(got) == ([rows[k][0] for k in want], [rows[k][1] for k in want], [rows[k][2] for k in want],
                                aucs[want].tolist())


@pytest.mark.parametrize("seed", range(3))
def test_filter_matches_reference(seed):
    rng = np.random.default_rng(seed)
    n = [50, 1000, 5000][seed]
    regs = rng.choice(["A", "B", "AB"], n).tolist()
    mots = rng.choice(["m", "n", "mn", ""], n).tolist()
    # Runs of one pair, as the expansion makes them, and isolated rows.
    regs[: n // 2] = sorted(regs[: n // 2])
    peaks = [f"p{i % 7}" for i in range(n)]
    aucs = rng.random(n)
    keep = [("A", "m"), ("AB", ""), ("B", "mn"), ("A", "m"), ("C", "n")]
    kept = [k for k in range(n) if (regs[k], mots[k]) in set(keep)]
    got = m.pipeline_filter_zandrel_peak_rows_f64(regs, mots, peaks, aucs, [k[0] for k in keep],
                                                  [k[1] for k in keep])
    assert region_rows(got) == ([regs[k] for k in kept], [mots[k] for k in kept], [peaks[k] for k in kept],
                                aucs[kept].tolist())


@pytest.mark.parametrize("suffix", FLOATS)
@pytest.mark.parametrize(
    "indices, want",
    [
        ([3, 3, 0], [3, 3, 0]),
        ([], []),
        ([1], [1]),
        ([3, 0, 2] * 7000, [3, 0, 2] * 7000),  # long result lists are made another way
    ],
)
def test_expand_worked_example(suffix, indices, want):
    dtype = FLOATS[suffix]
    aucs = np.array([0.5, NAN, -0.0, 0.125], dtype)
    peaks = [f"p{k}" for k in range(len(indices))]
    fn = getattr(m, f"pipeline_expand_region_zandrel_rows_{suffix}")
    regulons, motifs = ["r0", "r1", "r2", "r3"], ["m0", "m1", "m2", "m3"]
    got = fn(np.array(indices, np.uint64), peaks, regulons, motifs, aucs)
    assert got[:3] == ([f"r{r}" for r in want], [f"m{r}" for r in want], peaks)
    assert got[3].dtype == dtype and bits(got[3]) == bits(aucs[want])  # NaN and -0.0 bit for bit
    # The names pass through: the caller's own objects, the peaks in a list of their own.
    assert got[2] is not peaks and all(a is b for a, b in zip(got[2], peaks))
    assert all(a is regulons[r] and b is motifs[r] for a, b, r in zip(got[0], got[1], want))


def test_expand_with_empty_indices_ignores_enriched_contents():
    got = m.pipeline_expand_region_zandrel_rows_f32(np.array([], np.uint64), [], ["a", "b"], ["m", "n"],
                                                    np.zeros(2, np.float32))
    assert got[:3] == ([], [], []) and got[3].dtype == np.float32 and got[3].shape == (0,)


U64 = np.uint64


@pytest.mark.parametrize(
    "fn, args, error, message",
    [
        ("filter", (["A"], ["m"], ["p"], strided(np.array([1.0, 2.0])), ["A"], []), ValueError,
         "row_aucs must be contiguous"),
        ("filter", (["A"] * 3, ["m"] * 3, ["p"] * 2, np.zeros(3), ["A"], []), ValueError,
         "row arrays must have the same length; got regulons=3 motifs=3 peaks=2 aucs=3"),
        ("filter", (["A"], ["m"], ["p"], np.zeros(2), ["A"], []), ValueError,
         "row arrays must have the same length; got regulons=1 motifs=1 peaks=1 aucs=2"),
        ("filter", (["A"], ["m"], ["p"], np.zeros(1), ["A"], []), ValueError,
         "keep arrays must have the same length; got regulons=1 motifs=0"),
        ("expand", (strided(np.array([0, 1], U64)), ["p"], ["A"], ["m"], strided(np.zeros(2))), ValueError,
         "row_indices must be contiguous"),
        ("expand", (np.array([0], U64), ["p"], ["A"], ["m"], strided(np.zeros(2))), ValueError,
         "enriched_aucs must be contiguous"),
        ("expand", (np.array([9], U64), ["p", "q"], ["A"], ["m", "n"], np.zeros(3)), ValueError,
         "row_indices length 1 does not match peak_ids length 2"),
        ("expand", (np.array([9], U64), ["p"], ["A"], ["m", "n"], np.zeros(3)), ValueError,
         "enriched arrays must have the same length; got regulons=1 motifs=2 aucs=3"),
        ("expand", (np.array([0, 4], U64), ["p", "q"], ["a"] * 4, ["m"] * 4, np.zeros(4)), IndexError,
         "row index 4 out of bounds for 4 enriched rows"),
        ("expand", (np.array([2**64 - 1], U64), ["p"], [], [], np.zeros(0)), IndexError,
         "row index 18446744073709551615 out of bounds for 0 enriched rows"),
    ],
)
def test_filter_and_expand_errors(fn, args, error, message):
    name = {"filter": "pipeline_filter_zandrel_peak_rows_f64", "expand": "pipeline_expand_region_zandrel_rows_f64"}
    with raises_exactly(error, message):
        getattr(m, name[fn])(*args)


def test_region_row_conversion_errors():
    with pytest.raises(TypeError):  # an int64 row_indices is not converted
        m.pipeline_expand_region_zandrel_rows_f64(np.array([0]), ["p"], ["A"], ["m"], np.zeros(1))
    with pytest.raises(TypeError):
        m.pipeline_filter_zandrel_peak_rows_f32(["A"], ["m"], ["p"], np.zeros(1), ["A"], ["m"])
    # Zero-length views pass the layout checks whatever their strides.
    got = m.pipeline_filter_zandrel_peak_rows_f64([], [], [], strided(np.zeros(0)), [], [])
    assert got[:3] == ([], [], []) and got[3].dtype == np.float64


# ---- attribution of enhancer-linked peaks ----------------------------------------------


def ref_attribute(regulons, motifs, aucs, names, targets, genes, peaks):
    with_polarity = any(map(regulon_polarity, names)) or any(map(regulon_polarity, regulons))
    gene_rows, seen = {}, set()
    for i, pair in enumerate(zip(genes, peaks)):
        if pair not in seen:
            seen.add(pair)
            gene_rows.setdefault(pair[0], []).append(i)
    key_rows, seen = {}, set()
    for name, ts in zip(names, targets):
        k = regulon_key(name, with_polarity)
        for g in ts:
            for i in gene_rows.get(g, []):
                if (k, peaks[i]) not in seen:
                    seen.add((k, peaks[i]))
                    key_rows.setdefault(k, []).append(i)
    pairs = [(r, i) for r, name in enumerate(regulons) for i in key_rows.get(regulon_key(name, with_polarity), [])]
    return ([regulons[r] for r, _ in pairs], [motifs[r] if motifs is not None else None for r, _ in pairs],
            [peaks[i] for _, i in pairs], [aucs[r] for r, _ in pairs])


def attribute(regulons, names, targets, links, motifs=None, suffix="f64", aucs=None):
    dtype = FLOATS[suffix]
    aucs = np.arange(1, len(regulons) + 1, dtype=dtype) / 4 if aucs is None else aucs
    fn = getattr(m, f"pipeline_attribute_peaks_to_zandrel_rows_{suffix}")
    return fn(regulons, motifs, aucs, names, targets, [l[0] for l in links], [l[1] for l in links])


LINKS = [("G1", "P1"), ("G1", "P1"), ("G2", "P1"), ("G2", "P2")]


@pytest.mark.parametrize(
    "regulons, names, targets, links, want",
    [
        # The repeated link and the second route to P1 add nothing.
        (["K_regulon"], ["K_regulon"], [["G1", "G2"]], LINKS, [("K_regulon", "P1"), ("K_regulon", "P2")]),
        (["K_regulon"], ["K_regulon"], [["G2", "G1"]], LINKS, [("K_regulon", "P1"), ("K_regulon", "P2")]),
        (["K"], ["K"], [["G2"]], [("G2", "P2"), ("G2", "P1")], [("K", "P2"), ("K", "P1")]),
        # Regulons of one key merge their peaks; rows of either name get the merged list.
        (["TF_extended", "TF_regulon"], ["TF_regulon", "TF_extended"], [["G1"], ["G2"]], LINKS,
         [("TF_extended", "P1"), ("TF_extended", "P2"), ("TF_regulon", "P1"), ("TF_regulon", "P2")]),
        # Polarity from a regulon name: TF(+) keys as TF_activator and misses TF_regulon's peaks.
        (["TF(+)", "TF_regulon"], ["TF_regulon", "OTHER(+)"], [["G2"], ["G1"]], LINKS,
         [("TF_regulon", "P1"), ("TF_regulon", "P2")]),
        # Polarity from an enriched row alone still makes every key polarity-aware.
        (["TF(+)", "TF_regulon"], ["TF_regulon"], [["G2"]], LINKS, [("TF_regulon", "P1"), ("TF_regulon", "P2")]),
        (["TF_activator "], ["TF(+)"], [["G2"]], LINKS, [("TF_activator ", "P1"), ("TF_activator ", "P2")]),
        # A polarity mark followed by another suffix is no polarity: TF(+)_regulon keys as TF.
        (["TF"], ["TF(+)_regulon"], [["G2"]], LINKS, [("TF", "P1"), ("TF", "P2")]),
        (["nobody", "K", "nobody"], ["K"], [["G1"]], LINKS, [("K", "P1")]),
    ],
)
def test_attribution_worked_examples(regulons, names, targets, links, want):
    got = attribute(regulons, names, targets, links)
    assert list(zip(got[0], got[2])) == want


@pytest.mark.parametrize("suffix", FLOATS)
def test_attribution_motif_column_and_aucs(suffix):
    dtype = FLOATS[suffix]
    aucs = np.array([NAN, 0.1, -0.0], dtype)
    names, targets = ["A", "B"], [["G1"], ["G2"]]
    with_motifs = attribute(["B", "A", "B"], names, targets, LINKS, motifs=["m0", "m1", "m2"], suffix=suffix,
                            aucs=aucs)
    assert with_motifs[:3] == (["B", "B", "A", "B", "B"], ["m0", "m0", "m1", "m2", "m2"],
                               ["P1", "P2", "P1", "P1", "P2"])
    assert with_motifs[3].dtype == dtype and bits(with_motifs[3]) == bits(aucs[[0, 0, 1, 2, 2]])
    without = attribute(["B", "A", "B"], names, targets, LINKS, suffix=suffix, aucs=aucs)
    assert without[1] == [None] * 5 and without[0] == with_motifs[0] and without[2] == with_motifs[2]


@pytest.mark.parametrize("suffix", FLOATS)
def test_attribution_without_pairs_is_empty(suffix):
    for links in ([], [("G9", "P")]):
        got = attribute(["K", "K"], ["K", "L"], [[], ["G1"]], links, motifs=["m", "n"], suffix=suffix)
        assert got[:3] == ([], [], []) and got[3].dtype == FLOATS[suffix] and got[3].shape == (0,)


@pytest.mark.parametrize("seed", range(4))
def test_attribution_matches_reference(seed):
    rng = np.random.default_rng(seed)
    polar = seed % 2 == 1
    pool = ["T_regulon", "T_extended", " T ", "U", "U_regulon", "T(+)_regulon"]
    if polar:
        pool += ["T(+)", "T_activator", "U(-)", "T_repressor "]
    n_rows, n_regs, n_links = [(20, 3, 10), (200, 8, 60), (500, 20, 400), (3000, 30, 3000)][seed]
    regulons = rng.choice(pool + ["V"], n_rows).tolist()
    motifs = [f"m{i % 5}" for i in range(n_rows)]
    names = rng.choice(pool, n_regs).tolist()
    targets = [rng.choice(["g1", "g2", "g3", "g4", "G1"], int(rng.integers(0, 5))).tolist() for _ in range(n_regs)]
    genes = rng.choice(["g1", "g2", "g3", "gX"], n_links).tolist()
    peaks = rng.choice(["p1", "p2", "p3", "p4", "p5"], n_links).tolist()
    aucs = rng.random(n_rows)
    got = m.pipeline_attribute_peaks_to_zandrel_rows_f64(regulons, motifs, aucs, names, targets, genes, peaks)
    want = ref_attribute(regulons, motifs, aucs, names, targets, genes, peaks)
    assert region_rows(got) == want


@pytest.mark.parametrize(
    "args, message",
    [
        ((["A"], None, strided(np.zeros(2)), [], [], [], []), "enriched_aucs must be contiguous"),
        ((["A"], ["m", "n"], np.zeros(2), ["A"], [], ["g"], []),
         "enriched arrays must have the same length; got regulons=1 aucs=2"),
        ((["A"], ["m", "n"], np.zeros(1), ["A"], [], ["g"], []),
         "enriched motifs length 2 does not match regulons length 1"),
        ((["A"], ["m"], np.zeros(1), ["A"], [], ["g"], []),
         "regulon arrays must have the same length; got names=1 targets=0"),
        ((["A"], None, np.zeros(1), ["A"], [["g"]], ["g"], []),
         "enhancer arrays must have the same length; got genes=1 peaks=0"),
    ],
)
def test_attribution_errors_in_order(args, message):
    with raises_exactly(ValueError, message):
        m.pipeline_attribute_peaks_to_zandrel_rows_f64(*args)


def test_attribution_conversion_errors():
    with pytest.raises(TypeError):
        m.pipeline_attribute_peaks_to_zandrel_rows_f64(["A"], None, np.zeros(1), ["A"], ["g"], [], [])
    with pytest.raises(TypeError):
        m.pipeline_attribute_peaks_to_zandrel_rows_f64(["A"], "m", np.zeros(1), ["A"], [["g"]], [], [])
    got = m.pipeline_attribute_peaks_to_zandrel_rows_f32([], None, strided(np.zeros(0, np.float32)), [], [], [], [])
    assert got[3].dtype == np.float32 and got[:3] == ([], [], [])


# ---- signatures ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "name, signature",
    [
        ("pipeline_candidate_regulons_from_grn", "(grn_tfs, grn_targets, importances, top_targets, min_targets)"),
        ("pipeline_peak_regulons_and_features_from_edges", "(grn_tfs, grn_targets, enhancer_genes, enhancer_peaks)"),
        ("pipeline_unique_regulon_features", "(regulon_genes)"),
        ("pipeline_project_ranking_columns", "(columns, requested_features, motif_col)"),
        ("pipeline_pack_ranking_columns_i16", "(columns)"),
        ("pipeline_match_atac_cell_indices", "(rna_cells, atac_cells)"),
        ("pipeline_filter_zandrel_peak_rows_f32",
         "(row_regulons, row_motifs, row_peaks, row_aucs, keep_regulons, keep_motifs)"),
        ("pipeline_expand_region_zandrel_rows_f64",
         "(row_indices, peak_ids, enriched_regulons, enriched_motifs, enriched_aucs)"),
        ("pipeline_attribute_peaks_to_zandrel_rows_f32",
         "(enriched_regulons, enriched_motifs, enriched_aucs, regulon_names, regulon_targets, enhancer_genes, "
         "enhancer_peaks)"),
    ],
)
def test_signatures_and_docstrings(name, signature):
    fn = getattr(m, name)
    assert fn.__text_signature__ == signature
    if name == "pipeline_candidate_regulons_from_grn":
        assert fn.__doc__.startswith("Build top-target candidate regulons directly from GRN edge columns.\n")
    else:
        assert fn.__doc__ is None
