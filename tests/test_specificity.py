# Regulon specificity: group coding of cell labels, specificity scores per (group,
# regulon) held bit for bit against an independent NumPy reference, and the top regions
# of each topic against a plain sort in the IEEE total order.
import math
import struct

import numpy as np
import pytest

import _morvane as m

from support import outputs_by_pool_size

F32 = np.float32
F64 = np.float64


def total_key(v):
    """Unsigned key of a float64 in the IEEE 754 total order."""
    b = struct.unpack("<Q", struct.pack("<d", float(v)))[0]
    return (~b & (2**64 - 1)) if b >> 63 else b | (1 << 63)


def f64_bits(bits):
    return struct.unpack("<d", struct.pack("<Q", bits))[0]


POS_NAN = f64_bits(0x7FF8_0000_0000_0001)
NEG_NAN = f64_bits(0xFFF8_0000_0000_0002)


def layout(a, how):
    """The same logical matrix stored in another way."""
    if how == "C":
        return np.ascontiguousarray(a)
    if how == "F":
        return np.asfortranarray(a)
    if how == "strided":  # every other row and column of a larger matrix
        wide = np.zeros((a.shape[0] * 2, a.shape[1] * 2), a.dtype)
        wide[::2, ::2] = a
        return wide[::2, ::2]
    if how == "reversed":
        return np.ascontiguousarray(a[::-1, ::-1])[::-1, ::-1]
    if how == "unaligned":  # row-major, every element one byte off its alignment
        buf = np.zeros(a.nbytes + 1, np.uint8)
        out = np.ndarray(a.shape, a.dtype, buffer=buf, offset=1, strides=(a.shape[1] * a.itemsize, a.itemsize))
        out[...] = a
        return out
    raise AssertionError(how)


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
         "'ndarray' object is not an instance of 'ndarray[bool, ndim=1]'"),
        (lambda: m.specificity_group_codes_with_numeric_order(["a"], np.zeros(1, bool), None), TypeError,
         "'NoneType' object is not an instance of 'ndarray[float64, ndim=1]'"),
        (lambda: m.specificity_group_codes_with_numeric_order(["a"], np.zeros(1, bool), np.zeros(1, F32)),
         TypeError, "'ndarray' object is not an instance of 'ndarray[float64, ndim=1]'"),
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
         "'ndarray' object is not an instance of 'ndarray[float64, ndim=2]'"),
        (lambda: m.specificity_rss(np.zeros((3, 2)), np.zeros(3, np.int64), 1), TypeError,
         "'ndarray' object is not an instance of 'ndarray[int32, ndim=1]'"),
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


def tie_heavy(rng, rows, cols):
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
    mat = tie_heavy(rng, 11, 3000)
    got = m.specificity_candidate_top_indices(layout(mat, how), k)
    assert got.dtype == np.uint64 and got.shape == (11, min(k, 3000))
    assert np.array_equal(got, ref_top(mat, k))


def test_top_indices_f32_rank_the_widened_values():
    rng = np.random.default_rng(2)
    mat = tie_heavy(rng, 9, 700).astype(F32)
    mat[3, :5] = np.array([0x7FC00001, 0xFFC00003, 0x7F800001, 1, 0x80000001], np.uint32).view(F32)
    got = m.specificity_candidate_top_indices_f32(layout(mat, "F"), 40)
    with np.errstate(invalid="ignore"):  # widening quiets the signalling NaN, as ours does
        wide = mat.astype(F64)
    assert np.array_equal(got, ref_top(wide, 40))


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
         "'ndarray' object is not an instance of 'ndarray[float64, ndim=2]'"),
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
