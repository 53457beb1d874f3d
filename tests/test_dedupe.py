# Gene de-duplication: dense and sparse CSC merging of columns that share a gene name, and
# the duplicate-name summary. References below sum in the documented order with NumPy
# arithmetic of the same width, so results are compared bit for bit.
import numpy as np
import pytest

import _morvane as m

TYPES = {"f32": np.float32, "f64": np.float64, "i32": np.int32, "i64": np.int64, "u32": np.uint32,
         "u64": np.uint64}


def dense(suffix):
    return getattr(m, "gene_dedupe_dense_" + suffix)


def sparse(suffix):
    return getattr(m, "gene_dedupe_sparse_csc_" + suffix)


def groups_of(names):
    unique, index = [], {}
    for n in names:
        if n not in index:
            index[n] = len(unique)
            unique.append(n)
    return unique, [index[n] for n in names]


def dense_reference(x, names):
    unique, group = groups_of(names)
    out = np.zeros((x.shape[0], len(unique)), dtype=x.dtype)
    with np.errstate(over="ignore", invalid="ignore"):
        for c, g in enumerate(group):
            out[:, g] = x[:, c] + out[:, g]  # the documented order: x + running sum
    return out, unique


def bits(a):
    return a.dtype.str, a.shape, a.tobytes()


# ---- dense


@pytest.mark.parametrize("suffix", TYPES)
def test_dense_worked_example(suffix):
    x = np.array([[1, 2, 3, 4, 5], [10, 20, 30, 40, 50]], dtype=TYPES[suffix])
    out, names = dense(suffix)(x, ["a", "b", "a", "c", "b"])
    assert out.dtype == x.dtype and out.flags.c_contiguous and out.flags.writeable
    assert out.tolist() == [[4, 7, 4], [40, 70, 40]] and names == ["a", "b", "c"]


@pytest.mark.parametrize("suffix, column_values, want", [
    ("f32", [1e8, -1e8, 1], 1.0),
    ("f32", [1e8, 1, -1e8], 0.0),  # 1e8 + 1 rounds to 1e8 in float32
    ("i32", [2**31 - 1, 1], -2**31),
    ("u32", [2**32 - 1, 1], 0),
    ("i64", [2**63 - 1, 1], -2**63),
    ("u64", [2**64 - 1, 2], 1),
    ("f64", [np.inf, -np.inf], np.nan),
    ("f64", [1.0, np.nan], np.nan),
])
def test_dense_sums_in_column_order_and_wraps(suffix, column_values, want):
    x = np.array([column_values], dtype=TYPES[suffix])
    out, names = dense(suffix)(x, ["g"] * len(column_values))
    assert names == ["g"] and out.shape == (1, 1)
    if isinstance(want, float) and np.isnan(want):
        assert np.isnan(out[0, 0])
    else:
        assert out[0, 0] == want


def test_dense_lone_negative_zero_becomes_positive_zero():
    out, _ = m.gene_dedupe_dense_f64(np.array([[-0.0, 2.0]]), ["a", "b"])
    assert np.signbit(out[0, 0]) == False and out[0, 1] == 2.0  # noqa: E712


@pytest.mark.parametrize("layout", ["C", "F", "rows reversed", "columns reversed", "sliced", "transposed"])
@pytest.mark.parametrize("suffix", ["f32", "i64"])
def test_dense_layouts_match_a_contiguous_copy(layout, suffix):
    rng = np.random.default_rng(3)
    base = (rng.standard_normal((150, 300)) * 100).astype(TYPES[suffix])
    x = {"C": base, "F": np.asfortranarray(base), "rows reversed": base[::-1], "columns reversed": base[:, ::-1],
         "sliced": base[::3, 1::2], "transposed": np.ascontiguousarray(base.T).T}[layout]
    names = [f"g{rng.integers(0, x.shape[1] // 3)}" for _ in range(x.shape[1])]
    out, unique = dense(suffix)(x, names)
    want, want_names = dense_reference(np.ascontiguousarray(x), names)
    assert unique == want_names and bits(out) == bits(want)


def test_dense_names_are_exact_and_returned_as_given():
    names = ["Gene", "gene", "gene ", "", "", "Gene"]
    out, unique = m.gene_dedupe_dense_i32(np.arange(12, dtype=np.int32).reshape(2, 6), names)
    assert unique == ["Gene", "gene", "gene ", ""]
    assert out.tolist() == [[5, 1, 2, 7], [17, 7, 8, 19]]
    assert unique[0] is names[0]  # the caller's own str


@pytest.mark.parametrize("shape, names, want_shape", [
    ((0, 3), ["a", "b", "a"], (0, 2)), ((4, 0), [], (4, 0)), ((0, 0), [], (0, 0))])
def test_dense_empty_axes(shape, names, want_shape):
    out, unique = m.gene_dedupe_dense_f32(np.zeros(shape, np.float32), names)
    assert out.shape == want_shape and unique == list(dict.fromkeys(names))


@pytest.mark.parametrize("call, exc, message", [
    (lambda: m.gene_dedupe_dense_f32(np.zeros((2, 4), np.float32), ["a", "b", "c"]), ValueError,
     "gene_names has length 3 but expression has 4 columns"),
    (lambda: m.gene_dedupe_dense_f32(np.zeros((2, 1)), ["a"]), TypeError,
     "'ndarray[float64, ndim=2]' object is not an instance of 'ndarray[float32, ndim=2]' "
     "(gene_dedupe_dense_f64 takes float64)"),
    (lambda: m.gene_dedupe_dense_u64(np.zeros(3, np.uint64), ["a"]), TypeError,
     "'ndarray[uint64, ndim=1]' object is not an instance of 'ndarray[uint64, ndim=2]'"),
    (lambda: m.gene_dedupe_dense_i32(np.zeros((1, 1), np.int32), "a"), TypeError,
     "expected a sequence of str, got a bare str"),
])
def test_dense_errors(call, exc, message):
    with pytest.raises(exc) as e:
        call()
    assert str(e.value) == message


# ---- duplicate summary


@pytest.mark.parametrize("names, max_examples, want", [
    ([], 3, (0, [])),
    (["a", "b"], 3, (0, [])),
    (list("ABACBA"), 3, (3, ["A", "B"])),
    (list("PQQQP"), 3, (3, ["Q", "P"])),
    (list("XYYX"), 3, (2, ["X", "Y"])),
    (list("ABACBA"), 1, (3, ["A"])),
    (list("ABACBA"), 0, (3, [])),
    (list("ABACBA"), 10, (3, ["A", "B"])),
    (["a", "A", "a "], 3, (0, [])),
])
def test_duplicate_summary(names, max_examples, want):
    assert m.gene_duplicate_summary(names, max_examples) == want


def test_duplicate_summary_default_and_argument_errors():
    assert m.gene_duplicate_summary(list("aabbccdd")) == (4, ["a", "b", "c"])
    with pytest.raises(OverflowError):
        m.gene_duplicate_summary(["a"], -1)
    with pytest.raises(TypeError):
        m.gene_duplicate_summary(["a"], None)


# ---- sparse CSC


def csc_reference(indptr, indices, data, names):
    unique, group = groups_of(names)
    out_data, out_rows, out_ptr = [], [], [0]
    with np.errstate(over="ignore", invalid="ignore"):
        for g in range(len(unique)):
            members = [c for c, h in enumerate(group) if h == g]
            if len(members) == 1:
                c = members[0]
                out_rows += list(indices[indptr[c]:indptr[c + 1]])
                out_data += list(data[indptr[c]:indptr[c + 1]])
            else:
                sums = {}
                for c in members:
                    for k in range(indptr[c], indptr[c + 1]):
                        r = int(indices[k])
                        sums[r] = data[k] + sums[r] if r in sums else data[k]
                for r in sorted(sums):
                    out_rows.append(r)
                    out_data.append(sums[r])
            out_ptr.append(len(out_data))
    return (np.array(out_data, dtype=data.dtype), np.array(out_rows, dtype=np.int32),
            np.array(out_ptr, dtype=np.int64), unique)


def test_sparse_worked_example():
    data, rows, ptr, names = m.gene_dedupe_sparse_csc_f32(
        np.array([0, 2, 3, 5]), np.array([3, 1, 0, 1, 3], np.int32), np.array([1, 2, 5, 10, 20], np.float32), 4,
        ["A", "B", "A"])
    assert data.tolist() == [12, 21, 5] and rows.tolist() == [1, 3, 0] and names == ["A", "B"]
    assert ptr.tolist() == [0, 2, 3] and ptr.dtype == np.int64 and rows.dtype == np.int32


@pytest.mark.parametrize("ptr_dtype", [np.int32, np.int64, np.uint64])
def test_sparse_without_repeats_passes_through(ptr_dtype):
    indptr = np.array([0, 3, 3, 5], dtype=ptr_dtype)
    rows = np.array([2, 0, 2, 1, 1], np.int32)  # unsorted and repeated rows stay as stored
    vals = np.array([1.5, 0.0, -0.0, 3.0, 4.0])
    data, out_rows, ptr, names = m.gene_dedupe_sparse_csc_f64(indptr[::1], rows, vals, 3, ["x", "y", "z"])
    assert bits(data) == bits(vals) and out_rows.tolist() == rows.tolist()
    assert ptr.tolist() == indptr.tolist() and ptr.dtype == np.int64 and names == ["x", "y", "z"]


@pytest.mark.parametrize("suffix, a, b, want", [
    ("i32", 5, -5, 0),  # an explicit zero is kept
    ("i32", 2**31 - 1, 1, -2**31),
    ("u32", 2**32 - 1, 1, 0),
    ("i64", 2**63 - 1, 1, -2**63),
    ("u64", 2**64 - 1, 1, 0),
    ("f32", -0.0, 0.0, 0.0),
])
def test_sparse_merged_rows_sum_in_the_element_type(suffix, a, b, want):
    t = TYPES[suffix]
    data, rows, ptr, _ = sparse(suffix)(np.array([0, 1, 2]), np.array([7, 7], np.int32), np.array([a, b], dtype=t),
                                        8, ["g", "g"])
    assert rows.tolist() == [7] and data.tolist() == [want] and ptr.tolist() == [0, 1]
    if suffix == "f32":
        assert not np.signbit(data[0])


@pytest.mark.parametrize("n_rows, row", [(8, 5), (2**31, 2**30)])  # a row-indexed scratch, then a sort by row
@pytest.mark.parametrize("column_values, want", [([1e8, -1e8, 1], 1.0), ([1e8, 1, -1e8], 0.0)])
def test_sparse_merged_rows_sum_in_column_order(n_rows, row, column_values, want):
    # The group's columns are 0, 2 and 3; column 1 belongs to another name in between.
    vals = np.array([column_values[0], 7, *column_values[1:]], np.float32)
    data, rows, ptr, names = m.gene_dedupe_sparse_csc_f32(np.array([0, 1, 2, 3, 4]), np.full(4, row, np.int32), vals,
                                                          n_rows, ["g", "h", "g", "g"])
    assert names == ["g", "h"] and rows.tolist() == [row, row] and data.tolist() == [want, 7.0]


def test_sparse_merged_group_keeps_a_lone_negative_zero_and_empty_columns():
    data, rows, ptr, names = m.gene_dedupe_sparse_csc_f32(
        np.array([0, 1, 1, 2, 2]), np.array([4, 1], np.int32), np.array([-0.0, 3.0], np.float32), 5,
        ["g", "e", "g", "e"])
    assert names == ["g", "e"] and rows.tolist() == [1, 4] and ptr.tolist() == [0, 2, 2]
    assert data[0] == 3.0 and np.signbit(data[1])  # row 4 holds the one value found, as it was


def test_sparse_empty():
    data, rows, ptr, names = m.gene_dedupe_sparse_csc_u32(np.array([0]), np.zeros(0, np.int32),
                                                           np.zeros(0, np.uint32), 0, [])
    assert data.size == 0 and rows.size == 0 and ptr.tolist() == [0] and names == []


@pytest.mark.parametrize("n_rows, row_scale", [(600, 1), (2**31, 2**21)])
def test_sparse_matches_reference_on_random_input(n_rows, row_scale):
    # The second case spreads rows far wider than the stored entries: the merge sorts
    # each group's entries instead of using a row-indexed scratch, with the same sums.
    rng = np.random.default_rng(11)
    n_cols = 120
    names = [f"g{rng.integers(0, 40)}" for _ in range(n_cols)]
    counts = rng.integers(0, 12, n_cols)
    indptr = np.concatenate([[0], np.cumsum(counts)]).astype(np.int64)
    rows = (rng.integers(0, 500, indptr[-1]) * row_scale).astype(np.int32)
    vals = rng.standard_normal(indptr[-1]).astype(np.float32)
    got = m.gene_dedupe_sparse_csc_f32(indptr, rows, vals, n_rows, names)
    want = csc_reference(indptr, rows, vals, names)
    assert got[3] == want[3]
    for g, w in zip(got[:3], want[:3]):
        assert bits(g) == bits(w)


I32 = np.zeros(2, np.int32)
F32 = np.zeros(2, np.float32)
PTR = np.array([0, 1, 2])


@pytest.mark.parametrize("args, exc, message", [
    ((PTR, np.zeros(4, np.int32)[::2], F32, 3, ["a", "b"]), ValueError, "indices must be contiguous"),
    (([0, 1], I32, np.zeros(4, np.float32)[::2], 3, ["a", "b"]), ValueError, "data must be contiguous"),
    (([0, 1], I32, np.zeros(3, np.float32), 3, ["a", "b"]), ValueError, "indices length 2 differs from data length 3"),
    (([0, 1, 2], I32, F32, 3, ["a", "b"]), TypeError,
     "row_ptr must be a one-dimensional int32, int64, or uint64 numpy array"),
    ((np.array([0, 1, 3]), I32, F32, 3, ["a", "b"]), ValueError,
     "row_ptr[-1] = 3 but col_idx has length 2 and counts has length 2"),
    ((np.array([0, 2]), I32, F32, 3, ["a", "b"]), ValueError, "indptr has length 2 but expected gene_names + 1 = 3"),
    ((PTR, np.array([0, 3], np.int32), F32, 3, ["a", "b"]), ValueError,
     "indices[1] = 3 is negative or exceeds n_rows = 3"),
    ((PTR, np.array([-1, 0], np.int32), F32, 3, ["a", "b"]), ValueError,
     "indices[0] = -1 is negative or exceeds n_rows = 3"),
    ((PTR, I32, F32, 0, ["a", "b"]), ValueError, "indices[0] = 0 is negative or exceeds n_rows = 0"),
    ((PTR, I32.astype(np.int64), F32, 3, ["a", "b"]), TypeError,
     "'ndarray[int64, ndim=1]' object is not an instance of 'ndarray[int32, ndim=1]'"),
])
def test_sparse_check_order_and_messages(args, exc, message):
    with pytest.raises(exc) as e:
        m.gene_dedupe_sparse_csc_f32(*args)
    assert str(e.value) == message
