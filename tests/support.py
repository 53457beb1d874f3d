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
