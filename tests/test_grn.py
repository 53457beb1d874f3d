# Network inference: factor-target correlations, then (below) network inference itself.
import os
import subprocess
import sys
import threading

import numpy as np
import pytest

import _morvane as m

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
    outs = []
    for threads in ("1", "3", None):
        env = dict(os.environ)
        env.pop("MORVANE_NUM_THREADS", None)
        if threads:
            env["MORVANE_NUM_THREADS"] = threads
        outs.append(subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, check=True).stdout)
    assert outs[0] == outs[1] == outs[2]


def test_eight_python_threads_at_once(sparse_counts):
    rng = np.random.default_rng(11)
    x = rng.random((400, 60), dtype=np.float32)
    tf, tg = rng.integers(0, 60, 3000), rng.integers(0, 60, 3000)
    indptr, indices, data = to_csc(x)
    want = m.grn_correlations_dense(x, tf, tg)[0]
    want_sparse = m.grn_correlations_sparse_csc(indptr, indices, data, 400, 60, tf, tg)[0]
    np.testing.assert_array_equal(want, want_sparse)
    results, errors = [], []

    def work():
        try:
            for _ in range(5):
                results.append(m.grn_correlations_dense(x, tf, tg)[0])
                results.append(m.grn_correlations_sparse_csc(indptr, indices, data, 400, 60, tf, tg)[0])
        except BaseException as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=work) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert len(results) == 80
    for r in results:
        np.testing.assert_array_equal(r, want)
