"""ravelo_score and ravelo_score_sparse_csr against the NumPy/SciPy formulation.

Input: cells x genes float32 expression with 85% exact zeros (exponential values
elsewhere), as a dense C-ordered matrix and as CSR with int64 row offsets; regulons of 20
to 500 random genes; default top_frac. NumPy/SciPy peer, per block of 2,048 cells:
argpartition for the top k of each cell, the exact order of those k by lexsort (value
descending, then gene), weights k - rank as a sparse cells x genes matrix times a sparse
gene x regulon indicator matrix, then S / max_auc; the sparse input is densified per
block. The peer runs its blocks on a thread pool of the same size as ours (NumPy and
SciPy release the lock inside these calls).
Run: PYTHONPATH=<build dir> python3 bench/activity.py [--cells N] [--genes N] [--threads N]
"""
import argparse
import os
from concurrent.futures import ThreadPoolExecutor

from timing import best_of, usable_cpus


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cells", type=int, default=20_000)
    ap.add_argument("--genes", type=int, default=20_000)
    ap.add_argument("--regulons", type=int, default=500)
    ap.add_argument("--threads", type=int, default=usable_cpus())
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--fortran", action="store_true", help="also time a column-major copy of the dense input")
    args = ap.parse_args()
    for var in ("MORVANE_NUM_THREADS", "OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ[var] = str(args.threads)

    import numpy as np
    import scipy.sparse as sp

    import _morvane as m

    rng = np.random.default_rng(0)
    n_cells, n_genes = args.cells, args.genes
    x = np.empty((n_cells, n_genes), np.float32)
    for c0 in range(0, n_cells, 1024):
        rows = x[c0 : c0 + 1024]
        rows[:] = rng.standard_exponential(rows.shape, dtype=np.float32)
        rows[rng.random(rows.shape, dtype=np.float32) < 0.85] = 0.0
    csr = sp.csr_matrix(x)
    indptr = csr.indptr.astype(np.int64)
    indices = csr.indices.astype(np.int32)
    data = csr.data.astype(np.float32)

    sizes = rng.integers(20, 501, size=args.regulons)
    lists = [rng.choice(n_genes, size=int(s), replace=False).tolist() for s in sizes]
    names = [f"regulon{i}" for i in range(args.regulons)]
    top_frac = 0.05
    k = max(int(np.round(np.float32(top_frac) * np.float32(n_genes))) - 1, 0)

    rows = np.concatenate([np.asarray(l) for l in lists])
    cols = np.concatenate([np.full(len(l), r) for r, l in enumerate(lists)])
    indicator = sp.csr_matrix((np.ones(len(rows)), (rows, cols)), shape=(n_genes, args.regulons))
    max_auc = (k + 1) * sizes.astype(np.float64)
    block = 2048
    pool = ThreadPoolExecutor(args.threads)

    def peer_block(dense):
        b = dense.shape[0]
        top = np.argpartition(-dense, k - 1, axis=1)[:, :k]
        vals = np.take_along_axis(dense, top, axis=1)
        order = np.lexsort((top, -vals), axis=1)  # value descending, then gene
        ranked = np.take_along_axis(top, order, axis=1)
        weights = sp.csr_matrix(
            (np.tile(np.arange(k, 0, -1, dtype=np.float64), b), ranked.ravel(), np.arange(0, b * k + 1, k)),
            shape=(b, n_genes))
        s = (weights @ indicator).toarray()
        return np.minimum(s / max_auc, 1.0).astype(np.float32)

    def peer(dense_of):
        starts = range(0, n_cells, block)
        parts = pool.map(lambda c0: peer_block(dense_of(c0)), starts)
        return np.concatenate(list(parts))

    def peer_dense():
        return peer(lambda c0: x[c0 : c0 + block])

    def peer_sparse():
        return peer(lambda c0: csr[c0 : c0 + block].toarray())

    def ours_dense(expr=x):
        return m.ravelo_score(expr, names, lists, top_frac)

    def ours_sparse():
        return m.ravelo_score_sparse_csr(indptr, indices, data, n_genes, names, lists, top_frac)

    def best(f):
        return best_of(f, args.repeat)

    t_dense, (auc_dense, max_dense) = best(ours_dense)
    t_sparse, (auc_sparse, max_sparse) = best(ours_sparse)
    t_peer_dense, auc_peer = best(peer_dense)
    t_peer_sparse, auc_peer_sparse = best(peer_sparse)
    same = auc_dense.tobytes() == auc_sparse.tobytes()
    differing = int(np.sum(np.any(auc_dense != auc_peer, axis=1)))
    diff = float(np.max(np.abs(auc_dense - auc_peer)))

    print(f"cells={n_cells} genes={n_genes} regulons={args.regulons} listed={len(rows)} stored={len(data)} "
          f"threads={args.threads} rank_limit={k}")
    print(f"_morvane.ravelo_score (dense, C order):  {t_dense:.3f} s")
    print(f"_morvane.ravelo_score_sparse_csr:        {t_sparse:.3f} s")
    print(f"numpy/scipy per 2,048-cell block, dense:  {t_peer_dense:.3f} s")
    print(f"numpy/scipy per 2,048-cell block, sparse: {t_peer_sparse:.3f} s")
    print(f"ratio (peer / ours): dense {t_peer_dense / t_dense:.1f}x, sparse {t_peer_sparse / t_sparse:.1f}x")
    print(f"dense and sparse bit-identical: {same}; maxima {max_dense} / {max_sparse}; "
          f"against the peer: max |AUC difference| {diff:.1e}, cells differing {differing}")
    if args.fortran:
        xf = np.asfortranarray(x)
        t_f, (auc_f, _) = best(lambda: ours_dense(xf))
        print(f"_morvane.ravelo_score (dense, F order):  {t_f:.3f} s  (same scores: {auc_f.tobytes() == auc_dense.tobytes()})")


if __name__ == "__main__":
    main()
