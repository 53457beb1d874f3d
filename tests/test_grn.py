# Network inference: factor-target correlations, then (below) network inference itself.
import os
import subprocess
import sys

import numpy as np
import pytest

import _morvane as m

from support import outputs_by_pool_size, run_in_threads

# ---- factor-target correlations


def reference_rho(x, pairs, mask):
    """float64 raw sums added one cell at a time in row order, then the correlation rule."""
    x = np.asarray(x, dtype=np.float64)
    out = []
    for f, t in pairs:
        n = sx = sy = sxx = syy = sxy = 0.0
        for i in range(x.shape[0]):
            a, b = x[i, f], x[i, t]
            if mask and (a == 0.0 or b == 0.0):
                continue
            n += 1.0
            sx += a
            sy += b
            sxx += a * a
            syy += b * b
            sxy += a * b
        if n < 2:
            out.append(np.nan)
            continue
        A = n * sxx - sx * sx
        B = n * syy - sy * sy
        if A <= 0 or B <= 0:
            out.append(np.nan)
            continue
        r = (n * sxy - sx * sy) / np.sqrt(A * B)
        out.append(min(max(r, -1.0), 1.0))
    return np.array(out, dtype=np.float64)


def to_csc(x):
    x = np.asarray(x, dtype=np.float32)
    indptr, indices, data = [0], [], []
    for c in range(x.shape[1]):
        rows = np.nonzero(x[:, c])[0]
        indices.extend(rows.tolist())
        data.extend(x[rows, c].tolist())
        indptr.append(len(indices))
    return (np.array(indptr, dtype=np.int64), np.array(indices, dtype=np.int32),
            np.array(data, dtype=np.float32))


@pytest.fixture(scope="module")
def sparse_counts():
    rng = np.random.default_rng(7)
    x = rng.poisson(0.8, size=(60, 12)).astype(np.float32) * rng.random((60, 12), dtype=np.float32)
    x[:, 3] = 0.0   # an all-zero gene
    x[:, 4] = 1.0   # a constant gene
    tf = rng.integers(0, 12, size=80)
    tg = rng.integers(0, 12, size=80)
    tf[:3] = [5, 3, 4]
    tg[:3] = [5, 6, 7]  # a self pair, pairs with the zero and the constant gene
    return x, tf.astype(np.int64), tg.astype(np.int64)


@pytest.mark.parametrize("mask", [False, True])
def test_correlations_match_row_order_reference(sparse_counts, mask):
    x, tf, tg = sparse_counts
    rho, reg = m.grn_correlations_dense(x, tf, tg, 0.1, mask)
    want = reference_rho(x, zip(tf, tg), mask)
    assert rho.dtype == np.float64 and reg.dtype == np.int8
    np.testing.assert_array_equal(rho, want)  # bit for bit, NaN where undefined
    expect = np.where(want > 0.1, 1, np.where(want < -0.1, -1, 0))
    np.testing.assert_array_equal(reg, expect)
    assert rho[0] == 1.0 and reg[0] == 1          # a gene with itself
    assert np.isnan(rho[1]) and np.isnan(rho[2])  # zero and constant genes


@pytest.mark.parametrize("mask", [False, True])
@pytest.mark.parametrize("indptr_dtype", [np.int32, np.int64, np.uint64])
def test_dense_and_sparse_are_bit_identical(sparse_counts, mask, indptr_dtype):
    x, tf, tg = sparse_counts
    indptr, indices, data = to_csc(x)
    dense = m.grn_correlations_dense(x, tf, tg, 0.05, mask)
    sparse = m.grn_correlations_sparse_csc(indptr.astype(indptr_dtype), indices, data, x.shape[0], x.shape[1],
                                           tf, tg, 0.05, mask)
    np.testing.assert_array_equal(dense[0], sparse[0])
    np.testing.assert_array_equal(dense[1], sparse[1])


@pytest.mark.parametrize("layout", ["C", "F", "strided", "reversed", "transposed"])
def test_dense_layouts_read_in_place_give_same_result(sparse_counts, layout):
    x, tf, tg = sparse_counts
    base = m.grn_correlations_dense(x, tf, tg)
    if layout == "C":
        view = np.ascontiguousarray(x)
    elif layout == "F":
        view = np.asfortranarray(x)
    elif layout == "strided":
        big = np.zeros((x.shape[0] * 2, x.shape[1] * 3), dtype=np.float32)
        big[::2, ::3] = x
        view = big[::2, ::3]
    elif layout == "reversed":
        view = np.ascontiguousarray(x[::-1, ::-1])[::-1, ::-1]  # negative strides, same logical matrix
    else:
        view = np.ascontiguousarray(x.T).T
    got = m.grn_correlations_dense(view, tf, tg)
    np.testing.assert_array_equal(got[0], base[0])
    np.testing.assert_array_equal(got[1], base[1])


def sequential_rho(x, tf, tg):
    """Unmasked reference in bulk: each sum added one cell at a time in row order (cumsum
    accumulates sequentially), products exact in float64, then the correlation rule."""
    xd = np.asarray(x, dtype=np.float64)
    tf, tg = np.asarray(tf), np.asarray(tg)
    n = float(xd.shape[0])

    def total(a):
        return np.cumsum(a, axis=0)[-1] if xd.shape[0] else np.zeros(a.shape[1])

    a, b = xd[:, tf], xd[:, tg]
    sx, sy, sxx, syy, sxy = total(a), total(b), total(a * a), total(b * b), total(a * b)
    with np.errstate(invalid="ignore", divide="ignore"):
        A = n * sxx - sx * sx
        B = n * syy - sy * sy
        r = (n * sxy - sx * sy) / np.sqrt(A * B)
    r = np.clip(r, -1.0, 1.0)
    r[(A <= 0) | (B <= 0) | (n < 2)] = np.nan
    return r


def bulk_case(seed, rows, cols, groups, density):
    """A matrix of negative and positive values (a share `density` of them non-zero, some
    zeros stored as -0.0) and pairs built from groups of (factor, number of pairs, target
    column range)."""
    rng = np.random.default_rng(seed)
    x = np.where(rng.random((rows, cols)) < density, rng.normal(0.0, 2.0, (rows, cols)), 0.0).astype(np.float32)
    x[(x == 0) & (rng.random((rows, cols)) < 0.5)] = -0.0
    x[:, 1] = 0.0  # an all-zero factor
    x[: min(rows, 40), 2] = 0.0  # a factor that is zero for whole tiles of rows
    tf, tg = [], []
    for f, k, lo, hi in groups:
        tf += [f] * k
        tg += rng.integers(lo, hi, k).tolist()
    order = rng.permutation(len(tf))  # groups interleaved in the pair list
    return x, np.array(tf, np.int64)[order], np.array(tg, np.int64)[order]


# Factor groups sized around the product kernels' blocks: 16 pairs per gathered block,
# 32 lanes per span step, four factors per shared span, 32 rows per tile.
GROUPS = [
    [(0, 15, 0, 300), (3, 16, 0, 300), (4, 17, 0, 300), (5, 33, 0, 300)],  # few pairs: gathered
    [(f, 40, 10, 10 + w) for f, w in [(0, 31), (1, 32), (2, 33), (3, 65), (4, 8)]],  # spans, one left over
    [(f, 60, 0, 300) for f in range(8)] + [(8, 3, 290, 300), (9, 200, 0, 300)],  # two sets of four
    [(f, 25, 0, 300) for f in (0, 2, 7)] + [(7, 5, 100, 101)],  # a repeated target
    [(f, 8, f % 250, f % 250 + 45) for f in range(3, 163)],  # many narrow factors: sets of four per task
]


@pytest.mark.parametrize("density", [0.45, 1.0])  # sparse rows run factors alone, dense ones four at once
@pytest.mark.parametrize("rows", [2, 31, 32, 33, 70])
@pytest.mark.parametrize("case", range(len(GROUPS)))
def test_dense_unmasked_kernels_match_sequential_sums(rows, case, density):
    x, tf, tg = bulk_case(10 * rows + case, rows, 300, GROUPS[case], density)
    want = sequential_rho(x, tf, tg)
    for view in (x, np.asfortranarray(x)):  # the row-major kernels and the plain grouped loop
        rho, _ = m.grn_correlations_dense(view, tf, tg)
        np.testing.assert_array_equal(rho, want)


def test_dense_work_follows_the_pairs_not_the_columns():
    # 2^28 columns and no rows: one NaN at once, without tables over the columns.
    rho, reg = m.grn_correlations_dense(np.zeros((0, 2**28), np.float32), np.array([5]), np.array([2**28 - 1]))
    assert np.isnan(rho).all() and reg.tolist() == [0]
    # Many more columns than pairs: pairs are sorted instead of counted by column.
    rng = np.random.default_rng(3)
    x = rng.normal(size=(5, 300_000)).astype(np.float32)
    tf = np.array([299_999, 7, 7, 150_000, 7], np.int64)
    tg = np.array([0, 299_998, 7, 150_001, 0], np.int64)
    np.testing.assert_array_equal(m.grn_correlations_dense(x, tf, tg)[0], sequential_rho(x, tf, tg))


# (columns, factor groups as in bulk_case, whether one more factor pairs with every column)
WIDE_CASES = [
    (3000, [(2999, 5, 0, 3000), (1700, 9, 0, 3000), (2, 6, 2990, 3000)], False),  # scattered, gathered
    (3000, [(f, 1500, 0, 512) for f in (1500, 1600, 1700, 2998)], False),  # a run of used columns, spanned
    (3000, [(2500, 3, 2500, 2501), (2500, 2, 2999, 3000), (40, 4, 2500, 2502)], False),  # self pair, repeats
    (300, [(0, 15, 0, 300), (9, 40, 10, 60)], True),  # every column used
]


@pytest.mark.parametrize("cols, groups, every", WIDE_CASES)
def test_dense_columns_in_no_pair_change_nothing(cols, groups, every):
    x, tf, tg = bulk_case(cols, 70, cols, groups, 0.6)
    if every:
        tf = np.concatenate([tf, np.full(cols, 7, np.int64)])
        tg = np.concatenate([tg, np.arange(cols, dtype=np.int64)])
    unused = np.setdiff1d(np.arange(cols), np.concatenate([tf, tg]))
    assert (unused.size == 0) == every
    # The largest finite float32 values, which would overflow nothing but stand out in any sum.
    big = np.finfo(np.float32).max
    x[:, unused] = np.where(np.arange(70)[:, None] % 3 == 0, -big, big)
    want = sequential_rho(x, tf, tg)
    assert not np.isnan(want).all()
    for view in (x, np.asfortranarray(x)):
        rho, _ = m.grn_correlations_dense(view, tf, tg)
        np.testing.assert_array_equal(rho, want)


def test_stored_zero_counts_only_when_masked():
    # Column 0 stores an explicit 0 in row 2; unmasked it is a zero, masked an observation.
    indptr = np.array([0, 4, 8], dtype=np.int64)
    indices = np.array([0, 1, 2, 3, 0, 1, 2, 3], dtype=np.int32)
    data = np.array([1, 2, 0, 4, 2, 1, 5, 3], dtype=np.float32)
    dense = np.array([[1, 2], [2, 1], [0, 5], [4, 3]], dtype=np.float32)
    tf, tg = np.array([0]), np.array([1])
    unmasked = m.grn_correlations_sparse_csc(indptr, indices, data, 4, 2, tf, tg)[0]
    np.testing.assert_array_equal(unmasked, reference_rho(dense, [(0, 1)], False))
    masked = m.grn_correlations_sparse_csc(indptr, indices, data, 4, 2, tf, tg, 0.03, True)[0]
    np.testing.assert_array_equal(masked, reference_rho(dense, [(0, 1)], False))  # all four cells count
    dense_masked = m.grn_correlations_dense(dense, tf, tg, 0.03, True)[0]
    np.testing.assert_array_equal(dense_masked, reference_rho(dense, [(0, 1)], True))  # row 2 dropped


@pytest.mark.parametrize("rows", [0, 1])
def test_fewer_than_two_cells_give_nan(rows):
    x = np.ones((rows, 3), dtype=np.float32)
    rho, reg = m.grn_correlations_dense(x, np.array([0, 1]), np.array([1, 2]))
    assert np.isnan(rho).all() and (reg == 0).all()
    rho, reg = m.grn_correlations_sparse_csc(np.zeros(4, dtype=np.int64), np.zeros(0, np.int32),
                                             np.zeros(0, np.float32), rows, 3, np.array([0]), np.array([1]))
    assert np.isnan(rho).all() and (reg == 0).all()


def test_empty_pairs_and_threshold_boundary():
    x = np.array([[1, 2], [2, 4], [3, 7]], dtype=np.float32)
    rho, reg = m.grn_correlations_dense(x, np.zeros(0, np.int64), np.zeros(0, np.int64))
    assert rho.shape == (0,) and rho.dtype == np.float64 and reg.shape == (0,) and reg.dtype == np.int8
    r = m.grn_correlations_dense(x, np.array([0]), np.array([1]))[0][0]
    assert m.grn_correlations_dense(x, np.array([0]), np.array([1]), r)[1][0] == 0  # equal to threshold
    y = x * np.array([1, -1], dtype=np.float32)
    rho_neg, reg_neg = m.grn_correlations_dense(y, np.array([0]), np.array([1]), r)
    assert rho_neg[0] == -r and reg_neg[0] == 0  # equal to the negative threshold
    below = np.nextafter(r, 0.0)
    assert m.grn_correlations_dense(x, np.array([0]), np.array([1]), below)[1][0] == 1
    assert m.grn_correlations_dense(y, np.array([0]), np.array([1]), below)[1][0] == -1
    tiny = 5e-324
    assert m.grn_correlations_dense(x, np.array([0]), np.array([1]), tiny)[1][0] == 1


X3 = np.ones((3, 10), dtype=np.float32)
I1 = np.array([0], dtype=np.int64)


@pytest.mark.parametrize(
    "args, message",
    [
        ((X3, I1, I1, 0.0), "rho_threshold must be finite and greater than zero, got 0"),
        ((X3, I1, I1, -0.0), "rho_threshold must be finite and greater than zero, got -0"),
        ((X3, I1, I1, -0.03), "rho_threshold must be finite and greater than zero, got -0.03"),
        ((X3, I1, I1, float("nan")), "rho_threshold must be finite and greater than zero, got NaN"),
        ((X3, I1, I1, float("-inf")), "rho_threshold must be finite and greater than zero, got -inf"),
        ((X3, I1, I1, 1e-7 * -1), "rho_threshold must be finite and greater than zero, got -0.0000001"),
        ((X3, np.array([0, 1, 2]), np.array([0, 1]), 0.0),
         "rho_threshold must be finite and greater than zero, got 0"),
        ((X3, np.array([0, 1, 2]), np.array([0, 1])),
         "tf_indices and target_indices must have equal length, got 3 and 2"),
        ((X3, np.zeros(0, np.int64), I1), "tf_indices and target_indices must have equal length, got 0 and 1"),
        ((X3, np.array([-1]), np.array([4])), "edge 0 has out-of-range gene indices (-1, 4) for 10 genes"),
        ((X3, np.array([0, 1]), np.array([1, 10])), "edge 1 has out-of-range gene indices (1, 10) for 10 genes"),
        ((np.ones((3, 0), np.float32), I1, I1), "edge 0 has out-of-range gene indices (0, 0) for 0 genes"),
        ((X3, np.arange(4)[::2], np.arange(2)), "tf_indices must be contiguous"),
        ((X3, np.arange(2), np.arange(4)[::2]), "target_indices must be contiguous"),
    ],
)
def test_dense_checks(args, message):
    with pytest.raises(ValueError) as e:
        m.grn_correlations_dense(*args)
    assert str(e.value) == message


def test_dense_refuses_non_finite_anywhere():
    x = np.ones((2, 3), dtype=np.float32)
    x[1, 0] = -np.inf
    with pytest.raises(ValueError, match=r"^expression matrix contains NaN or Inf at position 3: -inf$"):
        m.grn_correlations_dense(x, np.array([1]), np.array([2]), 0.5)  # column 0 is in no pair
    with pytest.raises(ValueError, match="position 3"):
        m.grn_correlations_dense(np.asfortranarray(x), np.array([1]), np.array([2]))


def csc_args(indptr, indices, data, n_cells=3, n_genes=2, tf=(0,), tg=(1,)):
    return (np.asarray(indptr, np.int64), np.asarray(indices, np.int32), np.asarray(data, np.float32),
            n_cells, n_genes, np.asarray(tf, np.int64), np.asarray(tg, np.int64))


@pytest.mark.parametrize(
    "args, exc, message",
    [
        (csc_args([0, 1, 2], [0, 1], [1, 2])[:1] + (np.arange(4, dtype=np.int32)[::2],) + csc_args([0, 1, 2], [0, 1], [1, 2])[2:],
         ValueError, "indices must be contiguous"),
        (csc_args([0, 1, 2], [0, 1], [1, 2])[:2] + (np.arange(4, dtype=np.float32)[::2],) + csc_args([0, 1, 2], [0, 1], [1, 2])[3:],
         ValueError, "data must be contiguous"),
        (csc_args([0, 1, 3], [0, 1], [1, 2]), ValueError,
         "row_ptr[-1] = 3 but col_idx has length 2 and counts has length 2"),
        (csc_args([0, -1, 2], [0, 1], [1, 2]), OverflowError, "row_ptr[1] = -1 is negative or does not fit in usize"),
        (csc_args([0, 1, 2], [0, 1], [1, 2], n_genes=3), ValueError, "indptr has length 3 but expected n_genes + 1 = 4"),
        (csc_args([0, 1, 2], [0, 3], [1, 2]), ValueError, "indices[1] = 3 is negative or exceeds n_cells = 3"),
        (csc_args([0, 1, 2], [0, 1], [np.nan, 2]), ValueError,
         "sparse expression data contain NaN or Inf at position 0: NaN"),
        (csc_args([0, 1, 2], [0, 1], [1, -2.5]), ValueError,
         "expression matrix is sparse and contains negative values at position 1: -2.5. The sparse GRN path is for "
         "non-negative count/log-expression matrices where implicit missing entries are true zeros. Pass a dense "
         "matrix for signed residuals or centred/scaled expression."),
        (csc_args([0, 2, 2], [1, 1], [1, 2]), ValueError,
         "CSC row indices must be sorted and unique within each gene column"),
        (csc_args([0, 2, 2], [1, 0], [1, 2], tf=(1,), tg=(1,)), ValueError,
         "CSC row indices must be sorted and unique within each gene column"),
        (csc_args([0, 1, 2], [0, 1], [1, 2], tf=(0, 1)), ValueError,
         "tf_indices and target_indices must have equal length, got 2 and 1"),
        (csc_args([0, 1, 2], [0, 1], [1, 2], tf=(2,)), ValueError, "edge 0 has out-of-range gene indices (2, 1) for 2 genes"),
    ],
)
def test_sparse_checks_in_order(args, exc, message):
    with pytest.raises(exc) as e:
        m.grn_correlations_sparse_csc(*args)
    assert str(e.value) == message


def test_sparse_indptr_type_error():
    with pytest.raises(TypeError, match="^row_ptr must be a one-dimensional int32, int64, or uint64 numpy array$"):
        m.grn_correlations_sparse_csc([0, 1, 2], *csc_args([0, 1, 2], [0, 1], [1, 2])[1:])


def test_results_do_not_depend_on_pool_size(sparse_counts, tmp_path):
    x, tf, tg = sparse_counts
    rng = np.random.default_rng(3)
    big = rng.random((300, 40), dtype=np.float32)
    btf, btg = rng.integers(0, 40, 5000), rng.integers(0, 40, 5000)
    np.savez(tmp_path / "in.npz", x=big, tf=btf, tg=btg)
    code = (
        "import numpy as np, _morvane as m, sys\n"
        f"d = np.load({str(tmp_path / 'in.npz')!r})\n"
        "r = [m.grn_correlations_dense(d['x'], d['tf'], d['tg'], 0.03, mk)[0] for mk in (False, True)]\n"
        "sys.stdout.buffer.write(b''.join(a.tobytes() for a in r))\n"
    )
    outs = outputs_by_pool_size(code)
    assert outs[0] == outs[1] == outs[2]


def test_eight_python_threads_at_once(sparse_counts):
    rng = np.random.default_rng(11)
    x = rng.random((400, 60), dtype=np.float32)
    tf, tg = rng.integers(0, 60, 3000), rng.integers(0, 60, 3000)
    indptr, indices, data = to_csc(x)
    want = m.grn_correlations_dense(x, tf, tg)[0]
    want_sparse = m.grn_correlations_sparse_csc(indptr, indices, data, 400, 60, tf, tg)[0]
    np.testing.assert_array_equal(want, want_sparse)

    def work():
        out = []
        for _ in range(5):
            out.append(m.grn_correlations_dense(x, tf, tg)[0])
            out.append(m.grn_correlations_sparse_csc(indptr, indices, data, 400, 60, tf, tg)[0])
        return out

    results = [r for per_thread in run_in_threads(work, 8) for r in per_thread]
    assert len(results) == 80
    for r in results:
        np.testing.assert_array_equal(r, want)


# ---- network inference
#
# The reference model below restates the whole algorithm step by step in plain Python with
# NumPy float32 scalars (binning, the seeded generator, tree growth, boosting, filters);
# the module must reproduce it bit for bit.
import math
import pickle
from collections import defaultdict

import _morvane

F32 = np.float32
M32 = 0xFFFFFFFF
M64 = 0xFFFFFFFFFFFFFFFF


def probe():
    return pytest.importorskip("_morvane_testing")


def _rotl32(x, n):
    return ((x << n) | (x >> (32 - n))) & M32


def ref_chacha_block(key, counter, stream, double_rounds):
    s = [0x61707865, 0x3320646E, 0x79622D32, 0x6B206574, *key,
         counter & M32, counter >> 32, stream & M32, stream >> 32]
    x = list(s)

    def qr(a, b, c, d):
        x[a] = (x[a] + x[b]) & M32; x[d] = _rotl32(x[d] ^ x[a], 16)
        x[c] = (x[c] + x[d]) & M32; x[b] = _rotl32(x[b] ^ x[c], 12)
        x[a] = (x[a] + x[b]) & M32; x[d] = _rotl32(x[d] ^ x[a], 8)
        x[c] = (x[c] + x[d]) & M32; x[b] = _rotl32(x[b] ^ x[c], 7)

    for _ in range(double_rounds):
        qr(0, 4, 8, 12); qr(1, 5, 9, 13); qr(2, 6, 10, 14); qr(3, 7, 11, 15)
        qr(0, 5, 10, 15); qr(1, 6, 11, 12); qr(2, 7, 8, 13); qr(3, 4, 9, 14)
    return [(a + b) & M32 for a, b in zip(x, s)]


class RefRng:
    """ChaCha12 keyed by eight PCG32 outputs, read through a four-block buffer."""

    def __init__(self, seed=None, key=None, counter=0):
        if key is None:
            key, s = [], seed
            for _ in range(8):
                s = (s * 6364136223846793005 + 11634580027462260723) & M64
                x = (((s >> 18) ^ s) >> 27) & M32
                r = s >> 59
                key.append(((x >> r) | (x << (32 - r))) & M32)
        self.key, self.counter, self.buf, self.pos = list(key), counter, [], 64

    def refill(self):
        self.buf = []
        for j in range(4):
            self.buf += ref_chacha_block(self.key, (self.counter + j) & M64, 0, 6)
        self.counter += 4
        self.pos = 0

    def u32(self):
        if self.pos == 64:
            self.refill()
        self.pos += 1
        return self.buf[self.pos - 1]

    def u64(self):
        if self.pos <= 62:
            lo, hi = self.buf[self.pos], self.buf[self.pos + 1]
            self.pos += 2
        elif self.pos == 63:
            lo = self.buf[63]
            self.refill()
            hi, self.pos = self.buf[0], 1
        else:
            self.refill()
            lo, hi, self.pos = self.buf[0], self.buf[1], 2
        return (hi << 32) | lo

    def f64(self):
        return (self.u64() >> 11) * 2.0 ** -53

    def in_range(self, a, b, bits=64):
        n, mask = b - a, (1 << bits) - 1
        zone = ((n << (bits - n.bit_length())) & mask) - 1
        while True:
            p = (self.u64() if bits == 64 else self.u32()) * n
            if p & mask <= zone:
                return a + (p >> bits)


def ref_splitmix(x):
    x ^= x >> 30
    x = (x * 0xBF58476D1CE4E5B9) & M64
    x ^= x >> 27
    x = (x * 0x94D049BB133111EB) & M64
    return x ^ (x >> 31)


def ref_target_seed(values, seed):
    h = 0xCBF29CE484222325
    for bits in np.asarray(values, dtype=np.float32)[:64].view(np.uint32).tolist():
        h = ((h ^ bits) * 0x100000001B3) & M64
    h = ((h & 0x00FFFFFFFFFFFFFF) * 0x9E3779B97F4A7C15) & M64
    return ref_splitmix(((h ^ seed) + 0x9E3779B97F4A7C15) & M64)


def sat_u64(v):
    v = float(v)
    if v != v or v <= 0:
        return 0
    return M64 if v >= 2.0 ** 64 else int(v)


def ref_bins(values):
    values = [F32(v) for v in values]
    if not values:
        return [], 1
    u = []
    for v in sorted(values):
        if not u or v != u[-1]:
            u.append(v)
    q = len(u)
    if q >= 256:
        step = F32(q - 1) / F32(254)
        th = []
        for j in range(1, 255):
            i = sat_u64(F32(j) * step)
            th.append((u[min(i, q - 1)] + u[min(i + 1, q - 1)]) * F32(0.5))
    else:
        th = [(u[i] + u[i + 1]) * F32(0.5) for i in range(q - 1)]
    codes = [min(sum(1 for t in th if t < v), 254) for v in values]
    return codes, len(th) + 1


def ref_best_split(sums, counts, n_bins):
    length = min(255, n_bins)
    if length < 2:
        return None
    c = sum(int(v) for v in counts[:length])
    if c < 2:
        return None
    S = F32(0)
    for b in range(length):
        S = S + F32(sums[b])
    parent = S * S / F32(c)
    nl, sl, best, best_t = 0, F32(0), F32(0), None
    for t in range(length - 1):
        nl += int(counts[t])
        sl = sl + F32(sums[t])
        if nl == 0 or nl == c:
            gain = F32(-np.inf)
        else:
            sr = S - sl
            gain = (sr * sr / F32(c - nl) + sl * sl / F32(nl)) - parent
        if gain > best:
            best, best_t = gain, t
    return None if not best > 0 else (best_t, best)


class RefFit:
    """Boosting of one target, with trees grown by plain recursion."""

    def __init__(self, codes, n_bins, p):
        self.codes, self.n_bins, self.p = codes, n_bins, p
        self.F = len(codes)

    def node(self, rows, node_sum, depth):
        n, i = len(rows), len(self.nodes)
        self.nodes.append(["leaf", node_sum / F32(n) if n else F32(0)])
        if n < 2 or depth >= self.p["max_depth"]:
            return i
        F, me, rng = self.F, self.self_feature, self.rng
        available = F - (1 if me is not None else 0)
        if available == 0:
            return i
        k = min(available, self.k_feat) or 1
        if 2 * k < available:
            cands = []
            while len(cands) < k:
                f = rng.in_range(0, F)
                if f != me and f not in cands:
                    cands.append(f)
        else:
            perm = list(range(F))
            if me is not None:
                perm[me] = perm[-1]
                perm.pop()
            for j in range(k):
                r = rng.in_range(j, available)
                perm[j], perm[r] = perm[r], perm[j]
            cands = perm[:k]
        kept = None
        for f in cands:
            nb = min(self.n_bins[f], 255)
            sums, counts = [F32(0)] * nb, [0] * nb
            for r in rows:
                b = self.codes[f][r]
                sums[b] = sums[b] + self.res[r]
                counts[b] += 1
            s = ref_best_split(sums, counts, self.n_bins[f])
            if s is not None and (kept is None or s[1] > kept[2]):
                kept = (f, s[0], s[1])
        if kept is None:
            return i
        f, t, g = kept
        self.tree_gains[f] = self.tree_gains[f] + g
        if f not in self.touched:
            self.touched.append(f)
        left, right, ls, rs = [], [], F32(0), F32(0)
        for r in rows:
            if self.codes[f][r] <= t:
                left.append(r)
                ls = ls + self.res[r]
            else:
                right.append(r)
                rs = rs + self.res[r]
        li = self.node(left, ls, depth + 1)
        ri = self.node(right, rs, depth + 1)
        self.nodes[i] = ["split", f, t, g, li, ri]
        return i

    def leaf(self, r):
        nd = self.nodes[0]
        while nd[0] == "split":
            nd = self.nodes[nd[5] if self.codes[nd[1]][r] > nd[2] else nd[4]]
        return nd[1]

    def fit(self, y, self_feature):
        p, F, n = self.p, self.F, len(y)
        y = [F32(v) for v in y]
        self.self_feature = self_feature
        total = F32(0)
        for v in y:
            total = total + v
        base = total / F32(n)
        pred = [base] * n
        self.res = [v - base for v in y]
        self.k_feat = sat_u64(F32(F) * p["max_features"]) or 1
        self.rng = RefRng(ref_target_seed(y, p["seed"]))
        m = min(sat_u64(F32(n) * p["subsample"]) or 1, n)
        brisvale = p["early_stop_mode"] == "brisvale"
        K = p["early_stop_window"]
        imp, self.tree_gains = [F32(0)] * F, [F32(0)] * F
        history, trees, it, prev_cur = [], 0, 0, None
        while it < p["n_estimators"]:
            if p["subsample"] == F32(1):
                sample = list(range(n))
            elif brisvale:
                sample, needed = [], m
                for s in range(n):
                    if needed == 0:
                        break
                    if self.rng.in_range(0, n - s) < needed:
                        sample.append(s)
                        needed -= 1
            else:
                sample = [s for s in range(n) if p["subsample"] > F32(self.rng.u32()) * F32(2.0 ** -32)]
            it += 1
            if not sample:
                continue
            self.nodes, self.touched = [], []
            root = F32(0)
            for r in sample:
                root = root + self.res[r]
            self.node(sample, root, 0)
            s_in = s_0 = s_oob = F32(0)
            n_oob, in_sample = 0, set(sample)
            for r in range(n):
                old = self.res[r]
                pred[r] = self.leaf(r) * p["learning_rate"] + pred[r]
                self.res[r] = y[r] - pred[r]
                if r in in_sample:
                    s_in = s_in + self.res[r] * self.res[r]
                elif brisvale:
                    if trees == 0:
                        s_0 = s_0 + old * old
                    s_oob = s_oob + self.res[r] * self.res[r]
                    n_oob += 1
            for f in self.touched:
                imp[f] = imp[f] + self.tree_gains[f]
                self.tree_gains[f] = F32(0)
            trees += 1
            if not brisvale:
                history.append(s_in / F32(len(sample)))
                if K > 0 and len(history) > K and history[-1] >= history[-1 - K]:
                    break
            elif p["subsample"] < F32(1) and n_oob > 0:
                cur = s_oob / F32(n_oob)
                prev = s_0 / F32(n_oob) if trees == 1 else prev_cur
                history.append(prev - cur)
                prev_cur = cur
                if K > 0 and len(history) >= K:
                    acc = F32(0)
                    for h in history[-K:]:
                        acc = acc + h
                    if acc / F32(K) < 0:
                        break
        total = F32(0)
        for v in imp:
            total = total + v
        if total > 0:
            imp = [v / total for v in imp]
        return [v * F32(trees) for v in imp], trees


def ref_filter(edges, min_importance, k):
    if min_importance is not None:
        edges = [e for e in edges if e[2] >= F32(min_importance)]
    if k is None:
        return edges
    if k == 0 or not edges:
        return []

    def order(i):
        v = edges[i][2]
        return (1, 0.0, i) if math.isnan(v) else (0, -float(v), i)

    groups = defaultdict(list)
    for i, e in enumerate(edges):
        groups[e[0]].append(i)
    chosen = [i for g in groups.values() for i in sorted(g, key=order)[:k]]
    return [edges[i] for i in sorted(chosen, key=order)]


def ref_grn_infer(x, genes, tfs, n_estimators=5000, learning_rate=0.01, max_features=0.1, subsample=0.9,
                  max_depth=3, early_stop_window=25, early_stop_mode="brisvale", seed=777, target_block_size=0,
                  top_targets_per_tf=None, min_importance=None):
    x = np.asarray(x, dtype=np.float32)
    p = dict(n_estimators=n_estimators, learning_rate=F32(learning_rate), max_features=F32(max_features),
             subsample=F32(subsample), max_depth=max_depth, early_stop_window=early_stop_window,
             early_stop_mode=early_stop_mode, seed=seed)
    col = {g: c for c, g in enumerate(genes)}
    tf_cols, missing, found = [], [], 0
    for name in tfs:
        if name in col:
            found += 1
            if col[name] not in tf_cols:
                tf_cols.append(col[name])
        elif len(missing) < 5:
            missing.append(name)
    edges, counts = [], []
    if tf_cols:
        binned = [ref_bins(x[:, c]) for c in tf_cols]
        model = RefFit([b[0] for b in binned], [b[1] for b in binned], p)
        for t in range(x.shape[1]):
            imp, trees = model.fit(x[:, t], tf_cols.index(t) if t in tf_cols else None)
            counts.append(trees)
            edges += [(tf_cols[f], t, v) for f, v in enumerate(imp) if v > 0]
    kept = ref_filter(edges, min_importance, top_targets_per_tf)
    if counts:
        s = sorted(counts)
        n = len(s)
        median = float(s[n // 2]) if n % 2 else (float(s[n // 2 - 1]) + float(s[n // 2])) * 0.5
        summary = {"target_count": n, "fitted_trees_min": s[0], "fitted_trees_max": s[-1],
                   "fitted_trees_mean": sum(s) / n, "fitted_trees_median": median}
    else:
        summary = {"target_count": 0, "fitted_trees_min": 0, "fitted_trees_max": 0,
                   "fitted_trees_mean": 0.0, "fitted_trees_median": 0.0}
    return ([genes[e[0]] for e in kept], [genes[e[1]] for e in kept], np.array([e[2] for e in kept], np.float32),
            len(edges), found, missing, float(x.max()) if x.size else 0.0, summary)


def assert_same_result(got, want):
    assert got[0] == want[0] and got[1] == want[1]
    assert got[2].dtype == np.float32
    np.testing.assert_array_equal(got[2].view(np.uint32), np.asarray(want[2], np.float32).view(np.uint32))
    assert got[3:6] == tuple(want[3:6]) and got[7] == want[7]
    assert list(got[7]) == ["target_count", "fitted_trees_min", "fitted_trees_max", "fitted_trees_mean",
                            "fitted_trees_median"]


def csc_triplet(x):
    """CSC triplet of a non-negative matrix, zeros left out."""
    indptr, indices, data = [0], [], []
    for c in range(x.shape[1]):
        rows = np.nonzero(x[:, c])[0]
        indices += rows.tolist()
        data += x[rows, c].tolist()
        indptr.append(len(indices))
    return np.array(indptr, np.int64), np.array(indices, np.int32), np.array(data, np.float32)


@pytest.fixture(scope="module")
def small_net():
    """40 cells x 8 genes: g1 follows g0, g6 follows g2; ties, a zero column, a constant column,
    a repeated gene name, a repeated and a missing factor name."""
    rng = np.random.default_rng(5)
    x = np.round(rng.gamma(1.5, 1.0, size=(40, 8)), 1).astype(np.float32)
    x[rng.random((40, 8)) < 0.3] = 0.0
    x[:, 1] = x[:, 0] * 2 + np.round(rng.random(40), 1).astype(np.float32)
    x[:, 6] = x[:, 2] + x[:, 3] * 0.5
    x[:, 4] = 0.0
    x[:, 5] = 3.0
    genes = ["g0", "g1", "g2", "g3", "g4", "g5", "g6", "g2"]
    tfs = ["g0", "g2", "g3", "nope", "g0", "g5", "g1"]
    return x, genes, tfs


REFERENCE_CASES = [
    dict(n_estimators=12, learning_rate=0.3, max_features=0.5, subsample=0.75, early_stop_window=3),
    dict(n_estimators=15, learning_rate=0.5, max_features=0.4, subsample=0.8, early_stop_window=2,
         early_stop_mode="legacy_inbag", seed=12345),
    dict(n_estimators=6, learning_rate=0.2, max_features=1.0, subsample=1.0, max_depth=2, early_stop_window=0),
    dict(n_estimators=5, learning_rate=0.9, max_features=0.2, subsample=0.05, early_stop_window=0,
         early_stop_mode="legacy_inbag", seed=3),
    dict(n_estimators=4, learning_rate=0.5, max_features=0.7, subsample=0.9, max_depth=2 ** 64 - 1,
         early_stop_window=0, seed=2 ** 64 - 1),
    dict(n_estimators=8, learning_rate=0.4, max_features=0.3, subsample=1.5, early_stop_window=2, seed=0,
         top_targets_per_tf=2, min_importance=0.5),
    dict(n_estimators=7, max_depth=0, early_stop_window=0),
]


@pytest.mark.parametrize("case", REFERENCE_CASES)
def test_infer_matches_reference_model(small_net, case):
    x, genes, tfs = small_net
    with np.errstate(all="ignore"):
        want = ref_grn_infer(x, genes, tfs, **case)
    got = _morvane.grn_infer(x, genes, tfs, **case)
    assert_same_result(got, want)
    assert got[3] > 0 or case.get("max_depth") == 0


def test_infer_many_factors_uses_both_draws():
    # 12 factors: max_features 0.25 gives k = 3, drawn by rejection (6 < 11); 0.5 by shuffle.
    rng = np.random.default_rng(9)
    x = rng.random((24, 14), dtype=np.float32)
    x[:, 13] = x[:, 4] * 3 + x[:, 7]
    genes = [f"g{i}" for i in range(14)]
    tfs = genes[:12][::-1]
    for mf in (0.25, 0.5):
        case = dict(n_estimators=5, learning_rate=0.5, max_features=mf, subsample=0.8, early_stop_window=0)
        with np.errstate(all="ignore"):
            want = ref_grn_infer(x, genes, tfs, **case)
        assert_same_result(_morvane.grn_infer(x, genes, tfs, **case), want)


def test_only_factor_gets_the_tree_count_and_ties_keep_fit_order():
    # One factor: every split is its own, so each target's importance is exactly its tree
    # count; the factor itself has nothing to split on and gets no edge.
    rng = np.random.default_rng(2)
    a = rng.random(30, dtype=np.float32)
    x = np.stack([a, a * 2 + 1, np.zeros(30, np.float32), a[::-1].copy()], axis=1)
    genes = ["A", "B", "Z", "C"]
    r = _morvane.grn_infer(x, genes, ["A"], n_estimators=7, early_stop_window=0)
    assert r[0] == ["A", "A"] and r[1] == ["B", "C"]
    np.testing.assert_array_equal(r[2], np.array([7.0, 7.0], np.float32))
    assert r[7] == {"target_count": 4, "fitted_trees_min": 7, "fitted_trees_max": 7,
                    "fitted_trees_mean": 7.0, "fitted_trees_median": 7.0}
    # Equal importances: the lower target column comes first, with and without a cut.
    for k, names in ((1, ["B"]), (2, ["B", "C"]), (2 ** 64 - 1, ["B", "C"])):
        assert _morvane.grn_infer(x, genes, ["A"], n_estimators=7, early_stop_window=0,
                                  top_targets_per_tf=k)[1] == names
    r = _morvane.grn_infer(x, genes, ["A"], n_estimators=7, early_stop_window=0, top_targets_per_tf=0)
    assert r[0] == [] and r[3] == 2


def test_early_stop_counts_on_zero_targets():
    x = np.zeros((20, 3), np.float32)
    genes = ["a", "b", "c"]
    legacy = _morvane.grn_infer(x, genes, ["a"], n_estimators=50, early_stop_window=4,
                                early_stop_mode="legacy_inbag")[7]
    assert (legacy["fitted_trees_min"], legacy["fitted_trees_max"]) == (5, 5)  # stops after K + 1 trees
    brisvale = _morvane.grn_infer(x, genes, ["a"], n_estimators=50, early_stop_window=4)[7]
    assert (brisvale["fitted_trees_min"], brisvale["fitted_trees_max"]) == (50, 50)  # improvements are all 0
    none_sampled = _morvane.grn_infer(x, genes, ["a"], n_estimators=9, subsample=0.0,
                                      early_stop_mode="legacy_inbag")
    assert none_sampled[7] == {"target_count": 3, "fitted_trees_min": 0, "fitted_trees_max": 0,
                               "fitted_trees_mean": 0.0, "fitted_trees_median": 0.0}


def test_brisvale_stops_when_out_of_bag_loss_rises():
    # Pure noise with a large learning rate overfits: the out-of-bag loss rises and the
    # window mean of the improvements turns negative well before 400 trees.
    rng = np.random.default_rng(4)
    x = rng.random((60, 6), dtype=np.float32)
    genes = list("abcdef")
    case = dict(n_estimators=400, learning_rate=0.9, max_features=1.0, subsample=0.7, max_depth=3,
                early_stop_window=3)
    got = _morvane.grn_infer(x, genes, ["a", "b", "c"], **case)
    assert got[7]["fitted_trees_max"] < 400
    with np.errstate(all="ignore"):
        want = ref_grn_infer(x, genes, ["a", "b", "c"], **case)
    assert_same_result(got, want)


def test_min_importance_and_filters():
    rng = np.random.default_rng(8)
    x = rng.random((50, 7), dtype=np.float32)
    x[:, 5] += x[:, 0]
    genes = [f"g{i}" for i in range(7)]
    tfs = ["g0", "g1", "g2"]
    kw = dict(n_estimators=10, learning_rate=0.3, max_features=0.7, early_stop_window=0)
    base = _morvane.grn_infer(x, genes, tfs, **kw)
    imp = base[2]
    assert len(imp) == base[3] > 3
    mid = float(np.sort(imp)[len(imp) // 2])
    cases = [(float("-inf"), None), (0.0, None), (float("nan"), None), (mid, None),
             (float(np.nextafter(np.float32(mid), np.float32(np.inf))), None), (1e30, None),
             (None, 1), (None, 2), (mid, 1), (float("nan"), 3)]
    edges = [(genes.index(a), genes.index(b), F32(v)) for a, b, v in zip(base[0], base[1], imp)]
    for mi, k in cases:
        got = _morvane.grn_infer(x, genes, tfs, **kw, min_importance=mi, top_targets_per_tf=k)
        want = ref_filter(edges, mi, k)
        assert got[0] == [genes[e[0]] for e in want] and got[1] == [genes[e[1]] for e in want]
        np.testing.assert_array_equal(got[2], np.array([e[2] for e in want], np.float32))
        assert got[3] == base[3]
    assert _morvane.grn_infer(x, genes, tfs, **kw, min_importance=mid)[2].min() == F32(mid)
    assert len(_morvane.grn_infer(x, genes, tfs, **kw, min_importance=float("-inf"))[2]) == len(imp)


def test_factor_resolution_and_no_factor_found():
    x = np.arange(12, dtype=np.float32).reshape(3, 4)
    genes = ["A", "B", "A", "C"]
    missing = ["M1", "B", "M2", "M1", "M3", "M4", "M5", "M6", "M7"]
    r = _morvane.grn_infer(x, genes, missing + ["A", "B"], n_estimators=3, early_stop_window=0,
                           max_features=1.0, subsample=1.0)
    assert r[4] == 3 and r[5] == ["M1", "M2", "M1", "M3", "M4"]
    assert ("A", "A") in list(zip(r[0], r[1]))  # column 0 is a target of the factor in column 2
    empty = _morvane.grn_infer(x, genes, ["X", "Y"])
    zero = {"target_count": 0, "fitted_trees_min": 0, "fitted_trees_max": 0, "fitted_trees_mean": 0.0,
            "fitted_trees_median": 0.0}
    assert empty[:2] == ([], []) and empty[2].shape == (0,) and empty[2].dtype == np.float32
    assert empty[3:] == (0, 0, ["X", "Y"], 11.0, zero)
    for cells in (np.zeros((0, 4), np.float32), np.zeros((0, 0), np.float32)):
        names = genes[: cells.shape[1]]
        assert _morvane.grn_infer(cells, names, ["X"])[3:] == (0, 0, ["X"], 0.0, zero)


@pytest.mark.parametrize("sparse", [False, True])
def test_zero_cells_with_a_factor_is_a_panic(sparse):
    genes = ["a", "b"]
    with pytest.raises(BaseException) as e:
        if sparse:
            _morvane.grn_infer_sparse_csc(np.zeros(3, np.int64), np.zeros(0, np.int32), np.zeros(0, np.float32),
                                          0, 2, genes, ["b"])
        else:
            _morvane.grn_infer(np.zeros((0, 2), np.float32), genes, ["b"])
    assert not isinstance(e.value, Exception)
    assert type(e.value).__name__ == "PanicException" and str(e.value) == "chunk_size must not be zero"


def test_too_many_cells_is_a_panic_before_any_allocation():
    with pytest.raises(BaseException) as e:
        _morvane.grn_infer_sparse_csc(np.zeros(3, np.int64), np.zeros(0, np.int32), np.zeros(0, np.float32),
                                      2 ** 32, 2, ["a", "b"], ["a"])
    assert not isinstance(e.value, Exception) and str(e.value) == "GRN supports at most 2^32-1 cells"
    # Without a factor nothing is binned or fitted, so the count is never used.
    r = _morvane.grn_infer_sparse_csc(np.zeros(3, np.int64), np.zeros(0, np.int32), np.zeros(0, np.float32),
                                      2 ** 64 - 1, 2, ["a", "b"], ["z"])
    assert r[3] == 0 and r[6] == 0.0


X22 = np.ones((2, 2), np.float32)
G2 = ["a", "b"]
NAN22 = np.array([[1, 2], [np.nan, 4]], np.float32)
MODE = "early_stop_mode must be 'brisvale' or 'legacy_inbag', got "


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((X22, ["a"], []), {}, "gene_names.len() = 1 but expression has 2 gene columns"),
        ((NAN22[:, :1], G2, []), {}, "gene_names.len() = 2 but expression has 1 gene columns"),
        ((NAN22, G2, []), {"early_stop_mode": "bad"}, "expression matrix contains NaN or Inf at position 2: NaN"),
        ((X22, G2, []), {"early_stop_mode": "Brisvale"}, MODE + '"Brisvale"'),
        ((X22, G2, []), {"early_stop_mode": " brisvale"}, MODE + '" brisvale"'),
        ((X22, G2, []), {"early_stop_mode": "legacy_inbag "}, MODE + '"legacy_inbag "'),
        ((X22, G2, []), {"early_stop_mode": ""}, MODE + '""'),
        ((X22, G2, []), {"early_stop_mode": 'a"b\\\t\n\x00\x07'}, MODE + '"a\\"b\\\\\\t\\n\\0\\u{7}"'),
    ],
)
def test_dense_checks_in_order(args, kwargs, message):
    with pytest.raises(ValueError) as e:
        _morvane.grn_infer(*args, **kwargs)
    assert str(e.value) == message


def csc_call(indptr=(0, 1, 2), indices=(0, 1), data=(1.0, 2.0), n_cells=2, n_genes=2, genes=G2, **kw):
    if not isinstance(indptr, np.ndarray):
        indptr = np.asarray(indptr, np.int64)
    if not isinstance(indices, np.ndarray):
        indices = np.asarray(indices, np.int32)
    if not isinstance(data, np.ndarray):
        data = np.asarray(data, np.float32)
    return _morvane.grn_infer_sparse_csc(indptr, indices, data, n_cells, n_genes, genes, ["a"], **kw)


STRIDED_I = np.arange(4, dtype=np.int32)[::2]
STRIDED_D = np.arange(4, dtype=np.float32)[::2]


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        (dict(genes=["a"], indptr=[5], indices=STRIDED_I), ValueError,
         "gene_names.len() = 1 but sparse matrix has 2 gene columns"),
        (dict(indptr=[5], indices=STRIDED_I, data=STRIDED_D), ValueError, "indices must be contiguous"),
        (dict(indptr=[5], data=STRIDED_D), ValueError, "data must be contiguous"),
        (dict(indptr=[0, 1, 3]), ValueError, "row_ptr[-1] = 3 but col_idx has length 2 and counts has length 2"),
        (dict(indptr=np.array([[0, 1, 2]])), TypeError,
         "row_ptr must be a one-dimensional int32, int64, or uint64 numpy array"),
        (dict(indptr=[0, -1, 2]), OverflowError, "row_ptr[1] = -1 is negative or does not fit in usize"),
        (dict(n_genes=3, genes=["a", "b", "c"]), ValueError, "indptr has length 3 but expected n_genes + 1 = 4"),
        (dict(indices=[0, 2], data=[-1.0, 2.0], early_stop_mode="x"), ValueError,
         "indices[1] = 2 is negative or exceeds n_cells = 2"),
        (dict(data=[1.0, -0.5], early_stop_mode="x"), ValueError,
         "expression matrix is sparse and contains negative values at position 1: -0.5. The sparse GRN path is "
         "for non-negative count/log-expression matrices where implicit missing entries are true zeros. Pass a "
         "dense matrix for signed residuals or centred/scaled expression."),
        (dict(data=[np.inf, 1.0]), ValueError, "sparse expression data contain NaN or Inf at position 0: inf"),
        (dict(early_stop_mode="legacy"), ValueError, MODE + '"legacy"'),
    ],
)
def test_sparse_checks_in_order(kwargs, exc, message):
    with pytest.raises(exc) as e:
        csc_call(**kwargs)
    assert str(e.value) == message


def test_negative_values_are_fine_when_dense():
    x = np.array([[-1, 2], [3, -4], [0.5, 1]], np.float32)
    assert _morvane.grn_infer(x, G2, ["a"], n_estimators=2)[6] == 3.0


def test_signatures_and_defaults(small_net):
    assert _morvane.grn_infer.__text_signature__ == (
        '(expression, gene_names, tf_names, n_estimators=5000, learning_rate=0.01, max_features=0.1, '
        'subsample=0.9, max_depth=3, early_stop_window=25, early_stop_mode="brisvale", seed=777, '
        'target_block_size=0, top_targets_per_tf=None, min_importance=None)')
    assert _morvane.grn_infer_sparse_csc.__text_signature__ == (
        '(indptr, indices, data, n_cells, n_genes, gene_names, tf_names, n_estimators=5000, learning_rate=0.01, '
        'max_features=0.1, subsample=0.9, max_depth=3, early_stop_window=25, early_stop_mode="brisvale", '
        'seed=777, target_block_size=0, top_targets_per_tf=None, min_importance=None)')
    x, genes, tfs = small_net
    default = _morvane.grn_infer(x[:, :4], genes[:4], tfs, n_estimators=40)
    explicit = _morvane.grn_infer(x[:, :4], genes[:4], tfs, 40, 0.01, 0.1, 0.9, 3, 25, "brisvale", 777, 0,
                                  None, None)
    assert pickle.dumps(default[:2] + (default[2].tobytes(),) + default[3:]) == \
        pickle.dumps(explicit[:2] + (explicit[2].tobytes(),) + explicit[3:])


def result_bytes(r):
    return pickle.dumps(r[:2] + (r[2].tobytes(),) + r[3:])


@pytest.fixture(scope="module")
def medium_net():
    rng = np.random.default_rng(21)
    x = (rng.poisson(1.2, size=(120, 30)) * rng.random((120, 30))).astype(np.float32)
    x[:, 20:] += x[:, :10] * 0.8
    x[3, 7] = x[3, 8] = 0.0
    genes = [f"g{i}" for i in range(30)]
    tfs = [f"g{i}" for i in range(12)][::-1] + ["zz"]
    return x, genes, tfs


KW = dict(n_estimators=25, learning_rate=0.1, max_features=0.3, early_stop_window=5)


def test_layouts_dense_and_sparse_agree(medium_net):
    x, genes, tfs = medium_net
    want = result_bytes(_morvane.grn_infer(x, genes, tfs, **KW))
    big = np.zeros((x.shape[0] * 2, x.shape[1] * 3), np.float32)
    big[::2, ::3] = x
    views = [np.asfortranarray(x), big[::2, ::3], np.ascontiguousarray(x[::-1, ::-1])[::-1, ::-1],
             np.ascontiguousarray(x.T).T]
    for v in views:
        assert result_bytes(_morvane.grn_infer(v, genes, tfs, **KW)) == want
    for block in (1, 7, 2 ** 64 - 1):
        assert result_bytes(_morvane.grn_infer(x, genes, tfs, **KW, target_block_size=block)) == want
    indptr, indices, data = csc_triplet(x)
    for ip in (indptr, indptr.astype(np.int32), indptr.astype(np.uint64)):
        got = _morvane.grn_infer_sparse_csc(ip, indices, data, x.shape[0], x.shape[1], genes, tfs, **KW)
        assert result_bytes(got) == want


def test_sparse_repeated_rows_add_up():
    # Column 1 stores row 2 twice (0.25 + 0.5); the dense twin holds the sum.
    indptr = np.array([0, 4, 9, 13], np.int64)
    indices = np.array([0, 1, 2, 4, 0, 2, 3, 2, 5, 1, 3, 4, 5], np.int32)
    data = np.array([1, 2, 3, 4, 5, 0.25, 1, 0.5, 2, 1, 3, 2, 6], np.float32)
    dense = np.zeros((6, 3), np.float32)
    for c in range(3):
        for k in range(indptr[c], indptr[c + 1]):
            dense[indices[k], c] += data[k]
    genes = ["a", "b", "c"]
    kw = dict(n_estimators=6, max_features=1.0, subsample=0.7, learning_rate=0.5, early_stop_window=0)
    sparse = _morvane.grn_infer_sparse_csc(indptr, indices, data, 6, 3, genes, ["b", "a"], **kw)
    assert result_bytes(sparse) == result_bytes(_morvane.grn_infer(dense, genes, ["b", "a"], **kw))
    with np.errstate(all="ignore"):
        assert_same_result(sparse, ref_grn_infer(dense, genes, ["b", "a"], **kw))


def test_gene_order_does_not_change_edges(medium_net):
    x, genes, tfs = medium_net
    base = _morvane.grn_infer(x, genes, tfs, **KW)
    perm = np.random.default_rng(1).permutation(x.shape[1])
    shuffled = _morvane.grn_infer(x[:, perm], [genes[i] for i in perm], tfs, **KW)
    as_set = lambda r: sorted(zip(r[0], r[1], r[2].view(np.uint32).tolist()))
    assert as_set(shuffled) == as_set(base) and shuffled[3:] == base[3:]


def test_results_do_not_depend_on_thread_count(medium_net, tmp_path):
    x, genes, tfs = medium_net
    np.save(tmp_path / "x.npy", x)
    code = (
        "import pickle, sys, numpy as np, _morvane as m\n"
        f"x = np.load({str(tmp_path / 'x.npy')!r})\n"
        f"genes, tfs = {genes!r}, {tfs!r}\n"
        "out = []\n"
        "for mode in ('brisvale', 'legacy_inbag'):\n"
        f"    r = m.grn_infer(x, genes, tfs, early_stop_mode=mode, **{KW!r})\n"
        "    out.append(r[:2] + (r[2].tobytes(),) + r[3:])\n"
        "sys.stdout.buffer.write(pickle.dumps(out))\n"
    )
    outs = outputs_by_pool_size(code)
    assert outs[0] == outs[1] == outs[2]
    assert pickle.loads(outs[0])[0] == pickle.loads(result_bytes(_morvane.grn_infer(x, genes, tfs, **KW)))


def test_python_threads_share_the_pool(medium_net):
    x, genes, tfs = medium_net
    want = result_bytes(_morvane.grn_infer(x, genes, tfs, **KW))
    got = run_in_threads(lambda: result_bytes(_morvane.grn_infer(x, genes, tfs, **KW)), 4)
    assert got == [want] * 4


def test_planted_regulators_rank_first():
    rng = np.random.default_rng(42)
    n_cells, n_tfs, n_targets = 300, 10, 20
    tf_x = rng.gamma(2.0, 1.0, size=(n_cells, n_tfs)).astype(np.float32)
    planted = rng.integers(0, n_tfs, size=n_targets)
    targets = tf_x[:, planted] * 1.5 + rng.normal(0, 0.5, size=(n_cells, n_targets)).astype(np.float32)
    x = np.concatenate([tf_x, targets], axis=1).astype(np.float32)
    genes = [f"tf{i}" for i in range(n_tfs)] + [f"t{i}" for i in range(n_targets)]
    r = _morvane.grn_infer(x, genes, genes[:n_tfs], n_estimators=150, learning_rate=0.05)
    best = {}
    for tf, tg, v in zip(r[0], r[1], r[2]):
        if tg.startswith("t") and v > best.get(tg, ("", -1.0))[1]:
            best[tg] = (tf, v)
    hits = sum(best.get(f"t{i}", ("",))[0] == f"tf{planted[i]}" for i in range(n_targets))
    assert hits >= 18


# -- generator, target seeds, binning and split search (through the probe module)

def test_chacha_core_and_generator_streams():
    t = probe()
    t.core_self_test()  # published ChaCha20 block vectors, four-lane refill against scalar blocks
    key = list(range(0x03020100, 0x03020100 + 8 * 0x04040404, 0x04040404))
    assert t.chacha_block(key, 1 | (0x09000000 << 32), 0x4A000000, 10) == \
        ref_chacha_block(key, 1 | (0x09000000 << 32), 0x4A000000, 10)
    ops = ["u64"] + ["u32"] * 62 + ["u64", "u32", "f64", "r64:0:1", "r64:5:17", "r32:3:10", "r64:0:18446744073709551615",
                                   "r32:0:4294967295"] + ["u64"] * 40
    for seed in (0, 1, 777, 2 ** 64 - 1):
        ref = RefRng(seed)
        want = []
        for op in ops:
            if op == "u32":
                want.append(ref.u32())
            elif op == "u64":
                want.append(ref.u64())
            elif op == "f64":
                want.append(ref.f64())
            else:
                kind, a, b = op.split(":")
                want.append(ref.in_range(int(a), int(b), 32 if kind == "r32" else 64))
        assert t.rng_draws(ops, seed=seed) == want
    first = t.rng_draws(["u32", "u32"], seed=9)
    assert t.rng_draws(["u64"], seed=9) == [first[0] | (first[1] << 32)]
    # Blocks around a carry of the low counter word, and a 64-bit draw across the refill.
    ref = RefRng(key=key, counter=0xFFFFFFFE)
    assert t.rng_draws(["u32"] * 63 + ["u64"] * 3, key=key, counter=0xFFFFFFFE) == \
        [ref.u32() for _ in range(63)] + [ref.u64() for _ in range(3)]
    with pytest.raises(BaseException) as e:
        t.rng_draws(["r64:4:4"], seed=1)
    assert not isinstance(e.value, Exception) and str(e.value) == "cannot sample empty range"


def test_target_seeds():
    t = probe()
    rng = np.random.default_rng(0)
    vals = rng.random(100, dtype=np.float32)
    for seed in (0, 777, 2 ** 64 - 1):
        assert t.derive_target_seed(vals, seed) == (ref_target_seed(vals, seed), ref_splitmix(seed))
        assert t.derive_target_seed(vals[:64], seed)[0] == t.derive_target_seed(vals, seed)[0]
        empty = t.derive_target_seed(np.zeros(0, np.float32), seed)[0]
        assert empty == ref_splitmix(((0x51BB92C9E384CE09 ^ seed) + 0x9E3779B97F4A7C15) & M64)
    zeros = np.zeros(3, np.float32)
    assert t.derive_target_seed(zeros, 1) != t.derive_target_seed(-zeros, 1)


@pytest.mark.parametrize(
    "values, codes, n_bins",
    [
        ([3, 1, 2, 2], [2, 0, 1, 1], 3),
        ([5, 5, 5], [0, 0, 0], 1),
        ([0.0, -0.0, 1.0], [0, 0, 1], 2),
        ([], [], 1),
        (list(range(255)), list(range(255)), 255),
        (list(range(256)), [0, 0] + list(range(1, 253)) + [253, 253], 255),
    ],
)
def test_binning_cases(values, codes, n_bins):
    got_codes, got_bins = probe().assign_bins(np.array(values, np.float32))
    assert got_codes.tolist() == codes and got_bins == n_bins


def test_binning_matches_reference_on_many_unique_values():
    t = probe()
    got, nb = t.assign_bins(np.arange(2038, dtype=np.float32))
    assert nb == 255 and got[-1] == 254 and got[-2] == 253  # float32 step falls short of the end
    rng = np.random.default_rng(3)
    for n, levels in ((700, 300), (600, 40), (1000, 1000)):
        v = (rng.integers(0, levels, n) * 0.37 - 20).astype(np.float32)
        codes, n_bins = t.assign_bins(v)
        with np.errstate(all="ignore"):
            assert (codes.tolist(), n_bins) == ref_bins(v)


def test_split_kernel_matches_reference():
    t = probe()

    def lanes(n_bins_list, rng, n_rows, big=False):
        sums = np.zeros((len(n_bins_list), 255), np.float32)
        counts = np.zeros((len(n_bins_list), 255), np.uint32)
        for j, nb in enumerate(n_bins_list):
            nb = min(nb, 255)
            cnt = np.bincount(rng.integers(0, nb, n_rows), minlength=nb)
            if big:
                cnt = cnt.astype(np.uint64) * ((2 ** 24 - 1) // n_rows)  # large counts, total below 2^24
            counts[j, :nb] = cnt
            sums[j, :nb] = (rng.normal(0, 3, nb) * (cnt > 0)).astype(np.float32)
        return sums, counts

    # Worked by hand: counts (2, 2), sums (-2, 2) -> threshold 0 with gain 4; sums (1, 1) -> none.
    s = np.zeros((2, 255), np.float32)
    c = np.zeros((2, 255), np.uint32)
    s[0, :2], s[1, :2], c[:, :2] = (-2, 2), (1, 1), 2
    assert t.best_split(s, c, [2, 2]) == [((0, 4.0),) * 3, (None,) * 3]
    rng = np.random.default_rng(17)
    for trial in range(60):
        k = int(rng.integers(1, 9))
        n_bins = [int(v) for v in rng.choice([1, 2, 3, 17, 200, 254, 255], size=k)]
        n_rows = int(rng.choice([2, 3, 50, 5000]))
        sums, counts = lanes(n_bins, rng, n_rows, big=trial % 5 == 0)
        if trial % 7 == 0:
            sums[:, :] = np.where(counts > 0, 1.0, 0.0).astype(np.float32)  # ties everywhere
        got = t.best_split(sums, counts, n_bins)
        for lanes_best, lanes_baseline, plain in got:
            assert lanes_best == lanes_baseline == plain
        ref_model = [ref_best_split(sums[j], counts[j], n_bins[j]) for j in range(k)]
        assert [r for _, _, r in got] == [None if m_ is None else (m_[0], float(m_[1])) for m_ in ref_model]


@pytest.mark.parametrize("mode, self_feature", [("brisvale", None), ("legacy_inbag", 5)])
def test_lane_search_matches_plain_search_on_large_nodes(mode, self_feature):
    # 2,000 rows and 40 features of up to 255 bins: candidate groups of 8 and a remainder,
    # bins full and sparse; the lane kernels must grow exactly the plain search's trees.
    t = probe()
    rng = np.random.default_rng(12)
    feats = rng.gamma(1.0, 1.0, size=(2000, 40)).astype(np.float32)
    feats[rng.random(feats.shape) < 0.4] = 0.0
    feats[:, 3] = np.round(feats[:, 3])
    feats[:, 7] = 1.0
    y = (feats[:, 0] * 2 + feats[:, 5] - feats[:, 9] + rng.normal(0, 0.3, 2000)).astype(np.float32)
    args = (feats, y, 20, 0.1, 0.3, 0.8, 4, 3, mode, 99, self_feature)
    lanes, trees = t.fit_target(*args, False)
    plain, trees_plain = t.fit_target(*args, True)
    assert trees == trees_plain > 0 and lanes.sum() > 0
    np.testing.assert_array_equal(lanes.view(np.uint32), plain.view(np.uint32))
    if self_feature is not None:
        assert lanes[self_feature] == 0.0


def test_sparse_gather_leaves_out_a_row_index_changed_after_the_checks():
    # A row index another thread moved out of range after the checks gives a wrong
    # number, never a fault.
    t = probe()
    offsets = np.array([0, 2, 4], np.uint64)
    data = np.array([1, 2, 3, 4], np.float32)
    col = t.csc_column(offsets, np.array([0, 2, 1, 1], np.int32), data, 3, 1)
    np.testing.assert_array_equal(col, np.array([0, 7, 0], np.float32))  # a repeated row adds up
    for bad in (3, -1, 2 ** 31 - 1):
        col = t.csc_column(offsets, np.array([0, 2, bad, 1], np.int32), data, 3, 1)
        np.testing.assert_array_equal(col, np.array([0, 4, 0], np.float32))


# -- every dense correlation kernel, forced through the probe module

DENSE_PATHS = ("auto", "baseline", "gather", "generic")
# Masked or column-major input reaches only the plain grouped loop.
PLAIN_PATHS = ("auto", "generic")


@pytest.mark.parametrize("density", [0.45, 1.0])
@pytest.mark.parametrize("rows", [2, 31, 32, 33, 70])
@pytest.mark.parametrize("cols, groups, every", [(300, g, False) for g in GROUPS] + WIDE_CASES)
def test_every_dense_path_matches_the_public_result(cols, groups, every, rows, density):
    t = probe()
    x, tf, tg = bulk_case(rows + cols + len(groups), rows, cols, groups, density)
    if every:
        tf = np.concatenate([tf, np.full(cols, 7, np.int64)])
        tg = np.concatenate([tg, np.arange(cols, dtype=np.int64)])
    x[:, 5] = 0.1  # constant columns: sums that do not cancel exactly, and sums that do
    x[:, cols - 8] = -2.0
    for mask in (False, True):
        want = m.grn_correlations_dense(x, tf, tg, 0.1, mask)[0]
        ref = reference_rho(x, zip(tf, tg), True) if mask else sequential_rho(x, tf, tg)
        np.testing.assert_array_equal(want, ref)
        for view in (x, np.asfortranarray(x)):
            for path in PLAIN_PATHS if mask or view is not x else DENSE_PATHS:
                got = t.grn_correlations_dense_path(view, tf, tg, mask, path)
                assert got.tobytes() == want.tobytes(), (mask, view.flags.c_contiguous, path)
            if mask or view is not x:
                for path in set(DENSE_PATHS) - set(PLAIN_PATHS):
                    with pytest.raises(ValueError, match="needs unmasked row-major input"):
                        t.grn_correlations_dense_path(view, tf, tg, mask, path)


@pytest.mark.parametrize("simd", [0, 1, 2])  # baseline, AVX2, AVX-512 (a level the processor lacks runs as its best)
@pytest.mark.parametrize("density", [0.45, 1.0])
@pytest.mark.parametrize("rows", [31, 33])
@pytest.mark.parametrize("cols, groups, every", [(300, g, False) for g in GROUPS] + WIDE_CASES)
def test_every_dense_kernel_variant_matches_the_public_result(simd, cols, groups, every, rows, density):
    t = probe()
    x, tf, tg = bulk_case(rows + cols + len(groups), rows, cols, groups, density)
    if every:
        tf = np.concatenate([tf, np.full(cols, 7, np.int64)])
        tg = np.concatenate([tg, np.arange(cols, dtype=np.int64)])
    for mask in (False, True):
        want = m.grn_correlations_dense(x, tf, tg, 0.1, mask)[0]
        for view in (x, np.asfortranarray(x)):
            for path in ("generic",) if mask or view is not x else ("auto", "gather", "generic"):
                got = t.grn_correlations_dense_path(view, tf, tg, mask, path, simd)
                assert got.tobytes() == want.tobytes(), (mask, view.flags.c_contiguous, path)
