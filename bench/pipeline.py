"""The pipeline staging functions against the pandas formulation of each rule.

Inputs (synthetic, seeded): network edges for the candidate regulons (default 1,000,000
edges over 1,500 factors and 20,000 genes, float32 importances widened to float64, a
share of exact ties); region rows for the filter, the expansion and the attribution
(default 500,000 rows each), their peak ids drawn from pools of distinct peak names
written as a peak caller writes them (200,000 for the filter and the expansion); the
expansion's rows point into 1/25 as many enriched rows. Ours takes the lists and arrays
the previous stage returns.
The peer runs on data frames of the same columns, in the faster of pandas' default string
columns and object columns, and returns the same result objects (lists and an array),
which are compared with ours; the expansion's peer hands the peak ids back as they came. It is timed twice: on frames built beforehand, and with
building the frames from the same lists included. Everything runs on one thread.
Run: PYTHONPATH=<build dir> python3 bench/pipeline.py
"""
import argparse

import numpy as np
import pandas as pd

import _morvane as m
from factor_keys import tf_key
from timing import best_of

KINDS = ("str", "object")


def frame(columns, kind):
    """A data frame of the columns: pandas' default string columns, or object columns."""
    if kind == "str":
        return pd.DataFrame(columns)
    return pd.DataFrame({k: (np.array(v, dtype=object) if isinstance(v, list) else v) for k, v in columns.items()})


def report(name, repeat, ours, tables, rule, check):
    """Times ours and the rule on prebuilt frames and on frames built from the lists."""
    t_ours, got = best_of(ours, repeat)
    best_pre, best_all = None, None
    for kind in KINDS:
        built = {t: frame(cols, kind) for t, cols in tables.items()}
        t_pre, want = best_of(lambda: rule(built), repeat)
        check(got, want)
        t_all, _ = best_of(lambda: rule({t: frame(cols, kind) for t, cols in tables.items()}), repeat)
        best_pre = min(best_pre or (t_pre, kind), (t_pre, kind))
        best_all = min(best_all or (t_all, kind), (t_all, kind))
    print(f"{name:<34} ours {t_ours * 1e3:7.1f} ms | pandas, frames ready ({best_pre[1]}) {best_pre[0] * 1e3:7.1f} ms "
          f"= {best_pre[0] / t_ours:5.1f}x | frames from the lists ({best_all[1]}) {best_all[0] * 1e3:7.1f} ms "
          f"= {best_all[0] / t_ours:5.1f}x")


def same_rows(got, want):
    assert got[0] == want[0] and got[1] == want[1] and got[2] == want[2], "peer disagrees"
    assert got[3].dtype == want[3].dtype and got[3].tobytes() == want[3].tobytes(), "peer AUCs disagree"


def same_regulons(got, want):
    assert got[0] == want[0] and got[1] == want[1], "peer disagrees"


def rows_of(df):
    return df["regulon"].tolist(), df["motif"].tolist(), df["peak"].tolist(), df["auc"].to_numpy()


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

    def rule(f):
        df = f["edges"]
        head = df.sort_values("importance", ascending=False, kind="stable").groupby("TF", sort=False).head(top)
        lists = head.groupby("TF", sort=False)["target"].agg(list)
        lists = lists[lists.map(len) >= min_targets]
        return [tf + "_regulon" for tf in lists.index], lists.tolist()

    report(f"candidate regulons ({n:,} edges)", repeat, ours,
           {"edges": {"TF": tfs, "target": targets, "importance": imp}}, rule, same_regulons)


# ---- region rows -------------------------------------------------------------------------

def enriched_rows(rng, n_enriched):
    regulon_names = [f"TF{i}_regulon" for i in range(200)]
    motifs = [f"motif{i}" for i in range(3000)]
    regulons = [regulon_names[i] for i in rng.integers(0, 200, n_enriched)]
    motif_col = [motifs[i] for i in rng.integers(0, 3000, n_enriched)]
    return regulons, motif_col, rng.random(n_enriched).astype(np.float32)


CHROMS = [f"chr{c}" for c in [*range(1, 23), "X", "Y"]]


def peak_pool(rng, n):
    """n distinct peak names as a peak caller writes them ("chr7:1234567-1235067")."""
    starts = rng.choice(150_000_000 // 500, n, replace=False) * 500 + 10_000
    return [f"{CHROMS[c]}:{s}-{s + 500}" for c, s in zip(rng.integers(0, len(CHROMS), n), starts)]


def peak_names(rng, n, pool):
    """n peak ids drawn from the pool: one str object per distinct peak, as a stage returns them."""
    return [pool[i] for i in rng.integers(0, len(pool), n)]


def bench_filter(rng, n_rows, repeat, runs):
    reg, mot, auc = enriched_rows(rng, max(n_rows // 100, 1))
    idx = np.repeat(np.arange(len(reg)), n_rows // len(reg))
    if not runs:
        rng.shuffle(idx)
    rows = {"regulon": [reg[i] for i in idx], "motif": [mot[i] for i in idx],
            "peak": peak_names(rng, len(idx), peak_pool(rng, 200_000)), "auc": auc[idx]}
    pick = rng.random(len(reg)) < 0.4
    keep = {"regulon": [r for r, p in zip(reg, pick) if p], "motif": [x for x, p in zip(mot, pick) if p]}

    def ours():
        return m.pipeline_filter_zandrel_peak_rows_f32(rows["regulon"], rows["motif"], rows["peak"], rows["auc"],
                                                       keep["regulon"], keep["motif"])

    def rule(f):
        df = f["rows"]
        mask = pd.MultiIndex.from_frame(df[["regulon", "motif"]]).isin(pd.MultiIndex.from_frame(f["keep"]))
        return rows_of(df[mask])

    report(f"filter ({len(idx):,} rows, {'in runs' if runs else 'shuffled'})", repeat, ours,
           {"rows": rows, "keep": keep}, rule, same_rows)


def bench_expand(rng, n_rows, repeat):
    reg, mot, auc = enriched_rows(rng, max(n_rows // 25, 1))
    idx = rng.integers(0, len(reg), n_rows).astype(np.uint64)
    peaks = peak_names(rng, n_rows, peak_pool(rng, 200_000))

    def ours():
        return m.pipeline_expand_region_zandrel_rows_f32(idx, peaks, reg, mot, auc)

    def rule(f):
        # The enriched rows taken by index; the peak ids pass through as they come.
        sub = f["enriched"].take(idx)
        return sub["regulon"].tolist(), sub["motif"].tolist(), peaks, sub["auc"].to_numpy()

    report(f"expand ({n_rows:,} rows from {len(reg):,})", repeat, ours,
           {"enriched": {"regulon": reg, "motif": mot, "auc": auc}}, rule, same_rows)


def bench_attribute(rng, n_rows, repeat):
    # About n_rows output rows: enriched rows x distinct peaks of their factor.
    n_factors, n_genes, n_peaks, n_links = 200, 20000, 60000, 100000
    genes = [f"GENE{i}" for i in range(n_genes)]
    names = [f"TF{i}_regulon" for i in range(n_factors)] + [f"TF{i}_extended" for i in range(n_factors)]
    targets = [[genes[g] for g in rng.integers(0, n_genes, 15)] for _ in names]
    link_genes = [genes[g] for g in rng.integers(0, n_genes, n_links)]
    link_peaks = peak_names(rng, n_links, peak_pool(rng, n_peaks))
    mean_peaks = sum(len(set(t)) for t in targets) * (n_links / n_genes) / n_factors
    regulons, motifs, aucs = enriched_rows(rng, max(int(n_rows / mean_peaks), 1))
    regulons = [names[i] for i in rng.integers(0, len(names), len(regulons))]

    def ours():
        return m.pipeline_attribute_peaks_to_zandrel_rows_f32(regulons, motifs, aucs, names, targets, link_genes,
                                                              link_peaks)

    def rule(f):
        pairs, rows = f["pairs"], f["rows"]
        marks = ("_repressor", "(-)", "_activator", "(+)")
        with_polarity = any(bool(col.str.strip().str.endswith(marks).any()) for col in (pairs["name"], rows["regulon"]))
        pair_keys = pairs["name"].map({n: tf_key(n, with_polarity) for n in pairs["name"].unique()})
        key_peaks = (pairs.assign(key=pair_keys)[["key", "gene"]]
                     .merge(f["links"].drop_duplicates(), on="gene", how="inner")[["key", "peak"]]
                     .drop_duplicates())
        row_keys = rows["regulon"].map({n: tf_key(n, with_polarity) for n in rows["regulon"].unique()})
        return rows_of(rows.assign(key=row_keys).merge(key_peaks, on="key", how="inner"))

    tables = {"links": {"gene": link_genes, "peak": link_peaks},
              "pairs": {"name": [n for n, t in zip(names, targets) for _ in t], "gene": [g for t in targets for g in t]},
              "rows": {"regulon": regulons, "motif": motifs, "auc": aucs}}
    report(f"attribute ({len(ours()[0]):,} rows)", repeat, ours, tables, rule, same_rows)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--edges", type=int, default=1_000_000)
    ap.add_argument("--rows", type=int, default=500_000)
    ap.add_argument("--top", type=int, default=50)
    ap.add_argument("--min-targets", type=int, default=20)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--only", default="", help="comma-separated: candidates, filter, expand, attribute")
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
