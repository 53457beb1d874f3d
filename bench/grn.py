"""grn_infer against LightGBM and scikit-learn's HistGradientBoostingRegressor.

Every gene is a target fitted from the factor columns with a fixed number of trees
(early_stop_window=0) and matching settings: squared loss, depth 3 (8 leaves), the same
learning rate, 10% of the factors as candidates per node, 90% of the rows per tree, 255
bins, no minimum leaf size and no L2 penalty. All three use the same cores: ours through
its worker pool, the peers as one single-threaded process per core, each fitting a share
of the targets. The peers are timed on a subset of targets (--peer-targets) and compared
by throughput (targets x trees per second); LightGBM builds its binned dataset once per
worker and only swaps the label per target, its most favourable setting.

Run: PYTHONPATH=<build dir>[:<dir with lightgbm and scikit-learn>] python3 bench/grn.py
"""
import argparse
import multiprocessing as mp
import os
import time

import numpy as np

from timing import usable_cpus


def make_data(cells, genes, tfs, seed=0):
    rng = np.random.default_rng(seed)
    x = (rng.poisson(1.0, size=(cells, genes)) * rng.gamma(2.0, 0.5, size=(cells, genes))).astype(np.float32)
    # Each non-factor gene follows a few factors, so trees have something to find.
    drivers = rng.integers(0, tfs, size=(genes - tfs, 3))
    weights = rng.normal(0.0, 1.0, size=(genes - tfs, 3)).astype(np.float32)
    for j in range(3):
        x[:, tfs:] += np.abs(weights[:, j]) * x[:, drivers[:, j]]
    return np.log1p(x).astype(np.float32)


# --- peer workers (one process per core, single-threaded each)

_W = {}


def _init_worker(path, tfs):
    x = np.load(path, mmap_mode="r")
    _W["x"] = np.asarray(x)
    _W["tfs"] = tfs


def _lgb_chunk(args):
    import lightgbm as lgb

    targets, trees, lr = args
    x, tfs = _W["x"], _W["tfs"]
    params = dict(objective="regression", max_depth=3, num_leaves=8, learning_rate=lr,
                  feature_fraction_bynode=0.1, bagging_fraction=0.9, bagging_freq=1, max_bin=255,
                  min_data_in_leaf=1, min_sum_hessian_in_leaf=0.0, lambda_l2=0.0, num_threads=1,
                  verbose=-1, seed=7, force_col_wise=True)
    if "lgb_data" not in _W:  # binned once per worker, outside the timed loop
        ds = lgb.Dataset(np.ascontiguousarray(x[:, :tfs]), label=np.ascontiguousarray(x[:, 0]), params=params,
                         free_raw_data=False)
        ds.construct()
        _W["lgb_data"] = ds
    ds = _W["lgb_data"]
    t0 = time.perf_counter()
    for t in targets:
        ds.set_label(np.ascontiguousarray(x[:, t]))
        lgb.train(params, ds, num_boost_round=trees)
    return os.getpid(), time.perf_counter() - t0


def _hgb_chunk(args):
    from sklearn.ensemble import HistGradientBoostingRegressor

    targets, trees, lr = args
    x, tfs = _W["x"], _W["tfs"]
    feats = np.ascontiguousarray(x[:, :tfs])
    t0 = time.perf_counter()
    for t in targets:
        HistGradientBoostingRegressor(max_iter=trees, learning_rate=lr, max_depth=3, max_leaf_nodes=8,
                                      max_features=0.1, min_samples_leaf=1, l2_regularization=0.0,
                                      max_bins=255, early_stopping=False, random_state=7).fit(
            feats, np.ascontiguousarray(x[:, t]))
    return os.getpid(), time.perf_counter() - t0


def run_peer(kind, path, tfs, targets, trees, lr, workers):
    chunks = [(targets[i::workers], trees, lr) for i in range(workers)]
    ctx = mp.get_context("spawn")
    with ctx.Pool(workers, initializer=_init_worker, initargs=(path, tfs)) as pool:
        # Each worker times its own fits (after imports and, for LightGBM, the dataset), and
        # the workers run side by side: the busiest worker's total is the wall time.
        busy = {}
        for pid, secs in pool.map(_lgb_chunk if kind == "lightgbm" else _hgb_chunk, chunks, chunksize=1):
            busy[pid] = busy.get(pid, 0.0) + secs
        return max(busy.values())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cells", type=int, default=5000)
    ap.add_argument("--genes", type=int, default=2000)
    ap.add_argument("--tfs", type=int, default=300)
    ap.add_argument("--trees", type=int, default=100)
    ap.add_argument("--learning-rate", type=float, default=0.01)
    ap.add_argument("--threads", type=int, default=usable_cpus())
    ap.add_argument("--peer-targets", type=int, default=96, help="targets the peers fit (throughput sample)")
    ap.add_argument("--skip-peers", action="store_true")
    ap.add_argument("--out", default="/tmp/grn_bench_x.npy")
    args = ap.parse_args()
    os.environ["MORVANE_NUM_THREADS"] = str(args.threads)
    for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ[var] = "1"  # the peers run one single-threaded process per core

    import _morvane as m

    x = make_data(args.cells, args.genes, args.tfs)
    np.save(args.out, x)
    genes = [f"g{i}" for i in range(args.genes)]
    tfs = genes[: args.tfs]
    print(f"cells={args.cells} genes={args.genes} factors={args.tfs} trees={args.trees} threads={args.threads}")

    t0 = time.perf_counter()
    r = m.grn_infer(x, genes, tfs, n_estimators=args.trees, learning_rate=args.learning_rate, max_features=0.1,
                    subsample=0.9, max_depth=3, early_stop_window=0)
    ours = time.perf_counter() - t0
    work = args.genes * args.trees
    print(f"_morvane.grn_infer     {ours:8.2f} s for {args.genes} targets  {work / ours:10.0f} target*trees/s"
          f"  ({r[3]} edges, {r[7]['fitted_trees_mean']:.0f} trees per target)")
    if args.skip_peers:
        return
    rng = np.random.default_rng(1)
    sample = sorted(rng.choice(args.genes, size=min(args.peer_targets, args.genes), replace=False).tolist())
    for kind in ("lightgbm", "sklearn-hgb"):
        secs = run_peer(kind, args.out, args.tfs, sample, args.trees, args.learning_rate, args.threads)
        rate = len(sample) * args.trees / secs
        print(f"{kind:<22} {secs:8.2f} s for {len(sample)} targets  {rate:10.0f} target*trees/s"
              f"  -> ours is {work / ours / rate:5.2f}x its throughput")


if __name__ == "__main__":
    main()
