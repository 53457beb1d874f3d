"""The pipeline staging functions against the pandas formulation of each rule.

Inputs (synthetic, seeded): network edges for the candidate regulons (default 1,000,000
edges over 1,500 factors and 20,000 genes, float32 importances widened to float64, a
share of exact ties); region rows for the filter, the expansion and the attribution
(default 500,000 rows each). Ours takes the lists and arrays the previous stage returns;
the peer takes data frames built from the same columns beforehand (not timed), in the
faster of pandas' default string columns and object columns, and returns the same
result objects (lists and an array), which are compared with ours. Both run on one thread.
Run: PYTHONPATH=<build dir> python3 bench/pipeline.py
"""
import argparse

import numpy as np
import pandas as pd

import _morvane as m
from timing import best_of

SUFFIXES = ["_regulon", "_extended", "_activator", "_repressor", "(+)", "(-)"]


def report(name, repeat, ours, peers, check):
    t_ours, got = best_of(ours, repeat)
    best = None
    for label, peer in peers.items():
        t_peer, want = best_of(peer, repeat)
        check(got, want)
        if best is None or t_peer < best[1]:
            best = (label, t_peer)
    print(f"{name:<26} ours {t_ours * 1e3:8.1f} ms   pandas ({best[0]}) {best[1] * 1e3:8.1f} ms   "
          f"ratio {best[1] / t_ours:6.1f}x")


def frames(columns):
    """The same table with pandas' default string columns and with object columns."""
    default = pd.DataFrame(columns)
    as_object = pd.DataFrame({k: (np.array(v, dtype=object) if isinstance(v, list) else v)
                              for k, v in columns.items()})
    return {"str": default, "object": as_object}


def same_rows(got, want):
    assert got[0] == want[0] and got[1] == want[1] and got[2] == want[2], "peer disagrees"
    assert got[3].dtype == want[3].dtype and got[3].tobytes() == want[3].tobytes(), "peer AUCs disagree"


def same_regulons(got, want):
    assert got[0] == want[0] and got[1] == want[1], "peer disagrees"


# ---- candidate regulons ------------------------------------------------------------------

def bench_candidates(rng, n, repeat, top, min_targets):
    factors = [f"TF{i}" for i in range(1500)]
    genes = [f"GENE{i}" for i in range(20000)]
    tfs = [factors[i] for i in rng.integers(0, len(factors), n)]
    targets = [genes[i] for i in rng.integers(0, len(genes), n)]
    imp = rng.gamma(1.0, 1.0, n).astype(np.float32).astype(np.float64)
    imp[rng.random(n) < 0.05] = 0.0

    def ours():
        return m.pipeline_candidate_regulons_from_grn(tfs, targets, imp, top, min_targets)

    def peer_on(df):
        def run():
            head = df.sort_values("importance", ascending=False, kind="stable").groupby("TF", sort=False).head(top)
            lists = head.groupby("TF", sort=False)["target"].agg(list)
            lists = lists[lists.map(len) >= min_targets]
            return [f + "_regulon" for f in lists.index], lists.tolist()
        return run

    peers = {k: peer_on(df) for k, df in frames({"TF": tfs, "target": targets, "importance": imp}).items()}
    report(f"candidate regulons ({n:,} edges)", repeat, ours, peers, same_regulons)


# ---- region rows -------------------------------------------------------------------------

def region_setup(rng, n_rows):
    n_enriched = max(n_rows // 100, 1)
    regulon_names = [f"TF{i}_regulon" for i in range(200)]
    motifs = [f"motif{i}" for i in range(3000)]
    enriched_regulons = [regulon_names[i] for i in rng.integers(0, 200, n_enriched)]
    enriched_motifs = [motifs[i] for i in rng.integers(0, 3000, n_enriched)]
    enriched_aucs = rng.random(n_enriched).astype(np.float32)
    return enriched_regulons, enriched_motifs, enriched_aucs


def bench_filter(rng, n_rows, repeat, runs):
    reg, mot, auc = region_setup(rng, n_rows)
    idx = np.repeat(np.arange(len(reg)), n_rows // len(reg))
    if not runs:
        rng.shuffle(idx)
    rows_reg = [reg[i] for i in idx]
    rows_mot = [mot[i] for i in idx]
    rows_peak = [f"chr{1 + i % 22}:{i * 500}-{i * 500 + 500}" for i in rng.integers(0, 200000, len(idx))]
    rows_auc = auc[idx]
    pick = rng.random(len(reg)) < 0.4
    keep_reg = [r for r, p in zip(reg, pick) if p]
    keep_mot = [x for x, p in zip(mot, pick) if p]

    def ours():
        return m.pipeline_filter_zandrel_peak_rows_f32(rows_reg, rows_mot, rows_peak, rows_auc, keep_reg, keep_mot)

    keep_index = pd.MultiIndex.from_arrays([keep_reg, keep_mot])

    def peer_on(df):
        def run():
            mask = pd.MultiIndex.from_frame(df[["regulon", "motif"]]).isin(keep_index)
            sel = df[mask]
            return sel["regulon"].tolist(), sel["motif"].tolist(), sel["peak"].tolist(), sel["auc"].to_numpy()
        return run

    peers = {k: peer_on(df) for k, df in
             frames({"regulon": rows_reg, "motif": rows_mot, "peak": rows_peak, "auc": rows_auc}).items()}
    report(f"filter ({len(idx):,} rows{', runs' if runs else ', shuffled'})", repeat, ours, peers, same_rows)


def bench_expand(rng, n_rows, repeat):
    reg, mot, auc = region_setup(rng, n_rows)
    idx = rng.integers(0, len(reg), n_rows).astype(np.uint64)
    peaks = [f"chr{1 + i % 22}:{i * 500}-{i * 500 + 500}" for i in rng.integers(0, 200000, n_rows)]

    def ours():
        return m.pipeline_expand_region_zandrel_rows_f32(idx, peaks, reg, mot, auc)

    def peer_on(df):
        def run():
            sub = df.iloc[idx]
            return sub["regulon"].tolist(), sub["motif"].tolist(), list(peaks), sub["auc"].to_numpy()
        return run

    peers = {k: peer_on(df) for k, df in frames({"regulon": reg, "motif": mot, "auc": auc}).items()}
    report(f"expand ({n_rows:,} rows)", repeat, ours, peers, same_rows)


def tf_key(name, with_polarity):
    s = name.strip()
    while True:
        before = len(s)
        for suffix in SUFFIXES:
            if s.endswith(suffix):
                s = s[: -len(suffix)].strip()
        if len(s) == before:
            break
    t = name.strip()
    polarity = ("repressor" if t.endswith(("_repressor", "(-)")) else
                "activator" if t.endswith(("_activator", "(+)")) else None)
    return f"{s}_{polarity}" if with_polarity and polarity else s


def bench_attribute(rng, n_rows, repeat):
    # About n_rows output rows: enriched rows x distinct peaks of their factor.
    n_factors, n_genes, n_peaks = 200, 20000, 60000
    genes = [f"GENE{i}" for i in range(n_genes)]
    names = [f"TF{i}_regulon" for i in range(n_factors)] + [f"TF{i}_extended" for i in range(n_factors)]
    targets = [[genes[g] for g in rng.integers(0, n_genes, 15)] for _ in names]
    n_links = 100000
    link_genes = [genes[g] for g in rng.integers(0, n_genes, n_links)]
    link_peaks = [f"chr{1 + p % 22}:{p * 500}-{p * 500 + 500}" for p in rng.integers(0, n_peaks, n_links)]
    mean_peaks = sum(len(set(t)) for t in targets) * (n_links / n_genes) / n_factors
    n_enriched = max(int(n_rows / mean_peaks), 1)
    enriched = [names[i] for i in rng.integers(0, len(names), n_enriched)]
    motifs = [f"motif{i}" for i in rng.integers(0, 3000, n_enriched)]
    aucs = rng.random(n_enriched).astype(np.float32)

    def ours():
        return m.pipeline_attribute_peaks_to_zandrel_rows_f32(enriched, motifs, aucs, names, targets, link_genes,
                                                              link_peaks)

    def peer_on(kind):
        links = frames({"gene": link_genes, "peak": link_peaks})[kind]
        pairs = frames({"name": [n for n, t in zip(names, targets) for _ in t],
                        "gene": [g for t in targets for g in t]})[kind]
        rows = frames({"regulon": enriched, "motif": motifs, "auc": aucs})[kind]

        def run():
            with_polarity = False  # no name here carries a polarity; the rule still checks
            for col in (pairs["name"], rows["regulon"]):
                with_polarity = with_polarity or bool(col.str.strip().str.endswith(
                    ("_repressor", "(-)", "_activator", "(+)")).any())
            pair_keys = pairs["name"].map({n: tf_key(n, with_polarity) for n in pairs["name"].unique()})
            key_peaks = (pairs.assign(key=pair_keys)[["key", "gene"]]
                         .merge(links.drop_duplicates(), on="gene", how="inner")[["key", "peak"]]
                         .drop_duplicates())
            row_keys = rows["regulon"].map({n: tf_key(n, with_polarity) for n in rows["regulon"].unique()})
            out = rows.assign(key=row_keys).merge(key_peaks, on="key", how="inner")
            return out["regulon"].tolist(), out["motif"].tolist(), out["peak"].tolist(), out["auc"].to_numpy()
        return run

    got = ours()
    peers = {k: peer_on(k) for k in ("str", "object")}
    report(f"attribute ({len(got[0]):,} rows)", repeat, ours, peers, same_rows)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--edges", type=int, default=1_000_000)
    ap.add_argument("--rows", type=int, default=500_000)
    ap.add_argument("--top", type=int, default=50)
    ap.add_argument("--min-targets", type=int, default=20)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--only", default="")
    args = ap.parse_args()
    rng = np.random.default_rng(0)
    print(f"pandas {pd.__version__}, numpy {np.__version__}")
    jobs = {
        "candidates": lambda: bench_candidates(rng, args.edges, args.repeat, args.top, args.min_targets),
        "filter": lambda: (bench_filter(rng, args.rows, args.repeat, True),
                           bench_filter(rng, args.rows, args.repeat, False)),
        "expand": lambda: bench_expand(rng, args.rows, args.repeat),
        "attribute": lambda: bench_attribute(rng, args.rows, args.repeat),
    }
    for name, job in jobs.items():
        if not args.only or name in args.only.split(","):
            job()


if __name__ == "__main__":
    main()
