# Enhancer-to-gene linking: Pearson links of peaks to the genes near them (dense and
# sparse RNA), then the preparation of their inputs: chromosome codes, peak-name parsing,
# gene order, and cell, gene and peak matching.
import math

import numpy as np
import pytest

import _morvane as m

from support import csc_of, layout, outputs_by_pool_size, run_in_threads

F32 = np.float32
I64 = np.iinfo(np.int64)


class Case:
    """One linking problem: RNA (dense, cells x RNA columns), the ATAC CSC triplet and the
    peak and gene arrays (genes in linking order)."""

    def __init__(self, rna, atac, peak_codes, starts, ends, gene_codes, tss, cols, atac_peak_cols=None):
        self.rna = np.asarray(rna, F32)
        self.atac = atac
        self.peaks = (np.asarray(peak_codes, np.int32), np.asarray(starts, np.int64), np.asarray(ends, np.int64))
        self.genes = (np.asarray(gene_codes, np.int32), np.asarray(tss, np.int64), np.asarray(cols, np.uint32))
        self.atac_peak_cols = None if atac_peak_cols is None else np.asarray(atac_peak_cols, np.uint32)

    def dense(self, max_distance, min_abs_corr, how="C"):
        return m.enhancer_link_pearson(layout(self.rna, how), *self.atac, *self.peaks, *self.genes, max_distance,
                                       min_abs_corr, atac_peak_cols=self.atac_peak_cols)

    def sparse(self, max_distance, min_abs_corr, n_cells=None):
        n_cells = self.rna.shape[0] if n_cells is None else n_cells
        return m.enhancer_link_pearson_sparse_rna(*csc_of(self.rna), n_cells, self.rna.shape[1], *self.atac,
                                                  *self.peaks, *self.genes, max_distance, min_abs_corr,
                                                  atac_peak_cols=self.atac_peak_cols)

    def both(self, max_distance, min_abs_corr):
        """The links, checked identical from every RNA layout and from sparse RNA."""
        want = self.dense(max_distance, min_abs_corr)
        for got in [self.dense(max_distance, min_abs_corr, how) for how in ("F", "strided", "reversed")] + [
                self.sparse(max_distance, min_abs_corr)]:
            assert_same_links(got, want)
        return want


def assert_same_links(got, want):
    assert len(got) == 4
    for g, w, dt in zip(got, want, (np.uint32, np.uint32, np.int64, np.float32)):
        assert g.dtype == dt and g.ndim == 1
        assert g.tobytes() == np.asarray(w, dt).tobytes()


def as_rows(links):
    return list(zip(links[0].tolist(), links[1].tolist(), links[2].tolist(), links[3].tolist()))


# ---- an independent reference

def sat(v):
    return max(I64.min, min(I64.max, v))


def last_sum(v):
    """A float64 sum in element order (cumsum adds one element at a time)."""
    return float(np.cumsum(np.asarray(v, np.float64))[-1]) if len(v) else 0.0


def deviation(s, q, n):
    v = q / n - (s / n) * (s / n)
    return math.sqrt(v) if v > 0 else 0.0


def ref_links(rna_csc, n_cells, atac, peaks, genes, max_distance, min_abs_corr, atac_peak_cols=None):
    """Links chromosome by chromosome: candidates by bisection of the chromosome's TSS,
    sums in storage order, the Pearson formula in float64, the threshold in float32."""
    r_ptr, r_idx, r_dat = rna_csc
    a_ptr, a_idx, a_dat = atac
    codes, starts, ends = peaks
    g_codes, tss, cols = genes
    rows = []
    if n_cells > 0 and len(codes) and len(cols) and max_distance >= 0:
        n = float(n_cells)
        runs, i = {}, 0
        while i < len(g_codes):  # a code's last run of consecutive rows
            j = i
            while j < len(g_codes) and g_codes[j] == g_codes[i]:
                j += 1
            runs[int(g_codes[i])] = (i, j)
            i = j
        for code, (first, end) in runs.items():
            for p in np.flatnonzero(codes == code):
                s, e = int(starts[p]), int(ends[p])
                w = sat(e - s)
                centre = sat(s + (w // 2 if w >= 0 else -(-w // 2)))
                lo, hi = sat(centre - max_distance), sat(sat(centre + max_distance) + 1)
                a = first + int(np.searchsorted(tss[first:end], lo))
                b = first + int(np.searchsorted(tss[first:end], hi))
                k = int(atac_peak_cols[p]) if atac_peak_cols is not None else int(p)
                ar, ay = a_idx[a_ptr[k]:a_ptr[k + 1]], a_dat[a_ptr[k]:a_ptr[k + 1]].astype(np.float64)
                x_sum, x_sq = last_sum(ay), last_sum(ay * ay)
                d = deviation(x_sum, x_sq, n)
                for g in range(a, b):
                    c = int(cols[g])
                    gr, gv = r_idx[r_ptr[c]:r_ptr[c + 1]], r_dat[r_ptr[c]:r_ptr[c + 1]].astype(np.float64)
                    s_sum = last_sum(gv)
                    den = deviation(s_sum, last_sum(gv * gv), n) * d
                    r = F32(0.0)
                    if den > 0:
                        pos = np.minimum(np.searchsorted(gr, ar), max(len(gr) - 1, 0))
                        xv = np.where((len(gr) > 0) & (gr[pos] == ar), gv[pos] if len(gr) else 0.0, 0.0)
                        cross = last_sum(xv * ay)
                        with np.errstate(over="ignore"):
                            r = F32((cross / n - (s_sum / n) * (x_sum / n)) / den)
                    if F32(min_abs_corr) <= abs(r):
                        rows.append((int(p), g, sat(centre - int(tss[g])), r))
    rows.sort(key=lambda t: (-abs(float(t[3])), t[0], t[1]))
    return (np.array([t[0] for t in rows], np.uint32), np.array([t[1] for t in rows], np.uint32),
            np.array([t[2] for t in rows], np.int64), np.array([t[3] for t in rows], F32))


def random_case(seed, n_cells=40, n_peaks=150, n_genes=50, n_rna_cols=45, n_chroms=4, atac_density=0.3,
                shuffled_atac=False, shared_cols=False):
    rng = np.random.default_rng(seed)
    rna = rng.gamma(1.5, 1.0, (n_cells, n_rna_cols)).astype(F32)
    rna[rng.random(rna.shape) < 0.4] = 0.0
    rna[:, :3] *= -1  # signed values are allowed
    rna[:, 3] = 0.0  # a gene that never varies
    acc = rng.gamma(1.0, 2.0, (n_cells, n_peaks if not shared_cols else n_peaks // 3)).astype(F32)
    acc[rng.random(acc.shape) > atac_density] = 0.0
    ptr, idx, dat = csc_of(acc)
    if shuffled_atac:  # rows within each column in random order, some stored zeros among them
        for c in range(len(ptr) - 1):
            perm = rng.permutation(ptr[c + 1] - ptr[c]) + ptr[c]
            idx[ptr[c]:ptr[c + 1]], dat[ptr[c]:ptr[c + 1]] = idx[perm], dat[perm]
        dat[rng.random(len(dat)) < 0.1] = 0.0
    # Peaks on chromosomes 0 .. n_chroms (the last has no genes); genes sorted by (code, TSS)
    # with repeated TSS and repeated RNA columns.
    peak_codes = rng.integers(0, n_chroms + 1, n_peaks)
    starts = rng.integers(0, 20_000, n_peaks)
    ends = starts + rng.integers(0, 800, n_peaks)
    g_codes = rng.integers(0, n_chroms, n_genes)
    tss = rng.integers(0, 2_000, n_genes) * 10
    order = np.lexsort((tss, g_codes))
    cols = rng.integers(0, n_rna_cols, n_genes)
    apc = rng.integers(0, len(ptr) - 1, n_peaks) if shared_cols else None
    return Case(rna, (ptr, idx, dat), peak_codes, starts, ends, g_codes[order], tss[order], cols[order], apc)


def reference(case, max_distance, min_abs_corr, n_cells=None):
    n_cells = case.rna.shape[0] if n_cells is None else n_cells
    return ref_links(csc_of(case.rna), n_cells, case.atac, case.peaks, case.genes, max_distance, min_abs_corr,
                     case.atac_peak_cols)


# ---- linking: values

# Four cells. Chromosome 0 holds genes at TSS 1000, 1100 and 5000 (RNA columns 0, 1, 2),
# chromosome 1 one gene at TSS 1000 (column 3); chromosome 2 has peaks only.
#   peak 0 (chr 0, centre 1000), accessibility (1, 1, 0, 0):
#     column 0 = (0, 2, 1, 3): cov = -1/4, var = 5/4 and 1/4, r = -1/sqrt(5) = -0.4472136
#     column 1 = (1, 1, 0, 0): r = 1
#   peak 1 (chr 1, centre 1000), (2, 2, 0, 0) against column 3 = (0, 0, 1, 1): r = -1
#   peak 2 (chr 0, centre 4900) against column 2 = (5, 5, 5, 5): no variance, r = 0
#   peak 3 (chr 2): no genes
WORKED_RNA = [[0, 1, 5, 0], [2, 1, 5, 0], [1, 0, 5, 1], [3, 0, 5, 1]]
WORKED_ATAC = ([0, 2, 4, 5, 7], [0, 1, 0, 1, 3, 2, 3], [1, 1, 2, 2, 7, 1, 1])


def worked_case():
    ptr, idx, dat = (np.array(WORKED_ATAC[0], np.int64), np.array(WORKED_ATAC[1], np.int32),
                     np.array(WORKED_ATAC[2], F32))
    return Case(WORKED_RNA, (ptr, idx, dat), [0, 1, 0, 2], [990, 950, 4900, 990], [1011, 1050, 4901, 1011],
                [0, 0, 0, 1], [1000, 1100, 5000, 1000], [0, 1, 2, 3])


R5 = F32(-1 / math.sqrt(5))


@pytest.mark.parametrize(
    "min_abs_corr, want",
    [
        (0.4472136, [(0, 1, -100, 1.0), (1, 3, 0, -1.0), (0, 0, 0, R5)]),  # |r| equal to the threshold stays
        (float(np.nextafter(F32(0.4472136), F32(1))), [(0, 1, -100, 1.0), (1, 3, 0, -1.0)]),
        (0.0, [(0, 1, -100, 1.0), (1, 3, 0, -1.0), (0, 0, 0, R5), (2, 2, -100, 0.0)]),  # zero variance: r = 0
        (-1.0, [(0, 1, -100, 1.0), (1, 3, 0, -1.0), (0, 0, 0, R5), (2, 2, -100, 0.0)]),
        (1.0, [(0, 1, -100, 1.0), (1, 3, 0, -1.0)]),
        (float("nan"), []),
    ],
)
def test_worked_example(min_abs_corr, want):
    got = worked_case().both(100, min_abs_corr)
    assert as_rows(got) == want
    assert R5 == F32(-0.44721359)


def test_sums_follow_atac_storage_order():
    # Stored as (row 1: 2^53, row 2: 1, row 0: -2^53): in storage order 2^53 + 1 rounds to
    # 2^53 and both sums X and B end at 0, so r = 0 exactly. Summed in row order or
    # backwards they would end at 1 (every partial sum exact), and r would not be 0.
    big = 2.0**53
    atac = (np.array([0, 3], np.int64), np.array([1, 2, 0], np.int32), np.array([big, 1, -big], F32))
    rna = np.repeat([[1], [1], [1], [0]], 5, axis=1)  # five genes: four summed together, one alone
    case = Case(rna, atac, [0], [0], [0], [0] * 5, [0] * 5, range(5))
    got = case.both(0, 0.0)
    assert got[3].tolist() == [0.0] * 5
    assert_same_links(got, reference(case, 0, 0.0))
    backwards = (atac[0], atac[1][::-1].copy(), atac[2][::-1].copy())
    assert (Case(rna, backwards, [0], [0], [0], [0] * 5, [0] * 5, range(5)).both(0, 0.0)[3] > 0).all()


def test_worked_example_matches_the_reference():
    case = worked_case()
    assert_same_links(case.both(100, 0.0), reference(case, 100, 0.0))


@pytest.mark.parametrize(
    "seed, kw",
    [
        (1, {}),
        (2, {"n_chroms": 1, "n_peaks": 300}),  # many chunks of peaks on one chromosome
        (3, {"n_cells": 1}),  # every deviation is 0: all correlations 0
        (4, {"shared_cols": True}),  # peaks read ATAC columns through atac_peak_cols
        (5, {"atac_density": 0.02}),  # many peaks with no stored accessibility
        (6, {"n_cells": 130, "n_genes": 8, "n_rna_cols": 5}),  # more cells than one copy tile
    ],
)
@pytest.mark.parametrize("max_distance, min_abs_corr", [(1500, 0.0), (400, 0.3), (0, -1.0), (I64.max, 0.2)])
def test_matches_the_reference(seed, kw, max_distance, min_abs_corr):
    case = random_case(seed, **kw)
    want = reference(case, max_distance, min_abs_corr)
    assert_same_links(case.both(max_distance, min_abs_corr), want)
    if min_abs_corr <= 0 and max_distance > 0:
        assert len(want[0]) > 20


@pytest.mark.parametrize("seed", [7, 8])
def test_unsorted_and_repeated_atac_rows_give_the_dense_result(seed):
    # The sparse form sums in ATAC storage order like the dense form, whatever the order
    # of the rows within an ATAC column (a merge of sorted rows would miss matches here).
    case = random_case(seed, shuffled_atac=True)
    ptr, idx, dat = case.atac
    c = int(np.argmax(np.diff(ptr)))  # repeat a row inside the longest column
    idx[ptr[c] + 1] = idx[ptr[c]]
    want = reference(case, 1500, 0.0)
    assert_same_links(case.both(1500, 0.0), want)
    sorted_case = random_case(seed)
    assert len(want[0]) > 20 and not np.array_equal(sorted_case.atac[1], idx)


def test_sparse_rna_with_more_cells_than_a_block_holds():
    # With 2^27 cells a gene's vector of all cells would not fit a block: the peaks read
    # the sparse columns in place. Stored rows stay small; N is what the means divide by.
    case = random_case(9, n_cells=30, n_peaks=40, shuffled_atac=True)
    n_cells = 2**27
    want = reference(case, 1500, 0.0, n_cells=n_cells)
    got = case.sparse(1500, 0.0, n_cells=n_cells)
    assert_same_links(got, want)
    assert len(want[0]) > 20
    assert not np.array_equal(got[3], case.sparse(1500, 0.0)[3])  # the empty cells change the means


def test_many_links_come_out_complete_and_in_order():
    # Enough links for the sort to merge several sorted runs.
    rng = np.random.default_rng(13)
    n_peaks, n_genes = 3000, 60
    rna = rng.gamma(1.0, 1.0, (30, n_genes)).astype(F32)
    acc = (rng.random((30, n_peaks)) < 0.4) * rng.integers(1, 4, (30, n_peaks))
    starts = np.sort(rng.integers(0, 60_000, n_peaks))
    tss = np.sort(rng.integers(0, 60_000, n_genes))
    case = Case(rna, csc_of(acc), np.zeros(n_peaks), starts, starts + 10, np.zeros(n_genes), tss, range(n_genes))
    got = case.both(7_000, -1.0)
    keys = list(zip((-np.abs(got[3])).tolist(), got[0].tolist(), got[1].tolist()))
    assert keys == sorted(keys) and len(set(k[1:] for k in keys)) == len(keys)
    centre = starts + 5
    lo, hi = np.searchsorted(tss, centre - 7_000), np.searchsorted(tss, centre + 7_001)
    want = {(p, g) for p in range(n_peaks) for g in range(lo[p], hi[p])}
    assert set(k[1:] for k in keys) == want and len(want) > 2 * 16384
    assert (got[2] == centre[got[0]] - tss[got[1]]).all()


def test_sparse_rna_in_several_blocks_and_in_place():
    # 2^22 cells: a block holds 16 gene vectors. Chromosome 0 (40 genes, a few candidates
    # per peak) needs several blocks that share genes at their edges; the peaks of
    # chromosome 1 (30 genes within reach) would overflow a block and read RNA in place.
    rng = np.random.default_rng(14)
    n_cells = 2**22
    rna = rng.gamma(1.0, 1.0, (50, 70)).astype(F32)
    rna[rng.random(rna.shape) < 0.3] = 0
    acc = (rng.random((50, 260)) < 0.5) * rng.gamma(1.0, 1.0, (50, 260))
    codes = np.r_[np.zeros(200), np.ones(60)]
    starts = np.r_[rng.integers(0, 4000, 200), rng.integers(0, 30, 60)]
    g_codes = np.r_[np.zeros(40), np.ones(30)]
    tss = np.r_[np.arange(40) * 100, np.arange(30)]
    case = Case(rna, csc_of(acc), codes, starts, starts + 1, g_codes, tss, rng.permutation(70))
    want = reference(case, 300, 0.0, n_cells=n_cells)
    assert_same_links(case.sparse(300, 0.0, n_cells=n_cells), want)
    assert len(want[0]) > 1000 and (want[0] >= 200).sum() == 60 * 30


def test_windows_and_distances():
    # Peak [100, 201] has centre 150 (100 + 101 / 2 truncated): with max_distance 10 the
    # genes with TSS 140 to 160 are candidates, 139 and 161 are not.
    rna = np.array([[1, 2, 3, 4, 5], [2, 1, 0, 4, 4], [0, 0, 1, 1, 3]], F32)
    atac = csc_of(np.array([[1], [0], [2]], F32))
    case = Case(rna, atac, [7], [100], [201], [7] * 5, [139, 140, 150, 160, 161], [0, 1, 2, 3, 4])
    got = case.both(10, -1.0)
    assert sorted(zip(got[1].tolist(), got[2].tolist())) == [(1, 10), (2, 0), (3, -10)]
    assert sorted(case.both(0, -1.0)[1].tolist()) == [2]
    assert all(len(a) == 0 for a in case.both(-1, -1.0))


@pytest.mark.parametrize(
    "start, end, tss, max_distance, want",
    [
        # A TSS at the largest int64 is never inside: the window's upper bound saturates there.
        (I64.max - 10, I64.max, [I64.max - 5, I64.max], I64.max, [(0, 0)]),
        # The width saturates at the largest int64: centre = min + (2^63 - 1) / 2.
        (I64.min, I64.max, [I64.min, 0, I64.max - 1], I64.max, [(0, 2**62 - 1), (1, -(2**62) - 1)]),
        (-50, -40, [-60, -45, 0], 15, [(0, 15), (1, 0)]),  # negative coordinates
        (-51, -40, [-46, -45], 0, [(0, 0)]),  # centre -51 + 11 / 2 = -46
    ],
)
def test_windows_saturate_at_the_int64_limits(start, end, tss, max_distance, want):
    n = len(tss)
    rna = np.arange(3 * n, dtype=F32).reshape(3, n) ** 2
    case = Case(rna, csc_of(np.array([[1], [0], [3]], F32)), [0], [start], [end], [0] * n, tss, range(n))
    got = case.both(max_distance, -1.0)
    assert sorted(zip(got[1].tolist(), got[2].tolist())) == want


def test_order_is_magnitude_then_peak_then_gene():
    # Peak 1 stores the negated accessibility of peak 0, so its correlations are exactly
    # the negated ones: equal magnitudes go by peak row, then gene row, whatever the sign.
    rng = np.random.default_rng(3)
    base = rng.normal(size=50)
    rna = np.stack([base + rng.normal(scale=s, size=50) for s in (1.0, 0.2, 0.5)], axis=1).astype(F32)
    acc = np.stack([-base, base], axis=1).astype(F32)
    case = Case(rna, csc_of(acc), [0, 0], [0, 0], [10, 10], [0, 0, 0], [0, 1, 2], [0, 1, 2])
    got = as_rows(case.both(100, 0.0))
    assert [(p, g) for p, g, _, _ in got] == [(0, 1), (1, 1), (0, 2), (1, 2), (0, 0), (1, 0)]
    assert [r for *_, r in got[::2]] == [-r for *_, r in got[1::2]] and got[0][3] < -0.9


def test_gene_runs_and_shared_atac_columns():
    rna = np.array([[1, 0, 2, 4], [3, 1, 0, 1], [0, 2, 5, 2], [1, 1, 1, 3]], F32)
    acc = np.array([[1, 0], [0, 2], [4, 0], [1, 1]], F32)
    # Code 5 has two runs (rows 0-1 and row 3): only the later one is searched. Peaks 0
    # and 2 read the same ATAC column.
    case = Case(rna, csc_of(acc), [5, 5, 5, 6], [0, 0, 0, 0], [0, 0, 0, 0], [5, 5, 6, 5],
                [0, 0, 0, 0], [0, 1, 3, 2], atac_peak_cols=[0, 1, 0, 1])
    got = case.both(0, 0.0)
    by_pair = {(p, g): r for p, g, _, r in as_rows(got)}
    assert sorted(by_pair) == [(0, 3), (1, 3), (2, 3), (3, 2)]
    assert by_pair[(0, 3)] == by_pair[(2, 3)] != by_pair[(1, 3)]
    assert_same_links(got, reference(case, 0, 0.0))


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_a_non_finite_dense_column_correlates_zero(bad):
    case = worked_case()
    case.rna[1, 0] = bad
    for how in ("C", "F", "strided"):
        rows = {(p, g): r for p, g, _, r in as_rows(case.dense(100, 0.0, how))}
        assert rows[(0, 0)] == 0.0 and rows[(0, 1)] == 1.0


@pytest.mark.parametrize("what", ["cells", "peaks", "genes", "distance"])
def test_empty_results(what):
    case = worked_case()
    rna, atac, peaks, genes, max_distance = case.rna, case.atac, case.peaks, case.genes, 100
    if what == "cells":  # no cells, so nothing stored
        rna, atac = rna[:0], (np.zeros(5, np.int64), atac[1][:0], atac[2][:0])
    elif what == "peaks":
        peaks, atac = tuple(a[:0] for a in peaks), (np.zeros(1, np.int64), atac[1][:0], atac[2][:0])
    elif what == "genes":
        genes = tuple(a[:0] for a in genes)
    else:
        max_distance = -1
    dense = m.enhancer_link_pearson(rna, *atac, *peaks, *genes, max_distance, -1.0)
    sparse = m.enhancer_link_pearson_sparse_rna(*csc_of(rna), rna.shape[0], rna.shape[1], *atac, *peaks, *genes,
                                                max_distance, -1.0)
    for links in (dense, sparse):
        assert [(a.dtype, a.shape) for a in links] == [(np.uint32, (0,)), (np.uint32, (0,)), (np.int64, (0,)),
                                                      (np.float32, (0,))]


def test_sparse_rna_with_empty_columns_extra_cells_and_stored_zeros():
    case = worked_case()
    ptr, idx, dat = csc_of(case.rna)
    # Column 1 stores an explicit zero; more cells than any stored row changes the means.
    with_zero = (np.array([0, 3, 6, 10, 12], np.int64), np.array([1, 2, 3, 0, 1, 3, 0, 1, 2, 3, 2, 3], np.int32),
                 np.array([2, 1, 3, 1, 1, 0, 5, 5, 5, 5, 1, 1], F32))
    args = (*case.atac, *case.peaks, *case.genes, 100, 0.0)
    same = m.enhancer_link_pearson_sparse_rna(*with_zero, 4, 4, *args)
    assert_same_links(same, case.both(100, 0.0))
    more = m.enhancer_link_pearson_sparse_rna(*with_zero, 6, 4, *args)
    assert_same_links(more, ref_links((ptr, idx, dat), 6, case.atac, case.peaks, case.genes, 100, 0.0))
    # A gene column storing nothing: value_sum 0 and std_dev 0, so r = 0.
    empty = (np.array([0, 0, 3, 7, 9], np.int64), with_zero[1][3:], with_zero[2][3:])
    got = m.enhancer_link_pearson_sparse_rna(*empty, 4, 4, *args)
    assert dict(((p, g), r) for p, g, _, r in as_rows(got))[(0, 0)] == 0.0


def test_pool_size_does_not_change_the_links():
    code = (
        "import hashlib, sys\n"
        "sys.path.insert(0, 'tests')\n"
        "import test_enhancer as t\n"
        "case = t.random_case(11, n_cells=60, n_peaks=900, n_genes=120, n_chroms=3)\n"
        "h = hashlib.sha256()\n"
        "for links in (case.dense(2500, 0.0), case.sparse(2500, 0.0)):\n"
        "    for a in links:\n"
        "        h.update(a.tobytes())\n"
        "print(len(links[0]), h.hexdigest())\n")
    outs = outputs_by_pool_size(code)
    assert outs[0] == outs[1] == outs[2]
    assert int(outs[0].split()[0]) > 1000


def test_concurrent_calls_agree():
    case = random_case(12, n_peaks=400)
    want = case.dense(1500, 0.0)
    for got in run_in_threads(lambda: (case.dense(1500, 0.0), case.sparse(1500, 0.0)), 4):
        assert_same_links(got[0], want)
        assert_same_links(got[1], want)


# ---- linking: checks


def dense_args():
    c = worked_case()
    return dict(rna=c.rna, atac_indptr=c.atac[0], atac_indices=c.atac[1], atac_data=c.atac[2],
                peak_chrom_codes=c.peaks[0], peak_starts=c.peaks[1], peak_ends=c.peaks[2],
                gene_chrom_codes=c.genes[0], gene_tss=c.genes[1], gene_rna_cols=c.genes[2], max_distance=100,
                min_abs_corr=0.1)


def sparse_args():
    a = dense_args()
    ptr, idx, dat = csc_of(a.pop("rna"))
    return dict(rna_indptr=ptr, rna_indices=idx, rna_data=dat, n_cells=4, n_rna_genes=4, **a)


def spaced(a):
    """The same values as a non-contiguous view."""
    wide = np.repeat(np.asarray(a), 2)
    return wide[::2]


# Each case: changes to the valid arguments, then the error raised first.
COMMON_CHECKS = [
    ({"atac_indices": spaced}, "atac_indices must be contiguous"),
    ({"atac_data": spaced}, "atac_data must be contiguous"),
    ({"atac_indptr": lambda a: a.astype(np.float64)}, "row_ptr must be a one-dimensional int32, int64, or uint64 numpy array"),
    ({"atac_indptr": lambda a: a.astype(np.int32)[:-1]}, "row_ptr[-1] = 5 but col_idx has length 7 and counts has length 7"),
    ({"atac_data": lambda a: a[:-1]}, "row_ptr[-1] = 7 but col_idx has length 7 and counts has length 6"),
    ({"peak_chrom_codes": spaced}, "peak_chrom_codes must be contiguous"),
    ({"peak_starts": spaced}, "peak_starts must be contiguous"),
    ({"peak_ends": spaced}, "peak_ends must be contiguous"),
    ({"gene_chrom_codes": spaced}, "gene_chrom_codes must be contiguous"),
    ({"gene_tss": spaced}, "gene_tss must be contiguous"),
    ({"gene_rna_cols": spaced}, "gene_rna_cols must be contiguous"),
    ({"atac_peak_cols": lambda _: spaced(np.arange(4, dtype=np.uint32))}, "atac_peak_cols must be contiguous"),
    ({"peak_starts": lambda a: a[:3]}, "peak_starts has length 3 but peak_chrom_codes has length 4"),
    ({"peak_ends": lambda a: np.append(a, 5)}, "peak_ends has length 5 but peak_chrom_codes has length 4"),
    ({"peak_starts": lambda a: np.array([0, 0, 0, 10]), "peak_ends": lambda a: np.array([0, 9, 0, 9])},
     "peak_starts[3] = 10 exceeds peak_ends[3] = 9"),
    ({"atac_peak_cols": lambda _: np.zeros(3, np.uint32)}, "atac_peak_cols has length 3 but peak_chrom_codes has length 4"),
    ({"atac_peak_cols": lambda _: np.array([0, 4, 0, 0], np.uint32)}, "atac_peak_cols[1] = 4 exceeds ATAC n_cols = 4"),
    ({"atac_peak_cols": lambda _: np.array([0], np.uint32), "atac_indptr": lambda a: a[:1],
      "atac_indices": lambda a: a[:0], "atac_data": lambda a: a[:0], "peak_chrom_codes": lambda a: a[:1],
      "peak_starts": lambda a: a[:1], "peak_ends": lambda a: a[:1]}, "atac_peak_cols[0] = 0 exceeds ATAC n_cols = 0"),
    ({"atac_indptr": lambda a: a[:-1], "atac_indices": lambda a: a[:5], "atac_data": lambda a: a[:5]},
     "atac_indptr has length 4 but expected n_peaks + 1 = 5"),
    ({"atac_indices": lambda a: np.array([0, 1, 0, 1, -3, 9, 3], np.int32)}, "atac_indices[4] = -3 must be non-negative"),
    ({"atac_indices": lambda a: np.array([0, 1, 0, 1, 4, -2, 3], np.int32)}, "atac_indices[4] = 4 exceeds n_cells = 4"),
    ({"gene_tss": lambda a: a[:3]}, "gene arrays must have the same length; got chrom_codes=4, tss=3, rna_cols=4"),
    ({"gene_rna_cols": lambda a: np.append(a, a[:1])}, "gene arrays must have the same length; got chrom_codes=4, tss=4, rna_cols=5"),
    ({"gene_rna_cols": lambda a: np.array([0, 1, 4, 7], np.uint32)}, "gene_rna_cols[2] = 4 exceeds n_genes = 4"),
    # The first failure wins.
    ({"atac_data": spaced, "atac_indptr": lambda a: a.astype(np.float32)}, "atac_data must be contiguous"),
    ({"atac_indptr": lambda a: a[:-1], "peak_ends": spaced}, "row_ptr[-1] = 5 but col_idx has length 7 and counts has length 7"),
    ({"peak_ends": lambda a: a[:1], "atac_peak_cols": lambda _: np.zeros(9, np.uint32)},
     "peak_ends has length 1 but peak_chrom_codes has length 4"),
    ({"gene_tss": lambda a: a[:1], "atac_indices": lambda a: -a}, "atac_indices[1] = -1 must be non-negative"),
    ({"gene_tss": lambda a: a[:1], "max_distance": lambda _: -1}, "gene arrays must have the same length; got chrom_codes=4, tss=1, rna_cols=4"),
    ({"gene_rna_cols": lambda a: a + 4, "max_distance": lambda _: -1}, "gene_rna_cols[0] = 4 exceeds n_genes = 4"),
]

SPARSE_CHECKS = [
    ({"rna_indices": spaced}, "rna_indices must be contiguous"),
    ({"rna_data": spaced, "atac_indices": spaced}, "rna_data must be contiguous"),
    ({"atac_indices": spaced, "rna_indptr": lambda a: a[:-1]}, "atac_indices must be contiguous"),
    ({"rna_indptr": lambda a: a[:-1], "atac_indptr": lambda a: a[:-1]},
     "row_ptr[-1] = 9 but col_idx has length 11 and counts has length 11"),
    ({"rna_indptr": lambda a: np.append(a, a[-1]), "peak_ends": spaced}, "peak_ends must be contiguous"),
    ({"n_rna_genes": lambda _: 3}, "rna_indptr has length 5 but expected n_cols + 1 = 4"),
    ({"n_rna_genes": lambda _: 2**64 - 1}, "rna_indptr has length 5 but expected n_cols + 1 = 0"),
    ({"rna_indices": lambda a: np.where(np.arange(len(a)) == 2, -1, a).astype(np.int32)}, "rna_indices[2] = -1 must be non-negative"),
    ({"n_cells": lambda _: 3}, "rna_indices[2] = 3 exceeds n_rows = 3"),
    ({"rna_indices": lambda a: np.where(np.arange(len(a)) == 6, 0, a).astype(np.int32)},
     "rna CSC columns must have strictly increasing row indices"),
    ({"rna_indices": lambda a: np.where(np.arange(len(a)) == 8, 2, a).astype(np.int32)},
     "rna CSC columns must have strictly increasing row indices"),
    ({"rna_data": lambda a: np.where(np.arange(len(a)) == 7, np.inf, a).astype(F32)}, "rna_data contains NaN or Inf at position 7: inf"),
    ({"rna_data": lambda a: np.where(np.arange(len(a)) >= 9, np.nan, a).astype(F32)}, "rna_data contains NaN or Inf at position 9: NaN"),
    # Row tests of every column come before the value walk; the RNA checks before the peak checks.
    ({"rna_data": lambda a: np.full_like(a, -np.inf), "rna_indices": lambda a: np.where(np.arange(len(a)) == 10, -5, a).astype(np.int32)},
     "rna_indices[10] = -5 must be non-negative"),
    ({"rna_data": lambda a: np.full_like(a, np.nan), "peak_starts": lambda a: a[:1]}, "rna_data contains NaN or Inf at position 0: NaN"),
    ({"n_cells": lambda _: 3, "gene_tss": lambda a: a[:1]}, "rna_indices[2] = 3 exceeds n_rows = 3"),
    ({"n_rna_genes": lambda _: 5, "rna_indptr": lambda a: np.append(a, a[-1]), "gene_rna_cols": lambda a: a + 2},
     "gene_rna_cols[3] = 5 exceeds n_genes = 5"),
]


def apply(args, changes):
    args = dict(args)
    for k, f in changes.items():
        if f is not None:
            args[k] = f(args.get(k))
    return args


@pytest.mark.parametrize("changes, message", COMMON_CHECKS)
@pytest.mark.parametrize("form", ["dense", "sparse"])
def test_common_checks(form, changes, message):
    if form == "dense":
        fn, args = m.enhancer_link_pearson, dense_args()
    else:
        fn, args = m.enhancer_link_pearson_sparse_rna, sparse_args()
    exc = TypeError if message.startswith("row_ptr must be") else ValueError
    with pytest.raises(exc) as e:
        fn(**apply(args, changes))
    assert str(e.value) == message


DENSE_CHECKS = [
    ({"rna": lambda a: a[:0]}, "atac_indices[0] = 0 exceeds n_cells = 0"),
    ({"rna": lambda a: a[:, :2]}, "gene_rna_cols[2] = 2 exceeds n_genes = 2"),
    ({"rna": lambda a: np.full((4, 4), np.nan, F32)}, None),  # RNA values are not checked
]


@pytest.mark.parametrize("changes, message", DENSE_CHECKS)
def test_dense_rna_checks(changes, message):
    args = apply(dense_args(), changes)
    if message is None:
        assert len(m.enhancer_link_pearson(**args)[0]) == 0
        return
    with pytest.raises(ValueError) as e:
        m.enhancer_link_pearson(**args)
    assert str(e.value) == message


@pytest.mark.parametrize("changes, message", SPARSE_CHECKS)
def test_sparse_rna_checks(changes, message):
    with pytest.raises(ValueError) as e:
        m.enhancer_link_pearson_sparse_rna(**apply(sparse_args(), changes))
    assert str(e.value) == message


def long_sparse_args():
    """A million stored entries in each triplet: ten RNA columns of 100,000 cells, one
    peak column that stores every cell ten times."""
    args = sparse_args()
    n = 100_000
    rows = np.tile(np.arange(n, dtype=np.int32), 10)
    args.update(rna_indptr=np.arange(11, dtype=np.int64) * n, rna_indices=rows.copy(),
                rna_data=np.ones(10 * n, F32), n_cells=n, n_rna_genes=10,
                atac_indptr=np.array([0, 10 * n], np.int64), atac_indices=rows.copy(), atac_data=np.ones(10 * n, F32))
    for k in ("peak_chrom_codes", "peak_starts", "peak_ends"):
        args[k] = args[k][:1]
    return args


def put(key, *pairs):
    def change(args):
        a = args[key].copy()
        for i, v in pairs:
            a[i] = v
        args[key] = a
    return change


@pytest.mark.parametrize(
    "change, message",
    [
        (put("atac_indices", (700_000, -1), (900_000, 10**6)), "atac_indices[700000] = -1 must be non-negative"),
        (put("atac_indices", (900_000, -1), (700_000, 10**6)), "atac_indices[700000] = 1000000 exceeds n_cells = 100000"),
        (put("rna_indices", (900_005, 10**6), (700_005, -3)), "rna_indices[700005] = -3 must be non-negative"),
        (put("rna_indices", (900_005, -3), (700_005, 700_004 - 700_000)),
         "rna CSC columns must have strictly increasing row indices"),
        (put("rna_data", (950_000, np.inf), (800_000, np.nan)), "rna_data contains NaN or Inf at position 800000: NaN"),
        (put("gene_rna_cols", (3, 10), (1, 11)), "gene_rna_cols[1] = 11 exceeds n_genes = 10"),
    ],
)
def test_checks_of_long_arrays_report_the_first_failure(change, message):
    args = long_sparse_args()
    change(args)
    with pytest.raises(ValueError) as e:
        m.enhancer_link_pearson_sparse_rna(**args)
    assert str(e.value) == message


def test_long_valid_arrays_pass_the_checks():
    args = long_sparse_args()
    links = m.enhancer_link_pearson_sparse_rna(**{**args, "min_abs_corr": 0.0})
    assert links[1].tolist() == [0, 1] and links[3].tolist() == [0.0, 0.0]  # no accessibility variance: r = 0


def test_checks_leave_atac_rows_alone_and_accept_empty_views():
    args = dense_args()
    # Repeated and descending ATAC rows pass; so does a non-contiguous view with no elements.
    args["atac_indices"] = np.array([1, 1, 1, 0, 3, 3, 2], np.int32)
    m.enhancer_link_pearson(**args)
    empty = dense_args()
    for k in ("peak_chrom_codes", "peak_starts", "peak_ends"):
        empty[k] = empty[k][::-2][:0]
    empty.update(atac_indptr=np.zeros(1, np.int64), atac_indices=np.zeros(0, np.int32), atac_data=np.zeros(0, F32))
    assert len(m.enhancer_link_pearson(**empty)[0]) == 0


@pytest.mark.parametrize("form", ["dense", "sparse"])
@pytest.mark.parametrize("which", ["peak_chrom_codes", "gene_chrom_codes"])
def test_more_rows_than_32_bits_are_refused(tmp_path, form, which):
    # Peak and gene rows come back as uint32: 2^32 + 1 rows are refused, not truncated.
    # A sparse file mapped read-only stands in for the 16 GiB array; it is never read.
    path = tmp_path / "rows"
    n = 2**32 + 1
    try:
        with open(path, "wb") as f:
            f.truncate(4 * n)
        big = np.memmap(path, dtype=np.int32, mode="r", shape=(n,))
    except (OSError, ValueError, OverflowError) as e:  # no sparse files or no address space here
        pytest.skip(f"cannot map a 16 GiB sparse file: {e}")
    args = dense_args() if form == "dense" else sparse_args()
    args[which] = big
    fn = m.enhancer_link_pearson if form == "dense" else m.enhancer_link_pearson_sparse_rna
    with pytest.raises(ValueError) as e:
        fn(**args)
    limit = "peak-row" if which.startswith("peak") else "gene-row"
    assert str(e.value) == f"{which} has {n} entries, exceeding the uint32 {limit} limit"
    del big


# ---- chromosome codes


@pytest.mark.parametrize(
    "names, normalised",
    [
        (["chr1", "CHR1", "Chr1", " 1", "1\t"], ["1"] * 5),
        (["chrM", "chrm", "M", " m ", "MT", "chrMT", "mt"], ["MT"] * 7),
        (["chr", "CHR", "", " \u3000", "\u00a0chr\u2029"], [""] * 5),  # Unicode white space trims too
        (["chromosome1", "chr_1", "chr 1", "ch", "x"], ["OMOSOME1", "_1", " 1", "CH", "X"]),
        # No Unicode case mapping; U+200B is not white space, so its name keeps "chr".
        (["\u0085chrx\u200a", "\u1680Ｘ", "chré", "ÇHR1", "\u200bchr1"], ["X", "Ｘ", "é", "ÇHR1", "\u200bCHR1"]),
    ],
)
def test_chromosome_names_normalise(names, normalised):
    genes, peaks, gc, pc = m.enhancer_normalise_chrom_codes(names, names[::-1])
    assert genes == normalised and peaks == normalised[::-1]
    assert len(set(gc.tolist())) == len(set(normalised)) and gc.tolist() == pc.tolist()[::-1]


def test_chromosome_codes_by_sorted_name():
    genes, peaks, gc, pc = m.enhancer_normalise_chrom_codes(["chr2", "chr10", "chrX"], ["chr1", " 2 ", "chrM"])
    assert (genes, peaks) == (["2", "10", "X"], ["1", "2", "MT"])
    assert gc.dtype == pc.dtype == np.int32
    assert (gc.tolist(), pc.tolist()) == ([2, 1, 4], [0, 2, 3])  # table 1, 10, 2, MT, X
    # Bytewise order: upper before lower case, ASCII before anything else, empty first.
    _, _, codes, _ = m.enhancer_normalise_chrom_codes(["Y", "é", "chr", "10", "1", "2", "\u00e9a", "_"], [])
    assert codes.tolist() == [4, 6, 0, 2, 1, 3, 7, 5]  # "", 1, 10, 2, Y, _, é, éA


@pytest.mark.parametrize("gene_chroms, peak_chroms, want", [
    ([], [], ([], [], [], [])),
    ([], ["chrY", "chr1"], ([], ["Y", "1"], [], [1, 0])),
    (["chrY", "y"], [], (["Y", "Y"], [], [0, 0], [])),
])
def test_chromosome_codes_of_empty_inputs(gene_chroms, peak_chroms, want):
    got = m.enhancer_normalise_chrom_codes(gene_chroms, peak_chroms)
    assert (got[0], got[1], got[2].tolist(), got[3].tolist()) == want
    assert got[2].dtype == got[3].dtype == np.int32


# ---- peak names


@pytest.mark.parametrize(
    "name, row",
    [
        ("chr1:100-200", ("chr1", 100, 200)),
        ("chr1-100-200", ("chr1", 100, 200)),
        ("chr1_100_200", ("chr1", 100, 200)),
        ("chr1:100_200", ("chr1", 100, 200)),
        ("chr1_KI270706v1_random:5000-6000", ("chr1_KI270706v1_random", 5000, 6000)),
        ("chrUn.7:1-2", ("chrUn.7", 1, 2)),
        ("Chr1:1-2", ("Chr1", 1, 2)),
        ("1:0010-0020", ("1", 10, 20)),
        ("chr1:1-9223372036854775807", ("chr1", 1, I64.max)),
        ("chr1:0-00000000000000000000009223372036854775807", ("chr1", 0, I64.max)),
    ],
)
def test_peak_names_parse(name, row):
    chroms, starts, ends = m.enhancer_parse_peak_names([name])
    assert (chroms[0], int(starts[0]), int(ends[0])) == row
    assert starts.dtype == ends.dtype == np.int64


@pytest.mark.parametrize(
    "name",
    ["chr1:100-100", "chr1:200-100", "chr1:1-9223372036854775808", "chr1:99999999999999999999-1", "100-200",
     ":100-200", "_100_200", "chr1:100", "chr1:100-200 ", "12345", "", "chr1:-100-200", "chr1:+100-200",
     "_chr1:1-2", ".chr1:1-2", "chr 1:1-2", "chré:1-2", "chr1:1-2\u00a0", "chr1::1-2", "chr1:1--2", "chr1:1.5-2"],
)
def test_bad_peak_names_give_none(name):
    assert m.enhancer_parse_peak_names([name]) is None
    assert m.enhancer_parse_peak_names(["chr2:1-5"] * 50 + [name] + ["chr3:1-2"]) is None


def test_peak_name_columns():
    names = [f"chr{i % 3}:{i}-{i + 10}" for i in range(200)]
    chroms, starts, ends = m.enhancer_parse_peak_names(names)
    assert chroms == [f"chr{i % 3}" for i in range(200)]
    assert starts.tolist() == list(range(200)) and ends.tolist() == list(range(10, 210))
    assert chroms[0] is chroms[3]  # one str per distinct chromosome
    empty = m.enhancer_parse_peak_names([])
    assert empty[0] == [] and empty[1].dtype == empty[2].dtype == np.int64 and len(empty[1]) == 0


# ---- gene order


def gene_order(peak_codes, codes, tss, cols):
    return m.enhancer_prepare_gene_order(np.asarray(peak_codes, np.int32), np.asarray(codes, np.int32),
                                         np.asarray(tss, np.int64), np.asarray(cols, np.uint32))


@pytest.mark.parametrize(
    "peak_codes, codes, tss, cols, want",
    [
        ([3, 1], [1, 0, 1, 1], [5, 9, 5, -2], [5, 5, 7, 0], ([1, 3, 0, 2], True, 3)),  # ties keep row order
        ([2, 4], [0, -1, 0], [0, 7, -1], [1, 1, 1], ([1, 2, 0], False, 1)),  # signed codes and TSS
        ([], [0, 0], [2**62, -(2**62)], [4, 9], ([1, 0], False, 2)),
        ([0], [], [], [], ([], False, 0)),
    ],
)
def test_gene_order(peak_codes, codes, tss, cols, want):
    order, shared, n_cols = gene_order(peak_codes, codes, tss, cols)
    assert order.dtype == np.uint64 and (order.tolist(), shared, n_cols) == want
    assert type(shared) is bool and type(n_cols) is int


def test_gene_order_matches_a_lexsort():
    rng = np.random.default_rng(5)
    codes, tss = rng.integers(-3, 4, 3000), rng.integers(-50, 50, 3000)
    order, shared, n_cols = gene_order([9, 9, 2], codes, tss, rng.integers(0, 100, 3000))
    assert order.tolist() == np.lexsort((np.arange(3000), tss, codes)).tolist()
    assert shared and n_cols == 100


@pytest.mark.parametrize(
    "changes, message",
    [
        ({0: spaced, 1: lambda a: a[:1]}, "peak_chrom_codes must be contiguous"),
        ({1: spaced}, "gene_chrom_codes must be contiguous"),
        ({2: spaced, 3: spaced}, "gene_tss must be contiguous"),
        ({3: spaced}, "gene_source_cols must be contiguous"),
        ({3: lambda a: a[:2]}, "gene arrays must have the same length; got chrom_codes=3, tss=3, source_cols=2"),
        ({0: lambda a: a[:0], 2: lambda a: a[:1]}, "gene arrays must have the same length; got chrom_codes=3, tss=1, source_cols=3"),
    ],
)
def test_gene_order_checks(changes, message):
    args = [np.array([1, 2], np.int32), np.array([1, 1, 0], np.int32), np.array([3, 2, 1], np.int64),
            np.array([0, 1, 2], np.uint32)]
    for i, f in changes.items():
        args[i] = f(args[i])
    with pytest.raises(ValueError) as e:
        m.enhancer_prepare_gene_order(*args)
    assert str(e.value) == message


# ---- cell, gene and peak matching


@pytest.mark.parametrize(
    "rna, atac, want",
    [
        (["A", "B", "C"], ["C", "A", "C"], ([0, 2], [1, 0])),  # a repeated ATAC barcode: its first position
        (["A", "A", "B"], ["B", "A"], ([0, 1, 2], [1, 1, 0])),  # a repeated RNA barcode: one pair each
        ([], ["A"], ([], [])),
        (["A"], [], ([], [])),
        (["a", "A ", "\u00c5"], ["A", "A\u030a"], ([], [])),  # exact bytes only
    ],
)
def test_align_cell_indices(rna, atac, want):
    r, a = m.enhancer_align_cell_indices(rna, atac)
    assert r.dtype == a.dtype == np.uint64 and (r.tolist(), a.tolist()) == want


@pytest.mark.parametrize(
    "rna_names, coord_names, want",
    [
        (["G1", "G2", "G1"], ["G1", "G3", "G2", "G1"], ([0, 2, 3], [2, 1, 2])),  # G1: its last RNA column
        ([], ["G1"], ([], [])),
        (["G1"], [], ([], [])),
        (["g1", "G1"], ["G1 ", "g1"], ([1], [0])),
    ],
)
def test_match_gene_coords_to_rna(rna_names, coord_names, want):
    rows, cols = m.enhancer_match_gene_coords_to_rna(rna_names, coord_names)
    assert rows.dtype == np.uint64 and cols.dtype == np.uint32 and (rows.tolist(), cols.tolist()) == want


@pytest.mark.parametrize(
    "atac_names, coord_names, want",
    [
        (["P1", "P2", "P3"], ["P3", "P1", "P3"], ([1, 2], ["P2"])),  # P3: its last coordinate row
        (["P1", "P2"], [], ([], ["P1", "P2"])),
        ([], ["P1"], ([], [])),
        (["chr1:1-2", "chr1:1-2 ", "P1", "P1"], ["CHR1:1-2", "P1", "chr1:1-2"], ([2, 1, 1], ["chr1:1-2 "])),
    ],
)
def test_match_peak_coords_to_atac(atac_names, coord_names, want):
    rows, missing = m.enhancer_match_peak_coords_to_atac(atac_names, coord_names)
    assert rows.dtype == np.uint64 and (rows.tolist(), missing) == want


def test_missing_peak_names_are_the_callers_objects():
    names = ["".join(["P", str(i)]) for i in range(3)]
    _, missing = m.enhancer_match_peak_coords_to_atac(names, ["P1"])
    assert missing[0] is names[0] and missing[1] is names[2]
