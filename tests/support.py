# Helpers shared by the test files.
import math
import os
import subprocess
import sys
from fractions import Fraction

import numpy as np


def outputs_by_pool_size(code, sizes=("1", "3", None)):
    """Runs `code` in a fresh interpreter per pool size (None: the default size) and
    returns each run's standard output as bytes."""
    outs = []
    for threads in sizes:
        env = dict(os.environ)
        env.pop("MORVANE_NUM_THREADS", None)
        env.pop("MORVANE_NUM_CPUS", None)
        if threads:
            env["MORVANE_NUM_THREADS"] = threads
        outs.append(subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, check=True).stdout)
    return outs


def run_in_threads(work, n_threads):
    """Runs work() on n_threads Python threads at once; returns their results in thread
    order, re-raising the first exception any of them met."""
    import threading

    results = [None] * n_threads
    errors = []

    def run(i):
        try:
            results[i] = work()
        except BaseException as e:  # re-raised below, in the test's thread
            errors.append(e)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(n_threads)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]
    return results


def f32_of_int(n):
    """n rounded once to float32 (to nearest, ties to even), exactly."""
    if n.bit_length() <= 24:
        return np.float32(n)
    e = n.bit_length() - 24
    q, r = divmod(n, 1 << e)
    if r > 1 << (e - 1) or (r == 1 << (e - 1) and q & 1):
        q += 1
    return np.float32(q * 2.0**e)


def ref_rank_limit(top_frac, n):
    """The recovery rank limit: top_frac and n each rounded to float32, multiplied in
    float32, rounded half away from zero and clamped to int64, then less one; 0 when that
    is below 2 or the product is NaN."""
    p = np.float32(top_frac) * f32_of_int(n)
    if math.isnan(p):
        return 0
    if math.isinf(p):
        k = 2**63 - 1 if p > 0 else -(2**63)
    else:
        x = Fraction(float(p))
        k = int(math.floor(abs(x) + Fraction(1, 2))) * (1 if x >= 0 else -1)
        k = max(min(k, 2**63 - 1), -(2**63))
    return k - 1 if k >= 2 else 0


def layout(a, how, steps=(2, 2)):
    """The same logical matrix stored in another way. `steps` are the row and column
    steps of the "strided" view."""
    if how == "C":
        return np.ascontiguousarray(a)
    if how == "F":
        return np.asfortranarray(a)
    if how == "strided":  # every steps[0]-th row and steps[1]-th column of a larger matrix
        r, c = steps
        wide = np.zeros((a.shape[0] * r, a.shape[1] * c), a.dtype)
        wide[::r, ::c] = a
        return wide[::r, ::c]
    if how == "transposed":  # column-major, as the transpose of a row-major copy
        return np.ascontiguousarray(a.T).T
    if how == "reversed":
        return np.ascontiguousarray(a[::-1, ::-1])[::-1, ::-1]
    if how == "F-reversed":  # column-major with the rows running backwards in memory
        return np.asfortranarray(a[::-1])[::-1]
    if how == "unaligned":  # row-major, every element one byte off its alignment
        buf = np.zeros(a.nbytes + 1, np.uint8)
        out = np.ndarray(a.shape, a.dtype, buffer=buf, offset=1, strides=(a.shape[1] * a.itemsize, a.itemsize))
        out[...] = a
        return out
    raise AssertionError(how)


def csc_of(dense):
    """Column-compressed form of a 2-D array as float32: (int64 column offsets, int32 row
    indices ascending within each column, float32 values), zeros left out."""
    dense = np.asarray(dense, np.float32)
    indptr, indices, data = [0], [], []
    for c in range(dense.shape[1]):
        rows = np.flatnonzero(dense[:, c])
        indices.extend(rows.tolist())
        data.extend(dense[rows, c].tolist())
        indptr.append(len(indices))
    return np.array(indptr, np.int64), np.array(indices, np.int32), np.array(data, np.float32)


def csr_of(x, rng=None, keep_zeros=False, ptr_dtype=np.int64):
    """Row-compressed form of a 2-D array as float32: (row offsets of ptr_dtype, int32
    column indices, float32 values), zeros left out unless keep_zeros. Columns ascend
    within each row unless rng is given, which shuffles the entries within each row."""
    x = np.asarray(x, np.float32)
    row_ptr, cols, vals = [0], [np.zeros(0, np.intp)], [np.zeros(0, np.float32)]
    for row in x:
        c = np.arange(len(row)) if keep_zeros else np.flatnonzero(row)
        if rng is not None:
            c = rng.permutation(c)
        cols.append(c)
        vals.append(row[c])
        row_ptr.append(row_ptr[-1] + len(c))
    return (np.array(row_ptr, ptr_dtype), np.concatenate(cols).astype(np.int32),
            np.concatenate(vals).astype(np.float32))


# ---- regulon names ----------------------------------------------------------------------
# A regulon name's factor is the name with the suffixes below stripped from its end again
# and again, trimming white space around each cut; its polarity comes from the ending of
# the trimmed name. White space is the Unicode White_Space set (Python's str.isspace also
# takes U+001C..U+001F, so str.strip() is not the same trim).

WHITE_SPACE = "".join(map(chr, [*range(9, 14), 0x20, 0x85, 0xA0, 0x1680, *range(0x2000, 0x200B), 0x2028, 0x2029,
                                0x202F, 0x205F, 0x3000]))
REGULON_SUFFIXES = ("_regulon", "_extended", "_activator", "_repressor", "(+)", "(-)")


def regulon_factor(name):
    s = name.strip(WHITE_SPACE)
    while True:
        before = len(s)
        for suffix in REGULON_SUFFIXES:
            if s.endswith(suffix):
                s = s[: -len(suffix)].strip(WHITE_SPACE)
        if len(s) == before:
            return s


def regulon_polarity(name):
    """The polarity: "activator", "repressor" or None."""
    s = name.strip(WHITE_SPACE)
    if s.endswith(("_repressor", "(-)")):
        return "repressor"
    if s.endswith(("_activator", "(+)")):
        return "activator"
    return None


def regulon_key(name, with_polarity):
    """The factor, followed by "_" and the polarity when with_polarity and the name has one."""
    polarity = regulon_polarity(name)
    factor = regulon_factor(name)
    return f"{factor}_{polarity}" if with_polarity and polarity else factor
