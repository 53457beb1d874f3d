# Helpers shared by the test files.
import os
import subprocess
import sys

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
