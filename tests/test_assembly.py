# Enhancer-driven regulon assembly: the grouping of enrichment rows, positive links and
# network edges into regulons, returned as edge rows or as grouped summaries, checked by
# hand-worked cases and against a pure-Python reference; then regulon pairs from columns.
import math
import sys

import numpy as np
import pytest

import _morvane as m

from support import regulon_key, regulon_polarity

try:
    import _morvane_testing as probe
except ImportError:  # pragma: no cover - the probe module is optional
    probe = None

F32 = np.float32
TWINS = {"f64": ("", np.float64), "f32": ("_f32", np.float32)}


def call(kind, suffix, *args, dtype=np.float64, **kw):
    """vantile_assemble or vantile_assemble_summary (kind "" or "_summary") with plain lists
    turned into the arrays each twin takes."""
    args = list(args)
    args[4] = np.asarray(args[4], dtype)
    args[7] = np.asarray(args[7], np.float32)
    return getattr(m, f"vantile_assemble{kind}{suffix}")(*args, **kw)


def both(*args, twin="f64", **kw):
    """Edge rows and summaries of the same call."""
    suffix, dtype = TWINS[twin]
    return call("", suffix, *args, dtype=dtype, **kw), call("_summary", suffix, *args, dtype=dtype, **kw)


# ---- the reference ----------------------------------------------------------------------
# A direct reading of the rules with dicts and lists; regulon names key by support's
# regulon_key. Python orders str by code point, which is the byte order of their UTF-8.


def ref_groups(grn_tfs, grn_targets, regulons, peaks, aucs, link_peaks, link_genes, correlations,
               min_target_genes=5, min_enhancer_links=2, zandrel_auc_threshold=0.05, use_grn_intersection=True):
    """[(key, {gene: [peaks in found order]}, n_links, mean_auc)] in final order, n_tf_keys."""
    with_polarity = any(regulon_polarity(n) for n in (grn_tfs if use_grn_intersection else regulons))
    groups = {}
    for regulon, peak, auc in zip(regulons, peaks, aucs):
        auc = float(auc)
        if not math.isfinite(auc) or auc < zandrel_auc_threshold:
            continue
        key = regulon_key(regulon, with_polarity)
        unique, rows = groups.setdefault(key, ([], []))
        if peak not in unique:
            unique.append(peak)
        rows.append((peak, auc))
    positive = {}
    for peak, gene, c in zip(link_peaks, link_genes, correlations):
        if F32(c) > 0:
            positive.setdefault(peak, []).append(gene)
    network = {}
    for tf, target in zip(grn_tfs, grn_targets):
        network.setdefault(tf, set()).add(target)
    out = []
    for key in sorted(groups):
        if use_grn_intersection and key not in network:
            continue
        unique, rows = groups[key]
        targets = {}
        for peak in unique:
            for gene in positive.get(peak, []):
                if use_grn_intersection and gene not in network[key]:
                    continue
                found = targets.setdefault(gene, [])
                if peak not in found:
                    found.append(peak)
        n_links = sum(len(p) for p in targets.values())
        if len(targets) < min_target_genes or n_links < min_enhancer_links:
            continue
        support = {p for found in targets.values() for p in found}
        total, count = 0.0, 0
        for peak, auc in rows:
            if peak in support:
                total += auc
                count += 1
        out.append((key, targets, n_links, total / count if count else 0.0))
    out.sort(key=lambda r: (-r[2], -len(r[1])))  # stable: keys are already in byte order
    return out, len(groups)


def ref_edge_rows(groups, n_tf_keys):
    rows = [(key, peak, gene, n_links, mean)
            for key, targets, n_links, mean in groups for gene, found in targets.items() for peak in sorted(found)]
    cols = list(zip(*rows)) or [(), (), (), (), ()]
    return (list(cols[0]), list(cols[1]), list(cols[2]), np.array(cols[3], np.uint32),
            np.array(cols[4], np.float64), n_tf_keys, len(groups))


def ref_summaries(groups, n_tf_keys):
    return ([g[0] for g in groups],
            [sorted({p for found in g[1].values() for p in found}) for g in groups],
            [sorted(g[1]) for g in groups],
            np.array([g[2] for g in groups], np.uint32),
            np.array([g[3] for g in groups], np.float64),
            [{gene: sorted(found) for gene, found in g[1].items()} for g in groups],
            n_tf_keys, len(groups))


def assert_same(got, want):
    assert len(got) == len(want)
    for g, w in zip(got, want):
        if isinstance(w, np.ndarray):
            assert isinstance(g, np.ndarray) and g.dtype == w.dtype and g.ndim == 1
            assert g.tobytes() == w.tobytes()  # mean_auc bit for bit
        elif isinstance(w, list) and w and isinstance(w[0], dict):
            assert [list(d.items()) for d in g] == [list(d.items()) for d in w]  # key order too
        else:
            assert g == w


REGULONS = ["A(+)", "A_activator", "A", "A(-)", " A_repressor", "B_regulon", "B(+)", "AB_extended (+)",
            "é(-)", "(+)"]
FACTORS = ["A", "A_activator", "A_repressor", "B", "B_activator", "AB", "AB_activator", "é_repressor", "", "C"]
PEAKS = ["p1", "p2", "p10", "P3", "q", "é"]
GENES = ["g1", "G1", "g2", "g10", "x", "ß"]
AUCS = [0.05, 0.1, 0.3, 0.049999, 0.2, 0.7, np.nan, np.inf, -np.inf, 1.0, 0.05000001]
CORRELATIONS = [0.5, 0.2, 1e-45, 0.0, -0.0, -0.3, np.nan, np.inf]


def random_columns(rng):
    def pick(pool, n):
        return [pool[i] for i in rng.integers(0, len(pool), n)]

    n_edges, n_rows, n_links = (int(x) for x in rng.integers(0, 30, 3))
    factors = rng.choice(len(FACTORS), int(rng.integers(1, 5)), replace=False)
    regulons = rng.choice(len(REGULONS), int(rng.integers(1, 5)), replace=False)
    return ([FACTORS[i] for i in rng.choice(factors, n_edges)], pick(GENES, n_edges),
            [REGULONS[i] for i in rng.choice(regulons, n_rows)], pick(PEAKS, n_rows), pick(AUCS, n_rows),
            pick(PEAKS, n_links), pick(GENES, n_links), pick(CORRELATIONS, n_links))


@pytest.mark.parametrize("twin", TWINS)
@pytest.mark.parametrize("use_grn", [True, False])
def test_random_inputs_match_the_reference(twin, use_grn):
    rng = np.random.default_rng(14 + 2 * use_grn + (twin == "f32"))
    suffix, dtype = TWINS[twin]
    for _ in range(300):
        cols = random_columns(rng)
        options = dict(min_target_genes=int(rng.integers(0, 3)), min_enhancer_links=int(rng.integers(0, 4)),
                       zandrel_auc_threshold=float(rng.choice([0.05, 0.0, 0.3, np.nan])),
                       use_grn_intersection=use_grn)
        aucs = np.asarray(cols[4], dtype)  # the reference reads the AUCs the twin sees
        groups, n_tf_keys = ref_groups(*cols[:4], aucs, *cols[5:], **options)
        edge_rows, summaries = both(*cols, twin=twin, **options)
        assert_same(edge_rows, ref_edge_rows(groups, n_tf_keys))
        assert_same(summaries, ref_summaries(groups, n_tf_keys))


# ---- worked cases -----------------------------------------------------------------------


def test_targets_peaks_and_summaries_of_one_regulon():
    # Peaks in first-seen order p2, p1, p3: p2 reaches G2, then p1 reaches G2 and G1, then
    # p3 reaches G1. So the targets are G2 (p2, p1) and G1 (p1, p3); g9 is no network target.
    cols = (["TF", "TF", "TF", "XF"], ["G1", "G2", "G7", "g9"],
            ["TF(+)", "TF_regulon", "TF(+)"], ["p2", "p1", "p3"], [0.1, 0.2, 0.3],
            ["p2", "p1", "p1", "p3", "p1", "p2"], ["G2", "G2", "G1", "G1", "g9", "G2"],
            [0.5, 0.4, 0.3, 0.2, 0.9, 0.8])
    rows, summary = both(*cols, min_target_genes=2)
    mean = (0.1 + 0.2) + 0.3
    mean /= 3
    assert_same(rows, (["TF"] * 4, ["p1", "p2", "p1", "p3"], ["G2", "G2", "G1", "G1"],
                       np.array([4] * 4, np.uint32), np.array([mean] * 4), 1, 1))
    assert_same(summary, (["TF"], [["p1", "p2", "p3"]], [["G1", "G2"]], np.array([4], np.uint32),
                          np.array([mean]), [{"G2": ["p1", "p2"], "G1": ["p1", "p3"]}], 1, 1))


def test_mean_auc_adds_rows_left_to_right_in_input_order():
    # Key T's rows: p1 twice (two motifs), p2, p3, and p9 whose peak supports no target;
    # rows of key U sit in between. 0.2 + 0.2 + 0.2 + 0.6 in this order is 1.2000000000000002,
    # so the mean is 0.30000000000000004; every other order, or pairwise or exact summing, gives 0.3.
    regulons = ["T", "U", "T", "T", "U", "T", "T"]
    peaks = ["p1", "p1", "p1", "p9", "p2", "p2", "p3"]
    aucs = [0.2, 0.9, 0.2, 0.9, 0.8, 0.2, 0.6]
    links = (["p1", "p2", "p3", "p9"], ["g", "g", "g", "h"], [0.5, 0.5, 0.5, -0.5])
    rows, summary = both([], [], regulons, peaks, aucs, *links, min_target_genes=1,
                         use_grn_intersection=False)
    assert summary[0] == ["T", "U"] and summary[3].tolist() == [3, 2]
    assert summary[4].tolist() == [0.30000000000000004, (0.9 + 0.8) / 2]
    assert rows[4].tolist() == [0.30000000000000004] * 3 + [(0.9 + 0.8) / 2] * 2


@pytest.mark.parametrize(
    "grn_tfs, use_grn, want",
    [
        # No network name has a polarity: keys are bare; G1 matches, its edges filter genes.
        (["GATA1", "GATA1"], True, {"GATA1": ["a", "b"]}),
        # GATA1_activator has one: keys carry polarity; the regulon named GATA1 keys as
        # GATA1 and finds no network factor.
        (["GATA1_activator", "GATA1_activator"], True, {"GATA1_activator": ["a", "b"]}),
        # Factor names are taken exactly as passed, and the key must equal one byte for byte.
        ([" GATA1", "gata1"], True, {}),
        # Without the network the polarity mode comes from the regulon names, and every
        # linked gene counts.
        (["GATA1", "GATA1"], False, {"GATA1": ["c"], "GATA1_activator": ["a", "b", "c"]}),
    ],
)
def test_network_intersection_and_polarity_mode(grn_tfs, use_grn, want):
    cols = (grn_tfs, ["a", "b"], ["GATA1(+)", "GATA1_activator", "GATA1"], ["p1", "p2", "p3"], [0.5] * 3,
            ["p1", "p2", "p2", "p3"], ["a", "b", "c", "c"], [0.5] * 4)
    rows, summary = both(*cols, min_target_genes=1, min_enhancer_links=1, use_grn_intersection=use_grn)
    got = dict(zip(summary[0], summary[2]))
    assert got == want and set(rows[0]) == set(want)


def test_empty_network_keeps_the_key_count():
    cols = ([], [], ["A", "B", "A"], ["p", "p", "q"], [0.5, 0.5, 0.01], ["p"], ["g"], [0.5])
    rows, summary = both(*cols, min_target_genes=0, min_enhancer_links=0)
    assert_same(rows, ([], [], [], np.array([], np.uint32), np.array([], np.float64), 2, 0))
    assert_same(summary, ([], [], [], np.array([], np.uint32), np.array([], np.float64), [], 2, 0))


@pytest.mark.parametrize(
    "twin, aucs, threshold, n_tf_keys, kept",
    [
        ("f64", [0.3, 0.05], 0.05, 1, 2),  # equal to the threshold: kept
        ("f64", [0.3, 0.04999999999999999], 0.05, 1, 1),
        ("f64", [np.nan, np.inf], 0.05, 0, 0),  # non-finite: dropped whatever the threshold
        ("f64", [-np.inf, 0.3], -np.inf, 1, 1),
        ("f64", [-1.0, 0.0], np.nan, 1, 2),  # a NaN threshold rejects no finite AUC
        ("f64", [0.3, 1.0], np.inf, 0, 0),
        ("f32", [0.3, 0.05], 0.05, 1, 2),  # float32 0.05 widens to 0.05000000074505806
        ("f32", [0.3, 0.05], 0.05000000074505806, 1, 2),
        ("f32", [0.3, 0.05], np.nextafter(float(F32(0.05)), 1.0), 1, 1),
    ],
)
def test_auc_filter(twin, aucs, threshold, n_tf_keys, kept):
    # Rows on peaks p and q; the number of kept rows shows as the number of links.
    cols = (["T"], ["g"], ["T", "T"], ["p", "q"], aucs, ["p", "q"], ["g", "g"], [0.5, 0.5])
    rows, summary = both(*cols, twin=twin, min_target_genes=1, min_enhancer_links=1,
                         zandrel_auc_threshold=threshold)
    assert summary[6] == rows[5] == n_tf_keys
    assert summary[3].tolist() == ([kept] if kept else [])


def test_default_threshold_on_float32_aucs():
    aucs = np.array([0.05, 0.049999997], np.float32)
    out = m.vantile_assemble_f32(["T"] * 2, ["g", "h"], ["T", "T"], ["p", "q"], aucs, ["p", "q"], ["g", "h"],
                                 np.array([0.5, 0.5], np.float32), min_target_genes=1, min_enhancer_links=1)
    assert out[1] == ["p"] and out[4].dtype == np.float64
    assert out[4].tolist() == [float(F32(0.05))]


def test_links_count_positive_correlations_once():
    # Zero, negative zero, negative and NaN never make a target; a repeated link counts once.
    correlations = [0.0, -0.0, -0.5, np.nan, 1e-45, 0.25, 0.25, 0.5]
    genes = ["z", "nz", "neg", "nan", "tiny", "dup", "dup", "ok"]
    rows, summary = both([], [], ["T"], ["p"], [0.5], ["p"] * 8, genes, correlations, min_target_genes=1,
                         use_grn_intersection=False)
    assert summary[5] == [{"tiny": ["p"], "dup": ["p"], "ok": ["p"]}]
    assert rows[2] == ["tiny", "dup", "ok"] and rows[3].tolist() == [3, 3, 3]


def test_final_order_and_byte_order():
    # AB and B: 4 links and 2 targets each, A: 4 links with 2 targets, C: 4 links and 4
    # targets, D: 5 links. Upper case sorts before lower case; p1 before p10 before p2.
    regulons_by_key = {
        "B": {"g": ["p2", "p10"], "h": ["p1", "a"]},
        "C": {"w": ["pC"], "x": ["pC"], "y": ["pC"], "z": ["pD"]},
        "AB": {"g": ["p2", "p10", "p1"], "h": ["B"]},
        "A": {"a": ["q1", "q2"], "B": ["q1", "q2"]},
        "D": {"g": ["r1", "r2", "r3", "r4", "r5"]},
    }
    regulons, peaks, link_peaks, link_genes = [], [], [], []
    for key, targets in regulons_by_key.items():
        for gene, found in targets.items():
            for peak in found:
                regulons.append(key)
                peaks.append(f"{key}:{peak}")
                link_peaks.append(f"{key}:{peak}")
                link_genes.append(gene)
    n = len(regulons)
    rows, summary = both([], [], regulons, peaks, [0.5] * n, link_peaks, link_genes, [0.5] * n,
                         min_target_genes=1, use_grn_intersection=False)
    assert summary[0] == ["D", "C", "A", "AB", "B"]
    assert summary[2][2] == ["B", "a"]
    assert summary[1][4] == ["B:a", "B:p1", "B:p10", "B:p2"]
    assert summary[5][4] == {"g": ["B:p10", "B:p2"], "h": ["B:a", "B:p1"]}
    assert rows[1][-4:] == ["B:p10", "B:p2", "B:a", "B:p1"]
    assert rows[1][9:13] == ["A:q1", "A:q2", "A:q1", "A:q2"] and rows[2][9:13] == ["a", "a", "B", "B"]


@pytest.mark.parametrize(
    "min_target_genes, min_enhancer_links, n_vantiles",
    [(2, 3, 1), (3, 3, 0), (2, 4, 0), (0, 0, 2)],
)
def test_minimum_sizes(min_target_genes, min_enhancer_links, n_vantiles):
    # T: genes g (p, q) and h (p) = 3 links; E: no positive link at all.
    cols = ([], [], ["T", "T", "E"], ["p", "q", "e"], [0.5] * 3, ["p", "q", "p", "e"], ["g", "g", "h", "x"],
            [0.5, 0.5, 0.5, -0.5])
    rows, summary = both(*cols, min_target_genes=min_target_genes, min_enhancer_links=min_enhancer_links,
                         use_grn_intersection=False)
    assert rows[6] == summary[7] == n_vantiles and rows[5] == summary[6] == 2
    assert len(rows[0]) == (3 if n_vantiles else 0)  # a regulon without targets has no rows


def test_regulon_without_targets():
    rows, summary = both(["E"], ["x"], ["E"], ["e"], [0.5], [], [], [], min_target_genes=0, min_enhancer_links=0)
    assert_same(rows, ([], [], [], np.array([], np.uint32), np.array([], np.float64), 1, 1))
    assert_same(summary, (["E"], [[]], [[]], np.array([0], np.uint32), np.array([0.0]), [{}], 1, 1))


# ---- checks -----------------------------------------------------------------------------

BASE = dict(grn_tfs=["T"], grn_targets=["g"], zandrel_regulons=["T"], zandrel_peaks=["p"],
            enhancer_peaks=["p"], enhancer_genes=["g"])
ASSEMBLY = [f"vantile_assemble{kind}{suffix}" for kind in ("", "_summary") for suffix in ("", "_f32")]


def args_for(name, **change):
    dtype = np.float32 if name.endswith("_f32") else np.float64
    kw = dict(BASE, zandrel_aucs=np.array([0.5], dtype), enhancer_correlations=np.array([0.5], np.float32))
    for key, value in change.items():
        kw[key] = value(dtype) if callable(value) else value
    return kw


def reversed_view(dtype, n=2):
    return np.arange(n, dtype=dtype)[::-1]


@pytest.mark.parametrize(
    "change, error, message",
    [
        (dict(zandrel_peaks=["p", "q"]), ValueError,
         "zandrel arrays must have the same length; got regulons=1, peaks=2, aucs=1"),
        (dict(zandrel_aucs=lambda t: np.zeros(0, t), enhancer_genes=[]), ValueError,
         "zandrel arrays must have the same length; got regulons=1, peaks=1, aucs=0"),
        (dict(enhancer_correlations=np.zeros(3, np.float32), grn_tfs=[]), ValueError,
         "enhancer arrays must have the same length; got peaks=1, genes=1, correlations=3"),
        (dict(grn_targets=["a", "b", "c"]), ValueError, "grn arrays must have the same length; got TFs=1, targets=3"),
        # Contiguity first, also when the lengths are wrong; the AUCs before the correlations.
        (dict(zandrel_aucs=reversed_view, zandrel_peaks=[]), ValueError, "zandrel_aucs must be contiguous"),
        (dict(zandrel_aucs=reversed_view, enhancer_correlations=reversed_view(np.float32)), ValueError,
         "zandrel_aucs must be contiguous"),
        (dict(enhancer_correlations=np.zeros((2, 2), np.float32)[:, 0]), ValueError,
         "enhancer_correlations must be contiguous"),
    ],
)
@pytest.mark.parametrize("name", ASSEMBLY)
def test_assembly_check_errors(name, change, error, message):
    with pytest.raises(error, match=f"^{message}$"):
        getattr(m, name)(**args_for(name, **change))


@pytest.mark.parametrize("name", ASSEMBLY)
def test_empty_arrays_pass_the_contiguity_check(name):
    empty = np.zeros((0, 3), np.float64 if not name.endswith("_f32") else np.float32)[:, 1]
    out = getattr(m, name)(**dict(args_for(name), zandrel_regulons=[], zandrel_peaks=[], zandrel_aucs=empty))
    assert out[-2:] == (0, 0)


@pytest.mark.parametrize(
    "change, error, param",
    [
        (dict(zandrel_aucs=lambda t: np.zeros(1, np.float32 if t == np.float64 else np.float64)), TypeError,
         "zandrel_aucs"),
        (dict(zandrel_aucs=lambda t: np.zeros((1, 1), t)), TypeError, "zandrel_aucs"),
        (dict(enhancer_correlations=np.zeros(1, np.float64)), TypeError, "enhancer_correlations"),
        (dict(grn_tfs="T"), TypeError, "grn_tfs"),
        (dict(enhancer_genes=["g", 1]), TypeError, "enhancer_genes"),
        (dict(min_target_genes=None), TypeError, "min_target_genes"),
        (dict(min_enhancer_links=None), TypeError, "min_enhancer_links"),
        (dict(zandrel_auc_threshold=None), TypeError, "zandrel_auc_threshold"),
        (dict(use_grn_intersection=None), TypeError, "use_grn_intersection"),
        (dict(use_grn_intersection=1), TypeError, "use_grn_intersection"),
        (dict(min_target_genes=-1), OverflowError, "min_target_genes"),
        (dict(min_enhancer_links=2**64), OverflowError, "min_enhancer_links"),
    ],
)
@pytest.mark.parametrize("name", ASSEMBLY)
def test_assembly_conversion_errors(name, change, error, param):
    with pytest.raises(error) as info:
        getattr(m, name)(**args_for(name, **change))
    if sys.version_info >= (3, 11):
        assert info.value.__notes__ == [f"while processing '{param}'"]


@pytest.mark.parametrize("threshold, n_vantiles", [(0, 1), (np.float32(0.5), 1), (np.int64(1), 0), (True, 0)])
def test_threshold_accepts_numbers_of_any_kind(threshold, n_vantiles):
    kw = args_for("vantile_assemble", min_target_genes=1, min_enhancer_links=1)
    assert m.vantile_assemble(**kw, zandrel_auc_threshold=threshold)[6] == n_vantiles


@pytest.mark.skipif(probe is None, reason="needs the test-only module")
def test_n_links_beyond_32_bits_is_refused():
    # Four links; the probe narrows against a lowered limit in place of 2^32 - 1.
    cols = (["T"] * 2, ["p", "q"], np.array([0.5, 0.5]), ["p", "p", "q", "q"], ["g", "h", "g", "h"],
            np.ones(4, np.float32))
    assert probe.vantile_links_limit(*cols, 4).tolist() == [4]
    with pytest.raises(OverflowError, match=r"^n_links 4 of regulon T does not fit in uint32 \(at most 3\)$"):
        probe.vantile_links_limit(*cols, 3)


def test_registration_order_signatures_and_docs():
    names = ["vantile_assemble_f32", "vantile_assemble", "vantile_assemble_summary_f32", "vantile_assemble_summary",
             "vantile_regulon_pairs_from_columns"]
    at = m.__all__.index(names[0])
    assert m.__all__[at:at + len(names)] == names
    sig = ("(grn_tfs, grn_targets, zandrel_regulons, zandrel_peaks, zandrel_aucs, enhancer_peaks, enhancer_genes, "
           "enhancer_correlations, min_target_genes=5, min_enhancer_links=2, zandrel_auc_threshold=0.05, "
           "use_grn_intersection=True)")
    for name in names[:4]:
        assert getattr(m, name).__text_signature__ == sig
    assert m.vantile_regulon_pairs_from_columns.__text_signature__ == "(groups, features, suffix_with_index=False)"
    assert m.vantile_assemble.__doc__.startswith("Assemble vantile edge rows from typed columns.")
    assert m.vantile_assemble_summary.__doc__.startswith("Assemble grouped vantile objects from typed columns.")
    assert not m.vantile_assemble_f32.__doc__ and not m.vantile_assemble_summary_f32.__doc__


# ---- regulon pairs from columns ----------------------------------------------------------


@pytest.mark.parametrize(
    "groups, features, suffix, want",
    [
        ([], [], False, ([], [])),
        (["B", "A", "B"], ["x", "y", "x"], False, (["B_vantile", "A_vantile"], [["x"], ["y"]])),
        (["B", "A", "B"], ["x", "y", "x"], True, (["B_vantile_0", "A_vantile_1"], [["x"], ["y"]])),
        # Labels are exact bytes; a feature may stand in several groups; labels are used as passed.
        (["a", "A", " a", "a", "", "T_vantile"], ["x", "x", "x", "z", "x", "y"], True,
         (["a_vantile_0", "A_vantile_1", " a_vantile_2", "_vantile_3", "T_vantile_vantile_4"],
          [["x", "z"], ["x"], ["x"], ["x"], ["y"]])),
        (["g"] * 4, ["b", "a", "b", "c"], False, (["g_vantile"], [["b", "a", "c"]])),
    ],
)
def test_regulon_pairs(groups, features, suffix, want):
    assert m.vantile_regulon_pairs_from_columns(groups, features, suffix) == want


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((["a", "b", "c"], ["x", "y"]), ValueError, "^groups length 3 does not match features length 2$"),
        ((["a"], ["x"], None), TypeError, None),
        (("ab", ["x", "y"]), TypeError, None),
        ((["a"], [b"x"]), TypeError, None),
    ],
)
def test_regulon_pairs_errors(args, error, message):
    with pytest.raises(error, match=message):
        m.vantile_regulon_pairs_from_columns(*args)
