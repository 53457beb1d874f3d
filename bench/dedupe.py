"""gene_dedupe_dense_f32 and gene_dedupe_sparse_csc_f32 against pandas and SciPy.

Dense: cells x genes float32 where 5% of the columns repeat an earlier name. Peers: pandas
(`DataFrame.T.groupby(level=0, sort=False).sum().T`, the column grouping of pandas 2) and a
SciPy product with a sparse genes x distinct-names indicator matrix (float32, one thread).
Sparse: a CSC matrix of `--nnz` stored values over the same names; peer: the SciPy
indicator product `X @ G` on the CSC matrix followed by `.tocsc()` (sums of merged rows).
Run: PYTHONPATH=<build dir> python3 bench/dedupe.py [--cells 20000 --genes 30000]
"""
import argparse

from timing import best_of


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cells", type=int, default=20_000)
    ap.add_argument("--genes", type=int, default=30_000)
    ap.add_argument("--nnz", type=int, default=100_000_000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--skip-pandas", action="store_true")
    args = ap.parse_args()

    import numpy as np
    import scipy.sparse as sp

    import _morvane as m

    rng = np.random.default_rng(0)
    n_unique = int(args.genes * 0.95)
    names = [f"gene{i}" for i in range(n_unique)]
    names += [names[i] for i in rng.integers(0, n_unique, args.genes - n_unique)]
    rng.shuffle(names)
    unique = list(dict.fromkeys(names))
    index = {n: i for i, n in enumerate(unique)}
    col_group = np.array([index[n] for n in names])
    indicator = sp.csr_matrix((np.ones(args.genes, np.float32), (np.arange(args.genes), col_group)),
                              shape=(args.genes, len(unique)))

    print(f"dense: {args.cells} x {args.genes} float32, {len(unique)} distinct names")
    x = rng.random((args.cells, args.genes), dtype=np.float32)
    t_ours, (out, _) = best_of(lambda: m.gene_dedupe_dense_f32(x, names), args.repeat)
    t_sp, ref = best_of(lambda: x @ indicator, args.repeat)
    assert np.allclose(out, ref, rtol=1e-4, atol=1e-3)
    print(f"  ours           {t_ours:8.3f} s")
    print(f"  scipy product  {t_sp:8.3f} s   ratio {t_sp / t_ours:6.1f}x")
    if not args.skip_pandas:
        import pandas as pd
        df = pd.DataFrame(x, columns=names, copy=False)
        t_pd, _ = best_of(lambda: df.T.groupby(level=0, sort=False).sum().T, 1)
        print(f"  pandas groupby {t_pd:8.3f} s   ratio {t_pd / t_ours:6.1f}x")
    del x, out, ref

    per_col = max(1, args.nnz // args.genes)
    n_rows = max(args.cells, per_col * 2)
    print(f"sparse: {args.genes} columns x {n_rows} rows, {per_col * args.genes} stored float32 values")
    indptr = np.arange(0, args.genes + 1, dtype=np.int64) * per_col
    rows = np.sort(rng.integers(0, n_rows, (args.genes, per_col)).astype(np.int32), axis=1).ravel()
    data = rng.random(rows.size, dtype=np.float32)
    t_ours, got = best_of(lambda: m.gene_dedupe_sparse_csc_f32(indptr, rows, data, n_rows, names), args.repeat)
    csc = sp.csc_matrix((data, rows, indptr), shape=(n_rows, args.genes))
    t_sp, ref = best_of(lambda: (csc @ indicator).tocsc(), args.repeat)
    # SciPy also sums repeated rows of a single column, which the merge keeps apart.
    assert abs(float(got[0].sum(dtype=np.float64)) - float(ref.sum(dtype=np.float64))) < 1e-4 * got[0].size
    print(f"  ours           {t_ours:8.3f} s")
    print(f"  scipy product  {t_sp:8.3f} s   ratio {t_sp / t_ours:6.1f}x")


if __name__ == "__main__":
    main()
