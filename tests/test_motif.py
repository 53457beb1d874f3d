# Motif enrichment and target pruning: enrichment of regulons against ranking matrices
# and the float rankings conversion, then (below) the pruning of regulon targets.
import os
import subprocess
import sys

import numpy as np
import pytest

import _morvane as m

from support import layout, outputs_by_pool_size, ref_rank_limit, run_in_threads

# ---- enrichment and rankings conversion

try:
    import _morvane_testing as probe  # forces each walk of the AUC pass
except ImportError:  # pragma: no cover - the probe module is optional
    probe = None

F32 = np.float32
INT_TYPES = {"i16": np.int16, "i32": np.int32, "i64": np.int64}


def enrich(suffix, rankings, lists, projected=None, motif_names=None, regulon_names=None, **kw):
    """Calls the plain or the projected twin with generated names."""
    motif_names = [f"m{i}" for i in range(rankings.shape[0])] if motif_names is None else motif_names
    regulon_names = [f"r{i}" for i in range(len(lists))] if regulon_names is None else regulon_names
    if projected is None:
        fn = getattr(m, f"zandrel_enrichment_from_rankings_{suffix}")
        return fn(rankings, motif_names, regulon_names, lists, **kw)
    fn = getattr(m, f"zandrel_enrichment_from_projected_rankings_{suffix}")
    return fn(rankings, motif_names, regulon_names, lists, projected, **kw)


def all_aucs(suffix, rankings, lists, projected=None, **kw):
    """The whole AUC matrix, read back from the rows with every row kept."""
    regs, mots, aucs, *_ = enrich(suffix, rankings, lists, projected, auc_threshold=-1.0, **kw)
    out = np.full((rankings.shape[0], len(lists)), np.nan, np.float32)
    out[[int(s[1:]) for s in mots], [int(s[1:]) for s in regs]] = aucs
    return out


def ref_auc_matrix(rankings, lists, limit):
    """Exact int64 sums per (motif, regulon), divided in float64, stored as float32."""
    assert limit < 2**40  # the sums below stay exact
    r64 = np.asarray(rankings, dtype=np.int64)
    out = np.zeros((r64.shape[0], len(lists)), np.float32)
    for j, idx in enumerate(lists):
        if not idx or limit == 0:
            continue
        r = r64[:, idx]
        s = np.where((r >= 0) & (r < limit), limit - r, 0).sum(axis=1)
        out[:, j] = np.minimum(s.astype(np.float64) / float((limit + 1) * len(idx)), 1.0).astype(np.float32)
    return out


def ref_rows(auc, auc_threshold, nes_threshold, nes_min_motifs):
    """Statistics in float32, added in motif order; filters; stable AUC-descending order."""
    n_mot, n_reg = auc.shape
    stats = n_mot >= 1 and n_mot >= nes_min_motifs
    nes = np.full(auc.shape, np.nan, np.float32)
    degenerate = []
    if stats:
        s = np.zeros(n_reg, np.float32)
        for i in range(n_mot):
            s = s + auc[i]
        mean = s / F32(n_mot)
        ss = np.zeros(n_reg, np.float32)
        for i in range(n_mot):
            d = auc[i] - mean
            ss = ss + d * d
        var = ss / F32(n_mot)
        var = np.where(var > 0, var, F32(0))
        sd = np.sqrt(var)
        degenerate = [r for r in range(n_reg) if sd[r] < F32(1e-6)]
        ok = sd >= F32(1e-6)
        with np.errstate(divide="ignore", invalid="ignore"):
            nes[:, ok] = (auc[:, ok] - mean[ok]) / sd[ok]
    rows = []
    for i in range(n_mot):
        for j in range(n_reg):
            a, e = auc[i, j], nes[i, j]
            if F32(auc_threshold) > a:
                continue
            if nes_threshold is not None and (not np.isfinite(e) or F32(nes_threshold) > e):
                continue
            rows.append((j, i, a, e))
    order = sorted(range(len(rows)), key=lambda k: -rows[k][2])  # sorted() is stable
    rows = [rows[k] for k in order]
    return (
        [f"r{r[0]}" for r in rows],
        [f"m{r[1]}" for r in rows],
        np.array([r[2] for r in rows], np.float32),
        np.array([r[3] for r in rows], np.float32),
        np.array(degenerate, np.uint32),
        n_mot < nes_min_motifs,
    )


def assert_same_result(got, want):
    assert got[0] == want[0] and got[1] == want[1] and got[5] is want[5]
    for g, w, dt in zip(got[2:5], want[2:5], (np.float32, np.float32, np.uint32)):
        assert g.dtype == dt and g.ndim == 1
        assert g.tobytes() == w.astype(dt).tobytes()  # bit for bit, NaN included


def random_case(seed, n_mot, n_col, n_reg, dtype=np.int32, universe=None):
    rng = np.random.default_rng(seed)
    top = universe or n_col
    rk = np.stack([rng.permutation(top)[:n_col] for _ in range(n_mot)]).astype(dtype)
    rk[rng.random(rk.shape) < 0.05] = -1  # never counts
    rk[: n_mot // 4] = rk[0]  # identical motifs: equal AUCs, ties in the order
    lists = [rng.integers(0, n_col, int(rng.integers(0, 40))).tolist() for _ in range(n_reg)]
    lists[0] = []
    lists[1] = [min(3, n_col - 1)] * 3  # repeats count every time
    return rk, lists


@pytest.mark.parametrize(
    "n_cols, top_frac, universe, limit",
    [
        (10, 0.05, None, 0),  # 0.5 rounds to 1
        (30, 0.05, None, 1),  # 1.5 -> 2
        (50, 0.05, None, 2),  # 2.5 -> 3: half away from zero, not to even
        (20000, 0.05, None, 999),
        (100, 2.0, None, 199),  # above 1 is accepted
        (5, 0.7, None, 3),  # float32 0.7 x 5 is 3.5 exactly; in float64 it stays below
        (100, -0.5, None, 0),
        (100, float("nan"), None, 0),
        (100, float("-inf"), None, 0),
        (0, 0.05, None, 0),
        (3, 0.05, 27015, 1350),  # 1350.75 -> 1351
        (3, 0.05, 16777217, 838860),  # the universe reaches float32 as 16777216
        (3, 0.05, 30, 1),
        (3, 0.05, 10, 0),
        (3, 1.0, 2**60 + 2**36 + 1, 2**60 + 2**37 - 1),  # one rounding u64 -> f32, not via f64
        (3, float("inf"), 5, 2**63 - 2),  # saturates
        (3, 1.0, 2**24 + 2, 2**24 + 1),  # AUC 0.99999994 from a float64 quotient; float32 operands give 0.9999999
    ],
)
def test_rank_limit(n_cols, top_frac, universe, limit):
    assert ref_rank_limit(top_frac, universe or n_cols) == limit
    # Column 0 at rank 0, column 1 at rank limit - 1, column 2 at rank limit.
    row = [0, max(limit - 1, 0), limit][:n_cols] + [2**62] * max(n_cols - 3, 0)
    rk = np.array([row], np.int64).reshape(1, n_cols)
    lists = [[c] for c in range(min(n_cols, 3))]
    got = all_aucs("i64", rk, lists, universe, top_frac=top_frac)
    want = [F32(float(limit) / float(limit + 1)), F32(1 / float(limit + 1)), F32(0)] if limit else [F32(0)] * 3
    np.testing.assert_array_equal(got[0], want[: len(lists)])


@pytest.mark.parametrize(
    "ranks, lists, n_cols, universe, want",
    [
        ([0, 1, 5], [[0, 1, 2]], 50, None, F32(3 / 9)),  # 0.33333334
        ([9, 9, 9, 0], [[3, 3]], 50, None, F32(4 / 6)),  # a repeat counts twice: 0.6666667
        ([-1, 0, 9], [[0, 1]], 50, None, F32(2 / 6)),  # -1 adds nothing but still counts in the length
        ([1, 2, 9], [[0], [1]], 50, None, None),  # limit - 1 adds 1, limit adds 0
        ([5, 998, 15000], [[0, 1, 2]], 3, 20000, F32(995 / 3000)),  # 0.33166668
        ([0, 9], [[0]], 2, 30, F32(0.5)),
        ([0, 9], [[], [0]], 2, 10, F32(0)),
    ],
)
@pytest.mark.parametrize("suffix", INT_TYPES)
def test_worked_aucs(ranks, lists, n_cols, universe, want, suffix):
    row = (ranks + [9] * n_cols)[:n_cols]
    rk = np.array([row], INT_TYPES[suffix])
    got = all_aucs(suffix, rk, lists, universe)
    if want is None:
        np.testing.assert_array_equal(got[0], [F32(1 / 3), F32(0)])
    else:
        assert got[0, -1] == want and got[0, -1].dtype == np.float32
        assert (got[0, :-1] == 0).all()  # empty lists score 0


def test_narrow_types_are_sign_extended_and_limits_beyond_them_count_every_rank():
    rk = np.array([[-1, 0, 32767, 5]], np.int16)
    # top_frac 20000 x 4 columns: rank_limit 79999, beyond int16; -1 never counts.
    got = all_aucs("i16", rk, [[0], [1], [2], [0, 3]], top_frac=20000.0)
    np.testing.assert_array_equal(
        got[0], [F32(0), F32(79999 / 80000), F32((79999 - 32767) / 80000), F32((79999 - 5) / 160000)]
    )
    np.testing.assert_array_equal(got, all_aucs("i64", rk.astype(np.int64), [[0], [1], [2], [0, 3]], top_frac=20000.0))


def test_sums_past_two_to_the_64_do_not_wrap():
    # An infinite top_frac: rank_limit 2^63 - 2, max_auc (2^63 - 1) x 3 > 2^64, S > 2^63.
    limit = 2**63 - 2
    rk = np.array([[0, 0, 2**62]], np.int64)
    got = all_aucs("i64", rk, [[0, 1, 2], [0, 1, 1, 2]], top_frac=float("inf"))
    for j, k in enumerate((2, 3)):  # k entries at rank 0, one at 2^62
        s = k * limit + (limit - 2**62)
        assert got[0, j] == F32(float(s) / float((limit + 1) * (k + 1)))
    np.testing.assert_array_equal(got[0], [F32(0.8333333), F32(0.875)])
    # A universe near 2^64 with the default top_frac and 25 genes, one of them at rank 0.
    universe = 2**64 - 1
    limit = ref_rank_limit(0.05, universe)
    rk = np.zeros((1, 25), np.int64)
    rk[0, 1:] = -1
    got = all_aucs("i64", rk, [list(range(25))], universe)
    assert got[0, 0] == F32(float(limit) / float((limit + 1) * 25))


@pytest.mark.parametrize("projected", [False, True])
@pytest.mark.parametrize("how", ["C", "F", "strided", "reversed"])
@pytest.mark.parametrize("suffix", INT_TYPES)
def test_matches_numpy_reference(suffix, how, projected):
    universe = 400 if projected else None
    seed = 8 * list(INT_TYPES).index(suffix) + 2 * ["C", "F", "strided", "reversed"].index(how) + projected
    rk, lists = random_case(seed, 130, 150, 25, INT_TYPES[suffix], universe)
    top_frac = 0.1
    limit = ref_rank_limit(top_frac, universe or rk.shape[1])
    auc = ref_auc_matrix(rk, lists, limit)
    for auc_threshold, nes_threshold, nes_min in [(0.05, None, 30), (0.0, 0.5, 30), (0.1, None, 200)]:
        got = enrich(suffix, layout(rk, how), lists, universe, top_frac=top_frac, auc_threshold=auc_threshold,
                     nes_threshold=nes_threshold, nes_min_motifs=nes_min)
        assert_same_result(got, ref_rows(auc, auc_threshold, nes_threshold, nes_min))


@pytest.mark.skipif(probe is None, reason="needs the _morvane_testing probe module")
@pytest.mark.parametrize("shape", [(1, 1), (3, 63), (65, 64), (130, 129), (64, 200), (3, 9000)])
@pytest.mark.parametrize("suffix", INT_TYPES)
def test_every_walk_matches_the_plain_pass(suffix, shape):
    rk, lists = random_case(sum(shape), *shape, n_reg=9, dtype=INT_TYPES[suffix])
    if shape[1] <= 200:
        lists.append(list(range(shape[1])))  # every column listed; (3, 9000) lists too few for a column table
    for top_frac, universe in [(0.1, shape[1]), (0.3, shape[1]), (float("inf"), shape[1]), (0.05, 2**64 - 1)]:
        fn = getattr(probe, f"motif_auc_walk_{suffix}")
        want = fn(rk, lists, top_frac, universe, "reference")
        for how in ("C", "F", "strided", "F-reversed"):
            for walk in ("auto", "scan", "gather", "tile"):
                got = fn(layout(rk, how), lists, top_frac, universe, walk)
                assert got.tobytes() == want.tobytes(), (how, walk, top_frac)


def test_nes_uses_float32_statistics():
    # Two motifs, one gene at rank 0 and at rank 1 with rank_limit 2: AUCs 2/3 and 1/3.
    # float64 statistics would give NES +1 and -1 exactly.
    rk = np.full((2, 50), 9, np.int32)
    rk[0, 0], rk[1, 0] = 0, 1
    regs, mots, aucs, nes, degenerate, skipped = enrich("i32", rk, [[0]], nes_min_motifs=2)
    assert mots == ["m0", "m1"] and skipped is False and len(degenerate) == 0
    np.testing.assert_array_equal(aucs, [F32(2 / 3), F32(1 / 3)])
    np.testing.assert_array_equal(nes, [F32(1.0000001), F32(-0.99999994)])


def test_auc_threshold_compares_in_float32():
    rk = np.full((1, 30), 5, np.int16)  # rank_limit 1: only rank 0 counts
    rk[0, 0] = 0
    regs, _, aucs, *_ = enrich("i16", rk, [list(range(10))])  # S 1, max_auc 20: exactly 1/20
    assert regs == ["r0"] and aucs[0] == F32(0.05)
    third = F32(1 / 3)  # one gene at rank 1 of rank_limit 2 (50 columns)
    rk = np.full((1, 50), 1, np.int16)
    for threshold, kept in [(float(third) + 1e-9, True), (float(np.nextafter(third, F32(1))), False)]:
        got = enrich("i16", rk, [[0]], auc_threshold=threshold)
        assert list(got[2]) == ([third] if kept else [])


@pytest.mark.parametrize(
    "n_mot, nes_min, nes_threshold, want_rows, want_degenerate, want_skipped",
    [
        (29, 30, None, 29 * 2, [], True),  # too few motifs: NES NaN, no statistics
        (29, 30, -100.0, 0, [], True),  # ... and a NES threshold keeps nothing
        (1, 1, None, 2, [0, 1], False),  # one motif: every sd is 0
        (1, 0, None, 2, [0, 1], False),
        (0, 0, None, 0, [], False),
        (0, 1, None, 0, [], True),
    ],
)
def test_nes_statistics_switch(n_mot, nes_min, nes_threshold, want_rows, want_degenerate, want_skipped):
    rk = np.tile(np.arange(30, dtype=np.int32), (n_mot, 1))
    _, _, aucs, nes, degenerate, skipped = enrich(
        "i32", rk, [[0], []], auc_threshold=0.0, nes_threshold=nes_threshold, nes_min_motifs=nes_min
    )
    assert len(aucs) == want_rows and np.isnan(nes).all()
    assert degenerate.tolist() == want_degenerate and skipped is want_skipped


def test_thresholds_at_their_edges():
    rk = np.tile(np.arange(200, dtype=np.int32), (40, 1))
    rk[:20, 0] = 3  # regulon 0 varies between motifs; regulon 1 ([]) is degenerate
    auc = ref_auc_matrix(rk, [[0], []], ref_rank_limit(0.05, 200))
    rows = ref_rows(auc, 0.0, None, 30)
    nes_values = sorted(set(float(x) for x in rows[3] if np.isfinite(x)))
    # A NES equal to the threshold stays; NaN thresholds keep everything they can.
    got = enrich("i32", rk, [[0], []], auc_threshold=0.0, nes_threshold=nes_values[0])
    assert len(got[0]) == 40 and got[0] == ["r0"] * 40
    got = enrich("i32", rk, [[0], []], auc_threshold=float("nan"), nes_threshold=float("nan"))
    assert got[0] == ["r0"] * 40  # every finite NES stays, the degenerate regulon's rows go
    got = enrich("i32", rk, [[0], []], auc_threshold=float("nan"))
    assert len(got[0]) == 80 and np.isnan(got[3][got[2] == 0]).sum() >= 40
    assert_same_result(got, ref_rows(auc, float("nan"), None, 30))


def test_equal_aucs_keep_motif_then_regulon_order():
    rk = np.tile(np.arange(60, dtype=np.int16), (3, 1))  # three identical motifs
    regs, mots, aucs, *_ = enrich("i16", rk, [[1], [0], [1]], auc_threshold=0.0)
    assert list(zip(regs, mots)) == [("r1", "m0"), ("r1", "m1"), ("r1", "m2"),
                                     ("r0", "m0"), ("r2", "m0"), ("r0", "m1"), ("r2", "m1"), ("r0", "m2"), ("r2", "m2")]
    assert (np.diff(aucs) <= 0).all()


@pytest.mark.parametrize("top_frac", [0.1, 0.9])  # few distinct AUCs (long runs of ties), then many
@pytest.mark.parametrize("nes_threshold", [None, -0.5])
def test_all_rows_in_stable_auc_order(top_frac, nes_threshold):
    rk, lists = random_case(21, 300, 60, 40, np.int16)
    auc = ref_auc_matrix(rk, lists, ref_rank_limit(top_frac, 60))
    got = enrich("i16", rk, lists, top_frac=top_frac, auc_threshold=0.0, nes_threshold=nes_threshold,
                 nes_min_motifs=10)
    assert len(got[0]) > 5000 if nes_threshold is None else len(got[0]) > 0
    assert_same_result(got, ref_rows(auc, 0.0, nes_threshold, 10))


def test_no_regulons_and_no_motifs():
    empty = np.array([])
    assert_same_result(enrich("i64", np.zeros((3, 4), np.int64), []), ([], [], empty, empty, empty, True))
    got = enrich("i64", np.zeros((0, 4), np.int64), [[0, 1]], nes_min_motifs=0)
    assert_same_result(got, ([], [], empty, empty, empty, False))
    # No columns: only empty regulons pass the checks, and they score 0.
    assert all_aucs("i32", np.zeros((2, 0), np.int32), [[]], 1).tolist() == [[0.0], [0.0]]


def test_projected_equals_plain_when_the_universe_is_the_column_count():
    rk, lists = random_case(5, 40, 90, 12, np.int16)
    for kw in [{}, {"top_frac": 0.2, "nes_min_motifs": 10, "nes_threshold": 0.0}]:
        assert_same_result(enrich("i16", rk, lists, 90, **kw), enrich("i16", rk, lists, **kw))


RK = np.zeros((2, 5), np.int32)


@pytest.mark.parametrize(
    "args, universe, message",
    [
        ((RK, ["a"], ["r"], [[0]]), None, "motif_names has length 1 but rankings has 2 motif rows"),
        ((RK, ["a", "b"], ["r", "s"], [[0]]), None, r"len\(regulon_names\)=2 mismatch len\(regulon_gene_indices\)=1"),
        ((RK, ["a"], ["r", "s"], [[0]]), None, "motif_names has length 1 but rankings has 2 motif rows"),
        ((RK, ["a", "b"], ["r", "s"], [[4, 0], [1, 7, 5]]), None, r"regulon\[1\] has gene index 7 >= n_genes 5"),
        ((RK, ["a", "b"], ["r"], [[5]]), 100, r"regulon\[0\] has gene index 5 >= n_genes 5"),
        ((RK, ["a", "b"], ["r"], [[0]]), 0, "rank_universe_size must be positive"),
        ((RK, ["a"], ["r"], [[0]]), 0, "motif_names has length 1 but rankings has 2 motif rows"),
        ((RK, ["a", "b"], ["r"], [[9]]), 0, r"regulon\[0\] has gene index 9 >= n_genes 5"),
        ((RK, ["a", "b"], ["r"], [[0]]), 4, "rank_universe_size 4 is smaller than projected ranking columns 5"),
    ],
)
def test_check_order_and_messages(args, universe, message):
    rk, motifs, regulons, lists = args
    if universe is None:
        fn, extra = m.zandrel_enrichment_from_rankings_i32, ()
    else:
        fn, extra = m.zandrel_enrichment_from_projected_rankings_i32, (universe,)
    with pytest.raises(ValueError, match=f"^{message}$"):
        fn(rk, motifs, regulons, lists, *extra)
    if universe == 4:  # equal passes
        assert fn(rk, motifs, regulons, lists, 5)[5] is True


@pytest.mark.parametrize(
    "change, error",
    [
        ({"rankings": RK.astype(np.int64)}, TypeError),
        ({"rankings": RK[0]}, TypeError),
        ({"regulon_gene_indices": [[-1]]}, OverflowError),
        ({"regulon_gene_indices": [[2**64]]}, OverflowError),
        ({"regulon_gene_indices": [[1.0]]}, TypeError),
        ({"motif_names": "ab"}, TypeError),
        ({"top_frac": None}, TypeError),
        ({"auc_threshold": "x"}, TypeError),
        ({"nes_min_motifs": -1}, OverflowError),
    ],
)
def test_conversion_errors_name_the_parameter(change, error):
    kw = dict(rankings=RK, motif_names=["a", "b"], regulon_names=["r"], regulon_gene_indices=[[0]])
    kw.update(change)
    with pytest.raises(error) as info:
        m.zandrel_enrichment_from_rankings_i32(**kw)
    (name,) = change
    if sys.version_info >= (3, 11):
        assert info.value.__notes__ == [f"while processing '{name}'"]


def test_signatures():
    sig = (
        "(rankings, motif_names, regulon_names, regulon_gene_indices, {}"
        "top_frac=0.05, auc_threshold=0.05, nes_threshold=None, nes_min_motifs=30)"
    )
    for s in INT_TYPES:
        assert getattr(m, f"zandrel_enrichment_from_rankings_{s}").__text_signature__ == sig.format("")
        projected = getattr(m, f"zandrel_enrichment_from_projected_rankings_{s}")
        assert projected.__text_signature__ == sig.format("rank_universe_size, ")
    assert m.zandrel_rankings_to_i32_f32.__text_signature__ == "(rankings)"


def test_results_do_not_depend_on_pool_size(tmp_path):
    rk, lists = random_case(9, 700, 3000, 60, np.int16)
    np.savez(tmp_path / "in.npz", rk=rk)
    code = (
        "import numpy as np, _morvane as m, sys\n"
        f"d = np.load({str(tmp_path / 'in.npz')!r})\n"
        f"lists = {lists!r}\n"
        "names = [str(i) for i in range(700)], [str(i) for i in range(60)]\n"
        "out = []\n"
        "for a in (d['rk'], np.asfortranarray(d['rk']), d['rk'][:, ::-1]):\n"
        "    r = m.zandrel_enrichment_from_rankings_i16(a, *names, lists, 0.05, 0.0, None, 30)\n"
        "    out.append(repr(r[:2]).encode() + b''.join(x.tobytes() for x in r[2:5]))\n"
        "sys.stdout.buffer.write(b'|'.join(out))\n"
    )
    outs = outputs_by_pool_size(code)
    assert outs[0] == outs[1] == outs[2] and len(outs[0]) > 10_000


# -- float rankings to int32


def to_i32(a):
    return getattr(m, "zandrel_rankings_to_i32_" + ("f32" if a.dtype == np.float32 else "f64"))(a)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_conversion_keeps_logical_order_for_any_layout(dtype):
    a = np.array([[0.0, 2.0], [1.0, 3.0]], dtype)
    for view in (a, np.asfortranarray(a)):
        got = to_i32(view)
        assert got.dtype == np.int32 and got.flags.c_contiguous and got.tolist() == [[0, 2], [1, 3]]
    rng = np.random.default_rng(1)
    big = rng.integers(-(2**20), 2**20, (150, 37)).astype(dtype)
    for view in (big.T, big[::-1, ::2], np.asfortranarray(big)[3:, ::-3], big[:, :0], big[:0]):
        got = to_i32(view)
        assert got.shape == view.shape and got.flags.c_contiguous
        np.testing.assert_array_equal(got, view.astype(np.int32))


@pytest.mark.parametrize(
    "dtype, value, want",
    [
        (np.float64, 2147483647.0, 2147483647),
        (np.float64, 2147483648.0, OverflowError),
        (np.float64, -2147483648.0, -2147483648),
        (np.float64, -2147483649.0, OverflowError),
        (np.float32, 2147483520.0, 2147483520),
        (np.float32, 2147483648.0, OverflowError),
        (np.float32, -2147483648.0, -2147483648),
        (np.float32, -2147483904.0, OverflowError),
        (np.float64, 0.5, TypeError),
        (np.float32, 1e-30, TypeError),
        (np.float64, 3000000000.5, TypeError),  # the integer test comes before the range
        (np.float64, -0.0, 0),
        (np.float32, -3.0, -3),
        (np.float64, np.nan, ValueError),
        (np.float32, np.inf, ValueError),
        (np.float64, -np.inf, ValueError),
    ],
)
def test_conversion_values(dtype, value, want):
    a = np.array([[1.0, value]], dtype)
    if isinstance(want, int):
        assert to_i32(a).tolist() == [[1, want]]
        return
    message = {
        ValueError: "rankings contain NaN or Inf values - motif enrichment is undefined on non-finite ranks",
        TypeError: "rankings must contain integer rank values for zandrel enrichment",
        OverflowError: "rankings contain values outside int32 range",
    }[want]
    with pytest.raises(want, match=f"^{message}$"):
        to_i32(a)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize(
    "shape, bad, want",
    [
        ((2, 2), [((0, 1), 0.5), ((1, 0), np.nan)], TypeError),
        ((2, 2), [((0, 1), np.nan), ((1, 0), 0.5)], ValueError),
        ((200, 50), [((149, 49), np.nan), ((150, 0), 0.5)], ValueError),  # one column-major tile
        ((200, 50), [((63, 40), 1e10), ((64, 0), np.inf)], OverflowError),  # across tiles
        ((200, 50), [((199, 1), 0.25), ((199, 0), 5e9)], OverflowError),
    ],
)
def test_conversion_reports_the_first_failure_in_row_major_order(dtype, shape, bad, want):
    a = np.zeros(shape, dtype)
    for pos, v in bad:
        a[pos] = v
    for view in (a, np.asfortranarray(a), np.asfortranarray(a[::-1])[::-1]):
        with pytest.raises(want):
            to_i32(view)


# Shapes around the walk's blocks: 16384 values converted at a time along a row, 8 (float32)
# or 4 (float64) values per vector step, bands of 16 rows of column-major input in tiles of
# 8 columns, fewer rows per band once a band would pass 2^20 values.
@pytest.mark.parametrize(
    "dtype, shape",
    [(np.float32, (3, 16383)), (np.float64, (2, 16385)), (np.float32, (15, 9)), (np.float64, (17, 7)),
     (np.float32, (33, 5)), (np.float32, (17, 70_000)), (np.float32, (3, 2**20 + 3))],
)
def test_conversion_blocks_and_bands(dtype, shape):
    rng = np.random.default_rng(shape[1])
    a = rng.integers(-(2**24), 2**24, shape).astype(dtype)
    views = (a, np.asfortranarray(a), np.asfortranarray(a[::-1])[::-1])
    for view in views:
        got = to_i32(view)
        assert got.flags.c_contiguous and got.dtype == np.int32
        np.testing.assert_array_equal(got, a.astype(np.int32))
    # A fraction early in row-major order wins over a NaN met first in column-major memory;
    # both sit in the last band and the last stage of a row.
    rows, cols = shape
    a[rows - 2, cols - 1] = 0.5
    a[rows - 1, 0] = np.nan
    for view in (a, np.asfortranarray(a), np.asfortranarray(a[::-1])[::-1]):
        with pytest.raises(TypeError):
            to_i32(view)


@pytest.mark.skipif(probe is None, reason="needs the _morvane_testing probe module")
@pytest.mark.parametrize("simd", [0, 1, 2])  # baseline, AVX2, AVX-512 (a level the processor lacks runs as its best)
@pytest.mark.parametrize(
    "dtype, shape",
    [(np.float32, (3, 16383)), (np.float64, (2, 16385)), (np.float32, (16, 8)), (np.float64, (17, 7)),
     (np.float32, (33, 9)), (np.float64, (5, 4)), (np.float32, (1, 1))],
)
def test_every_conversion_variant_gives_the_public_result(simd, dtype, shape):
    at = getattr(probe, "rankings_to_i32_at_" + ("f32" if dtype == np.float32 else "f64"))
    rng = np.random.default_rng(shape[1] + simd)
    a = rng.integers(-(2**24), 2**24, shape).astype(dtype)
    rows, cols = shape
    for view in (a, np.asfortranarray(a), np.asfortranarray(a[::-1])[::-1]):
        got = at(view, simd)
        assert got.flags.c_contiguous and np.array_equal(got, a.astype(np.int32))
    a[rows - 1, cols - 1] = 0.5  # the last lane of the last run, after a NaN when there is room
    a[rows - 1, max(cols - 2, 0)] = np.nan if cols > 1 else 0.5
    for view in (a, np.asfortranarray(a), np.asfortranarray(a[::-1])[::-1]):
        with pytest.raises(TypeError if cols == 1 else ValueError):
            at(view, simd)


def test_conversion_checks_its_argument():
    with pytest.raises(TypeError):
        m.zandrel_rankings_to_i32_f32(np.zeros((2, 2), np.float64))
    with pytest.raises(TypeError):
        m.zandrel_rankings_to_i32_f64(np.zeros(3))


# ---- target pruning

try:
    import _morvane_testing as pruning_probe
except ImportError:  # pragma: no cover - the probe module is optional
    pruning_probe = None

PRUNE_TYPES = {"i32": np.int32, "i16": np.int16, "i64": np.int64, "f32": np.float32, "f64": np.float64}
PRUNE_INT = ["i32", "i16", "i64"]
PRUNE_FLOAT = ["f32", "f64"]


def prune(suffix, rankings, motif_names, gene_names, candidate_names, candidate_genes, pruned_regulons,
          pruned_motifs, rank_cutoff, min_genes=0, projected=False):
    fn = getattr(m, "zandrel_prune_regulon_targets" + ("_projected_" if projected else "_") + suffix)
    rk = rankings if isinstance(rankings, np.ndarray) else np.array(rankings, dtype=PRUNE_TYPES[suffix])
    return fn(rk, motif_names, gene_names, candidate_names, candidate_genes, pruned_regulons, pruned_motifs,
              rank_cutoff, min_genes)


def unranked(candidate_names, candidate_genes, pruned_regulons, min_genes=0):
    return m.zandrel_prune_regulon_targets_unranked(candidate_names, candidate_genes, pruned_regulons, min_genes)


def reference_prune(rankings, motif_names, gene_names, candidate_names, candidate_genes, pruned_regulons,
                    pruned_motifs, rank_cutoff, min_genes, mode):
    """The rule with dicts (last occurrence wins), dict.fromkeys and a stable argsort."""
    motif_at = {n: i for i, n in enumerate(motif_names)}
    gene_at = {n: i for i, n in enumerate(gene_names)}
    candidate_at = {n: i for i, n in enumerate(candidate_names)}
    lists = [list(dict.fromkeys(genes)) for genes in candidate_genes]
    if np.issubdtype(rankings.dtype, np.floating):
        bound = float(rankings.dtype.type(rank_cutoff))  # cutoffs of the random cases convert exactly
    hits, tops = {}, {}
    for regulon, motif in zip(pruned_regulons, pruned_motifs):
        c, row = candidate_at.get(regulon), motif_at.get(motif)
        if c is None or row is None:
            continue
        seen = hits.setdefault(c, set())
        values = rankings[row]
        if mode == "ranked" and row not in tops:
            tops[row] = set(np.argsort(values, kind="stable")[:rank_cutoff].tolist())
        for p, gene in enumerate(lists[c]):
            col = gene_at.get(gene)
            if col is None:
                continue
            if mode == "ranked":
                ok = col in tops[row]
            elif np.issubdtype(rankings.dtype, np.integer):
                ok = 0 <= int(values[col]) < rank_cutoff
            else:
                ok = 0.0 <= float(values[col]) < bound
            if ok:
                seen.add(p)
    names, targets = [], []
    for c, seen in hits.items():  # dicts keep the order of first insertion
        if len(seen) >= min_genes:
            names.append(candidate_names[c])
            targets.append([g for p, g in enumerate(lists[c]) if p in seen])
    return names, targets


def pruning_layouts(x):
    """The same logical matrix in place as C, F, strided and reversed-stride views."""
    wide = np.zeros((x.shape[0], 2 * x.shape[1] + 1), dtype=x.dtype)
    wide[:, 1::2] = x
    return {"C": x, "F": np.asfortranarray(x), "strided": wide[:, 1::2],
            "reversed": np.ascontiguousarray(x[::-1, ::-1])[::-1, ::-1]}


WORKED_ROW = [[5, 1, 1, 0, 7]]
WORKED_GENES = ["g0", "g1", "g2", "g3", "g4"]
# De-duplicated, this candidate list resolves to columns 4, 1, 2, 3, 0 and one unknown gene.
WORKED_LIST = ["g4", "g1", "g2", "g1", "g3", "nope", "g0", "g4"]


@pytest.mark.parametrize("suffix", list(PRUNE_TYPES))
@pytest.mark.parametrize(
    "cutoff, want",
    [
        (0, []),
        (1, ["g3"]),
        (2, ["g1", "g3"]),  # ties at the cut go by column: column 1 in, column 2 out
        (3, ["g1", "g2", "g3"]),
        (4, ["g1", "g2", "g3", "g0"]),
        (5, ["g4", "g1", "g2", "g3", "g0"]),
        (2**64 - 1, ["g4", "g1", "g2", "g3", "g0"]),
    ],
)
def test_ranked_worked_example(suffix, cutoff, want):
    got = prune(suffix, WORKED_ROW, ["M"], WORKED_GENES, ["R"], [WORKED_LIST], ["R"], ["M"], cutoff)
    assert got == (["R"], [want])
    assert isinstance(got, tuple) and isinstance(got[0], list) and isinstance(got[1][0], list)


@pytest.mark.parametrize("suffix", list(PRUNE_TYPES))
@pytest.mark.parametrize(
    "cutoff, want",
    [
        (0, []),
        (1, ["g3"]),
        (2, ["g1", "g2", "g3"]),  # equal ranks below the bound are all kept
        (5, ["g1", "g2", "g3"]),  # a bound, not a count: rank 5 is not below 5
        (6, ["g1", "g2", "g3", "g0"]),
        (7, ["g1", "g2", "g3", "g0"]),
        (8, ["g4", "g1", "g2", "g3", "g0"]),
        (2**64 - 1, ["g4", "g1", "g2", "g3", "g0"]),
    ],
)
def test_projected_worked_example(suffix, cutoff, want):
    got = prune(suffix, WORKED_ROW, ["M"], WORKED_GENES, ["R"], [WORKED_LIST], ["R"], ["M"], cutoff, projected=True)
    assert got == (["R"], [want])


@pytest.mark.parametrize(
    "suffixes, row, cutoff, want",
    [
        (PRUNE_INT, [3, -1, 0], 1, ["g1"]),  # a negative rank ranks first
        (PRUNE_FLOAT, [0.5, -0.0, 0.0, 2.0], 1, ["g1"]),  # -0.0 == +0.0: the column decides
        (PRUNE_FLOAT, [0.5, 0.0, -0.0, 2.0], 1, ["g1"]),
        (PRUNE_FLOAT, [0.5, 0.0, -0.0, 2.0], 2, ["g1", "g2"]),
        (PRUNE_FLOAT, [2.5, 0.25, 2.25, -1.5], 2, ["g1", "g3"]),
    ],
)
def test_ranked_signs_zeros_and_fractions(suffixes, row, cutoff, want):
    genes = [f"g{i}" for i in range(len(row))]
    for suffix in suffixes:
        assert prune(suffix, [row], ["M"], genes, ["R"], [genes], ["R"], ["M"], cutoff) == (["R"], [want])


@pytest.mark.parametrize(
    "suffix, row, cutoff, want",
    [
        ("i32", [-1, 0, 2**31 - 1], 2**31 - 1, ["g1"]),
        ("i32", [-1, 0, 2**31 - 1], 2**31, ["g1", "g2"]),
        ("i16", [-32768, 32767, 0], 40000, ["g1", "g2"]),
        ("i64", [-(2**63), 2**63 - 1, 0], 2**63 - 1, ["g2"]),
        ("i64", [-(2**63), 2**63 - 1, 0], 2**63, ["g1", "g2"]),
        ("i64", [-1, 2**63 - 1, 0], 2**64 - 1, ["g1", "g2"]),
        ("f32", [-0.0, 1.0, 0.5], 1, ["g0", "g2"]),
        ("f64", [-0.0, 1.0, 0.5], 0, []),
        ("f32", [2.5, 3.0, -0.5], 3, ["g0"]),
        ("f64", [2.5, 3.0, -0.5], 3, ["g0"]),
        # 2**24 + 1 becomes 2**24 in float32 (ties to even) but stays itself in float64.
        ("f32", [2.0**24, 2.0**24 - 1, 1.0], 2**24 + 1, ["g1", "g2"]),
        ("f64", [2.0**24, 2.0**24 - 1, 1.0], 2**24 + 1, ["g0", "g1", "g2"]),
        ("f32", [1e19, 3e38, 1.0], 2**64 - 1, ["g0", "g2"]),  # the bound is 2**64
    ],
)
def test_projected_bounds(suffix, row, cutoff, want):
    genes = [f"g{i}" for i in range(len(row))]
    got = prune(suffix, [row], ["M"], genes, ["R"], [genes], ["R"], ["M"], cutoff, projected=True)
    assert got == (["R"], [want])


@pytest.mark.parametrize(
    "lists, want",
    [
        ([["B", "A", "B", "a", "A"]], [["B", "A", "a"]]),
        ([["", "", "X"]], [["", "X"]]),
        ([["A", "A ", "A"]], [["A", "A "]]),
        ([["\u00e9", "e\u0301", "\u00e9"]], [["\u00e9", "e\u0301"]]),  # composed and decomposed differ
        ([["A", "B"], ["B", "A", "A"]], [["A", "B"], ["B", "A"]]),
        ([[], ["x", "x"], []], [[], ["x"], []]),
        ([], []),
    ],
)
def test_candidate_lists_are_deduplicated_per_list(lists, want):
    names = [f"R{i}" for i in range(len(lists))]
    assert unranked(names, lists, names) == (names, want)
    # The ranked frame keeps the same lists when every gene is a column in its top set.
    genes = sorted({g for lst in lists for g in lst})
    rk = np.zeros((1, len(genes)), np.int32)
    assert prune("i32", rk, ["M"], genes, names, lists, names, ["M"] * len(names), len(genes)) == (names, want)


@pytest.mark.parametrize("projected", [False, True])
def test_repeated_names_use_their_last_occurrence(projected):
    # Gene "a" is column 0 and column 2: only column 2 counts. Motif "M" is rows 0 and 1:
    # only row 1 counts. Candidate "R" is lists 0 and 1: only list 1 counts.
    rk = [[0, 9, 9, 9], [9, 9, 0, 1]]
    got = prune("i64", rk, ["M", "M"], ["a", "b", "a", "c"], ["R", "R"], [["b"], ["a", "b", "c"]], ["R"], ["M"], 1,
                projected=projected)
    assert got == (["R"], [["a"]])
    got = prune("i64", rk, ["M", "M"], ["a", "b", "a", "c"], ["R", "R"], [["b"], ["a", "b", "c"]], ["R"], ["M"], 2,
                projected=projected)
    assert got == (["R"], [["a", "c"]])


@pytest.mark.parametrize("projected", [False, True])
def test_regulons_in_order_of_their_first_resolving_row(projected):
    rk = [[0, 1, 2], [2, 1, 0]]
    genes = ["a", "b", "c"]
    cand = ["R1", "R2", "R3", "R4"]
    lists = [["a", "b", "c"], ["c", "a"], ["b"], ["a"]]
    rows = [("R3", "missing"),  # R3's first row names no known motif: it does not count
            ("R4", "M1"), ("unknown", "M0"), ("R2", "M0"), ("R3", "M1"), ("R2", "M1"), ("R4", "M0")]
    regs, mots = [r for r, _ in rows], [t for _, t in rows]
    got = prune("i32", rk, ["M0", "M1"], genes, cand, lists, regs, mots, 1, projected=projected)
    # M0 keeps a, M1 keeps c; R2 gets both in its own list order; R1 has no row at all.
    assert got == (["R4", "R2", "R3"], [["a"], ["c", "a"], []])
    assert prune("i32", rk, ["M0", "M1"], genes, cand, lists, regs, mots, 1, 1, projected=projected) == (
        ["R4", "R2"], [["a"], ["c", "a"]])
    assert prune("i32", rk, ["M0", "M1"], genes, cand, lists, regs, mots, 1, 2, projected=projected) == (
        ["R2"], [["c", "a"]])


@pytest.mark.parametrize("projected", [False, True])
def test_cutoff_zero_min_genes_and_missing_motifs(projected):
    rk = [[0, 1]]
    cand, lists = ["R", "S", "T"], [["a", "b"], ["a"], ["b"]]
    regs, mots = ["R", "S", "T", "R"], ["M", "M", "absent", "M"]
    # T's only row names an absent motif: never returned, even with min_genes 0.
    assert prune("i16", rk, ["M"], ["a", "b"], cand, lists, regs, mots, 0, 0, projected=projected) == (
        ["R", "S"], [[], []])
    assert prune("i16", rk, ["M"], ["a", "b"], cand, lists, regs, mots, 0, 1, projected=projected) == ([], [])
    assert prune("i16", rk, ["M"], ["a", "b"], cand, lists, regs, mots, 5, 2, projected=projected) == (
        ["R"], [["a", "b"]])


def test_empty_inputs_are_valid():
    for suffix in PRUNE_TYPES:
        for projected in (False, True):
            for shape, motifs, genes in [((0, 3), [], ["a", "b", "c"]), ((2, 0), ["M", "N"], []), ((0, 0), [], [])]:
                rk = np.zeros(shape, PRUNE_TYPES[suffix])
                got = prune(suffix, rk, motifs, genes, ["R"], [["a"]], ["R", "R"], ["M", "N"], 3, projected=projected)
                # With motif rows the rows resolve, and "a", no column, is never kept.
                assert got == ((["R"], [[]]) if shape[0] else ([], []))
            assert prune(suffix, [[1, 2]], ["M"], ["a", "b"], [], [], [], [], 1, projected=projected) == ([], [])
    assert unranked([], [], []) == ([], [])
    assert unranked(["R"], [["a"]], []) == ([], [])


def test_unranked_reports_each_regulon_once_with_its_whole_list():
    cand = ["A", "B", "C", "A", "D"]
    lists = [["x"], ["g", "g", "g", "h"], ["y"], ["p", "q", "p"], []]
    regs = ["nobody", "C", "B", "A", "B", "C", "D", "A", "nobody"]
    # A is its last list; B counts 2 genes after de-duplication; D is empty.
    assert unranked(cand, lists, regs, 0) == (["C", "B", "A", "D"], [["y"], ["g", "h"], ["p", "q"], []])
    assert unranked(cand, lists, regs, 2) == (["B", "A"], [["g", "h"], ["p", "q"]])
    # Too small at its first row means never reported, however often it is named again.
    assert unranked(cand, lists, ["C", "C", "B", "C"], 2) == (["B"], [["g", "h"]])
    assert unranked(cand, lists, regs, 3) == ([], [])


@pytest.mark.parametrize("projected", [False, True])
@pytest.mark.parametrize("suffix", list(PRUNE_TYPES))
@pytest.mark.parametrize(
    "args, message",
    [
        ((["M"], ["a"], ["R"], [], ["R"], []), "motif_names length 1 does not match ranking rows 2"),
        ((["M", "N"], ["a"], ["R"], [], ["R"], []), "gene_names length 1 does not match ranking columns 3"),
        ((["M", "N"], ["a", "b", "c"], ["R", "S"], [["a"], [], []], ["R"], []),
         "candidate_names length 2 does not match candidate_genes length 3"),
        ((["M", "N"], ["a", "b", "c"], ["R"], [["a"]], ["R"], []),
         "pruned_regulons length 1 does not match pruned_motifs length 0"),
        ((["M", "N"], ["a", "b", "c"], [], [], [], ["M"]),
         "pruned_regulons length 0 does not match pruned_motifs length 1"),
    ],
)
def test_length_checks_in_order(suffix, projected, args, message):
    with pytest.raises(ValueError) as e:
        prune(suffix, np.zeros((2, 3), PRUNE_TYPES[suffix]), *args, 1, 0, projected=projected)
    assert str(e.value) == message


@pytest.mark.parametrize("projected", [False, True])
@pytest.mark.parametrize("suffix", PRUNE_FLOAT)
@pytest.mark.parametrize("pos, bad", [((1, 2), np.nan), ((0, 0), np.inf), ((1, 0), -np.inf)])
def test_finiteness_is_checked_before_any_length(suffix, projected, pos, bad):
    rk = np.zeros((2, 3), PRUNE_TYPES[suffix])
    rk[pos] = bad
    with pytest.raises(ValueError) as e:  # every length is wrong too
        prune(suffix, rk, ["M"], ["a"], ["R"], [], ["R"], [], 1, 0, projected=projected)
    assert str(e.value) == "rankings contain NaN or Inf values"


def test_non_finite_values_fail_wherever_they_are():
    rk = np.zeros((40, 70), np.float64)
    rk[39, 69] = np.nan  # in a row no enriched row names
    for projected in (False, True):
        with pytest.raises(ValueError, match="^rankings contain NaN or Inf values$"):
            prune("f64", pruning_layouts(rk)["strided"], [f"M{i}" for i in range(40)], [f"g{i}" for i in range(70)],
                  [], [], [], [], 1, projected=projected)
    with pytest.raises(ValueError, match="^rankings contain NaN or Inf values$"):
        prune("f32", np.full((1, 1), np.float32(np.inf)), ["M"], ["a"], [], [], [], [], 0)


def test_unranked_length_check():
    with pytest.raises(ValueError) as e:
        unranked(["A", "B"], [[], [], []], ["A"])
    assert str(e.value) == "candidate_names length 2 does not match candidate_genes length 3"


@pytest.mark.parametrize(
    "change, error, param",
    [
        ({"rankings": np.zeros((1, 1), np.float64)}, TypeError, "rankings"),
        ({"rankings": np.zeros(1, np.int32)}, TypeError, "rankings"),
        ({"motif_names": "M"}, TypeError, "motif_names"),
        ({"candidate_genes": ["a"]}, TypeError, "candidate_genes"),
        ({"pruned_motifs": [1]}, TypeError, "pruned_motifs"),
        ({"rank_cutoff": -1}, OverflowError, "rank_cutoff"),
        ({"min_genes": 2**64}, OverflowError, "min_genes"),
    ],
)
def test_pruning_conversion_errors_name_the_parameter(change, error, param):
    args = dict(rankings=np.zeros((1, 1), np.int32), motif_names=["M"], gene_names=["a"], candidate_names=["R"],
                candidate_genes=[["a"]], pruned_regulons=["R"], pruned_motifs=["M"], rank_cutoff=1, min_genes=0)
    args.update(change)
    for fn in (m.zandrel_prune_regulon_targets_i32, m.zandrel_prune_regulon_targets_projected_i32):
        with pytest.raises(error) as e:
            fn(**args)
        if sys.version_info >= (3, 11):
            assert getattr(e.value, "__notes__", []) == [f"while processing '{param}'"]
    with pytest.raises(OverflowError):
        unranked(["R"], [["a"]], ["R"], -1)
    with pytest.raises(TypeError):
        unranked(["R"], "a", ["R"])


def test_registration_order_and_signatures():
    import inspect

    names = [f"zandrel_prune_regulon_targets{p}_{s}"
             for p in ("", "_projected") for s in ("i32", "i16", "i64", "f32", "f64")]
    names.append("zandrel_prune_regulon_targets_unranked")
    at = m.__all__.index(names[0])
    assert m.__all__[at:at + len(names)] == names
    sig = "(rankings, motif_names, gene_names, candidate_names, candidate_genes, pruned_regulons, pruned_motifs, " \
          "rank_cutoff, min_genes)"
    for name in names[:-1]:
        assert str(inspect.signature(getattr(m, name))) == sig
    assert str(inspect.signature(m.zandrel_prune_regulon_targets_unranked)) == (
        "(candidate_names, candidate_genes, pruned_regulons, min_genes)")


def random_pruning_case(rng, dtype, n_rows, n_cols, values):
    """Rankings and name lists with many repeated names and names that resolve to nothing."""
    if values == "ranks":  # each row a ranking of the columns
        rk = np.argsort(rng.random((n_rows, n_cols)), axis=1).astype(dtype)
    elif values == "ties":
        if np.issubdtype(dtype, np.integer):
            rk = rng.integers(-2, 4, size=(n_rows, n_cols)).astype(dtype)
        else:
            rk = rng.choice(np.array([-0.0, 0.0, 0.5, 1.0, 3.0, 3.5], dtype), size=(n_rows, n_cols))
    elif np.issubdtype(dtype, np.integer):  # "wide": across the type's range
        info = np.iinfo(dtype)
        rk = rng.integers(info.min, info.max, size=(n_rows, n_cols), dtype=dtype, endpoint=True)
    else:
        rk = (rng.standard_normal((n_rows, n_cols)) * 10.0 ** rng.integers(-3, 30, (n_rows, n_cols))).astype(dtype)
    gene_pool = [f"g{i}" for i in range(max(1, (n_cols * 4) // 5))]
    gene_names = [gene_pool[i] for i in rng.integers(0, len(gene_pool), n_cols)]
    motif_pool = [f"m{i}" for i in range(max(1, (n_rows * 3) // 4))]
    motif_names = [motif_pool[i] for i in rng.integers(0, len(motif_pool), n_rows)]
    candidate_names = [f"R{i}" for i in rng.integers(0, 9, 14)]
    genes_and_strays = gene_pool + ["stray1", "stray2", ""]
    candidate_genes = [[genes_and_strays[i] for i in rng.integers(0, len(genes_and_strays), rng.integers(0, 40))]
                       for _ in candidate_names]
    n_enriched = int(rng.integers(0, 50))
    pruned_regulons = [f"R{i}" for i in rng.integers(0, 11, n_enriched)]  # R9, R10 are no candidates
    pruned_motifs = [(motif_pool + ["m_absent"])[i] for i in rng.integers(0, len(motif_pool) + 1, n_enriched)]
    return rk, motif_names, gene_names, candidate_names, candidate_genes, pruned_regulons, pruned_motifs


@pytest.mark.parametrize("suffix", list(PRUNE_TYPES))
@pytest.mark.parametrize("values", ["ranks", "ties", "wide"])
@pytest.mark.parametrize("shape", [(1, 1), (3, 2), (7, 63), (9, 64), (12, 65), (30, 200), (4, 5000)])
def test_matches_python_reference(suffix, values, shape):
    rng = np.random.default_rng([shape[0], shape[1], len(values), len(suffix), ord(suffix[-1])])
    n_cols = shape[1]
    for case in range(2):
        rk, *names = random_pruning_case(rng, PRUNE_TYPES[suffix], *shape, values)
        views = pruning_layouts(rk) if case == 0 else {"C": rk}
        for cutoff in sorted({0, 1, n_cols // 3, int(rng.integers(0, n_cols + 1)), n_cols - 1, n_cols, n_cols + 3}):
            min_genes = int(rng.integers(0, 4))
            for mode in ("ranked", "projected"):
                want = reference_prune(rk, *names, cutoff, min_genes, mode)
                for how, view in views.items():
                    got = prune(suffix, view, *names, cutoff, min_genes, projected=mode == "projected")
                    assert got == want, (how, cutoff, min_genes, mode)


def test_unranked_matches_python_reference():
    rng = np.random.default_rng(2024)
    for _ in range(30):
        _, _, _, cand, lists, regs, _ = random_pruning_case(rng, np.int32, 1, 20, "ranks")
        min_genes = int(rng.integers(0, 30))
        at = {n: i for i, n in enumerate(cand)}
        dedup = [list(dict.fromkeys(g)) for g in lists]
        want_names, want_targets, seen = [], [], set()
        for r in regs:
            c = at.get(r)
            if c is None or c in seen:
                continue
            seen.add(c)
            if len(dedup[c]) >= min_genes:
                want_names.append(cand[c])
                want_targets.append(dedup[c])
        assert unranked(cand, lists, regs, min_genes) == (want_names, want_targets)


@pytest.mark.skipif(pruning_probe is None, reason="needs the _morvane_testing probe module")
def test_top_sets_held_in_blocks_give_the_same_result():
    rng = np.random.default_rng(99)
    for values in ("ranks", "ties", "wide"):
        rk, *names = random_pruning_case(rng, np.int32, 40, 130, values)
        for cutoff in (1, 40, 129, 130):
            want = reference_prune(rk, *names, cutoff, 1, "ranked")
            for budget in (0, 24, 100, 10**9):  # one motif's set a block, a few, all
                assert pruning_probe.prune_regulon_targets_blocked(rk, *names, cutoff, 1, budget) == want


def test_many_threads_at_once():
    rng = np.random.default_rng(5)
    rk, *names = random_pruning_case(rng, np.float32, 50, 400, "wide")
    want = [prune("f32", rk, *names, 37, 1, projected=p) for p in (False, True)]

    def work():
        return [[prune("f32", rk, *names, 37, 1, projected=p) for p in (False, True)] for _ in range(20)]

    results = [r for per_thread in run_in_threads(work, 6) for r in per_thread]
    assert all(r == want for r in results) and len(results) == 120


def awkward_rows(dtype, n, rng):
    """Rows that strain a selection: one value, extremes, subnormals, values an ulp apart, an outlier."""
    if np.issubdtype(dtype, np.floating):
        f = np.finfo(dtype)
        picks = np.array([-f.max, f.max, 0.0, -0.0, f.tiny, -f.tiny], dtype)
        kinds = [np.full(n, 2.5, dtype), rng.choice(picks, n),
                 (rng.integers(0, 5, n) * np.array(f.smallest_subnormal, dtype)).astype(dtype),
                 (1.0 + rng.integers(0, 3, n) * np.array(f.eps, dtype)).astype(dtype),
                 np.where(np.arange(n) == n // 2, f.max, 1.0).astype(dtype)]
    else:
        i = np.iinfo(dtype)
        kinds = [np.full(n, 7, dtype), rng.choice(np.array([i.min, i.max, 0, -1, 1], dtype), n),
                 rng.integers(1000, 1003, n).astype(dtype), np.where(np.arange(n) == 3, i.max, 5).astype(dtype)]
    kinds.append(np.arange(n)[::-1].astype(dtype))
    return np.stack(kinds + kinds[::-1])  # each kind after every other: a row's cut is no guide to the next


@pytest.mark.parametrize("suffix", list(PRUNE_TYPES))
@pytest.mark.parametrize("n_cols", [65, 4100])
def test_top_sets_of_awkward_rows(suffix, n_cols):
    rk = awkward_rows(PRUNE_TYPES[suffix], n_cols, np.random.default_rng(n_cols))
    motifs = [f"m{r}" for r in range(rk.shape[0])]
    genes = [f"g{c}" for c in range(n_cols)]
    regulons = [f"R{r}" for r in range(rk.shape[0])]  # one regulon per motif shows its whole top set
    lists = [genes[::-1]] * len(regulons)
    for cutoff in (1, 2, n_cols // 3 + 1, n_cols // 2, n_cols - 1):
        want = reference_prune(rk, motifs, genes, regulons, lists, regulons, motifs, cutoff, 0, "ranked")
        assert prune(suffix, rk, motifs, genes, regulons, lists, regulons, motifs, cutoff) == want, cutoff




@pytest.mark.skipif(pruning_probe is None, reason="needs the _morvane_testing probe module")
@pytest.mark.parametrize("simd", [0, 1, 2])  # baseline, AVX2, AVX-512 (a level the processor lacks runs as its best)
@pytest.mark.parametrize("suffix", list(PRUNE_TYPES))
@pytest.mark.parametrize("n_cols", [15, 16, 17, 63, 64, 65, 129, 4100])
def test_every_top_set_variant_matches_the_reference(simd, suffix, n_cols):
    # Rows of the same ranks reuse the previous row's cut (the counting and straight-to-bits
    # passes); tie-heavy rows cut inside a run of ties; awkward rows miss the guess.
    dtype = PRUNE_TYPES[suffix]
    rng = np.random.default_rng(n_cols + simd)
    ranks = np.stack([rng.permutation(n_cols) for _ in range(5)]).astype(dtype)
    ties = rng.integers(0, max(n_cols // 5, 2), (4, n_cols)).astype(dtype)
    rk = np.concatenate([ranks, ties, awkward_rows(dtype, n_cols, rng), ranks])
    motifs = [f"m{r}" for r in range(rk.shape[0])]
    genes = [f"g{c}" for c in range(n_cols)]
    lists = [genes[::-1]] * len(motifs)  # one regulon per motif shows its whole top set
    blocked = getattr(pruning_probe, "prune_regulon_targets_blocked" + ("" if suffix == "i32" else "_" + suffix))
    for cutoff in (1, n_cols // 3 + 1, n_cols // 2, n_cols - 1):
        want = reference_prune(rk, motifs, genes, motifs, lists, motifs, motifs, cutoff, 0, "ranked")
        assert blocked(rk, motifs, genes, motifs, lists, motifs, motifs, cutoff, 0, 64 << 20, simd) == want, cutoff

# ---- the order of the enriched rows under each sort

def varying_first_column():
    rk = np.tile(np.arange(200, dtype=np.int16), (40, 1))
    rk[:20, 0] = 3  # regulon [0] varies between motifs, regulon [] is degenerate
    return rk


# name: (rankings, regulon lists, keyword arguments of the public function besides the NES threshold)
ROWS_SORT_CASES = {
    "long runs of ties": (*random_case(21, 300, 60, 40, np.int16), dict(top_frac=0.1, auc_threshold=0.0)),
    "many distinct aucs": (*random_case(21, 300, 60, 40, np.int16), dict(top_frac=0.9, auc_threshold=0.0)),
    "every rank counts": (*random_case(5, 40, 90, 12, np.int16), dict(top_frac=float("inf"), auc_threshold=0.0)),
    "nan auc threshold": (varying_first_column(), [[0], []], dict(auc_threshold=float("nan"), nes_min_motifs=30)),
    "identical motifs": (np.tile(np.arange(60, dtype=np.int16), (3, 1)), [[1], [0], [1]],
                         dict(auc_threshold=0.0, nes_min_motifs=1)),
    "too few motifs for statistics": (*random_case(3, 20, 50, 8, np.int16), dict(auc_threshold=0.0, nes_min_motifs=30)),
    "nothing kept": (*random_case(4, 30, 50, 8, np.int16), dict(auc_threshold=2.0)),
    "no motifs": (np.zeros((0, 4), np.int16), [[0, 1]], dict(nes_min_motifs=0)),
    "no regulons": (np.zeros((3, 4), np.int16), [], {}),
}


@pytest.mark.skipif(probe is None, reason="needs the _morvane_testing probe module")
@pytest.mark.parametrize("nes_threshold", [None, -0.5, float("nan")])
@pytest.mark.parametrize("case", ROWS_SORT_CASES)
def test_every_rows_sort_matches_the_public_result(case, nes_threshold):
    rk, lists, kw = ROWS_SORT_CASES[case]
    kw = {"top_frac": 0.05, "auc_threshold": 0.05, "nes_min_motifs": 10, **kw, "nes_threshold": nes_threshold}
    want = enrich("i16", rk, lists, **kw)
    auc = all_aucs("i16", rk, lists, top_frac=kw["top_frac"])
    filters = (kw["auc_threshold"], nes_threshold, kw["nes_min_motifs"])
    assert_same_result(want, ref_rows(auc, *filters))
    for sort in ("radix", "stable"):
        regs, mots, *rest = probe.motif_enrichment_rows(auc, *filters, sort)
        assert regs.dtype == mots.dtype == np.uint64
        assert_same_result(([f"r{i}" for i in regs], [f"m{i}" for i in mots], *rest), want)
