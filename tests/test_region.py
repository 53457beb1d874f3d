# Region attribution (enriched rows paired with the regulon's peaks that the motif ranks
# within a cutoff), then (below) the motif-annotation normalisation and pruning, each held
# against hand-worked values and a plain-Python reference on random inputs.
import math
import random
import re
import sys

import numpy as np
import pytest

import _morvane as m

from support import WHITE_SPACE, layout, regulon_factor

try:
    import _morvane_testing as probe  # the lower-casing helper and the normalisation
except ImportError:  # pragma: no cover - the probe module is optional
    probe = None

INT_TYPES = {"i16": np.int16, "i32": np.int32, "i64": np.int64}
FLOAT_TYPES = {"f32": np.float32, "f64": np.float64}

# ---- region attribution


def attribute(suffix, rankings, *names, rank_cutoff, peak_values=False):
    fn = getattr(m, "zandrel_region_attribution_" + ("peak_values_" if peak_values else "") + suffix)
    rk = rankings if isinstance(rankings, np.ndarray) else np.array(rankings, INT_TYPES[suffix])
    return fn(rk, *names, rank_cutoff)


def reference_attribution(rankings, motif_names, peak_names, peak_regulon_names, peak_regulon_peaks,
                          enriched_regulons, enriched_motifs, rank_cutoff):
    """Every occurrence of every name kept; loops nested as listed peak, column, motif row."""
    rows_of, cols_of, peaks_of = {}, {}, {}
    for i, name in enumerate(motif_names):
        rows_of.setdefault(name, []).append(i)
    for i, name in enumerate(peak_names):
        cols_of.setdefault(name, []).append(i)
    for name, peaks in zip(peak_regulon_names, peak_regulon_peaks):
        peaks_of.setdefault(name, []).extend(peaks)
    out = []
    for t, (regulon, motif) in enumerate(zip(enriched_regulons, enriched_motifs)):
        if regulon not in peaks_of or motif not in rows_of:
            continue
        for peak in peaks_of[regulon]:
            for c in cols_of.get(peak, []):
                out.extend((t, c) for r in rows_of[motif] if int(rankings[r, c]) <= rank_cutoff)
    return out


def check_both_forms(suffix, rankings, names, rank_cutoff, want):
    """Both twins of `suffix` against the wanted (row, column) pairs."""
    rows, cols = attribute(suffix, rankings, *names, rank_cutoff=rank_cutoff)
    assert rows.dtype == cols.dtype == np.uint64 and rows.ndim == cols.ndim == 1
    assert list(zip(rows.tolist(), cols.tolist())) == want
    rows_v, peaks = attribute(suffix, rankings, *names, rank_cutoff=rank_cutoff, peak_values=True)
    assert rows_v.dtype == np.uint64 and rows_v.tolist() == rows.tolist()
    assert type(peaks) is list and peaks == [names[1][c] for _, c in want]


WORKED_RANKS = [[3, 9, 5, 7], [0, 2, 8, 1], [6, 4, 1, 2]]
WORKED_NAMES = (["M1", "M2", "M1"], ["pA", "pB", "pC", "pA"], ["R1", "R2", "R1"],
                [["pC", "pA"], ["pB"], ["pB", "pX"]], ["R1", "R2", "R3"], ["M1", "M2", "M1"])


@pytest.mark.parametrize("suffix", INT_TYPES)
@pytest.mark.parametrize(
    "cutoff, want",
    [
        (5, [(0, 2), (0, 2), (0, 0), (0, 3), (0, 1), (1, 1)]),
        (4, [(0, 2), (0, 0), (0, 3), (0, 1), (1, 1)]),  # rank 5 is one above: out
        (0, []),
        (-1, []),
        (9, [(0, 2), (0, 2), (0, 0), (0, 0), (0, 3), (0, 3), (0, 1), (0, 1), (1, 1)]),
    ],
)
def test_worked_example(suffix, cutoff, want):
    check_both_forms(suffix, WORKED_RANKS, WORKED_NAMES, cutoff, want)


@pytest.mark.parametrize("suffix", INT_TYPES)
@pytest.mark.parametrize(
    "cutoff, want",
    [
        (-3, [(0, 0), (0, 3)]),
        (-2, [(0, 0), (0, 3)]),
        (-1, [(0, 0), (0, 2), (0, 3)]),
        (0, [(0, 0), (0, 1), (0, 2), (0, 3)]),
    ],
)
def test_negative_ranks_and_cutoffs(suffix, cutoff, want):
    names = (["M"], ["a", "b", "c", "d"], ["R"], [["a", "b", "c", "d"]], ["R"], ["M"])
    check_both_forms(suffix, [[-3, 0, -1, np.iinfo(INT_TYPES[suffix]).min]], names, cutoff, want)


def test_repeated_names_keep_every_occurrence():
    # Motif M on rows 0 and 2, peak p on columns 1 and 3, regulon R with two lists, peak p
    # listed twice, and the (R, M) row given twice.
    rk = [[0, 0, 9, 9], [9, 9, 9, 9], [0, 0, 9, 0]]
    names = (["M", "N", "M"], ["q", "p", "r", "p"], ["R", "S", "R"], [["p", "r"], ["q"], ["p", "q"]],
             ["R", "S", "R", "X"], ["M", "M", "M", "M"])
    one_pass = [(1, 1), (1, 1), (1, 3), (1, 1), (1, 1), (1, 3), (1, 0), (1, 0)]
    want = [(t, c) for t in (0, 2) for _, c in one_pass]
    want[8:8] = [(1, 0), (1, 0)]  # S lists only q
    check_both_forms("i32", rk, names, 0, want)
    # Names are exact bytes: case and surrounding white space never match.
    check_both_forms("i32", rk, (names[0], names[1], ["R"], [[" p", "P", "p "]], ["R", "r"], ["M", "M"]), 9, [])


def test_empty_inputs():
    for suffix in INT_TYPES:
        check_both_forms(suffix, np.zeros((2, 3), INT_TYPES[suffix]), (["a", "b"], ["x", "y", "z"], [], [], [], []),
                         5, [])
        check_both_forms(suffix, np.zeros((0, 0), INT_TYPES[suffix]), ([], [], ["R"], [[]], ["R"], ["M"]), 5, [])
        # A regulon whose only list is empty.
        check_both_forms(suffix, np.zeros((1, 1), INT_TYPES[suffix]), (["M"], ["p"], ["R"], [[]], ["R"], ["M"]), 5,
                         [])


def layouts(a):
    """The same logical matrix as C, F, strided (every other row, every third column),
    transposed-back and reversed views."""
    return {how: layout(a, how, steps=(2, 3)) for how in ("C", "F", "strided", "transposed", "reversed")}


def random_attribution_case(seed, n_rows, n_cols, unique_peaks, dtype):
    rng = np.random.default_rng(seed)
    info = np.iinfo(dtype)
    rk = rng.integers(-5, 60, (n_rows, n_cols)).astype(dtype)
    rk[rng.random(rk.shape) < 0.02] = info.max
    rk[rng.random(rk.shape) < 0.02] = info.min
    motif_names = [f"m{i}" for i in rng.integers(0, max(1, n_rows // 2), n_rows)]  # repeats
    if unique_peaks:
        peak_names = [f"p{i}" for i in range(n_cols)]
    else:
        peak_names = [f"p{i}" for i in rng.integers(0, max(1, n_cols // 2), n_cols)]
    pool = peak_names + ["absent", "P0", "p0 "]
    n_lists = int(rng.integers(0, 8))
    reg_names = [f"R{i}" for i in rng.integers(0, 5, n_lists)]
    reg_peaks = [[pool[j] for j in rng.integers(0, len(pool), int(rng.integers(0, n_cols + 5)))]
                 for _ in range(n_lists)]
    n_enriched = int(rng.integers(0, 25))
    en_regs = [f"R{i}" for i in rng.integers(0, 6, n_enriched)]
    en_mots = [f"m{i}" for i in rng.integers(0, max(1, n_rows // 2) + 1, n_enriched)]
    return rk, (motif_names, peak_names, reg_names, reg_peaks, en_regs, en_mots)


@pytest.mark.parametrize("suffix", INT_TYPES)
@pytest.mark.parametrize(
    "n_rows, n_cols, unique_peaks",
    [(1, 1, True), (6, 9, True), (6, 9, False), (9, 40, False), (3, 2100, True), (4, 1500, False)],
)
def test_matches_reference_on_random_inputs(suffix, n_rows, n_cols, unique_peaks):
    # 2100 listed columns cross the scan's block of 1024 more than once.
    dtype = INT_TYPES[suffix]
    for seed in range(4):
        rk, names = random_attribution_case(seed * 100 + n_cols, n_rows, n_cols, unique_peaks, dtype)
        for cutoff in (-1, 0, 30):
            want = reference_attribution(rk, *names, cutoff)
            for how, view in layouts(rk).items():
                rows, cols = attribute(suffix, view, *names, rank_cutoff=cutoff)
                assert list(zip(rows.tolist(), cols.tolist())) == want, (seed, cutoff, how)
        rows, peaks = attribute(suffix, rk, *names, rank_cutoff=30, peak_values=True)
        assert peaks == [names[1][c] for _, c in reference_attribution(rk, *names, 30)]


@pytest.mark.skipif(probe is None, reason="needs the _morvane_testing probe module")
@pytest.mark.parametrize("n_cols, unique_peaks", [(63, True), (64, False), (65, True), (130, True), (200, False)])
def test_every_walk_matches_the_reference(n_cols, unique_peaks):
    # Staged in batches of every size (0: each row alone, straight out; 64 bits: rows of
    # more than one word alone), through bitmaps or not, on row- and column-major input.
    for seed in range(3):
        rk, names = random_attribution_case(seed + n_cols, 7, n_cols, unique_peaks, np.int32)
        for cutoff in (-1, 20):
            want = reference_attribution(rk, *names, cutoff)
            for view in (rk, np.asfortranarray(rk), rk[::-1][::-1]):
                for batch_bits in (0, 64, 200, 5000, 2**29):
                    for bitmaps in ("never", "always", "auto"):
                        rows, cols = probe.region_attribution_paths(view, *names, cutoff, batch_bits, bitmaps)
                        got = list(zip(rows.tolist(), cols.tolist()))
                        assert got == want, (seed, cutoff, batch_bits, bitmaps)


@pytest.mark.parametrize(
    "suffix, cutoff, error, message",
    [
        ("i16", 40000, OverflowError, "out of range integral type conversion attempted"),
        ("i16", -32769, OverflowError, "out of range integral type conversion attempted"),
        ("i32", 2**31, OverflowError, "out of range integral type conversion attempted"),
        ("i32", -(2**31) - 1, OverflowError, "out of range integral type conversion attempted"),
        ("i64", 2**63, OverflowError, None),  # the interpreter's own message
        ("i64", -(2**63) - 1, OverflowError, None),
        ("i32", 5.0, TypeError, None),
        ("i64", None, TypeError, None),
    ],
)
def test_rank_cutoff_range(suffix, cutoff, error, message):
    rk = np.zeros((1, 1), INT_TYPES[suffix])
    names = (["M"], ["p"], ["R"], [["p"]], ["R"], ["M"])
    for form in (False, True):
        with pytest.raises(error) as e:
            attribute(suffix, rk, *names, rank_cutoff=cutoff, peak_values=form)
        assert message is None or str(e.value) == message
        if sys.version_info >= (3, 11):
            assert getattr(e.value, "__notes__", []) == ["while processing 'rank_cutoff'"]
        # The narrowing is the last conversion: it comes before the length checks.
        with pytest.raises(error):
            attribute(suffix, rk, ["M", "N"], *names[1:], rank_cutoff=cutoff, peak_values=form)
    # Within range for a wider twin.
    if message is not None:
        wider = {"i16": "i32", "i32": "i64"}[suffix]
        check_both_forms(wider, np.zeros((1, 1), INT_TYPES[wider]), names, cutoff, [(0, 0)] if cutoff > 0 else [])


ERR_RK = np.zeros((2, 3), np.int32)
ERR_OK = dict(motif_names=["a", "b"], peak_names=["x", "y", "z"], peak_regulon_names=["R"],
              peak_regulon_peaks=[["x"]], enriched_regulons=["R"], enriched_motifs=["a"])


@pytest.mark.parametrize(
    "change, message",
    [
        ({"motif_names": ["a"]}, "motif_names has length 1 but rankings has 2 rows"),
        ({"motif_names": ["a"], "peak_names": ["x"]}, "motif_names has length 1 but rankings has 2 rows"),
        ({"peak_names": ["x", "y", "z", "w"]}, "peak_names has length 4 but rankings has 3 columns"),
        ({"peak_regulon_names": ["R", "S"]}, "peak regulon arrays must have the same length; got names=2 peaks=1"),
        ({"peak_regulon_peaks": [], "enriched_motifs": []},
         "peak regulon arrays must have the same length; got names=1 peaks=0"),
        ({"enriched_motifs": ["a", "b"]}, "enriched arrays must have the same length; got regulons=1, motifs=2"),
        ({"enriched_regulons": []}, "enriched arrays must have the same length; got regulons=0, motifs=1"),
    ],
)
def test_length_checks_in_order(change, message):
    kw = {**ERR_OK, **change}
    for suffix in INT_TYPES:
        for form in (False, True):
            with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
                attribute(suffix, ERR_RK.astype(INT_TYPES[suffix]), *kw.values(), rank_cutoff=1, peak_values=form)


@pytest.mark.parametrize(
    "name, value",
    [
        ("rankings", ERR_RK.astype(np.int16)),  # the _i32 twin takes int32 only
        ("rankings", ERR_RK[0]),
        ("rankings", ERR_RK.astype(np.float64)),
        ("peak_names", "xyz"),
        ("peak_regulon_peaks", ["x"]),  # a bare str as a list element
        ("peak_regulon_peaks", [[1]]),
        ("enriched_motifs", [None]),
    ],
)
def test_conversion_errors(name, value):
    kw = {"rankings": ERR_RK, **ERR_OK, "rank_cutoff": 1, name: value}
    with pytest.raises(TypeError) as info:
        m.zandrel_region_attribution_i32(**kw)
    if sys.version_info >= (3, 11):
        assert info.value.__notes__ == [f"while processing '{name}'"]


# ---- motif-annotation normalisation and pruning
# White space is support's WHITE_SPACE (the Unicode White_Space set); regulon factors are
# support's regulon_factor.


def reference_normalise(motifs, values, case_sensitive):
    """(motif, key, factor) triples with Python's own full lower-casing."""
    rows, seen = [], set()
    for motif, value in zip(motifs, values):
        for piece in re.split("[,;/|]", value):
            tf = piece.strip(WHITE_SPACE)
            row = (motif, tf if case_sensitive else tf.lower(), tf)
            if tf and row not in seen:
                seen.add(row)
                rows.append(row)
    return rows


def reference_prune(regulons, motifs, auc, nes, ann_motifs, ann_values, auc_threshold, nes_threshold, case_sensitive):
    rows = reference_normalise(ann_motifs, ann_values, case_sensitive)
    out = []
    for t, (regulon, motif) in enumerate(zip(regulons, motifs)):
        if auc_threshold is not None and (math.isnan(auc[t]) or auc_threshold > float(auc[t])):
            continue
        if nes_threshold is not None and (math.isnan(nes[t]) or nes_threshold > float(nes[t])):
            continue
        factor = regulon_factor(regulon)
        key = factor if case_sensitive else factor.lower()
        out.extend((t, factor, tf) for mo, k, tf in rows if mo == motif and k == key)
    return out


def prune_filtered(suffix, regulons, motifs, auc, nes=None, ann_motifs=(), ann_values=(), auc_threshold=None,
                   nes_threshold=None, case_sensitive=False, standard=False):
    fn = getattr(m, "zandrel_motif_annotation_prune_" + ("standard_rows_" if standard else "rows_filtered_") + suffix)
    dtype = FLOAT_TYPES[suffix]
    auc = auc if isinstance(auc, np.ndarray) else np.array(auc, dtype)
    if nes is not None and not isinstance(nes, np.ndarray):
        nes = np.array(nes, dtype)
    return fn(list(regulons), list(motifs), auc, nes, list(ann_motifs), list(ann_values), auc_threshold,
              nes_threshold, case_sensitive)


def check_prune(suffix, want, *args, **kw):
    """Both families against the wanted (row, regulon factor, annotation factor) triples."""
    rows, regulon_tfs, annotation_tfs = prune_filtered(suffix, *args, **kw)
    assert rows.dtype == np.uint64 and type(regulon_tfs) is list and type(annotation_tfs) is list
    assert list(zip(rows.tolist(), regulon_tfs, annotation_tfs)) == want
    regulons, motifs, auc, nes, *tfs = prune_filtered(suffix, *args, standard=True, **kw)
    dtype = FLOAT_TYPES[suffix]
    in_auc = np.asarray(args[2], dtype)
    idx = rows.astype(np.intp)
    assert regulons == [args[0][t] for t in idx] and motifs == [args[1][t] for t in idx]
    assert auc.dtype == dtype and auc.tobytes() == in_auc[idx].tobytes()  # bit for bit
    in_nes = kw.get("nes", args[3] if len(args) > 3 else None)
    if in_nes is None:
        assert nes is None
    else:
        assert nes.dtype == dtype and nes.tobytes() == np.asarray(in_nes, dtype)[idx].tobytes()
    assert tfs == [regulon_tfs, annotation_tfs]


@pytest.mark.skipif(probe is None, reason="needs the _morvane_testing probe module")
@pytest.mark.parametrize(
    "text, want",
    [
        ("ABΣ", "abς"),  # a final capital sigma
        ("ΣAB", "σab"),
        ("AΣB", "aσb"),
        ("Σ", "σ"),  # no cased letter before it: not final
        ("AΣ'", "aς'"),  # an apostrophe is case-ignorable: still final
        ("AΣ'B", "aσ'b"),
        ("ΑΣ Β", "ας β"),
        ("İ", "i\u0307"),  # one character becomes two
        ("ẞ", "ß"),
        ("GATA1", "gata1"),
        ("", ""),
    ],
)
def test_lower_full(text, want):
    assert probe.lower_full(text) == want == text.lower()


@pytest.mark.skipif(probe is None, reason="needs the _morvane_testing probe module")
def test_lower_full_matches_python_on_random_texts():
    alphabet = ["A", "b", "Σ", "σ", "ς", "İ", "I", "ß", "ẞ", "Ω", "'", "\u0301", " ", ".", "Ж", "1"]
    rng = np.random.default_rng(3)
    for _ in range(2000):
        text = "".join(alphabet[i] for i in rng.integers(0, len(alphabet), int(rng.integers(0, 7))))
        assert probe.lower_full(text) == text.lower(), repr(text)


@pytest.mark.skipif(probe is None, reason="needs the _morvane_testing probe module")
@pytest.mark.parametrize(
    "values, want_insensitive, want_sensitive",
    [
        (["GATA1, GATA2"], [("gata1", "GATA1"), ("gata2", "GATA2")], [("GATA1", "GATA1"), ("GATA2", "GATA2")]),
        (["GATA1;GATA1"], [("gata1", "GATA1")], None),
        (["GATA1/gata1"], [("gata1", "GATA1"), ("gata1", "gata1")], [("GATA1", "GATA1"), ("gata1", "gata1")]),
        (["", "  ", ",", " ;/ | ,"], [], None),
        (["GATA1|", "|GATA1", " GATA1 "], [("gata1", "GATA1")], None),
        (["GATA1 GATA2"], [("gata1 gata2", "GATA1 GATA2")], None),  # inner white space stays
        (["GATA1\uff0cGATA2"], [("gata1\uff0cgata2", "GATA1\uff0cGATA2")], None),  # a full-width comma
        (["\u3000GATA1\u2029,\x85"], [("gata1", "GATA1")], None),
        (["\x1cGATA1"], [("\x1cgata1", "\x1cGATA1")], None),  # U+001C is no White_Space
        (["ABΣ", "ΣAB", "İ"], [("abς", "ABΣ"), ("σab", "ΣAB"), ("i\u0307", "İ")], None),
    ],
)
def test_normalisation(values, want_insensitive, want_sensitive):
    motifs = ["m1"] * len(values)
    assert probe.normalise_motif_annotations(motifs, values, False) == [("m1", *r) for r in want_insensitive]
    want_sensitive = want_sensitive or [(tf, tf) for _, tf in want_insensitive]
    assert probe.normalise_motif_annotations(motifs, values, True) == [("m1", *r) for r in want_sensitive]


@pytest.mark.skipif(probe is None, reason="needs the _morvane_testing probe module")
def test_normalisation_keeps_motifs_as_passed_and_first_occurrence_order():
    motifs = [" m1 ", "m1", "M1", "m1", "m2", "m1", "m3"]
    values = ["A", "A", "a", "B,A", "", "b", "A"]
    want = [(" m1 ", "a", "A"), ("m1", "a", "A"), ("M1", "a", "a"), ("m1", "b", "B"), ("m1", "b", "b"),
            ("m3", "a", "A")]
    assert probe.normalise_motif_annotations(motifs, values, False) == want
    # Columns of different lengths: only the common prefix is read.
    assert probe.normalise_motif_annotations(["m", "n", "o"], ["A", "B", "C", "D", "E"], False) == [
        ("m", "a", "A"), ("n", "b", "B"), ("o", "c", "C")]
    assert probe.normalise_motif_annotations([], [], True) == []


@pytest.mark.parametrize("suffix", FLOAT_TYPES)
@pytest.mark.parametrize(
    "regulon, value, case_sensitive, want",
    [
        ("GATA1(+)", "GATA1", False, [(0, "GATA1", "GATA1")]),
        ("GATA1(+)", "GATA1", True, [(0, "GATA1", "GATA1")]),
        ("GATA1(+)", "gata1", False, [(0, "GATA1", "gata1")]),
        ("GATA1(+)", "gata1", True, []),
        ("GATA1", "GATA1/Gata1", False, [(0, "GATA1", "GATA1"), (0, "GATA1", "Gata1")]),
        (" GATA1_extended (+) ", "GATA1", True, [(0, "GATA1", "GATA1")]),
        ("_regulon (+)", "GATA1", False, []),  # an empty factor never matches
        ("abς_regulon", "ABΣ", False, [(0, "abς", "ABΣ")]),
        ("abσ", "ABΣ", False, []),
        ("i\u0307", "İ", False, [(0, "i\u0307", "İ")]),
        ("ΣAB(-)", "σab", False, [(0, "ΣAB", "σab")]),
    ],
)
def test_factor_matching(suffix, regulon, value, case_sensitive, want):
    check_prune(suffix, want, [regulon], ["m1"], [0.5], None, ["m1"], [value], case_sensitive=case_sensitive)


@pytest.mark.parametrize("suffix", FLOAT_TYPES)
def test_motifs_match_exactly_and_rows_keep_input_order(suffix):
    regulons = ["GATA1", "GATA1", "GATA1", "TAL1(+)", "GATA1(+)"]
    motifs = ["M1", " m1", "m1", "m2", "m1"]
    auc = [0.9, 0.8, 0.1, 0.5, 0.7]  # not sorted: the order stays as given
    ann = (["m1", "m2", "m1"], ["gata1", "TAL1, GATA1", "GATA1"])
    want = [(2, "GATA1", "gata1"), (2, "GATA1", "GATA1"), (3, "TAL1", "TAL1"), (4, "GATA1", "gata1"),
            (4, "GATA1", "GATA1")]
    for case_sensitive in (False, True):
        got = want if not case_sensitive else [w for w in want if w[2] != "gata1"]
        check_prune(suffix, got, regulons, motifs, auc, None, *ann, case_sensitive=case_sensitive)
    check_prune(suffix, [], regulons, motifs, auc, None, [], [])
    check_prune(suffix, [], [], [], [], [], *ann)


NAN, INF = float("nan"), float("inf")


@pytest.mark.parametrize(
    "suffix, auc, auc_threshold, kept",
    [
        ("f32", [0.7, 0.70001], 0.7, [1]),  # float32 0.7 lies below 0.7
        ("f32", [0.1, 0.0999], 0.1, [0]),  # float32 0.1 lies above 0.1
        ("f64", [0.7, 0.1], 0.7, [0]),  # equal passes
        ("f64", [0.5, NAN, -INF], NAN, [0, 2]),  # a NaN threshold drops only NaN values
        ("f32", [0.5, NAN, -INF], -INF, [0, 2]),
        ("f64", [0.5, NAN, -INF], None, [0, 1, 2]),
        ("f32", [3e38, INF], INF, [1]),
    ],
)
def test_auc_threshold(suffix, auc, auc_threshold, kept):
    n = len(auc)
    want = [(t, "A", "A") for t in kept]
    check_prune(suffix, want, ["A"] * n, ["m"] * n, auc, None, ["m"], ["A"], auc_threshold=auc_threshold)
    # The same rule on the NES column; the AUC column is then not tested.
    check_prune(suffix, want, ["A"] * n, ["m"] * n, [NAN] * n, auc, ["m"], ["A"], nes_threshold=auc_threshold)


@pytest.mark.parametrize("suffix", FLOAT_TYPES)
def test_nes_given_without_threshold_is_gathered_not_used(suffix):
    got = prune_filtered(suffix, ["A", "A"], ["m", "m"], [0.5, 0.6], [NAN, -5.0], ["m"], ["A"], standard=True)
    assert got[3].tolist()[1] == -5.0 and math.isnan(got[3][0]) and got[0] == ["A", "A"]
    got = prune_filtered(suffix, [], [], [], None, ["m"], ["A"], standard=True)
    assert got[3] is None and got[2].dtype == FLOAT_TYPES[suffix] and got[:2] == ([], [])


@pytest.mark.parametrize("suffix", FLOAT_TYPES)
def test_pruning_matches_reference_on_random_inputs(suffix):
    rng = random.Random(11)
    bases = ["A", "a", "Σ", "ς", "σ", "B", "İ", "i\u0307", ""]
    decorations = ["", "(+)", "_regulon", " ", "_extended(-)"]
    for case in range(300):
        n, k = rng.randrange(12), rng.randrange(12)
        regulons = [rng.choice(bases) + rng.choice(bases) + rng.choice(decorations) for _ in range(n)]
        motifs = [rng.choice(["m", "n", "M"]) for _ in range(n)]
        auc = np.array([rng.choice([0.1, 0.5, 0.9, NAN]) for _ in range(n)], FLOAT_TYPES[suffix])
        nes = np.array([rng.choice([-1.0, 0.0, 2.0, NAN]) for _ in range(n)], FLOAT_TYPES[suffix]) if case % 2 else None
        ann_motifs = [rng.choice(["m", "n", "M", " m"]) for _ in range(k)]
        ann_values = ["".join(rng.choice(bases + [",", "/", " ", "|;"]) for _ in range(rng.randrange(6)))
                      for _ in range(k)]
        auc_threshold = [None, 0.5, NAN][case % 3]
        nes_threshold = [None, 0.0][case % 4 == 1] if nes is not None else None
        case_sensitive = bool(case % 5 == 0)
        args = (regulons, motifs, auc, nes, ann_motifs, ann_values)
        kw = dict(auc_threshold=auc_threshold, nes_threshold=nes_threshold, case_sensitive=case_sensitive)
        want = reference_prune(*args, **kw)
        check_prune(suffix, want, *args, **kw)


@pytest.mark.parametrize("suffix", FLOAT_TYPES)
@pytest.mark.parametrize(
    "args, nes_threshold, filtered_message, standard_message",
    [
        ((["A", "B"], ["m"], [0.1, 0.2], None), 1.0,  # the two families differ here
         "enriched_nes is required when nes_threshold is set",
         "enriched arrays must have the same length; got regulons=2 motifs=1 auc=2"),
        ((["A"], ["m"], [0.1, 0.2], None), None,
         "enriched arrays must have the same length; got regulons=1, motifs=1, auc=2",
         "enriched arrays must have the same length; got regulons=1 motifs=1 auc=2"),
        ((["A"], ["m"], [0.1], None, ["m"], []), 1.0, "enriched_nes is required when nes_threshold is set", None),
        ((["A"], ["m"], [0.1], [0.1, 0.2], ["m"], []), None,
         "enriched_nes has length 2 but enriched_regulons has length 1", None),
        ((["A"], ["m"], [0.1], [0.1], ["m"], ["A", "B"]), 1.0,
         "annotation arrays must have the same length; got motifs=1 tfs=2", None),
        ((["A"], ["m", "n"], "strided", [0.1, 0.2]), 1.0, "enriched_auc must be contiguous", None),
        ((["A"], ["m", "n"], [0.1], "strided"), None, "enriched_nes must be contiguous", None),
    ],
)
def test_check_order(suffix, args, nes_threshold, filtered_message, standard_message):
    strided = np.zeros(4, FLOAT_TYPES[suffix])[::2]  # two elements, not a flat run
    args = tuple(strided if isinstance(a, str) else a for a in args)
    for standard, message in ((False, filtered_message), (True, standard_message or filtered_message)):
        with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
            prune_filtered(suffix, *args, nes_threshold=nes_threshold, standard=standard)


@pytest.mark.parametrize("standard", [False, True])
def test_empty_strided_columns_are_contiguous(standard):
    empty = np.zeros(4, np.float32)[:0:2]
    got = prune_filtered("f32", [], [], empty, empty, ["m"], ["A"], nes_threshold=0.0, standard=standard)
    assert len(got[0]) == 0


@pytest.mark.parametrize("standard", [False, True])
@pytest.mark.parametrize(
    "name, value",
    [
        ("enriched_auc", np.zeros(1, np.float64)),  # the _f32 twin takes float32 only
        ("enriched_auc", None),
        ("enriched_auc", np.zeros((1, 1), np.float32)),
        ("enriched_nes", np.zeros(1, np.float64)),
        ("auc_threshold", "x"),
        ("nes_threshold", [1.0]),
        ("case_sensitive", 1),
        ("annotation_tf_values", "A"),
    ],
)
def test_annotation_conversion_errors(standard, name, value):
    fn = getattr(m, "zandrel_motif_annotation_prune_" + ("standard_rows_f32" if standard else "rows_filtered_f32"))
    kw = dict(enriched_regulons=["A"], enriched_motifs=["m"], enriched_auc=np.zeros(1, np.float32),
              enriched_nes=None, annotation_motifs=["m"], annotation_tf_values=["A"], auc_threshold=None,
              nes_threshold=None, case_sensitive=False)
    kw[name] = value
    with pytest.raises(TypeError) as info:
        fn(**kw)
    if sys.version_info >= (3, 11):
        assert info.value.__notes__ == [f"while processing '{name}'"]


def test_signatures():
    attribution = ("(rankings, motif_names, peak_names, peak_regulon_names, peak_regulon_peaks, enriched_regulons, "
                   "enriched_motifs, rank_cutoff)")
    pruning = ("(enriched_regulons, enriched_motifs, enriched_auc, enriched_nes, annotation_motifs, "
               "annotation_tf_values, auc_threshold, nes_threshold, case_sensitive)")
    for s in INT_TYPES:
        for base in ("zandrel_region_attribution_", "zandrel_region_attribution_peak_values_"):
            fn = getattr(m, base + s)
            assert fn.__text_signature__ == attribution and fn.__doc__ is None
    for s in FLOAT_TYPES:
        for base in ("zandrel_motif_annotation_prune_rows_filtered_", "zandrel_motif_annotation_prune_standard_rows_"):
            fn = getattr(m, base + s)
            assert fn.__text_signature__ == pruning and fn.__doc__ is None
