"""An example run of the engine on synthetic single-cell data it generates itself.

A cells x genes expression matrix with a few planted regulators is scored by the
functions the module offers: factor-target correlations (dense and sparse, which must
agree bit for bit), network inference, motif enrichment and target pruning, then the
staging conversions between stages: candidate regulons from the network edges, ranking
tables projected and packed for enrichment, peak regulons from enhancer links, region
rows expanded and filtered, and enhancer-linked peaks attributed to enriched rows.
Run: python3 examples/pipeline.py [--cells N] [--genes N]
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

    t0 = step("motif enrichment")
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
    ranking_table = {"motif": motif_names, **{g: rankings[:, j] for j, g in enumerate(genes)}}
    cand_enr, pruned = prune_candidates_from_network(
        genes, args.genes, tf_names, targets, imp, ranking_table, regulons, tfs, enr)

    t0 = step("regions: peak regulons, region rows and attributed peaks")
    region_stage(rng, args, genes, tfs, planted, motif_names, cand_enr, pruned)
    print(f"region stage in {time.perf_counter() - t0:.3f} s")

    print("\ndone")


def packed_rankings(table, motif_col, features):
    """The ranking table's columns for `features`, packed into a motifs x features matrix."""
    columns = list(table)
    projected, preview = m.pipeline_project_ranking_columns(columns, features, motif_col)
    if not projected:
        raise SystemExit(f"none of the requested features is a ranking column (first: {preview})")
    values = [np.ascontiguousarray(table[c]) for c in projected[1:]]
    return projected[1:], m.pipeline_pack_ranking_columns_i32(values)


def prune_candidates_from_network(genes, n_genes, tf_names, targets, imp, ranking_table, regulons, tfs, enr):
    t0 = step("candidate regulons from the network, pruned by their motifs")
    cand_names, cand_genes = m.pipeline_candidate_regulons_from_grn(
        tf_names, targets, np.asarray(imp, dtype=np.float64), 40, 5)
    wanted = m.pipeline_unique_regulon_features(cand_genes)
    columns, projected = packed_rankings(ranking_table, "motif", wanted)
    col_of = {g: j for j, g in enumerate(columns)}
    indices = [[col_of[g] for g in gs] for gs in cand_genes]
    cand_enr = m.zandrel_enrichment_from_projected_rankings_i32(
        projected, ranking_table["motif"], cand_names, indices, n_genes, top_frac=0.05, auc_threshold=0.05,
        nes_threshold=3.0, nes_min_motifs=0)
    # The planted regulons' own rows prune the network's candidates of the same factor.
    by_factor = dict(zip(regulons, (f"{tf}_regulon" for tf in tfs)))
    rows = [(by_factor[r], mo) for r, mo in zip(enr[0], enr[1])] + list(zip(cand_enr[0], cand_enr[1]))
    pruned = m.zandrel_prune_regulon_targets_i32(
        np.stack([ranking_table[g] for g in genes], axis=1), ranking_table["motif"], genes, cand_names, cand_genes,
        [r for r, _ in rows], [mo for _, mo in rows], 30, 5)
    kept = sum(len(t) for t in pruned[1])
    print(f"{len(cand_names)} candidate regulons over {len(wanted)} genes ({projected.shape[1]} packed ranking "
          f"columns); {len(cand_enr[0])} enriched rows of their own; pruning kept {len(pruned[0])} regulons with "
          f"{kept} targets (from {sum(len(c) for c in cand_genes)} candidates) in {time.perf_counter() - t0:.3f} s")
    return cand_enr, pruned


def region_attribution(region_rankings, motif_names, peak_columns, peak_names, peak_lists, rows, cutoff):
    """Peaks of each enriched row's regulon that its motif ranks within the cutoff."""
    if hasattr(m, "zandrel_region_attribution_peak_values_i32"):
        return m.zandrel_region_attribution_peak_values_i32(
            region_rankings, motif_names, peak_columns, peak_names, peak_lists, list(rows[0]), list(rows[1]), cutoff)
    motif_row = {mo: i for i, mo in enumerate(motif_names)}
    col_of = {p: j for j, p in enumerate(peak_columns)}
    peaks_of = dict(zip(peak_names, peak_lists))
    row_indices, peak_ids = [], []
    for t, (regulon, motif) in enumerate(zip(rows[0], rows[1])):
        for p in peaks_of.get(regulon, []):
            if region_rankings[motif_row[motif], col_of[p]] <= cutoff:
                row_indices.append(t)
                peak_ids.append(p)
    return np.array(row_indices, dtype=np.uint64), peak_ids


def region_stage(rng, args, genes, tfs, planted, motif_names, enr, pruned):
    # Peaks near genes: each gene has one to three linked peaks, a few peaks serve two genes.
    n_peaks = 3 * args.genes
    peak_names = [f"chr{1 + p % 22}:{1000 * p}-{1000 * p + 500}" for p in range(n_peaks)]
    link_genes, link_peaks = [], []
    for g, gene in enumerate(genes):
        for p in rng.choice(n_peaks, size=int(rng.integers(1, 4)), replace=False):
            link_genes.append(gene)
            link_peaks.append(peak_names[p])

    cells = [f"CELL{i:05d}-1" for i in range(args.cells)]
    atac_cells = [cells[i] for i in rng.permutation(args.cells)[: args.cells * 3 // 4]] + ["CELLX-1"]
    matched = m.pipeline_match_atac_cell_indices(cells, atac_cells)
    print(f"{len(matched)} of {len(atac_cells)} ATAC cells are RNA cells")

    # The pruned regulons' edges (factor, target) carry over to their linked peaks.
    edge_tfs = [r[: -len("_regulon")] for r, ts in zip(*pruned) for _ in ts]
    edge_targets = [t for ts in pruned[1] for t in ts]
    names, peak_lists, features = m.pipeline_peak_regulons_and_features_from_edges(
        edge_tfs, edge_targets, link_genes, link_peaks)
    # Region rankings: motif k ranks the peaks linked to its factor's planted genes first.
    ranks = np.argsort(rng.random((len(motif_names), n_peaks)), axis=1).astype(np.int32)
    gene_at = {gene: g for g, gene in enumerate(genes)}
    peak_at = {p: i for i, p in enumerate(peak_names)}
    for k in range(len(tfs)):
        own = sorted({peak_at[p] for gene, p in zip(link_genes, link_peaks)
                      if gene_at[gene] >= len(tfs) and planted[gene_at[gene]] == k})
        order = np.concatenate([own, np.setdiff1d(np.arange(n_peaks), own)])
        ranks[k, order] = np.arange(n_peaks)
    table = {"motif": motif_names, **{p: ranks[:, i] for i, p in enumerate(peak_names)}}
    peak_columns, region_rankings = packed_rankings(table, "motif", features)
    col_of = {p: j for j, p in enumerate(peak_columns)}
    region_enr = m.zandrel_enrichment_from_projected_rankings_i32(
        region_rankings, motif_names, names, [[col_of[p] for p in ps] for ps in peak_lists], n_peaks,
        top_frac=0.05, auc_threshold=0.05, nes_threshold=3.0, nes_min_motifs=0)
    print(f"{len(names)} peak regulons over {len(features)} peaks; {len(region_enr[0])} enriched region rows")

    row_indices, peak_ids = region_attribution(region_rankings, motif_names, peak_columns, names, peak_lists,
                                               region_enr, n_peaks // 20)
    expanded = m.pipeline_expand_region_zandrel_rows_f32(row_indices, peak_ids, list(region_enr[0]),
                                                         list(region_enr[1]), region_enr[2])
    # Keep the rows of pairs whose motif is the regulon's own planted motif.
    own = {(f"{tf}_regulon", f"motif{k}") for k, tf in enumerate(tfs)}
    keep = sorted({pair for pair in zip(region_enr[0], region_enr[1]) if pair in own})
    filtered = m.pipeline_filter_zandrel_peak_rows_f32(*expanded, [r for r, _ in keep], [mo for _, mo in keep])
    print(f"{len(expanded[0])} region rows from the attribution; {len(filtered[0])} of them pair a peak regulon "
          "with its factor's own motif")

    attributed = m.pipeline_attribute_peaks_to_zandrel_rows_f32(
        list(enr[0]), list(enr[1]), enr[2], pruned[0], pruned[1], link_genes, link_peaks)
    print(f"{len(attributed[0])} region rows attribute enhancer-linked peaks to {len(enr[0])} enriched gene rows")


if __name__ == "__main__":
    main()
