"""An example run of the engine on synthetic single-cell data it generates itself.

A cells x genes expression matrix with a few planted regulators, some of its gene columns
repeated under the same name, runs through the stages the module offers, each fed by the
earlier ones where they meet: gene de-duplication (dense and sparse, which must agree),
factor-target correlations (dense and sparse, bit for bit), network inference, motif
enrichment, candidate regulons from the network edges pruned by their motifs on ranking
columns projected and packed for the purpose, the activity of the pruned regulons in
every cell (dense and sparse, bit for bit), region attribution and motif-annotation
pruning on region rankings, enhancer-to-gene links between the region peaks and the genes
(from dense and sparse RNA, bit for bit), peak regulons from those links with their region
rows expanded and filtered, enhancer-linked peaks attributed to enriched rows, and the
assembly of enhancer-driven regulons from the links. A generated single-cell ATAC fragment
file with planted cell clusters is then preprocessed (count matrix, quality metrics,
consensus peaks); its count matrix is fitted with topic models (online variational and
collapsed Gibbs), whose topics are scored by NPMI and assigned to cells; finally cell
types coded from labels get the specificity of each regulon's activity, and each topic its
top peaks.
Run: python3 examples/pipeline.py [--cells N] [--genes N]
"""
import argparse
import gzip
import os
import tempfile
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


def to_csr(x):
    rows, cols = np.nonzero(x)
    row_ptr = np.concatenate([[0], np.cumsum(np.bincount(rows, minlength=x.shape[0]))]).astype(np.int64)
    return row_ptr, cols.astype(np.int32), x[rows, cols].astype(np.float32)


def activity_stage(expr, genes, regulons, targets):
    """Stages the pruned regulons (target gene names) onto the expression's gene axis and
    scores every cell, dense and sparse; returns the cells x regulons AUC matrix and the
    names of its columns."""
    t0 = step("regulon activity per cell")
    names, indices, found, total, dropped = m.stage_prepare_regulon_indices_with_coverage(genes, regulons, targets)
    print(f"staged {len(names)} regulons onto {len(genes)} genes ({int(found.sum())} of {int(total.sum())} "
          f"targets found, {dropped} dropped)")
    auc, top = m.ravelo_score(expr, names, indices, top_frac=0.05)
    auc_s, top_s = m.ravelo_score_sparse_csr(*to_csr(expr), len(genes), names, indices, top_frac=0.05)
    assert auc.tobytes() == auc_s.tobytes() and top == top_s
    print(f"{auc.shape[0]} cells x {auc.shape[1]} regulons in {time.perf_counter() - t0:.3f} s; "
          f"dense and sparse agree bit for bit; largest expression value {top:.2f}")
    if auc.size:
        leaders = np.bincount(auc.argmax(axis=1), minlength=len(names))
        best = np.argsort(-leaders, kind="stable")[:3]
        print(f"mean AUC {auc.mean():.3f}; most active regulon per cell: "
              + ", ".join(f"{names[j]} in {leaders[j]} cells" for j in best))
    return auc, names


def synthetic_fragments(rng, directory, n_cells, n_clusters, n_regions=60):
    """A gzip fragment file and a peak file: each cluster opens its own third of the regions
    (plus a few shared ones), and a quarter of each cell's fragments fall anywhere."""
    chroms = ["chr1", "chr2", "chrX"]
    region_chrom = rng.integers(0, len(chroms), n_regions)
    region_start = rng.integers(10_000, 5_000_000, n_regions) // 1000 * 1000
    cluster = rng.integers(0, n_clusters, n_cells)
    barcodes = [f"{''.join(rng.choice(list('ACGT'), 12))}-1" for _ in range(n_cells)]
    records = []
    for c in range(n_cells):
        own = np.flatnonzero(np.arange(n_regions) % n_clusters == cluster[c])
        for _ in range(int(rng.integers(150, 400))):
            if rng.random() < 0.75:
                r = own[rng.integers(len(own))]
                k, start = region_chrom[r], region_start[r] + int(rng.normal(250, 80))
            else:
                k, start = rng.integers(len(chroms)), int(rng.integers(10_000, 5_000_000))
            length = int(rng.choice([rng.integers(40, 150), rng.integers(180, 250), rng.integers(330, 420)],
                                    p=[0.6, 0.3, 0.1]))
            records.append((int(k), max(start, 0), length, c))
    records.sort(key=lambda r: (r[0], r[1]))
    frag_path = os.path.join(directory, "fragments.tsv.gz")
    with gzip.open(frag_path, "wt") as f:
        f.write("# synthetic fragments\n")
        for k, start, length, c in records:
            f.write(f"{chroms[k]}\t{start}\t{start + length}\t{barcodes[c]}\t1\n")
    peak_path = os.path.join(directory, "peaks.bed")
    with open(peak_path, "w") as f:
        for r in np.lexsort((region_start, region_chrom)):
            f.write(f"{chroms[region_chrom[r]][3:]}\t{region_start[r]}\t{region_start[r] + 600}\tregion{r}\n")
    tss = ([chroms[k] for k in region_chrom], (region_start + 250).tolist())
    # The cluster that opens each region, by the name the peak file gives it.
    owner = {f"region{r}": r % n_clusters for r in range(n_regions)}
    return frag_path, peak_path, tss, dict(zip(barcodes, cluster)), owner


def preprocess_fragments(rng, n_cells, n_clusters):
    """Count matrix, quality metrics and consensus peaks of a generated fragment file;
    returns the cell x peak matrix for the topic stage, as the topic models read it (int32
    peak columns, float32 counts), with each cell's and each peak's planted cluster."""
    t0 = step("ATAC fragments: count matrix, quality metrics, consensus peaks")
    with tempfile.TemporaryDirectory() as d:
        frag_path, peak_path, (tss_chroms, tss_pos), cluster_of, owner = synthetic_fragments(
            rng, d, n_cells, n_clusters)
        out = m.preproc_fragments_to_matrix(frag_path, peak_path)
        data, indices, indptr, shape, cells, peaks = out[:6]
        print(f"{out[8]} fragments of {shape[0]} cells: a {shape[0]} x {shape[1]} matrix with {len(data)} "
              f"stored counts (peak names on chromosomes 1, 2, X matched to chr1, chr2, chrX)")
        _, frip = m.preproc_frip(frag_path, peak_path)
        _, tss = m.preproc_tss_enrichment(frag_path, tss_chroms, tss_pos)
        sizes = m.preproc_insert_size_stats(frag_path)
        print(f"median fraction in peaks {np.median(frip):.2f}, median TSS enrichment {np.median(tss):.1f}, "
              f"median insert size {np.median(sizes[2]):.0f} bp")
        labels = np.array([cluster_of[b] for b in cells], np.int64)
        chroms, starts, ends, names = m.preproc_call_peaks(frag_path, labels, cluster_barcodes=cells)
        planted = {(c, s) for c, s in zip(tss_chroms, tss_pos)}
        found = sum(any(c == pc and s <= p < e for pc, p in planted) for c, s, e in zip(chroms, starts, ends))
        print(f"{len(names)} consensus peaks called from {n_clusters} cluster pseudobulks; {found} cover a "
              f"planted region centre ({time.perf_counter() - t0:.2f} s)")
    return {"row_ptr": indptr, "col_idx": indices.astype(np.int32), "counts": data.astype(np.float32),
            "n_peaks": shape[1], "peak_names": list(peaks), "cell_cluster": labels,
            "peak_cluster": np.array([owner[p] for p in peaks])}


def topics_stage(atac, n_topics):
    """Fits topics on the fragment stage's cell x peak matrix, scores and assigns them."""
    row_ptr, col_idx, counts, n_peaks = atac["row_ptr"], atac["col_idx"], atac["counts"], atac["n_peaks"]
    t0 = step("topic models on the cell x peak matrix")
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
    peak_cluster, cell_cluster = atac["peak_cluster"], atac["cell_cluster"]
    for k in range(n_topics):
        top = np.argsort(-topic_peak[k], kind="stable")[:8]
        print(f"topic {k}: its 8 best peaks are opened by clusters {sorted(set(peak_cluster[top].tolist()))}")
    agree = 1.0
    for c in np.unique(cell_cluster):
        assigned = labels[(cell_cluster == c) & (labels >= 0)]
        if assigned.size:
            agree = min(agree, np.mean(assigned == np.bincount(assigned).argmax()))
    print(f"cells of one planted cluster share their main topic in at least {agree:.0%} of cases")
    return cell_topic, topic_peak


def specificity_stage(rng, expr, tfs, auc, regulon_names, topic_peak, atac):
    """Cell types coded from labels, the specificity of each regulon's activity for every
    type, and the top peaks of each topic."""
    t0 = step("regulon specificity and top regions")
    # Each cell is labelled by the planted factor it expresses most; a tenth are unlabelled.
    n_factors = len(tfs)
    strongest = expr[:, :n_factors].argmax(axis=1)
    labels = [f"type{k}" for k in strongest]
    missing = rng.random(len(labels)) < 0.1
    # By text, type10 sorts before type2; by the factor number it does not.
    codes, first = m.specificity_group_codes_with_numeric_order(labels, missing, strongest.astype(np.float64))
    types = [labels[i] for i in first]
    print(f"{len(types)} cell types ({', '.join(types[:4])}, ...), {int(missing.sum())} cells unlabelled")
    rss = m.specificity_rss_f32(auc, codes, len(types))
    assert rss.tobytes() == m.specificity_rss(auc.astype(np.float64), codes, len(types)).tobytes()
    if rss.size:
        best = np.argsort(-rss, axis=None, kind="stable")[:3]
        pairs = ", ".join(f"{regulon_names[j]} in {types[g]} ({rss[g, j]:.3f})"
                          for g, j in zip(*np.unravel_index(best, rss.shape)))
        print(f"specificity of {len(regulon_names)} regulons in {len(types)} types (float32 and widened float64 "
              f"agree bit for bit); most specific: {pairs}")

    # The topic model's topics x peaks weights: each topic's best peaks, by index and by name.
    n_topics, n_peaks = topic_peak.shape
    f32 = topic_peak.dtype == np.float32
    top_indices = m.specificity_candidate_top_indices_f32 if f32 else m.specificity_candidate_top_indices
    enhancers = m.specificity_candidate_enhancers_f32 if f32 else m.specificity_candidate_enhancers
    top = top_indices(topic_peak, min(10, n_peaks))
    assert np.array_equal(top[:, :8], np.argsort(-topic_peak, axis=1, kind="stable")[:, :8])
    share = np.mean([np.bincount(atac["peak_cluster"][top[k]]).max() / len(top[k]) for k in range(n_topics)])
    named = enhancers(topic_peak, [f"Topic{k + 1}" for k in range(n_topics)], atac["peak_names"], 3)
    print(f"the top {top.shape[1]} peaks of a topic are opened by one planted cluster for {share:.0%} of them; "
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


def region_stage(rng, tfs, regulons, members, genes):
    """Region rankings over three peaks per gene, in which motif k ranks regulon k's peaks
    first: enrichment of the regulons' peak sets, attribution of the enriched rows to the
    peaks ranked within a cutoff, and pruning of the rows by a motif-to-factor annotation
    (written in mixed case, several factors per entry)."""
    peak_names = [f"chr{1 + g % 5}:{1000 * (3 * g + j)}-{1000 * (3 * g + j) + 500}"
                  for g in range(len(genes)) for j in range(3)]
    region_sets = [[3 * g + j for g in mm for j in range(3)] for mm in members]
    n_motifs, n_peaks = 150, len(peak_names)
    rankings = np.argsort(rng.random((n_motifs, n_peaks)), axis=1).astype(np.int16)
    for k, peaks in enumerate(region_sets):
        order = np.concatenate([peaks, np.setdiff1d(np.arange(n_peaks), peaks)])
        rankings[k, order] = np.arange(n_peaks)
    motif_names = [f"motif{i}" for i in range(n_motifs)]
    enr = m.zandrel_enrichment_from_rankings_i16(rankings, motif_names, regulons, region_sets, top_frac=0.05,
                                                 auc_threshold=0.05, nes_threshold=3.0, nes_min_motifs=0)
    enriched_regulons, enriched_motifs, aucs, nes = list(enr[0]), list(enr[1]), enr[2], enr[3]
    print(f"{len(enriched_regulons)} enriched (regulon, motif) rows over {n_peaks} peaks")

    cutoff = 100
    rows, peaks = m.zandrel_region_attribution_peak_values_i16(
        rankings, motif_names, peak_names, regulons, [[peak_names[p] for p in s] for s in region_sets],
        enriched_regulons, enriched_motifs, cutoff)
    own = sum(p in {peak_names[q] for q in region_sets[int(enriched_motifs[r][5:])]}
              for r, p in zip(rows.tolist(), peaks) if int(enriched_motifs[r][5:]) < len(region_sets))
    print(f"attribution: {len(rows)} (row, peak) pairs within rank {cutoff}; "
          f"{own} pair a row with a peak of its motif's planted regulon")

    # Motif k is annotated to its factor, a third of them in lower case and beside a decoy.
    ann_motifs, ann_values = [], []
    for k, tf in enumerate(tfs):
        ann_motifs.append(f"motif{k}")
        ann_values.append([tf, f"{tf.lower()}; DECOY{k}", f" {tf} / {tfs[(k + 1) % len(tfs)]}"][k % 3])
    for i in range(len(tfs), n_motifs, 4):
        ann_motifs.append(f"motif{i}")
        ann_values.append(f"{tfs[int(rng.integers(0, len(tfs)))]}, OTHER{i}")
    kept = m.zandrel_motif_annotation_prune_standard_rows_f32(enriched_regulons, enriched_motifs, aucs, nes,
                                                              ann_motifs, ann_values, 0.05, None, False)
    exact = m.zandrel_motif_annotation_prune_rows_filtered_f32(enriched_regulons, enriched_motifs, aucs, nes,
                                                               ann_motifs, ann_values, 0.05, None, True)
    print(f"annotation pruning kept {len(kept[0])} rows ({len(set(kept[0]))} regulons) matching case-insensitively, "
          f"{len(exact[0])} matching exactly; e.g. {list(zip(kept[4], kept[5]))[:3]}")
    return enriched_regulons, aucs, rows, peaks, peak_names


def enhancer_stage(rng, expr, genes, peak_names, window=20_000):
    """Links between the region stage's peaks (three per gene, on five chromosomes) and the
    genes, over the cells that the RNA and a generated ATAC matrix share: each gene's own
    peaks open in the cells that express it. Chromosome names are spelt differently on the
    two sides, the peak-coordinate table comes in another order, and one coordinate row
    names a gene the RNA lacks. Returns the links by name, as the assembly takes them."""
    n_cells, n_genes = expr.shape
    t0 = step("enhancer-to-gene links")
    rna_cells = [f"CELL{i:05d}-1" for i in range(n_cells)]
    atac_order = rng.permutation(n_cells)[: n_cells * 9 // 10]
    atac_cells = [rna_cells[i] for i in atac_order]
    acc = (rng.random((n_cells, len(peak_names))) < 0.05).astype(np.float32)
    for g in range(n_genes):
        opened = (expr[:, g] > np.median(expr[:, g]))[:, None] & (rng.random((n_cells, 3)) < 0.7)
        acc[:, 3 * g:3 * g + 3] = np.maximum(acc[:, 3 * g:3 * g + 3], opened)
    acc = acc[atac_order]  # rows in ATAC barcode order
    coord_genes = genes + ["NOT_IN_RNA"]
    coord_chroms = [["{}", "chr{}", "CHR{}"][g % 3].format(1 + g % 5) for g in range(len(coord_genes))]
    coord_tss = np.array([1000 * (3 * g + 1) + 250 for g in range(len(coord_genes))], np.int64)
    table_order = rng.permutation(len(peak_names))  # the peak-coordinate table's own order
    table_names = [peak_names[i] for i in table_order]

    rna_rows, atac_rows = m.enhancer_align_cell_indices(rna_cells, atac_cells)
    rna = np.ascontiguousarray(expr[rna_rows.astype(np.intp)])
    atac = acc[atac_rows.astype(np.intp)]
    parsed = m.enhancer_parse_peak_names(table_names)
    assert parsed is not None
    table_chroms, table_starts, table_ends = parsed
    rows = m.enhancer_match_peak_coords_to_atac(peak_names, table_names)[0].astype(np.intp)
    g_rows, g_cols = m.enhancer_match_gene_coords_to_rna(genes, coord_genes)
    g_rows = g_rows.astype(np.intp)
    _, _, gene_codes, peak_codes = m.enhancer_normalise_chrom_codes(
        [coord_chroms[i] for i in g_rows], [table_chroms[i] for i in rows])
    order, shared, n_cols = m.enhancer_prepare_gene_order(peak_codes, gene_codes, coord_tss[g_rows], g_cols)
    order = order.astype(np.intp)
    gene_args = (gene_codes[order], coord_tss[g_rows][order], g_cols[order])
    peak_args = (peak_codes, table_starts[rows], table_ends[rows])
    atac_csc = to_csc(atac)
    dense = m.enhancer_link_pearson(rna, *atac_csc, *peak_args, *gene_args, window, 0.1)
    sparse = m.enhancer_link_pearson_sparse_rna(*to_csc(rna), rna.shape[0], rna.shape[1], *atac_csc, *peak_args,
                                                *gene_args, window, 0.1)
    assert all(np.array_equal(a, b) for a, b in zip(dense, sparse))
    peaks, gene_rows, distances, correlations = dense
    link_peaks = [peak_names[p] for p in peaks]
    link_genes = [coord_genes[g_rows[order[g]]] for g in gene_rows]
    own = sum(int(p) // 3 == genes.index(g) for p, g in zip(peaks, link_genes))
    print(f"{len(rna_rows)} shared cells, {len(peak_names)} peaks, {len(g_rows)} genes on {n_cols} RNA columns "
          f"(chromosomes shared: {shared})")
    print(f"{len(correlations)} links with |r| >= 0.1 in {time.perf_counter() - t0:.3f} s, dense and sparse RNA "
          f"bit for bit; {own} join a peak to its own gene; strongest r = {correlations[0]:.3f}")
    return link_peaks, link_genes, correlations


def assembly_stage(grn_tfs, grn_targets, region_rows, links, tfs, genes, planted):
    """Network edges, region rows and positive enhancer links joined into per-factor
    enhancer-driven regulons, as edge rows and as grouped summaries; then the edge rows'
    (factor, gene) columns named as regulons."""
    rows = m.vantile_assemble_f32(grn_tfs, grn_targets, *region_rows, *links, min_target_genes=3)
    factors, regions, edge_genes, n_links, mean_auc, n_keys, n_vantiles = rows
    summary = m.vantile_assemble_summary_f32(grn_tfs, grn_targets, *region_rows, *links, min_target_genes=3)
    assert summary[0] == list(dict.fromkeys(factors)) and summary[7] == n_vantiles
    own = sum(planted[genes.index(g)] == tfs.index(f) for f, g in zip(factors, edge_genes))
    print(f"{n_vantiles} enhancer-driven regulons from {n_keys} factor keys, {len(factors)} edge rows; "
          f"{own / max(len(factors), 1):.0%} of rows reach a planted target of their factor")
    for k in range(min(3, n_vantiles)):
        print(f"  {summary[0][k]}: {len(summary[2][k])} genes over {len(summary[1][k])} regions, "
              f"{summary[3][k]} links, mean AUC {summary[4][k]:.3f}")
    names, members = m.vantile_regulon_pairs_from_columns(factors, edge_genes, False)
    print(f"named regulons: {', '.join(f'{n} ({len(g)} genes)' for n, g in zip(names[:3], members[:3]))}")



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


def peak_stage(rng, args, genes, tfs, planted, motif_names, enr, pruned):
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

    row_indices, peak_ids = m.zandrel_region_attribution_peak_values_i32(
        region_rankings, motif_names, peak_columns, names, peak_lists, list(region_enr[0]), list(region_enr[1]),
        n_peaks // 20)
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

    auc, scored = activity_stage(expr, genes, list(pruned[0]), [list(t) for t in pruned[1]])

    t0 = step("region attribution and motif-annotation pruning")
    enriched_regulons, enriched_aucs, attributed_rows, attributed_peaks, peak_names = region_stage(
        rng, tfs, regulons, [mm.tolist() for mm in members], genes)
    print(f"in {time.perf_counter() - t0:.3f} s")

    links = enhancer_stage(rng, expr, genes, peak_names)

    t0 = step("enhancer-driven regulon assembly")
    # Region rows (regulon, peak, AUC): each enriched row repeated for every peak attributed to it.
    region_rows = ([enriched_regulons[r] for r in attributed_rows.tolist()], attributed_peaks,
                   enriched_aucs[attributed_rows])
    strong = np.nonzero(imp >= np.quantile(imp, 0.8))[0]  # the network's strongest fifth of edges
    assembly_stage([tf_names[i] for i in strong], [targets[i] for i in strong], region_rows, links, tfs, genes,
                   planted)
    print(f"in {time.perf_counter() - t0:.3f} s")

    t0 = step("peak regulons from enhancer links, their region rows and attributed peaks")
    peak_stage(rng, args, genes, tfs, planted, motif_names, cand_enr, pruned)
    print(f"in {time.perf_counter() - t0:.3f} s")

    atac = preprocess_fragments(rng, n_cells=300, n_clusters=3)
    _, topic_peak = topics_stage(atac, n_topics=3)

    specificity_stage(rng, expr, tfs, auc, scored, topic_peak, atac)

    print("\ndone")


if __name__ == "__main__":
    main()
