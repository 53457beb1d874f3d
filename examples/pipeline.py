"""An example run of the engine on synthetic single-cell data it generates itself.

A cells x genes expression matrix with a few planted regulators is scored by the
functions the module offers: factor-target correlations (dense and sparse, which must
agree bit for bit), network inference, motif enrichment and target pruning, then linked
to generated ATAC peaks (enhancer-to-gene links from dense and sparse RNA, which must
agree too). Run: python3 examples/pipeline.py [--cells N] [--genes N]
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


def enhancer_links(rng, expr, genes, n_peaks=600, window=50_000):
    """Peaks on three chromosomes, some planted near a gene and opened in the cells that
    express it; the preparation functions line up cells, genes and peaks, then links are
    computed from the dense expression and from its CSC form."""
    n_cells, n_genes = expr.shape
    chroms = ["chr1", "chr2", "chrM"]
    # Gene coordinates for most genes (the table names one gene the RNA lacks), written
    # with other chromosome spellings than the peaks use.
    coord_genes = [g for g in genes if rng.random() < 0.9] + ["NOT_IN_RNA"]
    gene_chrom_text = [["1", "CHR2", "M"][rng.integers(3)] for _ in coord_genes]
    gene_tss = rng.integers(0, 2_000_000, len(coord_genes))
    # Peaks: a third planted near a gene, opened where that gene is expressed.
    planted = rng.integers(0, len(coord_genes) - 1, n_peaks // 3)
    chrom = rng.integers(0, 3, n_peaks)
    starts = rng.integers(0, 2_000_000, n_peaks)
    for k, g in enumerate(planted):
        chrom[k] = ["1", "CHR2", "M"].index(gene_chrom_text[g])
        starts[k] = max(0, gene_tss[g] + rng.integers(-window // 2, window // 2))
    peak_names = [f"{chroms[c]}:{s}-{s + 500}" for c, s in zip(chrom, starts)]
    atac = (rng.random((n_cells, n_peaks)) < 0.05).astype(np.float32)
    col_of = {g: i for i, g in enumerate(genes)}
    for k, g in enumerate(planted):
        x = expr[:, col_of[coord_genes[g]]]
        atac[:, k] = np.maximum(atac[:, k], (x > np.median(x)) * (rng.random(n_cells) < 0.7))
    # RNA and ATAC barcodes overlap in part and in another order.
    rna_cells = [f"cell{i}" for i in range(n_cells)]
    atac_order = rng.permutation(n_cells)[: int(n_cells * 0.9)]
    atac_cells = [rna_cells[i] for i in atac_order]

    t0 = step("enhancer-to-gene links")
    rna_rows, atac_rows = m.enhancer_align_cell_indices(rna_cells, atac_cells)
    rna = np.ascontiguousarray(expr[rna_rows.astype(np.intp)])
    acc = atac[atac_order][atac_rows.astype(np.intp)]
    parsed = m.enhancer_parse_peak_names(peak_names)
    assert parsed is not None
    peak_chroms, peak_starts, peak_ends = parsed
    coord_rows = m.enhancer_match_peak_coords_to_atac(peak_names, peak_names)[0]
    g_rows, g_cols = m.enhancer_match_gene_coords_to_rna(genes, coord_genes)
    g_rows = g_rows.astype(np.intp)
    _, _, gene_codes, peak_codes = m.enhancer_normalise_chrom_codes(
        [gene_chrom_text[i] for i in g_rows], [peak_chroms[i] for i in coord_rows])
    order, shared, n_cols = m.enhancer_prepare_gene_order(peak_codes, gene_codes, gene_tss[g_rows], g_cols)
    order = order.astype(np.intp)
    gene_args = (gene_codes[order], gene_tss[g_rows][order].astype(np.int64), g_cols[order])
    peak_args = (peak_codes, peak_starts[coord_rows], peak_ends[coord_rows])
    atac_csc = to_csc(acc)
    dense = m.enhancer_link_pearson(rna, *atac_csc, *peak_args, *gene_args, window, 0.1)
    sparse = m.enhancer_link_pearson_sparse_rna(*to_csc(rna), rna.shape[0], rna.shape[1], *atac_csc, *peak_args,
                                                *gene_args, window, 0.1)
    assert all(np.array_equal(a, b) for a, b in zip(dense, sparse))
    peaks, gene_rows, dist, corr = dense
    linked_genes = [coord_genes[g_rows[order[g]]] for g in gene_rows]
    found = sum(1 for p, g in zip(peaks, linked_genes) if p < len(planted) and g == coord_genes[planted[p]])
    print(f"{len(rna_rows)} shared cells, {len(peak_names)} peaks, {len(g_rows)} genes with coordinates "
          f"({n_cols} RNA columns, chromosomes shared: {shared})")
    print(f"{len(corr)} links with |r| >= 0.1 in {time.perf_counter() - t0:.3f} s; dense and sparse RNA agree "
          f"bit for bit; strongest r = {corr[0]:.3f} at distance {dist[0]}")
    print(f"{found} of {len(planted)} planted peaks are linked to the gene they were planted at")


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

    enhancer_links(rng, expr, genes)

    print("\ndone")


if __name__ == "__main__":
    main()
