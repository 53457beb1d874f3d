"""grn_correlations_dense against two NumPy formulations.

Input: cells x genes float32 with about 60% zeros, the given number of distinct factors
and random (factor, target) pairs. NumPy peers: centre the float64 columns once, then
either the full product Xc.T @ Xc or the product restricted to what is asked,
Xc[:, factors].T @ Xc; divide by the column norms and pick the pairs. All run on the
same threads (the pool size and BLAS's are set to the same number). The ratio is taken
against the faster peer. Run: PYTHONPATH=<build dir> python3 bench/correlations.py
"""
import argparse
import os

from timing import best_of, usable_cpus


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cells", type=int, default=10_000)
    ap.add_argument("--genes", type=int, default=2_000)
    ap.add_argument("--factors", type=int, default=300)
    ap.add_argument("--pairs", type=int, default=200_000)
    ap.add_argument("--threads", type=int, default=usable_cpus())
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--mask", action="store_true", help="mask_dropouts=True (ours only)")
    args = ap.parse_args()
    for var in ("MORVANE_NUM_THREADS", "OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ[var] = str(args.threads)

    import numpy as np
    import _morvane as m

    rng = np.random.default_rng(0)
    shape = (args.cells, args.genes)
    x = np.where(rng.random(shape) < 0.4, rng.gamma(2.0, 1.0, size=shape), 0.0).astype(np.float32)
    factors = rng.choice(args.genes, size=args.factors, replace=False)
    tf = factors[rng.integers(0, args.factors, size=args.pairs)]
    tg = rng.integers(0, args.genes, size=args.pairs)

    def ours():
        return m.grn_correlations_dense(x, tf, tg, mask_dropouts=args.mask)[0]

    def centred():
        xd = x.astype(np.float64)
        xc = xd - xd.mean(axis=0)
        return xc, np.sqrt((xc * xc).sum(axis=0))

    def peer_full():
        xc, norms = centred()
        c = xc.T @ xc
        c /= np.outer(norms, norms)
        return np.clip(c[tf, tg], -1.0, 1.0)

    def peer_restricted():
        xc, norms = centred()
        distinct, slot = np.unique(tf, return_inverse=True)
        c = xc[:, distinct].T @ xc
        c /= np.outer(norms[distinct], norms)
        return np.clip(c[slot, tg], -1.0, 1.0)

    def best(f):
        return best_of(f, args.repeat)

    t_ours, r_ours = best(ours)
    t_full, r_full = best(peer_full)
    t_rest, r_rest = best(peer_restricted)
    t_peer = min(t_full, t_rest)
    zeros = float((x == 0).mean())
    print(f"cells={args.cells} genes={args.genes} zeros={zeros:.0%} factors={len(np.unique(tf))} "
          f"pairs={args.pairs} threads={args.threads} mask_dropouts={args.mask}")
    print(f"_morvane.grn_correlations_dense:        {t_ours:.3f} s")
    print(f"numpy centred product, all columns:     {t_full:.3f} s")
    print(f"numpy centred product, factors only:    {t_rest:.3f} s")
    if not args.mask:
        diff = max(np.nanmax(np.abs(r_ours - r_full)), np.nanmax(np.abs(r_ours - r_rest)))
        print(f"max |difference| = {diff:.2e}")
    print(f"ratio (faster numpy / ours): {t_peer / t_ours:.2f}x")


if __name__ == "__main__":
    main()
