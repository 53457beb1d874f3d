"""zandrel_enrichment_from_rankings_i16 against the NumPy/SciPy formulation and a plain read.

Input: motifs x genes int16 rankings (a random permutation per row) and regulons of 20 to
1,000 random genes, default top_frac. NumPy/SciPy peer: weights max(rank_limit - rank, 0)
masked to 0 <= rank < rank_limit, times a sparse gene x regulon indicator matrix, in blocks
of motif rows, then S / max_auc (single-threaded: NumPy's element-wise work and SciPy's
sparse product run on one thread). With --all-rows (auc_threshold=0, every motif x regulon
pair becomes a row) the peer also builds the rows: per-regulon mean and deviation, NES,
a stable descending sort of the AUCs and the two name lists. Bandwidth floor: the same
matrix read once, by a memory copy on one thread and by row-block sums on the same number
of threads as ours. Run: PYTHONPATH=<build dir> python3 bench/enrichment.py
"""
import argparse
import os
from concurrent.futures import ThreadPoolExecutor

from timing import best_of, usable_cpus


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--motifs", type=int, default=5_000)
    ap.add_argument("--genes", type=int, default=20_000)
    ap.add_argument("--regulons", type=int, default=500)
    ap.add_argument("--threads", type=int, default=usable_cpus())
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--fortran", action="store_true", help="pass the rankings in column-major order")
    ap.add_argument("--all-rows", action="store_true", help="auc_threshold=0: every pair is a row")
    args = ap.parse_args()
    for var in ("MORVANE_NUM_THREADS", "OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ[var] = str(args.threads)

    import numpy as np
    import scipy.sparse as sp

    import _morvane as m

    rng = np.random.default_rng(0)
    base = np.tile(np.arange(args.genes, dtype=np.int16), (args.motifs, 1))
    rankings = rng.permuted(base, axis=1)
    if args.fortran:
        rankings = np.asfortranarray(rankings)
    del base
    sizes = rng.integers(20, 1001, size=args.regulons)
    lists = [rng.choice(args.genes, size=int(s), replace=False).tolist() for s in sizes]
    motif_names = [f"motif{i}" for i in range(args.motifs)]
    regulon_names = [f"regulon{i}" for i in range(args.regulons)]
    top_frac = 0.05
    limit = max(int(np.round(np.float32(top_frac) * np.float32(args.genes))) - 1, 0)

    auc_threshold = 0.0 if args.all_rows else 0.05

    def ours(frac=top_frac):
        return m.zandrel_enrichment_from_rankings_i16(rankings, motif_names, regulon_names, lists, frac,
                                                      auc_threshold)

    def ours_without_pass():
        # top_frac 0 gives rank_limit 0, which skips the pass but keeps everything around it.
        return ours(0.0)

    rows = np.concatenate([np.full(len(l), r) for r, l in enumerate(lists)])
    cols = np.concatenate([np.asarray(l) for l in lists])
    indicator = sp.csr_matrix((np.ones(len(cols), np.float32), (rows, cols)), shape=(args.regulons, args.genes))
    max_auc = (limit + 1) * sizes.astype(np.float64)

    def peer():
        out = np.empty((args.motifs, args.regulons), np.float32)
        block = 256
        for m0 in range(0, args.motifs, block):
            r = rankings[m0 : m0 + block]
            w = np.where((r >= 0) & (r < limit), np.float32(limit) - r.astype(np.float32), np.float32(0))
            s = indicator @ w.T  # regulons x block; the integer sums stay exact in float32
            out[m0 : m0 + block] = np.minimum(s.T.astype(np.float64) / max_auc, 1.0)
        if args.all_rows:
            rows_peer(out)
        return out

    def rows_peer(auc):
        mean = auc.mean(axis=0, dtype=np.float32)
        sd = auc.std(axis=0, dtype=np.float32)
        degenerate = sd < np.float32(1e-6)
        with np.errstate(divide="ignore", invalid="ignore"):
            nes = np.where(degenerate, np.float32(np.nan), (auc - mean) / sd).astype(np.float32)
        keep = np.flatnonzero(~(np.float32(auc_threshold) > auc.ravel()))
        order = keep[np.argsort(-auc.ravel()[keep], kind="stable")]
        mot, reg = np.divmod(order, args.regulons)
        return ([regulon_names[r] for r in reg.tolist()], [motif_names[i] for i in mot.tolist()],
                auc.ravel()[order], nes.ravel()[order], np.flatnonzero(degenerate).astype(np.uint32))

    copy_target = np.empty_like(rankings)

    def copy_floor():
        np.copyto(copy_target, rankings)

    pool = ThreadPoolExecutor(args.threads)
    cuts = np.linspace(0, args.motifs, args.threads + 1).astype(int)

    def threaded_floor():
        # Each thread sums its own row block; NumPy releases the lock while it reduces.
        list(pool.map(lambda i: int(rankings[cuts[i] : cuts[i + 1]].sum()), range(args.threads)))

    def best(f):
        return best_of(f, args.repeat)

    t_ours, res = best(ours)
    t_rest, _ = best(ours_without_pass)
    t_pass = max(t_ours - t_rest, 1e-9)
    t_peer, auc_peer = best(peer)
    t_copy, _ = best(copy_floor)
    t_read, _ = best(threaded_floor)

    # The same AUCs, looked up through the enriched rows.
    reg_idx = np.array([int(s[7:]) for s in res[0]], dtype=np.int64)
    mot_idx = np.array([int(s[5:]) for s in res[1]], dtype=np.int64)
    diff = np.max(np.abs(auc_peer[mot_idx, reg_idx] - res[2])) if len(reg_idx) else 0.0
    if args.all_rows:
        t_rows_peer, _ = best(lambda: rows_peer(auc_peer))

    gb = rankings.nbytes / 1e9
    order = "F" if args.fortran else "C"
    print(f"motifs={args.motifs} genes={args.genes} regulons={args.regulons} "
          f"listed={len(cols)} order={order} threads={args.threads} rank_limit={limit} "
          f"auc_threshold={auc_threshold} rows={len(res[0])}")
    print(f"_morvane.zandrel_enrichment_from_rankings_i16: {t_ours:.3f} s  ({gb / t_ours:.1f} GB/s)")
    print(f"  of which the AUC pass (call minus a call that skips it): {t_pass:.3f} s  ({gb / t_pass:.1f} GB/s)")
    print(f"numpy/scipy weights x indicator:              {t_peer:.3f} s  ({gb / t_peer:.1f} GB/s)")
    if args.all_rows:
        print(f"  of which the peer's rows (statistics, NES, sort, names): {t_rows_peer:.3f} s")
    print(f"plain read, {args.threads} threads (row-block sums): {t_read:.3f} s  ({gb / t_read:.1f} GB/s)")
    print(f"plain read, memory copy (1 thread):       {t_copy:.3f} s  ({gb / t_copy:.1f} GB/s)")
    print(f"ratio (peer / ours): {t_peer / t_ours:.1f}x   max |AUC difference| = {diff:.1e}")
    print(f"against the threaded read: call {t_ours / t_read:.2f}x, pass {t_pass / t_read:.2f}x;   "
          f"against the copy: call {t_ours / t_copy:.2f}x, pass {t_pass / t_copy:.2f}x")


if __name__ == "__main__":
    main()
