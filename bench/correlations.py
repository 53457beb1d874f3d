"""grn_correlations_dense against the natural NumPy formulation.

NumPy peer: centre the float64 columns once, one matrix product Xc.T @ Xc, divide by the
column norms, pick the pairs. Both run on the same threads (the pool size and BLAS's are
set to the same number). Run: PYTHONPATH=<build dir> python3 bench/correlations.py
"""
import argparse
import os

from timing import best_of


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cells", type=int, default=10_000)
    ap.add_argument("--genes", type=int, default=2_000)
    ap.add_argument("--pairs", type=int, default=200_000)
    ap.add_argument("--threads", type=int, default=os.cpu_count())
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    for var in ("MORVANE_NUM_THREADS", "OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ[var] = str(args.threads)

    import numpy as np
    import _morvane as m

    rng = np.random.default_rng(0)
    x = (rng.poisson(1.0, size=(args.cells, args.genes)) * rng.random((args.cells, args.genes))).astype(np.float32)
    tf = rng.integers(0, args.genes // 10, size=args.pairs)  # a tenth of the genes act as factors
    tg = rng.integers(0, args.genes, size=args.pairs)

    def ours():
        return m.grn_correlations_dense(x, tf, tg)[0]

    def peer():
        xd = x.astype(np.float64)
        xc = xd - xd.mean(axis=0)
        norms = np.sqrt((xc * xc).sum(axis=0))
        c = xc.T @ xc
        c /= np.outer(norms, norms)
        return np.clip(c[tf, tg], -1.0, 1.0)

    def best(f):
        return best_of(f, args.repeat)

    t_ours, r_ours = best(ours)
    t_peer, r_peer = best(peer)
    diff = np.nanmax(np.abs(r_ours - r_peer))
    print(f"cells={args.cells} genes={args.genes} pairs={args.pairs} threads={args.threads}")
    print(f"_morvane.grn_correlations_dense: {t_ours:.3f} s")
    print(f"numpy centred matrix product:     {t_peer:.3f} s")
    print(f"ratio (numpy / ours): {t_peer / t_ours:.2f}x   max |difference| = {diff:.2e}")


if __name__ == "__main__":
    main()
