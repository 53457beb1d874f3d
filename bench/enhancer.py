"""enhancer_link_pearson and enhancer_link_pearson_sparse_rna against SciPy.

Peaks over 22 chromosomes (lengths in human proportions), genes at random positions with
RNA columns in random order, ATAC accessibility stored at a fixed density. SciPy peer:
per chromosome and block of peaks taken in position order, one product
atac_block.T @ rna[:, window genes] gives the cross sums of every peak of the block with
every gene that any peak of the block can reach; means and standard deviations come from
column sums, and the pairs within the distance are kept. Blocks run on a thread pool of
the same size as ours (SciPy's products release the interpreter lock).
Run: PYTHONPATH=<build dir> python3 bench/enhancer.py
"""
import argparse
import os
from concurrent.futures import ThreadPoolExecutor

from timing import best_of, usable_cpus

CHROM_MB = [248, 242, 198, 190, 181, 171, 159, 145, 138, 134, 135, 133, 114, 107, 102, 90, 83, 80, 59, 64, 47, 51]


def make_data(np, args):
    rng = np.random.default_rng(args.seed)
    lengths = np.array(CHROM_MB, np.int64) * 1_000_000
    share = lengths / lengths.sum()

    def place(n):
        codes = np.sort(rng.choice(len(lengths), size=n, p=share)).astype(np.int32)
        return codes, (rng.random(n) * lengths[codes]).astype(np.int64)

    peak_codes, starts = place(args.peaks)
    ends = starts + rng.integers(200, 1000, args.peaks)
    gene_codes, tss = place(args.genes)
    order = np.lexsort((tss, gene_codes))
    gene_codes, tss = gene_codes[order], tss[order]
    gene_cols = rng.permutation(args.genes).astype(np.uint32)  # RNA columns in no positional order

    rna = rng.gamma(1.0, 1.0, size=(args.cells, args.genes)).astype(np.float32)
    rna[rng.random(rna.shape, dtype=np.float32) < args.rna_zeros] = 0.0

    # ATAC: distinct (peak, cell) keys in column-major order, so rows ascend per column.
    n_cells = args.cells
    keys = np.unique(rng.integers(0, n_cells * args.peaks, int(n_cells * args.peaks * args.atac_density)))
    cols, rows = np.divmod(keys, n_cells)
    indptr = np.searchsorted(cols, np.arange(args.peaks + 1)).astype(np.int64)
    indices = rows.astype(np.int32)
    data = rng.integers(1, 5, len(keys)).astype(np.float32)
    return dict(rna=rna, atac=(indptr, indices, data), peaks=(peak_codes, starts, ends),
                genes=(gene_codes, tss, gene_cols))


def to_csc(np, x):
    import scipy.sparse as sp
    c = sp.csc_matrix(x)
    c.sort_indices()
    return c.indptr.astype(np.int64), c.indices.astype(np.int32), c.data.astype(np.float32)


def scipy_links(np, sp, d, rna_matrix, max_distance, min_abs_corr, threads, block):
    """The peer. rna_matrix: a dense array or a CSC matrix, cells x genes."""
    n_cells = d["rna"].shape[0]
    indptr, indices, data = d["atac"]
    atac = sp.csc_matrix((data, indices, indptr), shape=(n_cells, len(indptr) - 1))
    peak_codes, starts, ends = d["peaks"]
    gene_codes, tss, gene_cols = d["genes"]
    centres = starts + (ends - starts) // 2
    n = float(n_cells)
    sparse_rna = sp.issparse(rna_matrix)

    def col_stats(x):
        s = np.asarray(x.sum(axis=0, dtype=np.float64)).ravel()
        q = np.asarray(x.multiply(x).sum(axis=0, dtype=np.float64)).ravel() if sp.issparse(x) else \
            np.einsum("ij,ij->j", x, x, dtype=np.float64)
        return s, np.sqrt(np.maximum(q / n - (s / n) ** 2, 0.0))

    tasks = []
    for code in np.unique(peak_codes):
        p_idx = np.flatnonzero(peak_codes == code)
        p_idx = p_idx[np.argsort(centres[p_idx], kind="stable")]
        g0, g1 = np.searchsorted(gene_codes, code), np.searchsorted(gene_codes, code, "right")
        for b in range(0, len(p_idx), block):
            tasks.append((p_idx[b:b + block], g0, g1))

    def run(task):
        p, g0, g1 = task
        c = centres[p]
        a = g0 + np.searchsorted(tss[g0:g1], c.min() - max_distance)
        z = g0 + np.searchsorted(tss[g0:g1], c.max() + max_distance, "right")
        if a >= z:
            return None
        genes = np.arange(a, z)
        sub = atac[:, p]
        x = rna_matrix[:, gene_cols[genes]]
        cross = sub.T @ x
        cross = cross.toarray() if sp.issparse(cross) else np.asarray(cross)
        ps, pd = col_stats(sub)
        gs, gd = col_stats(x)
        with np.errstate(divide="ignore", invalid="ignore"):
            r = (cross / n - np.outer(ps / n, gs / n)) / np.outer(pd, gd)
        r = np.where(np.outer(pd, gd) > 0, r, 0.0).astype(np.float32)
        dist = c[:, None] - tss[genes][None, :]
        keep = (np.abs(dist) <= max_distance) & (np.abs(r) >= np.float32(min_abs_corr))
        pi, gi = np.nonzero(keep)
        return p[pi], genes[gi], dist[pi, gi], r[pi, gi]

    with ThreadPoolExecutor(threads) as pool:
        parts = [x for x in pool.map(run, tasks) if x is not None]
    p, g, dist, r = (np.concatenate([x[k] for x in parts]) for k in range(4))
    order = np.lexsort((g, p, -np.abs(r)))
    return p[order].astype(np.uint32), g[order].astype(np.uint32), dist[order], r[order]


def compare(np, ours, peer):
    """Pairs found by one side only, and the largest |r| difference on shared pairs."""
    a = {(int(p), int(g)): float(r) for p, g, r in zip(ours[0], ours[1], ours[3])}
    b = {(int(p), int(g)): float(r) for p, g, r in zip(peer[0], peer[1], peer[3])}
    shared = a.keys() & b.keys()
    diff = max((abs(a[k] - b[k]) for k in shared), default=0.0)
    return len(a.keys() ^ b.keys()), diff


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cells", type=int, default=10_000)
    ap.add_argument("--peaks", type=int, default=200_000)
    ap.add_argument("--genes", type=int, default=20_000)
    ap.add_argument("--atac-density", type=float, default=0.03)
    ap.add_argument("--rna-zeros", type=float, default=0.7)
    ap.add_argument("--max-distance", type=int, default=150_000)
    ap.add_argument("--min-abs-corr", type=float, default=0.0)
    ap.add_argument("--block", type=int, default=2048, help="peaks per SciPy product (its fastest size here)")
    ap.add_argument("--threads", type=int, default=usable_cpus())
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--only", choices=["dense", "sparse"], default=None)
    ap.add_argument("--no-peer", action="store_true")
    args = ap.parse_args()
    for var in ("MORVANE_NUM_THREADS", "OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ[var] = str(args.threads)

    import numpy as np
    import scipy.sparse as sp
    import _morvane as m

    d = make_data(np, args)
    rna_csc = to_csc(np, d["rna"])
    pairs_args = (*d["atac"], *d["peaks"], *d["genes"], args.max_distance, args.min_abs_corr)
    print(f"cells={args.cells} peaks={args.peaks} genes={args.genes} ATAC stored={len(d['atac'][1])} "
          f"RNA stored={len(rna_csc[1])} window={args.max_distance} threads={args.threads}")

    forms = {
        "dense": (lambda: m.enhancer_link_pearson(d["rna"], *pairs_args), lambda: d["rna"]),
        "sparse": (lambda: m.enhancer_link_pearson_sparse_rna(*rna_csc, args.cells, args.genes, *pairs_args),
                   lambda: sp.csc_matrix((rna_csc[2], rna_csc[1], rna_csc[0]), shape=d["rna"].shape)),
    }
    results = {}
    for form, (ours, peer_rna) in forms.items():
        if args.only and form != args.only:
            continue
        t_ours, r_ours = best_of(ours, args.repeat)
        results[form] = r_ours
        line = f"{form:6s} RNA: ours {t_ours:7.3f} s, {len(r_ours[0])} links"
        if not args.no_peer:
            x = peer_rna()
            t_peer, r_peer = best_of(
                lambda: scipy_links(np, sp, d, x, args.max_distance, args.min_abs_corr, args.threads, args.block), 1)
            only_one, diff = compare(np, r_ours, r_peer)
            line += (f"; SciPy {t_peer:7.3f} s; ratio {t_peer / t_ours:5.1f}x; pairs on one side only: {only_one}, "
                     f"max |r difference| {diff:.1e}")
        print(line, flush=True)
    if len(results) == 2:
        same = all(np.array_equal(a, b) for a, b in zip(results["dense"], results["sparse"]))
        print(f"dense and sparse RNA give identical arrays: {same}")


if __name__ == "__main__":
    main()
