"""specificity_rss and specificity_candidate_top_indices against their NumPy formulations.

RSS input: cells x regulons float64 activities (gamma, 30% zeros) and a group code per
cell. NumPy peer: the same formula per group (P, Q, M, both x log2(x / M) terms under
np.errstate, sums over cells), in blocks of cells so temporaries stay in cache; run on one
thread and with the groups spread over the same number of threads as ours (NumPy releases
the lock inside its ufuncs). Top regions input: topics x peaks float64 weights. Peer:
np.argpartition of the negated rows, then np.lexsort of the kept values and indices (row
blocks over the same number of threads).
Run: PYTHONPATH=<build dir> python3 bench/specificity.py
"""
import argparse
import os
from concurrent.futures import ThreadPoolExecutor

from timing import best_of, usable_cpus


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cells", type=int, default=50_000)
    ap.add_argument("--regulons", type=int, default=300)
    ap.add_argument("--groups", type=int, default=30)
    ap.add_argument("--topics", type=int, default=100)
    ap.add_argument("--peaks", type=int, default=300_000)
    ap.add_argument("--top", type=int, default=2_000)
    ap.add_argument("--threads", type=int, default=usable_cpus())
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--skip-serial-peer", action="store_true", help="time the NumPy peers on all threads only")
    args = ap.parse_args()
    for var in ("MORVANE_NUM_THREADS", "OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ[var] = str(args.threads)

    import numpy as np

    import _morvane as m

    rng = np.random.default_rng(0)
    pool = ThreadPoolExecutor(args.threads)

    # ---- specificity scores
    auc = rng.gamma(1.5, 0.05, size=(args.cells, args.regulons))
    auc[rng.random(auc.shape) < 0.3] = 0.0
    codes = rng.integers(0, args.groups, args.cells).astype(np.int32)

    def ours_rss():
        return m.specificity_rss(auc, codes, args.groups)

    def peer_group(g, sums):
        members = codes == g
        size = int(members.sum())
        out = np.zeros(args.regulons)
        if size == 0:
            return out
        p = 1.0 / size
        psum = np.zeros(args.regulons)
        qsum = np.zeros(args.regulons)
        block = 2048
        with np.errstate(all="ignore"):
            for j0 in range(0, args.cells, block):
                q = auc[j0 : j0 + block] / sums
                pv = np.where(members[j0 : j0 + block], p, 0.0)[:, None]
                mid = (pv + q) * 0.5
                psum += np.where((pv > 0) & (mid > 0), pv * np.log2(pv / mid), 0.0).sum(axis=0)
                qsum += np.where((q > 0) & (mid > 0), q * np.log2(q / mid), 0.0).sum(axis=0)
            d = (qsum + psum) * 0.5
            return 1.0 - np.sqrt(np.where(d > 0, d, 0.0))

    def peer_rss(threaded):
        sums = auc.sum(axis=0)
        sums[sums == 0] = 1.0
        if threaded:
            rows = list(pool.map(lambda g: peer_group(g, sums), range(args.groups)))
        else:
            rows = [peer_group(g, sums) for g in range(args.groups)]
        return np.stack(rows)

    t_ours, rss = best_of(ours_rss, args.repeat)
    t_peer_mt, rss_peer = best_of(lambda: peer_rss(True), 1)
    diff = float(np.max(np.abs(rss - rss_peer)))
    print(f"RSS: cells={args.cells} regulons={args.regulons} groups={args.groups} threads={args.threads}")
    print(f"  _morvane.specificity_rss:              {t_ours * 1e3:9.1f} ms")
    print(f"  numpy formula, {args.threads} threads (groups):   {t_peer_mt * 1e3:9.1f} ms   "
          f"ratio {t_peer_mt / t_ours:6.1f}x")
    if not args.skip_serial_peer:
        t_peer_1, _ = best_of(lambda: peer_rss(False), 1)
        print(f"  numpy formula, 1 thread:               {t_peer_1 * 1e3:9.1f} ms   ratio {t_peer_1 / t_ours:6.1f}x")
    print(f"  max |difference| = {diff:.1e}")

    # ---- top regions per topic
    topic_peak = rng.random((args.topics, args.peaks))
    k = args.top

    def ours_top():
        return m.specificity_candidate_top_indices(topic_peak, k)

    def peer_rows(r0, r1):
        neg = -topic_peak[r0:r1]
        part = np.argpartition(neg, k - 1, axis=1)[:, :k]
        vals = np.take_along_axis(neg, part, axis=1)
        order = np.lexsort((part, vals), axis=-1)
        return np.take_along_axis(part, order, axis=1)

    def peer_top(threaded):
        if not threaded:
            return peer_rows(0, args.topics)
        cuts = np.linspace(0, args.topics, args.threads + 1).astype(int)
        return np.concatenate(list(pool.map(lambda i: peer_rows(cuts[i], cuts[i + 1]), range(args.threads))))

    t_ours_top, top = best_of(ours_top, args.repeat)
    t_peer_top_mt, top_peer = best_of(lambda: peer_top(True), args.repeat)
    print(f"top regions: topics={args.topics} peaks={args.peaks} top_n={k} threads={args.threads}")
    print(f"  _morvane.specificity_candidate_top_indices: {t_ours_top * 1e3:8.1f} ms")
    print(f"  argpartition + lexsort, {args.threads} threads:       {t_peer_top_mt * 1e3:8.1f} ms   "
          f"ratio {t_peer_top_mt / t_ours_top:6.1f}x")
    if not args.skip_serial_peer:
        t_peer_top_1, _ = best_of(lambda: peer_top(False), args.repeat)
        print(f"  argpartition + lexsort, 1 thread:           {t_peer_top_1 * 1e3:8.1f} ms   "
              f"ratio {t_peer_top_1 / t_ours_top:6.1f}x")
    print(f"  same indices: {bool(np.array_equal(top, top_peer))}")


if __name__ == "__main__":
    main()
