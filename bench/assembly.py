"""vantile_assemble and vantile_assemble_summary against a pandas merge/groupby formulation.

Input: network edges (factor, target), region enrichment rows (regulon, peak, AUC) and
enhancer links (peak, gene, correlation) as Python lists and NumPy arrays, names drawn from
pools of factors, peaks and genes. Peer: pandas DataFrames built from the same columns,
the AUC and correlation filters, keys formed once per distinct regulon name, (key, peak)
rows de-duplicated and merged with the positive links on the peak, then with the network
edges on (key, gene); stable sorts give first-found orders, groupby gives the counts and
the mean AUC (pandas' own summation, so mean_auc is compared to 1e-12). Both run on the
calling thread. Peak memory is measured per side in a child process (the resident
high-water mark of the call, reset just before it). Run:
PYTHONPATH=<build dir> python3 bench/assembly.py
"""
import argparse
import os
import subprocess
import sys

from factor_keys import tf_key
from timing import best_of


def peer_groups(grn_tfs, grn_targets, regulons, peaks, aucs, link_peaks, link_genes, correlations,
                min_target_genes, min_enhancer_links, threshold, use_grn):
    """(distinct (key, gene, peak) rows in first-found order, per-key table in final order, n_tf_keys)."""
    import numpy as np
    import pandas as pd

    a = np.asarray(aucs, np.float64)
    keep = np.isfinite(a) & ~(a < threshold)
    z = pd.DataFrame({"regulon": regulons, "peak": peaks, "auc": a})[keep]
    scanned = pd.Series(grn_tfs if use_grn else regulons, dtype=object).str.strip()
    with_polarity = bool(scanned.str.endswith(("_repressor", "(-)", "_activator", "(+)")).any())
    keys = {r: tf_key(r, with_polarity) for r in z["regulon"].unique()}
    z["key"] = z["regulon"].map(keys)
    n_tf_keys = z["key"].nunique()
    z["row"] = np.arange(len(z))
    first_rows = z.drop_duplicates(["key", "peak"])[["key", "peak", "row"]]
    links = pd.DataFrame({"peak": link_peaks, "gene": link_genes})[np.asarray(correlations) > 0]
    links["link"] = np.arange(len(links))
    j = first_rows.merge(links, on="peak")
    if use_grn:
        net = pd.DataFrame({"key": grn_tfs, "gene": grn_targets}).drop_duplicates()
        j = j.merge(net, on=["key", "gene"])
    # Peaks in first-seen order, each peak's links in input order; repeated links once.
    j = j.sort_values(["row", "link"], kind="stable").drop_duplicates(["key", "gene", "peak"])
    j["pos"] = np.arange(len(j))
    j["target_order"] = j.groupby(["key", "gene"], sort=False)["pos"].transform("min")
    per_key = j.groupby("key").agg(n_links=("gene", "size"), n_targets=("gene", "nunique"))
    per_key = per_key[(per_key["n_targets"] >= min_target_genes) & (per_key["n_links"] >= min_enhancer_links)]
    support = j[j["key"].isin(per_key.index)][["key", "peak"]].drop_duplicates()
    per_key["mean_auc"] = z.merge(support, on=["key", "peak"]).groupby("key")["auc"].mean()
    per_key = per_key.reset_index().sort_values(["n_links", "n_targets", "key"], ascending=[False, False, True],
                                                kind="stable")
    per_key["rank"] = np.arange(len(per_key))
    return j, per_key, n_tf_keys


def peer(*columns, min_target_genes=5, min_enhancer_links=2, zandrel_auc_threshold=0.05, use_grn_intersection=True):
    import numpy as np

    j, per_key, n_tf_keys = peer_groups(*columns, min_target_genes, min_enhancer_links, zandrel_auc_threshold,
                                        use_grn_intersection)
    rows = j.merge(per_key[["key", "rank", "n_links", "mean_auc"]], on="key")
    rows = rows.sort_values(["rank", "target_order", "peak"], kind="stable")
    return (rows["key"].tolist(), rows["peak"].tolist(), rows["gene"].tolist(),
            rows["n_links"].to_numpy(np.uint32), rows["mean_auc"].to_numpy(np.float64), n_tf_keys, len(per_key))


def peer_summary(*columns, min_target_genes=5, min_enhancer_links=2, zandrel_auc_threshold=0.05,
                 use_grn_intersection=True):
    import numpy as np

    j, per_key, n_tf_keys = peer_groups(*columns, min_target_genes, min_enhancer_links, zandrel_auc_threshold,
                                        use_grn_intersection)
    rows = j.merge(per_key[["key", "rank"]], on="key").sort_values(["rank", "target_order", "peak"], kind="stable")
    regions, genes, gene_regions = [], [], []
    for _, g in rows.groupby("rank", sort=True):
        regions.append(sorted(set(g["peak"])))
        by_gene = {}
        for gene, peak in zip(g["gene"], g["peak"]):
            by_gene.setdefault(gene, []).append(peak)
        genes.append(sorted(by_gene))
        gene_regions.append(by_gene)
    return (per_key["key"].tolist(), regions, genes, per_key["n_links"].to_numpy(np.uint32),
            per_key["mean_auc"].to_numpy(np.float64), gene_regions, n_tf_keys, len(per_key))


def make_columns(args):
    import numpy as np

    rng = np.random.default_rng(0)
    factors = np.array([f"TF{i}" for i in range(args.factors)], dtype=object)
    genes = np.array([f"GENE{i}" for i in range(args.genes)], dtype=object)
    starts = rng.integers(0, 200_000_000, args.peaks)
    chrom = rng.integers(1, 23, args.peaks)
    peaks = np.array([f"chr{c}:{s}-{s + 500}" for c, s in zip(chrom, starts)], dtype=object)
    regulon_names = np.array([f"TF{i}{s}" for i in range(args.factors) for s in ("(+)", "_extended(+)")],
                             dtype=object)
    grn_tfs = factors[rng.integers(0, args.factors, args.edges)].tolist()
    grn_targets = genes[rng.integers(0, args.genes, args.edges)].tolist()
    regulons = regulon_names[rng.integers(0, len(regulon_names), args.rows)].tolist()
    row_peaks = peaks[rng.integers(0, args.peaks, args.rows)].tolist()
    aucs = rng.uniform(0.0, 0.2, args.rows)
    link_peaks = peaks[rng.integers(0, args.peaks, args.links)].tolist()
    link_genes = genes[rng.integers(0, args.genes, args.links)].tolist()
    correlations = rng.normal(0.0, 0.3, args.links).astype(np.float32)
    return grn_tfs, grn_targets, regulons, row_peaks, aucs, link_peaks, link_genes, correlations


def same(ours, theirs):
    import numpy as np

    for k, (a, b) in enumerate(zip(ours, theirs)):
        if k == 4:
            assert a.dtype == b.dtype and np.allclose(a, b, rtol=1e-12, atol=0), "mean_auc differs"
        elif isinstance(b, np.ndarray):
            assert a.dtype == b.dtype and np.array_equal(a, b), f"element {k} differs"
        else:
            assert a == b, f"element {k} differs"


def peak_memory_child(args, side, use_grn):
    """Run in a child: the call's resident high-water mark above the inputs, in MiB."""
    import gc

    import _morvane as m

    columns = make_columns(args)
    fn = {"ours": m.vantile_assemble, "peer": peer}[side]
    gc.collect()
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # resets the high-water mark to the current size

    def status(field):
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith(field))

    before = status("VmRSS:")
    fn(*columns, use_grn_intersection=use_grn)
    print((status("VmHWM:") - before) / 1024)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--edges", type=int, default=200_000)
    ap.add_argument("--rows", type=int, default=500_000)
    ap.add_argument("--links", type=int, default=2_000_000)
    ap.add_argument("--factors", type=int, default=1_500)
    ap.add_argument("--genes", type=int, default=20_000)
    ap.add_argument("--peaks", type=int, default=200_000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--memory-child", nargs=2, metavar=("SIDE", "USE_GRN"), help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.memory_child:
        peak_memory_child(args, args.memory_child[0], args.memory_child[1] == "1")
        return

    import _morvane as m

    columns = make_columns(args)
    print(f"{args.edges} network edges, {args.rows} region rows, {args.links} enhancer links; "
          f"{args.factors} factors, {args.genes} genes, {args.peaks} peaks")

    def conversion_only():
        # One correlation too few: every argument is converted, then the length check fails.
        try:
            m.vantile_assemble(*columns[:7], columns[7][:-1])
        except ValueError:
            pass

    t_conv, _ = best_of(conversion_only, args.repeat)
    print(f"argument conversion alone (the binding layer's part of every call): {t_conv:.3f} s")
    for use_grn in (True, False):
        kw = dict(use_grn_intersection=use_grn)
        t_ours, r_ours = best_of(lambda: m.vantile_assemble(*columns, **kw), args.repeat)
        t_peer, r_peer = best_of(lambda: peer(*columns, **kw), args.repeat)
        same(r_ours, r_peer)
        t_sum, s_ours = best_of(lambda: m.vantile_assemble_summary(*columns, **kw), args.repeat)
        t_psum, s_peer = best_of(lambda: peer_summary(*columns, **kw), 1)
        same(s_ours, s_peer)
        memory = []
        for side in ("ours", "peer"):
            out = subprocess.run([sys.executable, __file__, *sys.argv[1:], "--memory-child", side, str(int(use_grn))],
                                 capture_output=True, text=True, check=True, env=os.environ)
            memory.append(float(out.stdout))
        print(f"\nuse_grn_intersection={use_grn}: {r_ours[6]} regulons of {r_ours[5]} keys, {len(r_ours[0])} edge rows "
              f"(identical results)")
        print(f"  vantile_assemble:           {t_ours:.3f} s   pandas {t_peer:.3f} s   ratio {t_peer / t_ours:.1f}x")
        print(f"  vantile_assemble_summary:   {t_sum:.3f} s   pandas {t_psum:.3f} s   ratio {t_psum / t_sum:.1f}x")
        print(f"  peak memory of the call:    ours {memory[0]:.0f} MiB, pandas {memory[1]:.0f} MiB")


if __name__ == "__main__":
    main()
