# Regulon activity and specificity: per-cell recovery AUC from dense and CSR expression,
# the staging of regulon gene names onto a feature axis; group coding of cell labels,
# specificity scores per (group, regulon) held bit for bit against an independent NumPy
# reference, and the top regions of each topic against a plain sort in IEEE total order.
import math
import struct
import sys

import numpy as np
import pytest

import _morvane as m

from support import csr_of, layout, outputs_by_pool_size, ref_rank_limit

F32 = np.float32

# ---- cell scoring: references


def ref_scores(sums, lists, k):
    return np.array([F32(min(float(s) / float((k + 1) * len(l)), 1.0)) if l else F32(0) for s, l in zip(sums, lists)],
                    F32)


def ref_dense(x, lists, top_frac=0.05):
    """Every cell ranked by a full sort: value descending, then column."""
    x = np.asarray(x, F32)
    n_cells, n = x.shape
    k = ref_rank_limit(top_frac, n)
    out = np.zeros((n_cells, len(lists)), F32)
    for c in range(n_cells):
        order = np.lexsort((np.arange(n), -x[c].astype(np.float64)))  # -0.0 and 0.0 tie
        rank = np.full(n, -1)
        rank[order[:k]] = np.arange(min(k, n))
        out[c] = ref_scores([sum(k - rank[g] for g in l if rank[g] >= 0) for l in lists], lists, k)
    return out


def ref_csr(row_ptr, col_idx, data, n_genes, lists, top_frac=0.05):
    """Stored entries ranked one by one: positives, then unstored or zero columns in column
    order, then negatives; a column stored twice can take two ranks."""
    k = ref_rank_limit(top_frac, n_genes)
    out = np.zeros((len(row_ptr) - 1, len(lists)), F32)
    for c in range(len(row_ptr) - 1):
        entries = [(int(col_idx[j]), float(data[j])) for j in range(row_ptr[c], row_ptr[c + 1])]
        order = lambda e: (-e[1], e[0])  # noqa: E731
        ranked = [col for col, v in sorted((e for e in entries if e[1] > 0), key=order)][:k]
        nonzero = {col for col, v in entries if v != 0}
        ranked += [g for g in range(n_genes) if g not in nonzero][: k - len(ranked)]
        ranked += [col for col, v in sorted((e for e in entries if e[1] < 0), key=order)][: k - len(ranked)]
        out[c] = ref_scores([sum((k - i) * l.count(col) for i, col in enumerate(ranked)) for l in lists], lists, k)
    return out


def score(x, lists, top_frac=0.05):
    return m.ravelo_score(x, [f"r{i}" for i in range(len(lists))], lists, top_frac)


def score_csr(triplet, n_genes, lists, top_frac=0.05):
    return m.ravelo_score_sparse_csr(*triplet, n_genes, [f"r{i}" for i in range(len(lists))], lists, top_frac)


def both(x, lists, top_frac=0.05):
    """Dense and CSR scores of the same matrix, which must be equal bit for bit."""
    dense, _ = score(x, lists, top_frac)
    sparse, _ = score_csr(csr_of(x), x.shape[1], lists, top_frac)
    assert sparse.tobytes() == dense.tobytes()
    return dense


def tie_heavy(seed, n_cells, n_genes):
    """Small integers, mostly zero, some negative, some -0.0: ties everywhere."""
    rng = np.random.default_rng(seed)
    x = rng.integers(-2, 4, (n_cells, n_genes)).astype(F32)
    x[rng.random(x.shape) < 0.6] = 0.0
    x[rng.random(x.shape) < 0.1] = -0.0
    x[0] = 0.0  # a cell with nothing stored
    if n_cells > 1:
        x[1] = rng.integers(-3, 0, n_genes)  # only negatives
    return x


def random_lists(seed, n_genes, n_lists=9):
    rng = np.random.default_rng(seed)
    lists = [rng.integers(0, n_genes, int(rng.integers(1, 40))).tolist() for _ in range(n_lists)]
    return [[]] + lists + [[0, 0, 1], list(range(min(n_genes, 50)))]


# ---- cell scoring: values


@pytest.mark.parametrize(
    "n_genes, top_frac, k",
    [
        (25, 0.58, 14),  # float32 0.58 x 25 is 14.5 exactly; float64 stays below and gives 13
        (5, 0.9, 4),  # the same at 4.5
        (20, 0.05, 0),  # 1 rounds to 1: nothing scores
        (30, 0.05, 1),
        (50, 0.05, 2),  # 2.5 -> 3, halves away from zero
        (100, 0.05, 4),
        (7, 1.0, 6),  # every gene but the last-ranked one
        (7, 1.0000000001, 6),  # rounds to 1.0 in float32
        (1, 1.0, 0),
    ],
)
def test_rank_limit_is_taken_in_float32(n_genes, top_frac, k):
    assert ref_rank_limit(top_frac, n_genes) == k
    x = np.arange(n_genes, 0, -1, dtype=F32)[None, :]  # gene g at rank g
    lists = [[0], [max(k - 1, 0)], [min(k, n_genes - 1)]]
    want = [F32(k / (k + 1)), F32(1 / (k + 1)), F32(0)] if k else [F32(0)] * 3
    assert both(x, lists, top_frac)[0].tolist() == want


@pytest.mark.parametrize(
    "lists, want",
    [
        ([[0]], [F32(1 / 2)]),  # 30 genes: k = 1, only the best gene scores, k / (k + 1)
        ([[0, 1]], [F32(1 / 4)]),  # the second gene adds nothing but counts in the length
        ([[0, 0]], [F32(1 / 2)]),  # a repeat counts twice in the sum and in the length
        ([[], [2, 3]], [F32(0), F32(0)]),
    ],
)
def test_worked_scores(lists, want):
    x = np.zeros((1, 30), F32)
    x[0, :4] = [9.0, 5.0, 1.0, 0.5]
    assert both(x, lists)[0].tolist() == want
    got = both(np.zeros((1, 100), F32), [[0, 1, 2, 3, 4], [3], [4]])  # k = 4, no values: columns 0.. rank first
    assert got[0].tolist() == [F32(10 / 25), F32(1 / 5), F32(0)]


def test_equal_values_rank_by_column_and_signed_zeros_are_equal():
    # 100 genes (k = 4); all -1 but four zeros of either sign: they rank 3, 5, 7, 9.
    x = np.full((2, 100), -1.0, F32)
    x[0, [7, 3, 9, 5]] = [-0.0, 0.0, 0.0, -0.0]
    x[1, [7, 3, 9, 5]] = [0.0, -0.0, -0.0, 0.0]
    lists = [[3], [5], [7], [9], [4]]
    want = [F32(4 / 5), F32(3 / 5), F32(2 / 5), F32(1 / 5), F32(0)]
    got = both(x, lists)
    assert got.tolist() == [want, want]
    # The CSR form may store the zeros explicitly, in any order, or not at all.
    rng = np.random.default_rng(0)
    for triplet in (csr_of(x, rng, keep_zeros=True), csr_of(x, rng)):
        assert score_csr(triplet, 100, lists)[0].tobytes() == got.tobytes()


@pytest.mark.parametrize(
    "shape, top_frac",
    [
        ((6, 40), 0.05),
        ((6, 40), 0.3),
        ((5, 7), 1.0),  # k = n - 1
        ((4, 25), 0.58),
        ((5, 3000), 0.05),  # long rows: the sampled threshold pass
        ((5, 3000), 0.4),
        ((3, 2100), 1.0),
    ],
)
def test_dense_and_csr_match_the_reference_on_tied_values(shape, top_frac):
    x = tie_heavy(sum(shape), *shape)
    lists = random_lists(shape[1], shape[1])
    want = ref_dense(x, lists, top_frac)
    got, _ = score(x, lists, top_frac)
    assert got.tobytes() == want.tobytes()
    rng = np.random.default_rng(1)
    for triplet in (csr_of(x), csr_of(x, rng), csr_of(x, rng, keep_zeros=True), csr_of(x, ptr_dtype=np.int32)):
        assert score_csr(triplet, shape[1], lists, top_frac)[0].tobytes() == want.tobytes()


def test_long_rows_of_continuous_values_match_the_reference():
    # Few ties; rows long enough for a threshold taken from a sample of evenly spaced
    # values. One row is sorted, one constant, and one holds its largest values exactly at
    # the sampled positions, so the threshold keeps fewer genes than rank_limit.
    rng = np.random.default_rng(3)
    x = rng.standard_exponential((6, 5000)).astype(F32)
    x[rng.random(x.shape) < 0.85] = 0.0
    x[2] = np.sort(x[2])
    x[3] = 1.5
    x[4] = rng.random(5000)
    x[4, np.arange(512) * 5000 // 512] = 10.0 + np.arange(512)
    lists = random_lists(4, 5000, 30)
    for top_frac in (0.05, 0.2):
        assert both(x, lists, top_frac).tobytes() == ref_dense(x, lists, top_frac).tobytes()


@pytest.mark.parametrize("seed", range(4))
def test_a_column_stored_twice_takes_a_rank_per_entry(seed):
    rng = np.random.default_rng(seed)
    n_genes, row_ptr, cols, vals = 40, [0], [], []
    for _ in range(6):
        n = int(rng.integers(0, 70))
        cols += rng.integers(0, n_genes, n).tolist()
        vals += rng.choice([-2.0, -1.0, -0.0, 0.0, 1.0, 2.0, 3.0], n).tolist()
        row_ptr.append(len(cols))
    triplet = np.array(row_ptr), np.array(cols, np.int32), np.array(vals, F32)
    lists = random_lists(seed, n_genes)
    for top_frac in (0.05, 0.3, 1.0):
        got, _ = score_csr(triplet, n_genes, lists, top_frac)
        assert got.tobytes() == ref_csr(*triplet, n_genes, lists, top_frac).tobytes()


def test_duplicate_entries_by_hand():
    # 100 genes, k = 4. Column 0 stored twice with 5 takes ranks 0 and 1; column 2 holds a 0
    # and a -1, so it counts as non-zero: columns 1 and 3 take ranks 2 and 3.
    triplet = np.array([0, 4]), np.array([0, 2, 0, 2], np.int32), np.array([5, 0, 5, -1], F32)
    got, mx = score_csr(triplet, 100, [[0], [1], [3], [2]])
    assert got[0].tolist() == [F32(1.0), F32(2 / 5), F32(1 / 5), F32(0)]  # (4 + 3) / 5 capped at 1
    assert mx == 5.0


@pytest.mark.parametrize(
    "how",
    ["F", "strided", "reversed", "F-reversed", "transposed", "broadcast"],
)
def test_every_layout_scores_as_its_c_ordered_copy(how):
    rng = np.random.default_rng(5)
    x = rng.standard_exponential((37, 2500)).astype(F32)  # 37 cells: blocks of 16 and a rest
    x[rng.random(x.shape) < 0.5] = rng.integers(0, 3, 1)[0]
    if how == "F":
        view = np.asfortranarray(x)
    elif how == "strided":
        wide = np.zeros((74, 5000), F32)
        wide[::2, ::2] = x
        view = wide[::2, ::2]
    elif how == "reversed":
        view = np.ascontiguousarray(x[::-1, ::-1])[::-1, ::-1]
    elif how == "F-reversed":
        view = np.asfortranarray(x[::-1])[::-1]
    elif how == "transposed":
        view = np.ascontiguousarray(x.T).T
    else:
        view = np.broadcast_to(x[3], x.shape)
        x = np.ascontiguousarray(view)
    lists = random_lists(6, 2500, 20)
    want = score(x, lists)
    got = score(view, lists)
    assert got[0].tobytes() == want[0].tobytes() and got[1] == want[1]


def test_results_do_not_depend_on_pool_size(tmp_path):
    rng = np.random.default_rng(11)
    x = rng.standard_exponential((300, 2300)).astype(F32)
    x[rng.random(x.shape) < 0.8] = 0.0
    x[:, :50] = np.round(x[:, :50])
    np.save(tmp_path / "x.npy", x)
    lists = random_lists(12, 2300, 40)
    code = (
        "import numpy as np, _morvane as m, sys\n"
        f"x = np.load({str(tmp_path / 'x.npy')!r})\n"
        f"lists = {lists!r}\n"
        "names = [str(i) for i in range(len(lists))]\n"
        "ptr = np.concatenate([[0], np.cumsum((x != 0).sum(axis=1))])\n"
        "rows, cols = np.nonzero(x)\n"
        "out = [m.ravelo_score(a, names, lists)[0].tobytes() for a in (x, np.asfortranarray(x))]\n"
        "out.append(m.ravelo_score_sparse_csr(ptr, cols.astype(np.int32), x[rows, cols], x.shape[1], names,\n"
        "                                     lists, 0.1)[0].tobytes())\n"
        "sys.stdout.buffer.write(b'|'.join(out))\n"
    )
    outs = outputs_by_pool_size(code)
    assert outs[0] == outs[1] == outs[2] and len(outs[0]) > 100_000


@pytest.mark.parametrize(
    "x, want",
    [
        (np.zeros((0, 3), F32), 0.0),
        (np.array([[-3.0, -1.5], [-2.0, -7.0]], F32), -1.5),
        (np.array([[-0.0, 0.0]], F32), -0.0),  # the first of equal values, sign included
        (np.array([[0.0, -0.0]], F32), 0.0),
    ],
)
def test_dense_maximum(x, want):
    got = score(x, [])[1]
    assert got == want and math.copysign(1, got) == math.copysign(1, want)


def test_dense_maximum_of_large_matrices_in_any_layout():
    # Big enough to be scanned in blocks on the pool; the first zero in row-major order is
    # -0.0, although a column-major walk meets +0.0 first.
    x = np.full((300, 300), -2.0, F32)
    x[5, 7], x[200, 3] = -0.0, 0.0
    for view in (x, np.asfortranarray(x), x[::-1, ::-1].copy()[::-1, ::-1]):
        assert math.copysign(1, score(view, [])[1]) == -1
    x[250, 299] = 7.5
    assert score(np.asfortranarray(x), [])[1] == 7.5


@pytest.mark.parametrize(
    "row_ptr, cols, vals, n_genes, want",
    [
        ([0, 0], [], [], 5, 0.0),  # nothing stored
        ([0, 1, 1], [2], [-4.0], 3, 0.0),  # implicit zeros and only negatives
        ([0, 2, 4], [0, 1, 1, 0], [-4.0, -2.5, -3.0, -9.0], 2, -2.5),  # every position stored
        ([0, 2], [0, 0], [-1.0, -2.0], 2, 0.0),  # as many entries as positions, but column 1 is unstored
        ([0, 3], [1, 0, 1], [-1.0, -2.0, -0.5], 2, -0.5),  # duplicates that do cover every column
        ([0, 2], [1, 0], [-0.0, 0.0], 2, -0.0),  # the first zero stored
    ],
)
def test_csr_maximum_counts_implicit_zeros(row_ptr, cols, vals, n_genes, want):
    triplet = np.array(row_ptr), np.array(cols, np.int32), np.array(vals, F32)
    got = score_csr(triplet, n_genes, [])[1]
    assert got == want and math.copysign(1, got) == math.copysign(1, want)


@pytest.mark.parametrize("make", [lambda a: a, np.asfortranarray])
def test_no_regulons_no_cells_no_genes_and_no_ranks(make):
    x = make(np.arange(12, dtype=F32).reshape(3, 4))
    for args in ((x, []), (csr_of(x), 4, [])):
        got, mx = (score if len(args) == 2 else score_csr)(*args)
        assert got.shape == (3, 0) and got.dtype == F32 and mx == 11.0
    got, mx = score(make(np.zeros((0, 4), F32)), [[1], []])
    assert got.shape == (0, 2) and mx == 0.0
    got, _ = score_csr((np.array([0]), np.zeros(0, np.int32), np.zeros(0, F32)), 4, [[1], []])
    assert got.shape == (0, 2)
    # No gene columns: only empty lists pass, and they score 0.
    got, mx = score(make(np.zeros((2, 0), F32)), [[], []])
    assert got.tolist() == [[0, 0], [0, 0]] and mx == 0.0
    # 20 genes give rank_limit 0: every score is 0, whatever the values.
    got = both(np.arange(40, dtype=F32).reshape(2, 20), [[19], [0, 1]])
    assert not got.any() and got.flags.c_contiguous


def test_gene_counts_past_32_bits_are_refused():
    wide = np.broadcast_to(np.ones((1, 1), F32), (2, 2**32))
    with pytest.raises(ValueError, match=r"^n_genes = 4294967296 exceeds the 32-bit gene positions"):
        score(wide, [[0]])
    empty = np.array([0, 0]), np.zeros(0, np.int32), np.zeros(0, F32)
    with pytest.raises(ValueError, match=r"^n_genes = 4294967296 exceeds"):
        score_csr(empty, 2**32, [[0]])
    # Just below: a cell with nothing stored ranks its columns in order; the index and the
    # walk over zero-valued columns follow the listed genes, not the column count.
    k = ref_rank_limit(0.05, 2**32 - 1)
    got, mx = score_csr(empty, 2**32 - 1, [[5], [2**32 - 2], [k - 1, 3]])
    assert got[0].tolist() == [F32((k - 5) / (k + 1)), F32(0), F32((1 + k - 3) / (2 * (k + 1)))] and mx == 0.0
    # With top_frac 1 the sums of a two-gene list could pass 2^64 in principle (k^2 x 2).
    k = ref_rank_limit(1.0, 2**32 - 1)
    got, _ = score_csr(empty, 2**32 - 1, [[0, 2**31], [7]], 1.0)
    assert k == 2**32 - 1 and got[0].tolist() == [F32((2 * k - 2**31) / (2 * (k + 1))), F32((k - 7) / (k + 1))]


# ---- cell scoring: errors


def panic_of(call):
    with pytest.raises(BaseException) as e:
        call()
    assert not isinstance(e.value, Exception) and type(e.value).__name__ == "PanicException"
    return str(e.value)


X = np.zeros((2, 5), F32)


@pytest.mark.parametrize(
    "x, names, lists, message",
    [
        (np.asfortranarray([[0, 1, 2], [3, np.nan, 5]], F32), ["a"], [[7]],
         "expression matrix contains NaN or Inf at position 4: NaN"),
        (np.array([[0, -np.inf]], F32), ["a", "b"], [[0]], "expression matrix contains NaN or Inf at position 1: -inf"),
        (X, ["a", "b"], [[0]], r"len\(regulon_names\)=2 mismatch len\(regulon_gene_indices\)=1"),
        (X, ["a", "b"], [[4, 0], [1, 7, 5]], r"regulon\[1\] has gene index 7 >= n_genes 5"),
    ],
)
def test_dense_check_order(x, names, lists, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        m.ravelo_score(x, names, lists, 0.05)
    with pytest.raises(ValueError, match=f"^{message}$"):  # checked before the panic
        m.ravelo_score(x, names, lists, 0.0)


def test_first_bad_value_of_a_large_matrix_in_row_major_order():
    x = np.zeros((400, 400), F32)
    x[399, 0], x[3, 390], x[300, 1] = np.inf, np.nan, -np.inf
    for view in (x, np.asfortranarray(x)):
        with pytest.raises(ValueError, match=r"^expression matrix contains NaN or Inf at position 1590: NaN$"):
            score(view, [])


@pytest.mark.parametrize("top_frac", [0.0, -0.1, 1.01, float("nan"), 1e-50, float("inf")])
def test_top_frac_outside_the_unit_interval_is_a_panic(top_frac):
    triplet = csr_of(X)
    for call in (lambda: m.ravelo_score(X, ["a"], [[0]], top_frac),
                 lambda: m.ravelo_score(X, [], [], top_frac),
                 lambda: m.ravelo_score_sparse_csr(*triplet, 5, [], [], top_frac)):
        assert panic_of(call) == "top_frac must be in (0, 1]"


C = np.array([0, 1, 4], np.int32)
D = np.array([1.0, 2.0, 3.0], F32)


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((np.array([0, 3]), np.zeros(6, np.int32)[::2], D, 5, [], []), ValueError, "col_idx must be contiguous"),
        ((np.array([0, 3]), C, np.zeros(6, F32)[::2], 5, [], []), ValueError, "data must be contiguous"),
        ((np.array([0, 3]), C, D[:2], 5, [], []), ValueError, "col_idx length 3 differs from data length 2"),
        ((np.array([1, 3]), C, D, 5, ["a"], []), ValueError,
         r"len\(regulon_names\)=1 mismatch len\(regulon_gene_indices\)=0"),
        ((np.array([0.0, 3.0]), C, D, 5, [], []), TypeError,
         "row_ptr must be a one-dimensional int32, int64, or uint64 numpy array"),
        ((np.array([0, -3]), C, D, 5, [], []), OverflowError, r"row_ptr\[1\] = -3 is negative or does not fit in usize"),
        ((np.array([1, 3]), C, D, 5, [], []), ValueError, r"row_ptr\[0\] must be 0, got 1"),
        ((np.array([0, 2]), C, D, 5, [], []), ValueError,
         r"row_ptr\[-1\] = 2 but col_idx has length 3 and counts has length 3"),
        ((np.array([0, 3]), np.array([-1, 9, 0], np.int32), np.array([1, 2, np.nan], F32), 5, [], []), ValueError,
         "expression data contains NaN or Inf at position 2: NaN"),
        ((np.array([0, 3]), np.array([0, -1, 9], np.int32), D, 5, [], []), ValueError,
         r"col_idx\[1\] = -1 must be non-negative"),
        ((np.array([0, 3]), np.array([0, 5, -1], np.int32), D, 5, [], []), ValueError,
         r"col_idx\[1\] = 5 exceeds n_genes = 5"),
        ((np.array([0, 3]), C, D, 5, ["a"], [[5]]), ValueError, r"regulon\[0\] has gene index 5 >= n_genes 5"),
        ((np.array([0, 3]), np.zeros(6, np.int32)[::2], D, 2**32, [], []), ValueError,
         "n_genes = 4294967296 exceeds the 32-bit gene positions \\(at most 4294967295\\)"),
    ],
)
def test_csr_check_order(args, error, message):
    for top_frac in (0.05, 2.0):  # every check comes before the panic
        with pytest.raises(error, match=f"^{message}$"):
            m.ravelo_score_sparse_csr(*args, top_frac)


def test_first_bad_entry_of_a_large_csr_matrix():
    # Scanned in blocks on the pool: a bad column in an early block, then values in later
    # ones. The first non-finite value wins over every column, then the first column.
    n = 300_000
    cols, vals = np.zeros(n, np.int32), np.ones(n, F32)
    cols[70_000], vals[250_000], vals[140_000] = 99, np.nan, np.inf
    args = np.array([0, n]), cols, vals, 10, [], []
    with pytest.raises(ValueError, match=r"^expression data contains NaN or Inf at position 140000: inf$"):
        m.ravelo_score_sparse_csr(*args)
    vals[:] = 1.0
    cols[200_000] = -4
    with pytest.raises(ValueError, match=r"^col_idx\[70000\] = 99 exceeds n_genes = 10$"):
        m.ravelo_score_sparse_csr(*args)


# ---- cell scoring: every compiled variant
# The probe module runs the value scans and the row passes at a forced instruction set
# (0 baseline, 1 AVX2, 2 AVX-512; a level the processor lacks runs as the best it has).
# Sizes sit around the eight-lane vectors, the 65,536-value scan blocks, the 2,048-gene
# threshold pass and the eight-cell transposes.

SIMD_LEVELS = (0, 1, 2)


def probe():
    return pytest.importorskip("_morvane_testing")


def same_max(a, b):
    return a == b and math.copysign(1, a) == math.copysign(1, b)


@pytest.mark.parametrize("simd", SIMD_LEVELS)
@pytest.mark.parametrize(
    "n_cells, n_genes, how",
    [
        (9000, 7, "C"), (8192, 8, "C"), (7000, 9, "C"), (2000, 33, "C"), (70, 1001, "C"),  # scan rows
        (7, 9000, "F"), (9, 8200, "F"), (33, 2000, "F"),  # scan columns (rows of the transpose)
        (300, 300, "strided"),  # blocks walked by the shared walk
        (5, 2048, "C"), (6, 2049, "C"), (4, 2055, "C"), (3, 2063, "C"),  # threshold pass
        (16, 7, "F"), (24, 9, "F"), (40, 17, "F"), (17, 2056, "F"),  # transposes and their rests
    ],
)
def test_every_dense_scoring_variant_gives_the_public_result(simd, n_cells, n_genes, how):
    rng = np.random.default_rng(n_cells * n_genes)
    x = rng.standard_exponential((n_cells, n_genes)).astype(F32) - 0.5
    x[rng.random(x.shape) < 0.3] = 0.0
    x[n_cells // 2, n_genes - 1] = 99.0  # the maximum in a last lane
    view = layout(x, how)
    lists = random_lists(n_genes, n_genes, 12)
    want, want_max = score(view, lists, 0.3)  # rank_limit 1 at 7 genes, 613 at 2,048
    got, got_max = probe().ravelo_score_at(view, lists, 0.3, simd)
    assert got.tobytes() == want.tobytes() and same_max(got_max, want_max) and want_max == 99.0
    if n_cells * n_genes < 40_000:
        assert got.tobytes() == ref_dense(x, lists, 0.3).tobytes()


@pytest.mark.parametrize("simd", SIMD_LEVELS)
def test_every_dense_scan_variant_finds_the_first_zero_and_the_first_bad_value(simd):
    t = probe()
    x = np.full((300, 300), -2.0, F32)
    x[5, 7], x[200, 3] = -0.0, 0.0
    for view in (x, np.asfortranarray(x)):
        assert same_max(t.ravelo_score_at(view, [], 0.05, simd)[1], -0.0)
    x[299, 0], x[3, 290], x[250, 1] = np.inf, np.nan, -np.inf
    for view in (x, np.asfortranarray(x)):
        with pytest.raises(ValueError, match=r"^expression matrix contains NaN or Inf at position 1190: NaN$"):
            t.ravelo_score_at(view, [], 0.05, simd)


@pytest.mark.parametrize("simd", SIMD_LEVELS)
@pytest.mark.parametrize("nnz", [1, 7, 8, 9, 65_535, 65_536, 65_537, 140_001])
def test_every_csr_scan_variant_gives_the_public_result(simd, nnz):
    t = probe()
    rng = np.random.default_rng(nnz)
    n_genes = 50
    cols = rng.integers(0, n_genes, nnz).astype(np.int32)
    vals = (rng.standard_exponential(nnz) - 2.0).astype(F32)
    vals[-1] = 30.0  # the maximum in a last lane
    row_ptr = np.array([0, nnz // 2, nnz])
    lists = random_lists(nnz, n_genes)
    for values in (vals, -np.abs(vals), np.where(vals > 0, -0.0, vals).astype(F32)):
        args = row_ptr, cols, values, n_genes
        want, want_max = score_csr(args[:3], n_genes, lists)
        for full in (False, True):  # with implicit zeros, then with every column stored in a row
            if full:
                args = (np.array([0, n_genes, n_genes + nnz]), np.concatenate([np.arange(n_genes, dtype=np.int32), cols]),
                        np.concatenate([np.full(n_genes, -9.0, F32), values]), n_genes)
                want, want_max = score_csr(args[:3], n_genes, lists)
            got, got_max = t.ravelo_score_sparse_csr_at(*args, lists, 0.05, simd)
            assert got.tobytes() == want.tobytes() and same_max(got_max, want_max)
    bad_cols, bad_vals = cols.copy(), vals.copy()
    bad_cols[nnz - 1], bad_vals[nnz // 2] = n_genes, np.inf
    for c, v, message in ((bad_cols, bad_vals, rf"expression data contains NaN or Inf at position {nnz // 2}: inf"),
                          (bad_cols, vals, rf"col_idx\[{nnz - 1}\] = {n_genes} exceeds n_genes = {n_genes}")):
        with pytest.raises(ValueError, match=f"^{message}$"):
            t.ravelo_score_sparse_csr_at(row_ptr, c, v, n_genes, [], 0.05, simd)


@pytest.mark.parametrize(
    "change, error",
    [
        ({"expression": X.astype(np.float64)}, TypeError),
        ({"expression": X[0]}, TypeError),
        ({"regulon_gene_indices": [[-1]]}, OverflowError),
        ({"regulon_gene_indices": [[1.0]]}, TypeError),
        ({"regulon_names": "a"}, TypeError),
        ({"top_frac": None}, TypeError),
    ],
)
def test_conversion_errors_name_the_parameter(change, error):
    kw = dict(expression=X, regulon_names=["a"], regulon_gene_indices=[[0]])
    kw.update(change)
    with pytest.raises(error) as info:
        m.ravelo_score(**kw)
    if sys.version_info >= (3, 11):
        assert info.value.__notes__ == [f"while processing '{next(iter(change))}'"]


def test_signatures():
    assert m.ravelo_score.__text_signature__ == "(expression, regulon_names, regulon_gene_indices, top_frac=0.05)"
    assert m.ravelo_score_sparse_csr.__text_signature__ == (
        "(row_ptr, col_idx, data, n_genes, regulon_names, regulon_gene_indices, top_frac=0.05)")
    assert m.ravelo_score.__doc__.splitlines()[0] == "Compute per-cell Ravelo regulon activity."
    assert m.ravelo_score_sparse_csr.__doc__.splitlines() == [
        "Sparse CSR Ravelo entry point. Keeps sparse AnnData inputs out of dense",
        "Python chunks while preserving dense Ravelo ranking semantics."]


# ---- regulon staging


GENES = ["g0", "G1", "g2", "g0", "g4"]  # g0 twice: position 3 wins
REGULON_NAMES = ["r0", "r1", "r2", "r3", "r4"]
REGULON_GENES = [["g2", "g0", "x", "g2"], ["g1"], [], ["g4", "G1"], ["missing"]]


def test_staging_maps_names_to_their_last_position():
    names, indices, dropped = m.stage_prepare_regulon_indices(GENES, REGULON_NAMES, REGULON_GENES)
    # g1 differs from G1 only by case: not found; r1, r2 and r4 find nothing and go.
    assert names == ["r0", "r3"] and indices == [[2, 3, 2], [4, 1]] and dropped == 3
    got = m.stage_prepare_regulon_indices_with_coverage(GENES, REGULON_NAMES, REGULON_GENES)
    assert got[0] == names and got[1] == indices and got[4] == 3
    for counts, want in zip(got[2:4], ([3, 0, 0, 2, 0], [4, 1, 0, 2, 1])):
        assert counts.dtype == np.uint64 and counts.tolist() == want
    found, total = m.stage_regulon_coverage_counts(GENES, REGULON_GENES)
    assert found.tobytes() == got[2].tobytes() and total.tobytes() == got[3].tobytes()
    # The staged lists score like the names they came from.
    x = np.arange(5, dtype=F32)[None, :].repeat(3, 0) * 7
    assert score(x, indices, 1.0)[0].shape == (3, 2)


def test_staging_with_an_empty_axis_or_no_regulons():
    names, indices, found, total, dropped = m.stage_prepare_regulon_indices_with_coverage(
        [], REGULON_NAMES, REGULON_GENES)
    assert names == [] and indices == [] and dropped == 5 and found.tolist() == [0] * 5
    assert total.tolist() == [4, 1, 0, 2, 1]
    assert m.stage_regulon_coverage_counts([], REGULON_GENES)[0].tolist() == [0] * 5
    got = m.stage_prepare_regulon_indices_with_coverage(GENES, [], [])
    assert got[:2] == ([], []) and got[4] == 0 and all(a.dtype == np.uint64 and a.size == 0 for a in got[2:4])
    assert m.stage_prepare_regulon_indices(GENES, [], []) == ([], [], 0)


@pytest.mark.parametrize("fn", [m.stage_prepare_regulon_indices, m.stage_prepare_regulon_indices_with_coverage])
def test_staging_length_mismatch(fn):
    for axis in (GENES, []):
        with pytest.raises(ValueError, match=r"^regulon arrays must have the same length; got names=2 genes=1$"):
            fn(axis, ["a", "b"], [["g0"]])
    with pytest.raises(TypeError):
        fn("g0", ["a"], [["g0"]])  # a bare str is not a list of names
    with pytest.raises(TypeError):
        fn(GENES, ["a"], [[0]])


def test_staging_signatures_and_docstrings():
    assert m.stage_prepare_regulon_indices.__text_signature__ == "(gene_names, regulon_names, regulon_genes)"
    assert m.stage_regulon_coverage_counts.__text_signature__ == "(gene_names, regulon_genes)"
    assert m.stage_prepare_regulon_indices.__doc__.splitlines()[0] == "Map regulon gene names onto a feature axis."
    assert m.stage_regulon_coverage_counts.__doc__ == (
        "Count how many genes from each regulon are present in a feature axis.")


# ---- regulon specificity ------------------------------------------------------------

F64 = np.float64


def total_key(v):
    """Unsigned key of a float64 in the IEEE 754 total order."""
    b = struct.unpack("<Q", struct.pack("<d", float(v)))[0]
    return (~b & (2**64 - 1)) if b >> 63 else b | (1 << 63)


def f64_bits(bits):
    return struct.unpack("<d", struct.pack("<Q", bits))[0]


POS_NAN = f64_bits(0x7FF8_0000_0000_0001)
NEG_NAN = f64_bits(0xFFF8_0000_0000_0002)




def same_bits(got, want):
    return got.dtype == want.dtype and got.shape == want.shape and got.tobytes() == want.tobytes()


# ---- group coding ----------------------------------------------------------------------


def ref_group_codes(labels, missing, numeric=None):
    first = {}
    for i, (label, gone) in enumerate(zip(labels, missing)):
        if not gone and label not in first:
            first[label] = i
    if numeric is None:
        order = sorted(first, key=lambda s: s.encode())
    else:
        order = sorted(first, key=lambda s: (total_key(numeric[first[s]]), s.encode()))
    rank = {s: k for k, s in enumerate(order)}
    codes = [-1 if gone else rank[s] for s, gone in zip(labels, missing)]
    return np.array(codes, np.int32), np.array([first[s] for s in order], np.uint64)


def code(labels, missing=None, numeric=None):
    missing = np.zeros(len(labels), bool) if missing is None else np.asarray(missing, bool)
    if numeric is None:
        return m.specificity_group_codes_with_order(labels, missing)
    return m.specificity_group_codes_with_numeric_order(labels, missing, np.asarray(numeric, F64))


@pytest.mark.parametrize(
    "labels, missing, numeric, codes, firsts",
    [
        (["b", "a", "b", "B"], None, None, [2, 1, 2, 0], [3, 1, 0]),
        ([], None, None, [], []),
        (["a", "b"], [True, True], None, [-1, -1], []),
        # A label seen only on missing cells has no group; one first seen missing starts later.
        (["x", "a", "y", "a"], [True, True, False, False], None, [-1, -1, 1, 0], [3, 2]),
        # Bytes, not code points or case: "" < "B" < "a" < "aa" < "p1" < "p10" < "p2" < "z" < "é".
        (["é", "z", "p2", "p10", "p1", "aa", "a", "B", ""], None, None, [8, 7, 6, 5, 4, 3, 2, 1, 0],
         [8, 7, 6, 5, 4, 3, 2, 1, 0]),
        (["x", "y"], None, [0.0, -0.0], [1, 0], [1, 0]),
        (["x", "y"], None, [POS_NAN, 1.0], [1, 0], [1, 0]),
        (["x", "y"], None, [NEG_NAN, -math.inf], [0, 1], [0, 1]),
        (["x", "y", "z"], None, [math.inf, POS_NAN, -5.0], [1, 2, 0], [2, 0, 1]),
        (["y", "x"], None, [5.0, 5.0], [1, 0], [1, 0]),
        # Only the value at a label's first non-missing cell counts.
        (["a", "b", "a", "a"], [False, False, False, False], [2.0, 0.0, -7.0, math.nan], [1, 0, 1, 1], [1, 0]),
        (["a", "b", "a"], [True, False, False], [-9.0, 0.0, 2.0], [-1, 0, 1], [1, 2]),
    ],
)
def test_group_codes_worked_cases(labels, missing, numeric, codes, firsts):
    got_codes, got_firsts = code(labels, missing, numeric)
    assert got_codes.dtype == np.int32 and got_firsts.dtype == np.uint64
    assert got_codes.tolist() == codes and got_firsts.tolist() == firsts


@pytest.mark.parametrize("numeric", [False, True])
def test_group_codes_match_a_plain_reference(numeric):
    rng = np.random.default_rng(3)
    alphabet = ["a", "A", "b", "ab", "é", "e", "", "z9", "Ω", "\x00"]
    n = 3000
    labels = ["".join(rng.choice(alphabet, size=rng.integers(0, 3))) for _ in range(n)]
    missing = rng.random(n) < 0.2
    values = None
    if numeric:
        pool = np.array([0.0, -0.0, 1.0, -1.0, math.inf, -math.inf, POS_NAN, NEG_NAN, 2.5, 2.5], F64)
        values = pool[rng.integers(0, len(pool), n)]
    got = code(labels, missing, values)
    want = ref_group_codes(labels, missing, values)
    assert got[0].tolist() == want[0].tolist() and got[1].tolist() == want[1].tolist()


def test_group_codes_read_any_nonzero_byte_as_missing():
    flags = np.array([0, 2, 255, 1, 0], np.uint8).view(bool)
    codes, firsts = m.specificity_group_codes_with_order(["a", "b", "c", "d", "e"], flags)
    assert codes.tolist() == [0, -1, -1, -1, 1] and firsts.tolist() == [0, 4]


STRIDED_BOOL = np.zeros(6, bool)[::2]


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda: m.specificity_group_codes_with_order(["a", "b", "c"], STRIDED_BOOL), ValueError,
         "missing must be contiguous"),
        (lambda: m.specificity_group_codes_with_numeric_order(["a", "b", "c"], STRIDED_BOOL, np.zeros(6)[::2]),
         ValueError, "missing must be contiguous"),
        (lambda: m.specificity_group_codes_with_numeric_order(["a", "b", "c"], np.zeros(3, bool), np.zeros(6)[::2]),
         ValueError, "numeric_values must be contiguous"),
        (lambda: m.specificity_group_codes_with_order(["a", "b"], np.zeros(3, bool)), ValueError,
         "labels has length 2 but missing has length 3"),
        (lambda: m.specificity_group_codes_with_numeric_order(["a", "b"], np.zeros(3, bool), np.zeros(5)),
         ValueError, "labels has length 2 but missing has length 3"),
        (lambda: m.specificity_group_codes_with_numeric_order(["a", "b"], np.zeros(2, bool), np.zeros(5)),
         ValueError, "numeric_values has length 5 but labels has length 2"),
        (lambda: m.specificity_group_codes_with_order("ab", np.zeros(2, bool)), TypeError,
         "expected a sequence of str, got a bare str"),
        (lambda: m.specificity_group_codes_with_order(["a"], np.zeros(1, np.uint8)), TypeError,
         "'ndarray[uint8, ndim=1]' object is not an instance of 'ndarray[bool, ndim=1]'"),
        (lambda: m.specificity_group_codes_with_numeric_order(["a"], np.zeros(1, bool), None), TypeError,
         "'NoneType' object is not an instance of 'ndarray[float64, ndim=1]'"),
        (lambda: m.specificity_group_codes_with_numeric_order(["a"], np.zeros(1, bool), np.zeros(1, F32)),
         TypeError, "'ndarray[float32, ndim=1]' object is not an instance of 'ndarray[float64, ndim=1]'"),
    ],
)
def test_group_codes_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == message


def test_group_codes_empty_strided_flags_pass():
    empty = np.zeros(4, bool)[::2][:0]
    codes, firsts = m.specificity_group_codes_with_numeric_order([], empty, np.zeros(4)[::2][:0])
    assert codes.shape == (0,) and firsts.shape == (0,)


# ---- specificity scores ----------------------------------------------------------------


def xlog2(x, mid):
    """x * log2(x / mid) where x > 0 and mid > 0, else 0.0 (a skipped term)."""
    out = np.zeros(x.shape)
    ok = (x > 0) & (mid > 0)
    ratio = x[ok] / mid[ok]
    out[ok] = x[ok] * np.array([math.log2(v) for v in ratio.tolist()])
    return out


def ref_rss(auc, codes, n_groups):
    """Every sum sequential in cell order (np.add.accumulate), C library log2 via math."""
    a = np.asarray(auc, F64)
    codes = np.asarray(codes)
    n, n_regs = a.shape
    out = np.zeros((n_groups, n_regs))
    if n == 0 or n_regs == 0:
        return out
    with np.errstate(all="ignore"):
        sums = np.add.accumulate(a, axis=0)[-1]
        sums = np.where(sums == 0.0, 1.0, sums)
        q = a / sums
        for g in range(n_groups):
            members = codes == g
            if not members.any():
                continue
            pv = np.where(members, 1.0 / float(members.sum()), 0.0)[:, None] * np.ones(n_regs)
            mid = (pv + q) * 0.5
            psum = np.add.accumulate(xlog2(pv, mid), axis=0)[-1]
            qsum = np.add.accumulate(xlog2(q, mid), axis=0)[-1]
            d = (qsum + psum) * 0.5
            out[g] = 1.0 - np.sqrt(np.where(d > 0.0, d, 0.0))
    return out


def special_auc(rng, n_cells, n_regs, codes):
    """Activities with the values that take the formula's special paths."""
    a = rng.gamma(1.5, 1.0, size=(n_cells, n_regs))
    a[rng.random(a.shape) < 0.3] = 0.0
    a[:, 0] = 0.0
    a[:, 1] = -0.0
    a[3, 2] = math.nan
    a[5, 3] = math.inf
    a[:, 4] = np.where(rng.random(n_cells) < 0.5, -a[:, 4], a[:, 4])  # mixed signs
    # One 1.0 and tiny values: the sum rounds to 1.0, so Q is each tiny value itself, on
    # both sides of 2^-1021, below which halving Q is no longer exact (terms this small
    # cannot move a score; they must only pass through the formula's own path unharmed).
    tiny = [2.0**-1074, 2.0**-1022, 1.5 * 2.0**-1022, 2.0**-1021 - 2.0**-1074, 2.0**-1021, 3 * 2.0**-1074,
            2.0**-1021 + 2.0**-1074]
    a[:, 5] = 0.0
    a[0, 5] = 1.0
    a[1 : 1 + len(tiny), 5] = tiny
    a[:, 6] = 0.0  # a column summing to zero
    a[0, 6], a[7, 6] = 2.5, -2.5
    a[:, 7] = np.where(codes == 2, 1.0, 0.0)  # indicator of group 2
    a[2, 8], a[9, 8] = math.inf, -math.inf  # NaN sum
    a[:, 9] = 1.0e300  # the sum overflows to inf
    a[:, 10] = 0.0  # a finite sum so small that one Q is +inf
    a[0, 10], a[1, 10], a[2, 10] = 1.0e308, -1.0e308, 1.0e-300
    return a


def random_codes(rng, n_cells, n_groups):
    codes = rng.integers(0, n_groups, n_cells).astype(np.int32)
    codes[codes == 4] = 6  # group 4 stays empty
    codes[rng.random(n_cells) < 0.1] = -1
    codes[rng.random(n_cells) < 0.05] = n_groups + 3  # no group, yet in the column sums
    codes[rng.random(n_cells) < 0.02] = -(2**31)
    return codes


@pytest.mark.parametrize("how", ["C", "F", "strided", "reversed", "unaligned"])
def test_rss_matches_the_reference_bit_for_bit(how):
    # 600 cells, 19 regulons and 9 groups cross every tile, block and group-pass boundary.
    rng = np.random.default_rng(11)
    n_cells, n_regs, n_groups = 600, 19, 9
    codes = random_codes(rng, n_cells, n_groups)
    auc = special_auc(rng, n_cells, n_regs, codes)
    got = m.specificity_rss(layout(auc, how), codes, n_groups)
    want = ref_rss(auc, codes, n_groups)
    assert same_bits(got, want)
    assert not got[4].any()  # the empty group
    assert (got[:, 2][[g for g in range(n_groups) if g != 4]] == 1.0).all()  # NaN column
    assert got[2, 7] == 1.0  # exactly the group's indicator
    assert (got[:, 10][[g for g in range(n_groups) if g != 4]] == 1.0).all()  # inf Q: NaN terms


def test_rss_f32_equals_the_float64_twin_on_widened_data():
    rng = np.random.default_rng(5)
    codes = random_codes(rng, 300, 6)
    with np.errstate(over="ignore"):
        auc = special_auc(rng, 300, 12, codes).astype(F32)
    auc[4, 10] = np.float32(1.0e-45)  # a float32 subnormal
    got = m.specificity_rss_f32(layout(auc, "F"), codes, 6)
    assert same_bits(got, m.specificity_rss(auc.astype(F64), codes, 6))


@pytest.mark.parametrize(
    "auc, codes, n_groups, want",
    [
        # An all-zero column: each of the ten members adds p, so D is half their sum.
        (np.zeros((10, 1)), [0] * 10, 1, [[0.29289321881345254]]),
        (np.array([[math.nan], [1.0], [2.0]]), [0, 1, 0], 3, [[1.0], [1.0], [0.0]]),
        (np.array([[1.0], [1.0], [0.0], [0.0]]), [1, 1, 0, 0], 2, [[0.0], [1.0]]),
        (np.zeros((4, 0)), [0, 1, 0, 1], 3, np.zeros((3, 0))),
        (np.ones((4, 2)), [0, 1, 0, 1], 0, np.zeros((0, 2))),
        (np.zeros((0, 3)), [], 2, np.zeros((2, 3))),
    ],
)
def test_rss_worked_values(auc, codes, n_groups, want):
    got = m.specificity_rss(auc, np.array(codes, np.int32), n_groups)
    assert got.dtype == F64 and got.flags.c_contiguous
    assert got.shape == np.shape(want)
    assert same_bits(got, ref_rss(auc, codes, n_groups))
    np.testing.assert_allclose(got, want, rtol=1e-15)


def test_rss_counts_cells_outside_every_group_in_the_sums():
    # Q = (1/4, 3/4), group {cell 0}: M = (5/8, 3/8); the outside cell adds Q log2(2) = 3/4.
    got = m.specificity_rss(np.array([[1.0], [3.0]]), np.array([0, -1], np.int32), 1)[0, 0]
    d = (0.25 * math.log2(0.25 / 0.625) + 0.75 + 1.0 * math.log2(1.0 / 0.625)) * 0.5
    assert got == 1.0 - math.sqrt(d)


@pytest.mark.parametrize("simd", SIMD_LEVELS)
@pytest.mark.parametrize(
    "n_cells, n_regs, n_groups, how",
    [
        (600, 19, 9, "C"), (255, 8, 4, "C"), (256, 7, 5, "F"), (257, 9, 3, "strided"),  # tiles, blocks, group passes
        (513, 16, 1, "C"), (40, 17, 8, "F"), (30, 1, 2, "C"),
    ],
)
def test_every_rss_variant_matches_the_reference(simd, n_cells, n_regs, n_groups, how):
    rng = np.random.default_rng(n_cells + n_regs)
    codes = random_codes(rng, n_cells, n_groups)
    codes[:3] = -1  # the cells of column 10's infinite Q stay outside (the reference's log2(0) would raise)
    columns = rng.permutation(19)[:n_regs]  # a choice of the special columns
    auc = special_auc(rng, n_cells, 19, codes)[:, columns]
    want = ref_rss(auc, codes, n_groups)
    got = probe().specificity_rss_at(layout(auc, how), codes, n_groups, simd)
    assert same_bits(got, want) and same_bits(got, m.specificity_rss(auc, codes, n_groups))
    with np.errstate(over="ignore"):
        narrow = auc.astype(F32)
    got = probe().specificity_rss_at_f32(layout(narrow, how), codes, n_groups, simd)
    assert same_bits(got, ref_rss(narrow.astype(F64), codes, n_groups))


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda: m.specificity_rss(np.zeros((3, 2)), np.zeros(6, np.int32)[::2], 1), ValueError,
         "group_codes must be contiguous"),
        (lambda: m.specificity_rss(np.zeros((3, 2)), np.zeros(2, np.int32), 1), ValueError,
         "group_codes has length 2 but auc has 3 cells"),
        (lambda: m.specificity_rss_f32(np.zeros((3, 2), F32), np.zeros(4, np.int32), 1), ValueError,
         "group_codes has length 4 but auc has 3 cells"),
        (lambda: m.specificity_rss(np.zeros((3, 2), F32), np.zeros(3, np.int32), 1), TypeError,
         "'ndarray[float32, ndim=2]' object is not an instance of 'ndarray[float64, ndim=2]' "
         "(specificity_rss_f32 takes float32)"),
        (lambda: m.specificity_rss(np.zeros((3, 2)), np.zeros(3, np.int64), 1), TypeError,
         "'ndarray[int64, ndim=1]' object is not an instance of 'ndarray[int32, ndim=1]'"),
        (lambda: m.specificity_rss(np.zeros((3, 2)), np.zeros(3, np.int32), -1), OverflowError,
         "can't convert negative int to unsigned"),
        # Result sizes that cannot exist are MemoryError, never a wrapped size.
        (lambda: m.specificity_rss(np.zeros((3, 2)), np.zeros(3, np.int32), 2**40), MemoryError,
         "memory allocation of 17592186044416 bytes failed"),
        (lambda: m.specificity_rss(np.zeros((3, 3)), np.zeros(3, np.int32), 2**63), MemoryError,
         "memory allocation of 18446744073709551615 bytes failed"),
        (lambda: m.specificity_rss(np.zeros((3, 0)), np.zeros(3, np.int32), 2**62), MemoryError,
         "memory allocation of 18446744073709551615 bytes failed"),
    ],
)
def test_rss_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == message


# ---- top regions per topic -------------------------------------------------------------


def ref_top(mat, k):
    rows = np.asarray(mat, F64)
    out = []
    for row in rows:
        keys = [total_key(v) for v in row.tolist()]
        out.append(sorted(range(len(keys)), key=lambda c: (-keys[c], c))[:k])
    return np.array(out, np.uint64).reshape(rows.shape[0], min(k, rows.shape[1]))


def tie_heavy_topics(rng, rows, cols):
    """Few distinct values (ties everywhere) and every special value with both NaN signs."""
    pool = np.array([0.0, -0.0, 1.0, 2.0, -1.0, math.inf, -math.inf, POS_NAN, NEG_NAN,
                     f64_bits(0x7FFF_FFFF_FFFF_FFFF), f64_bits(0xFFFF_FFFF_FFFF_FFFF)], F64)
    mat = pool[rng.integers(0, len(pool), (rows, cols))]
    mat[1] = rng.random(cols)  # one row without ties
    mat[2] = 3.0  # one row of a single value
    return mat


@pytest.mark.parametrize("how", ["C", "F", "strided", "unaligned"])
@pytest.mark.parametrize("k", [1, 5, 600, 1500, 2999, 3000, 5000])
def test_top_indices_match_a_plain_sort(how, k):
    rng = np.random.default_rng(k)
    mat = tie_heavy_topics(rng, 11, 3000)
    got = m.specificity_candidate_top_indices(layout(mat, how), k)
    assert got.dtype == np.uint64 and got.shape == (11, min(k, 3000))
    assert np.array_equal(got, ref_top(mat, k))


def test_top_indices_f32_rank_the_widened_values():
    rng = np.random.default_rng(2)
    mat = tie_heavy_topics(rng, 9, 700).astype(F32)
    mat[3, :5] = np.array([0x7FC00001, 0xFFC00003, 0x7F800001, 1, 0x80000001], np.uint32).view(F32)
    got = m.specificity_candidate_top_indices_f32(layout(mat, "F"), 40)
    with np.errstate(invalid="ignore"):  # widening quiets the signalling NaN, as ours does
        wide = mat.astype(F64)
    assert np.array_equal(got, ref_top(wide, 40))


@pytest.mark.parametrize("simd", SIMD_LEVELS)
@pytest.mark.parametrize(
    "rows, cols, k, how",
    [
        (3, 7, 2, "C"), (9, 8, 8, "F"), (17, 9, 3, "F"),  # eight lanes and their rest, blocks of eight rows
        (4, 1023, 511, "C"), (8, 1025, 1, "F"), (3, 4097, 600, "C"), (10, 4100, 5, "strided"),  # buffer, chunks
    ],
)
def test_every_top_indices_variant_matches_a_plain_sort(simd, rows, cols, k, how):
    rng = np.random.default_rng(rows * cols + k)
    mat = tie_heavy_topics(rng, rows, cols)
    mat[-1, -1] = math.inf  # the best value in a last lane
    want = ref_top(mat, k)
    got = probe().candidate_top_indices_at(layout(mat, how), k, simd)
    assert np.array_equal(got, want) and np.array_equal(got, m.specificity_candidate_top_indices(mat, k))
    with np.errstate(invalid="ignore"):  # widening quiets the signalling NaN, as ours does
        narrow = mat.astype(F32)
        want = ref_top(narrow.astype(F64), k)
    assert np.array_equal(probe().candidate_top_indices_at_f32(layout(narrow, how), k, simd), want)


@pytest.mark.parametrize(
    "row, k, want",
    [
        ([1.0, 3.0, 3.0, 2.0], 3, [1, 2, 3]),
        ([POS_NAN, math.inf, 5.0], 3, [0, 1, 2]),
        ([NEG_NAN, math.inf, 5.0], 3, [1, 2, 0]),
        ([-0.0, 0.0], 2, [1, 0]),
        ([-math.inf, NEG_NAN, -1e308], 2, [2, 0]),
        ([2.0, 1.0], 0, []),
        ([2.0, 1.0], 2**64 - 1, [0, 1]),
    ],
)
def test_top_indices_worked_rows(row, k, want):
    got = m.specificity_candidate_top_indices(np.array([row], F64), k)
    assert got.tolist() == [want]


@pytest.mark.parametrize("shape, k, out_shape", [((0, 4), 2, (0, 2)), ((3, 0), 2, (3, 0)), ((0, 0), 5, (0, 0))])
def test_top_indices_empty_axes(shape, k, out_shape):
    for fn, dt in ((m.specificity_candidate_top_indices, F64), (m.specificity_candidate_top_indices_f32, F32)):
        got = fn(np.zeros(shape, dt), k)
        assert got.dtype == np.uint64 and got.shape == out_shape


def test_candidate_enhancers_repeated_topics_and_shared_names():
    peaks = ["p0", "p1", "p2", "p3"]
    topics = ["a", "b", "a"]
    mat = np.array([[1.0, 3.0, 3.0, 2.0], [0.0, 1.0, 2.0, 3.0], [5.0, 4.0, 3.0, 2.0]])
    for fn, dt in ((m.specificity_candidate_enhancers, F64), (m.specificity_candidate_enhancers_f32, F32)):
        got = fn(mat.astype(dt), topics, peaks, 2)
        assert list(got.items()) == [("a", ["p0", "p1"]), ("b", ["p3", "p2"])]
        assert got["a"][0] is peaks[0]
    assert m.specificity_candidate_enhancers(mat, topics, peaks, 0) == {"a": [], "b": []}
    assert m.specificity_candidate_enhancers(np.zeros((2, 0)), ["x", "y"], [], 3) == {"x": [], "y": []}
    assert m.specificity_candidate_enhancers(np.zeros((0, 2)), [], ["p", "q"], 3) == {}


def test_candidate_enhancers_repeat_a_repeated_peak_name():
    got = m.specificity_candidate_enhancers(np.array([[1.0, 2.0, 3.0]]), ["t"], ["x", "y", "x"], 3)
    assert got == {"t": ["x", "y", "x"]}


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda: m.specificity_candidate_enhancers(np.zeros((2, 3)), ["a"], ["p", "q"], 1), ValueError,
         "topic_names length 1 does not match topic_peak rows 2"),
        (lambda: m.specificity_candidate_enhancers_f32(np.zeros((2, 3), F32), ["a", "b"], ["p", "q"], 1),
         ValueError, "peak_names length 2 does not match topic_peak columns 3"),
        (lambda: m.specificity_candidate_enhancers(np.zeros((2, 3)), "ab", ["p", "q", "r"], 1), TypeError,
         "expected a sequence of str, got a bare str"),
        (lambda: m.specificity_candidate_top_indices(np.zeros((2, 3)), -1), OverflowError,
         "can't convert negative int to unsigned"),
        (lambda: m.specificity_candidate_top_indices(np.zeros(3), 1), TypeError,
         "'ndarray[float64, ndim=1]' object is not an instance of 'ndarray[float64, ndim=2]'"),
    ],
)
def test_top_region_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == message


# ---- pool size -------------------------------------------------------------------------

POOL_CODE = """
import hashlib, numpy as np, _morvane as m
rng = np.random.default_rng(1)
codes = rng.integers(-1, 14, 900).astype(np.int32)
auc = rng.gamma(1.5, 1.0, (900, 45)); auc[rng.random(auc.shape) < 0.3] = 0.0
mat = np.round(rng.random((37, 2500)) * 50)
h = hashlib.sha256()
h.update(m.specificity_rss(auc, codes, 14).tobytes())
h.update(m.specificity_rss_f32(np.asfortranarray(auc.astype(np.float32)), codes, 14).tobytes())
h.update(m.specificity_candidate_top_indices(mat, 300).tobytes())
h.update(m.specificity_candidate_top_indices(np.asfortranarray(mat), 1300).tobytes())
print(h.hexdigest())
"""


def test_results_do_not_depend_on_the_pool_size():
    outs = outputs_by_pool_size(POOL_CODE)
    assert outs[0] == outs[1] == outs[2]
