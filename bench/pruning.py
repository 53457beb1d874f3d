"""zandrel_prune_regulon_targets_i32 against a pure-Python/NumPy formulation of the same rule.

Peer: dicts for the name indexes (last occurrence wins), dict.fromkeys for the
de-duplication, each motif's top set by np.argpartition over the key value * C + column
(exact value-then-column order for integer ranks) cached as a boolean column mask, and a
boolean hit array per regulon. Both take the same Python lists and return the same tuple;
the results are compared. Both run on the calling thread. Run:
PYTHONPATH=<build dir> python3 bench/pruning.py
"""
import argparse
import os

from timing import best_of


def peer(rankings, motif_names, gene_names, candidate_names, candidate_genes, pruned_regulons, pruned_motifs,
         rank_cutoff, min_genes):
    import numpy as np

    n_cols = rankings.shape[1]
    k = min(rank_cutoff, n_cols)
    motif_index = {name: i for i, name in enumerate(motif_names)}
    gene_index = {name: i for i, name in enumerate(gene_names)}
    candidate_index = {name: i for i, name in enumerate(candidate_names)}
    lists = [list(dict.fromkeys(genes)) for genes in candidate_genes]
    # Column per de-duplicated gene; genes that are not columns point at the always-false slot.
    columns = [np.array([gene_index.get(g, n_cols) for g in genes], dtype=np.int64) for genes in lists]
    hits = [np.zeros(len(genes), dtype=bool) for genes in lists]
    col_ids = np.arange(n_cols, dtype=np.int64)
    top_sets, seen, order = {}, set(), []
    for regulon, motif in zip(pruned_regulons, pruned_motifs):
        c = candidate_index.get(regulon)
        if c is None:
            continue
        m = motif_index.get(motif)
        if m is None:
            continue
        if c not in seen:
            seen.add(c)
            order.append(c)
        top = top_sets.get(m)
        if top is None:
            top = np.zeros(n_cols + 1, dtype=bool)
            if k == n_cols:
                top[:n_cols] = True
            elif k > 0:
                key = rankings[m].astype(np.int64) * n_cols + col_ids
                top[np.argpartition(key, k - 1)[:k]] = True
            top_sets[m] = top
        hits[c] |= top[columns[c]]
    names, targets = [], []
    for c in order:
        if int(hits[c].sum()) < min_genes:
            continue
        names.append(candidate_names[c])
        targets.append([g for g, h in zip(lists[c], hits[c]) if h])
    return names, targets


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--motifs", type=int, default=5_000)
    ap.add_argument("--genes", type=int, default=20_000)
    ap.add_argument("--regulons", type=int, default=1_500)
    ap.add_argument("--rows", type=int, default=50_000)
    ap.add_argument("--rank-cutoff", type=int, default=5_000)
    ap.add_argument("--min-genes", type=int, default=20)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # no idle BLAS threads competing

    import numpy as np
    import _morvane as m

    rng = np.random.default_rng(0)
    rankings = np.tile(np.arange(args.genes, dtype=np.int32), (args.motifs, 1))
    rng.permuted(rankings, axis=1, out=rankings)  # each motif row a ranking of the genes
    gene_names = [f"GENE{i}" for i in range(args.genes)]
    motif_names = [f"motif_{i}" for i in range(args.motifs)]
    # Candidate lists drawn with replacement (repeats), with a few names that are no column.
    pool = np.array(gene_names + [f"NOVEL{i}" for i in range(args.genes // 20)], dtype=object)
    candidate_names = [f"TF{i}_(+)" for i in range(args.regulons)]
    sizes = rng.integers(50, 2_001, size=args.regulons)
    candidate_genes = [pool[rng.integers(0, len(pool), size=s)].tolist() for s in sizes]
    # Enriched rows: mostly known regulons and motifs, some of neither.
    known = rng.random(args.rows) < 0.97
    reg_idx = rng.integers(0, args.regulons, size=args.rows)
    mot_idx = rng.integers(0, args.motifs, size=args.rows)
    pruned_regulons = [candidate_names[r] if ok else f"TFX{r}_(+)" for r, ok in zip(reg_idx, known)]
    pruned_motifs = [motif_names[j] if ok else f"motif_x{j}" for j, ok in zip(mot_idx, rng.random(args.rows) < 0.97)]
    call = (rankings, motif_names, gene_names, candidate_names, candidate_genes, pruned_regulons, pruned_motifs,
            args.rank_cutoff, args.min_genes)

    def best(f):
        return best_of(lambda: f(*call), args.repeat)

    t_ours, r_ours = best(m.zandrel_prune_regulon_targets_i32)
    t_peer, r_peer = best(peer)
    assert r_ours == r_peer, "results differ"
    n_names = sum(len(g) for g in candidate_genes)
    n_kept = sum(len(t) for t in r_ours[1])
    print(f"rankings {args.motifs} x {args.genes} int32, {args.regulons} candidates ({n_names} names), "
          f"{args.rows} enriched rows, rank_cutoff={args.rank_cutoff}, min_genes={args.min_genes}")
    print(f"kept {len(r_ours[0])} regulons, {n_kept} targets (identical results)")
    print(f"_morvane.zandrel_prune_regulon_targets_i32: {t_ours:.3f} s")
    print(f"python/numpy reference:                     {t_peer:.3f} s")
    print(f"ratio (reference / ours): {t_peer / t_ours:.1f}x")


if __name__ == "__main__":
    main()
