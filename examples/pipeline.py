"""An example run of the engine on synthetic single-cell data it generates itself.

A cells x genes expression matrix with a few planted regulators, some of its gene columns
repeated under the same name, runs through the stages the module offers: gene
de-duplication (dense and sparse, which must agree), factor-target correlations (dense and
sparse, bit for bit), network inference, motif enrichment and target pruning; then a
generated cell x peak count matrix is fitted with topic models (online variational and
collapsed Gibbs), whose topics are scored by NPMI and assigned to cells; finally cell types
coded from labels get the specificity of each regulon's activity, and each topic its top
peaks. Run: python3 examples/pipeline.py [--cells N] [--genes N]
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


def synthetic_accessibility(rng, n_cells, n_peaks, n_programs):
    """A cell x peak count matrix (CSR, int32 peaks, float32 counts) in which each cell opens
    peaks mostly from its own block of the peak axis, the planted accessibility program."""
    program = rng.integers(0, n_programs, size=n_cells)
    block = n_peaks // n_programs
    rows, cols, vals = [0], [], []
    for c in range(n_cells):
        own = rng.choice(block, size=30, replace=False) + program[c] * block
        background = rng.choice(n_peaks, size=5, replace=False)
        peaks = np.unique(np.concatenate([own, background]))
        cols.append(peaks)
        vals.append(rng.integers(1, 4, size=len(peaks)))
        rows.append(rows[-1] + len(peaks))
    return (np.array(rows, dtype=np.int64), np.concatenate(cols).astype(np.int32),
            np.concatenate(vals).astype(np.float32), program)


def topics_stage(rng, n_cells, n_peaks, n_topics, row_ptr=None, col_idx=None, counts=None, program=None):
    """Fits topics on a cell x peak matrix (generated unless given), scores and assigns them."""
    if row_ptr is None:
        row_ptr, col_idx, counts, program = synthetic_accessibility(rng, n_cells, n_peaks, n_topics)
    t0 = step("topic models on a cell x peak matrix")
    cell_topic, topic_peak = m.topics_fit(row_ptr, col_idx, counts, n_peaks, n_topics=n_topics, alpha=0.1,
                                          eta=0.05, batch_size=128, n_passes=10, seed=1)
    print(f"online variational fit: {len(row_ptr) - 1} cells x {n_peaks} peaks, {n_topics} topics "
          f"in {time.perf_counter() - t0:.2f} s")
    t0 = time.perf_counter()
    theta, beta = m.topics_fit_gibbs(row_ptr, col_idx, counts, n_peaks, n_topics=n_topics, n_iters=100,
                                     seed=1, n_threads=4)
    print(f"collapsed Gibbs fit (4 buckets, 100 iterations) in {time.perf_counter() - t0:.2f} s")
    for name, weights in (("variational", topic_peak), ("Gibbs", beta)):
        coherence = m.topics_npmi(weights, n_topics, n_peaks, row_ptr, col_idx, top_n=10)
        print(f"{name} NPMI per topic: {[round(float(x), 2) for x in coherence]}")
    labels, active, empty = m.topics_cell_assignment(cell_topic)
    print(f"{active} topics assigned, {empty} cells without one")
    block = n_peaks // n_topics
    for k in range(n_topics):
        top = np.argsort(-topic_peak[k], kind="stable")[:8]
        print(f"topic {k}: top peaks {top.tolist()} (blocks {sorted(set((top // block).tolist()))})")
    if program is not None:
        agree = min(np.mean(labels[program == p] == np.bincount(labels[program == p][labels[program == p] >= 0]).argmax())
                    for p in range(n_topics) if np.any(labels[program == p] >= 0))
        print(f"cells of one planted program share their main topic in at least {agree:.0%} of cases")
    return cell_topic, topic_peak


def regulon_activity(expr, regulons, members):
    """Cells x regulons activity: the module's cell scoring where it is built, else the
    mean expression of each regulon's genes (a stand-in of the same shape)."""
    if hasattr(m, "ravelo_score"):
        return m.ravelo_score(expr, regulons, [mm.tolist() for mm in members], 0.05)[0].astype(np.float64)
    return np.stack([expr[:, mm].mean(axis=1) if len(mm) else np.zeros(len(expr)) for mm in members], axis=1,
                    dtype=np.float64)


def specificity_stage(rng, expr, n_factors, regulons, members, sign, topic_peak):
    """Cell types coded from labels, regulon specificity per type, top peaks per topic."""
    t0 = step("regulon specificity and top regions")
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

    # The topic model's topics x peaks weights: each topic's best peaks, by index and by name.
    n_topics, n_peaks = topic_peak.shape
    f32 = topic_peak.dtype == np.float32
    top_indices = m.specificity_candidate_top_indices_f32 if f32 else m.specificity_candidate_top_indices
    enhancers = m.specificity_candidate_enhancers_f32 if f32 else m.specificity_candidate_enhancers
    top = top_indices(topic_peak, 40)
    assert np.array_equal(top[:, :8], np.argsort(-topic_peak, axis=1, kind="stable")[:, :8])
    block = n_peaks // n_topics
    share = np.mean([np.bincount(top[k] // block).max() / 40 for k in range(n_topics)])
    peak_names = [f"chr1:{1000 * i}-{1000 * i + 500}" for i in range(n_peaks)]
    named = enhancers(topic_peak, [f"Topic{k + 1}" for k in range(n_topics)], peak_names, 3)
    print(f"the top 40 peaks of a topic lie in one planted block for {share:.0%} of them; "
          f"Topic1 starts {named['Topic1']}")
    print(f"in {time.perf_counter() - t0:.3f} s")


def with_repeated_columns(rng, expr, genes, n_repeats):
    """The matrix as an annotation merge might deliver it: some genes split over two
    columns that carry the same name, their counts divided between them."""
    cols = rng.choice(len(genes), size=n_repeats, replace=False)
    share = np.floor(expr[:, cols] * rng.random((expr.shape[0], n_repeats), dtype=np.float32))
    split = expr.copy()
    split[:, cols] -= share
    return np.concatenate([split, share], axis=1), genes + [genes[c] for c in cols]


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
    expr = np.round(expr * 4)  # counts, so split columns add back exactly
    genes = [f"G{i}" for i in range(args.genes)]
    tfs = genes[: args.factors]
    print(f"_morvane {m.__version__}: {len(m.__all__) - 1} functions; "
          f"{args.cells} cells x {args.genes} genes, {args.factors} factors")

    t0 = step("gene de-duplication")
    raw, raw_genes = with_repeated_columns(rng, expr, genes, args.genes // 10)
    surplus, examples = m.gene_duplicate_summary(raw_genes)
    merged, merged_genes = m.gene_dedupe_dense_f32(raw, raw_genes)
    indptr, indices, data = to_csc(raw)
    s_data, s_rows, s_ptr, s_genes = m.gene_dedupe_sparse_csc_f32(indptr, indices, data, args.cells, raw_genes)
    dense_from_sparse = np.zeros_like(merged)
    for g in range(len(s_genes)):
        dense_from_sparse[s_rows[s_ptr[g]:s_ptr[g + 1]], g] = s_data[s_ptr[g]:s_ptr[g + 1]]
    assert merged_genes == genes and s_genes == genes and np.array_equal(merged, expr)
    assert np.array_equal(dense_from_sparse, merged)
    print(f"{len(raw_genes)} columns with {surplus} repeated names (e.g. {', '.join(examples)}) merged into "
          f"{len(merged_genes)} in {time.perf_counter() - t0:.3f} s; dense and sparse agree")
    expr = merged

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

    _, topic_peak = topics_stage(np.random.default_rng(args.seed + 1), min(args.cells, 1500), 600, 6)

    specificity_stage(rng, expr, args.factors, regulons, members, sign, topic_peak)

    print("\ndone")


if __name__ == "__main__":
    main()
