# Helpers shared by the test files.
import os
import subprocess
import sys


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
