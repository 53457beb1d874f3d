"""Timing shared by the benchmark scripts."""
import os
import time


def usable_cpus():
    """The processors this process may run on (its affinity mask), the default thread count."""
    return len(os.sched_getaffinity(0))


def best_of(f, repeat):
    """Runs f() `repeat` times; returns the fastest wall time and the last result."""
    times = []
    out = None
    for _ in range(repeat):
        out = None  # the previous result is freed here, outside the time of the next call
        t0 = time.perf_counter()
        out = f()
        times.append(time.perf_counter() - t0)
    return min(times), out
