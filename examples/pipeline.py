"""An example run of the engine on synthetic single-cell data it generates itself.

A cells x genes expression matrix with a few planted regulators is scored by the
functions the module offers: factor-target correlations (dense and sparse, which must
agree bit for bit), network inference, motif enrichment and target pruning, and the
specificity of each regulon's activity for the cell types it defines. Run:
python3 examples/pipeline.py [--cells N] [--genes N]
"""
import argparse
import time

import numpy as np

import _morvane as m


def synthetic_expression(rng, n_cells, n_genes, n_factors):
    factors = rng.gamma(2.0, 1.0, size=(n_cells, n_factors)).astype(np.float32)
    noise = rng.gamma(1.0, 0.5, size=(n_cells, n_genes)).astype(np.float32)
    expr = noise.copy()
    expr[:, :n_factors] = factors
    # Each target gene follows one planted factor (activating or repressing).
    planted = rng.integers(0, n_factors, size=n_genes)
    sign = np.where(rng.random(n_genes) < 0.7, 1.0, -1.0).astype(np.float32)
    for g in range(n_factors, n_genes):
        f = planted[g]
        signal = factors[:, f] if sign[g] > 0 else factors[:, f].max() - factors[:, f]
        expr[:, g] = np.maximum(0.0, 0.6 * signal + noise[:, g])
    expr[rng.random(expr.shape) < 0.3] = 0.0  # dropouts
    return expr, planted, sign


def to_csc(x):
    indptr = np.zeros(x.shape[1] + 1, dtype=np.int64)
    rows, cols = np.nonzero(x.T)
    indptr[1:] = np.cumsum(np.bincount(rows, minlength=x.shape[1]))
    return indptr, cols.astype(np.int32), x.T[rows, cols].astype(np.float32)


def regulon_activity(expr, regulons, members):
    """Cells x regulons activity: the module's cell scoring where it is built, else the
    mean expression of each regulon's genes (a stand-in of the same shape)."""
    if hasattr(m, "ravelo_score"):
        return m.ravelo_score(expr, regulons, [mm.tolist() for mm in members], 0.05)[0].astype(np.float64)
    return np.stack([expr[:, mm].mean(axis=1) if len(mm) else np.zeros(len(expr)) for mm in members], axis=1,
                    dtype=np.float64)


def specificity_stage(rng, expr, n_factors, regulons, members, sign):
    """Cell types coded from labels, regulon specificity per type, top peaks per topic."""
    # Each cell is labelled by the planted factor it expresses most; a tenth are unlabelled.
    strongest = expr[:, :n_factors].argmax(axis=1)
    labels = [f"type{k}" for k in strongest]
    missing = rng.random(len(labels)) < 0.1
    # By text, type10 sorts before type2; by the factor number it does not.
    codes, first = m.specificity_group_codes_with_numeric_order(labels, missing, strongest.astype(np.float64))
    types = [labels[i] for i in first]
    # Activity follows the factor through the targets it activates.
    activated = [mm[(mm >= n_factors) & (sign[mm] > 0)] for mm in members]
    auc = regulon_activity(expr, regulons, activated)
    rss = m.specificity_rss(auc, codes, len(types))
    best = [types[g] for g in rss.argmax(axis=0)]
    own = np.mean([b == f"type{k}" for k, b in enumerate(best)])
    print(f"{len(types)} cell types ({', '.join(types[:4])}, ...), {int(missing.sum())} cells unlabelled")
    print(f"each regulon's most specific type is its own factor's for {own:.0%} of regulons "
          f"(RSS {rss.max(axis=0).min():.3f} to {rss.max():.3f})")

    # Topics x peaks weights, as a topic model writes them, with 40 planted peaks per topic.
    n_topics, n_peaks = 8, 20_000
    topic_peak = rng.dirichlet(np.full(n_peaks, 0.5), size=n_topics).astype(np.float32)
    planted = rng.choice(n_peaks, size=(n_topics, 40), replace=False)
    for t in range(n_topics):
        topic_peak[t, planted[t]] += np.float32(0.01)
    peak_names = [f"chr{1 + i % 22}:{1000 * i}-{1000 * i + 500}" for i in range(n_peaks)]
    top = m.specificity_candidate_top_indices_f32(topic_peak, 40)
    found = np.mean([len(set(top[t].tolist()) & set(planted[t].tolist())) / 40 for t in range(n_topics)])
    enhancers = m.specificity_candidate_enhancers_f32(topic_peak, [f"Topic{t + 1}" for t in range(n_topics)],
                                                      peak_names, 5)
    print(f"top 40 of {n_peaks} peaks per topic recover {found:.0%} of the planted ones; "
          f"Topic1 starts {enhancers['Topic1'][:3]}")


def step(title):
    print(f"\n== {title}")
    return time.perf_counter()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cells", type=int, default=2000)
    ap.add_argument("--genes", type=int, default=300)
    ap.add_argument("--factors", type=int, default=12)
    ap.add_argument("--seed", type=int, default=7)
    args = ap.parse_args()
    rng = np.random.default_rng(args.seed)
    expr, planted, sign = synthetic_expression(rng, args.cells, args.genes, args.factors)
    genes = [f"G{i}" for i in range(args.genes)]
    tfs = genes[: args.factors]
    print(f"_morvane {m.__version__}: {len(m.__all__) - 1} functions; "
          f"{args.cells} cells x {args.genes} genes, {args.factors} factors")

    t0 = step("factor-target correlations")
    tf_idx = np.repeat(np.arange(args.factors), args.genes - args.factors).astype(np.int64)
    tg_idx = np.tile(np.arange(args.factors, args.genes), args.factors).astype(np.int64)
    rho, reg = m.grn_correlations_dense(expr, tf_idx, tg_idx, 0.1, False)
    indptr, indices, data = to_csc(expr)
    rho_s, reg_s = m.grn_correlations_sparse_csc(indptr, indices, data, args.cells, args.genes, tf_idx, tg_idx,
                                                 0.1, False)
    assert np.array_equal(rho, rho_s, equal_nan=True) and np.array_equal(reg, reg_s)
    strongest = np.abs(rho.reshape(args.factors, -1)).argmax(axis=0)
    hit = np.mean(strongest == planted[args.factors:])
    print(f"{len(rho)} pairs in {time.perf_counter() - t0:.3f} s; dense and sparse agree bit for bit")
    print(f"labels: {np.sum(reg == 1)} activating, {np.sum(reg == -1)} repressing, {np.sum(reg == 0)} neither")
    print(f"the planted factor has the strongest |rho| for {hit:.0%} of targets")

    t0 = step("network inference (gradient-boosted trees)")
    out = m.grn_infer(expr, genes, tfs, n_estimators=100, early_stop_window=0, seed=1)
    tf_names, targets, imp = out[0], out[1], out[2]
    top = {}
    for f, t, w in zip(tf_names, targets, imp):
        if w > top.get(t, ("", -1.0))[1]:
            top[t] = (f, w)
    ok = np.mean([top[g][0] == tfs[planted[i]] for i, g in enumerate(genes) if i >= args.factors and g in top])
    print(f"{len(imp)} edges in {time.perf_counter() - t0:.2f} s; summary {out[7]}")
    print(f"the planted regulator ranks first for {ok:.0%} of targets")

    t0 = step("motif enrichment and target pruning")
    n_motifs = 200
    rankings = np.argsort(rng.random((n_motifs, args.genes)), axis=1).astype(np.int32)
    regulons = [f"{tf}(+)" for tf in tfs]
    members = [np.nonzero(planted == k)[0] for k in range(args.factors)]
    for k in range(args.factors):  # motif k ranks its regulon's genes first
        order = np.concatenate([members[k], np.setdiff1d(np.arange(args.genes), members[k])])
        rankings[k, order] = np.arange(args.genes)
    motif_names = [f"motif{i}" for i in range(n_motifs)]
    enr = m.zandrel_enrichment_from_rankings_i32(rankings, motif_names, regulons, [mm.tolist() for mm in members],
                                                 top_frac=0.05, auc_threshold=0.05, nes_threshold=3.0,
                                                 nes_min_motifs=0)
    found = sum(r == f"{tfs[int(mo[5:])]}(+)" for r, mo in zip(enr[0], enr[1]) if int(mo[5:]) < args.factors)
    print(f"{len(enr[0])} enriched (regulon, motif) rows in {time.perf_counter() - t0:.3f} s; "
          f"{found} pair a regulon with its own motif")
    candidates = [[genes[g] for g in mm] + genes[args.factors: args.factors + 20] for mm in members]
    pruned = m.zandrel_prune_regulon_targets_i32(rankings, motif_names, genes, regulons, candidates, list(enr[0]),
                                                 list(enr[1]), 30, 5)
    kept = sum(len(t) for t in pruned[1])
    print(f"pruning kept {len(pruned[0])} regulons with {kept} targets "
          f"(from {sum(len(c) for c in candidates)} candidates)")

    t0 = step("regulon specificity and top regions")
    specificity_stage(rng, expr, args.factors, regulons, members, sign)
    print(f"in {time.perf_counter() - t0:.3f} s")

    print("\ndone")


if __name__ == "__main__":
    main()
