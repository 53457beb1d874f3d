"""Region attribution and motif-annotation pruning against pandas formulations of the same rules.

Attribution peer: the regulons' peak lists exploded and merged onto the peak columns once,
then per block of enriched rows a merge onto the lists, a fancy-indexed rank lookup, a
filter and a stable sort by (row, list position, column, motif row). Blocks bound its
memory; it would need tens of GB in one piece at the default size. Annotation peer:
str.split / explode / str.strip / str.lower / drop_duplicates on the annotation, the
factor rule once per distinct regulon name, a merge on (motif, key) and a stable sort.
Both sides run on one thread; results are compared. Peak memory is measured in a forked
child per side (growth of the resident set over the inputs). Run:
PYTHONPATH=<build dir> python3 bench/region.py
"""
import argparse
import os
import resource

from timing import best_of

WHITE_SPACE = "".join(map(chr, [*range(9, 14), 0x20, 0x85, 0xA0, 0x1680, *range(0x2000, 0x200B), 0x2028, 0x2029,
                                0x202F, 0x205F, 0x3000]))
SUFFIXES = ("_regulon", "_extended", "_activator", "_repressor", "(+)", "(-)")


# ---- peers ---------------------------------------------------------------------------------

def peer_attribution(rankings, motif_names, peak_names, peak_regulon_names, peak_regulon_peaks, enriched_regulons,
                     enriched_motifs, rank_cutoff, block=500):
    import numpy as np
    import pandas as pd

    lists = pd.DataFrame({"regulon": peak_regulon_names, "peak": peak_regulon_peaks}).explode("peak").dropna()
    lists["pos"] = np.arange(len(lists))
    lists = lists.merge(pd.DataFrame({"peak": peak_names, "col": np.arange(len(peak_names))}), on="peak")
    regulons = pd.Index(pd.unique(lists["regulon"]))
    lists = pd.DataFrame({"rid": regulons.get_indexer(lists["regulon"]), "pos": lists["pos"].to_numpy(),
                          "col": lists["col"].to_numpy()})
    enriched = pd.DataFrame({"t": np.arange(len(enriched_regulons)),
                             "rid": regulons.get_indexer(pd.Index(enriched_regulons)), "motif": enriched_motifs})
    enriched = enriched[enriched["rid"] >= 0].merge(
        pd.DataFrame({"motif": motif_names, "row": np.arange(len(motif_names))}), on="motif")[["t", "rid", "row"]]
    enriched = enriched.sort_values("t", kind="stable")
    rows_out, cols_out = [], []
    for b in range(0, len(enriched), block):
        pairs = enriched.iloc[b:b + block].merge(lists, on="rid")
        ranks = rankings[pairs["row"].to_numpy(), pairs["col"].to_numpy()]
        pairs = pairs[ranks <= rank_cutoff].sort_values(["t", "pos", "col", "row"], kind="stable")
        rows_out.append(pairs["t"].to_numpy(np.uint64))
        cols_out.append(pairs["col"].to_numpy(np.uint64))
    if not rows_out:
        return np.zeros(0, np.uint64), np.zeros(0, np.uint64)
    return np.concatenate(rows_out), np.concatenate(cols_out)


def factor_of(regulon):
    s = regulon.strip(WHITE_SPACE)
    while True:
        before = s
        for suffix in SUFFIXES:
            if s.endswith(suffix):
                s = s[: -len(suffix)].strip(WHITE_SPACE)
        if s == before:
            return s


def peer_annotation(enriched_regulons, enriched_motifs, enriched_auc, enriched_nes, annotation_motifs,
                    annotation_tf_values, auc_threshold, nes_threshold, case_sensitive):
    import numpy as np
    import pandas as pd

    ann = pd.DataFrame({"motif": annotation_motifs, "tf": annotation_tf_values})
    ann["tf"] = ann["tf"].str.split(r"[,;/|]", regex=True)
    ann = ann.explode("tf")
    ann["tf"] = ann["tf"].str.strip(WHITE_SPACE)
    ann = ann[ann["tf"].str.len() > 0]
    ann["key"] = ann["tf"] if case_sensitive else ann["tf"].str.lower()
    ann = ann.drop_duplicates(["motif", "key", "tf"])
    ann["arow"] = np.arange(len(ann))
    enr = pd.DataFrame({"t": np.arange(len(enriched_regulons)), "regulon": enriched_regulons,
                        "motif": enriched_motifs})
    keep = np.ones(len(enr), bool)
    if auc_threshold is not None:
        a = enriched_auc.astype(np.float64)
        keep &= ~np.isnan(a) & ~(auc_threshold > a)
    if nes_threshold is not None:
        e = enriched_nes.astype(np.float64)
        keep &= ~np.isnan(e) & ~(nes_threshold > e)
    enr = enr[keep]
    factors = {r: factor_of(r) for r in pd.unique(enr["regulon"])}
    enr["factor"] = enr["regulon"].map(factors)
    enr["key"] = enr["factor"] if case_sensitive else enr["factor"].str.lower()
    hits = enr.merge(ann[["motif", "key", "tf", "arow"]], on=["motif", "key"]).sort_values(["t", "arow"],
                                                                                            kind="stable")
    return hits["t"].to_numpy(np.uint64), hits["factor"].tolist(), hits["tf"].tolist()


# ---- inputs --------------------------------------------------------------------------------

def attribution_inputs(rng, args):
    import numpy as np

    rankings = rng.integers(0, 32767, size=(args.motifs, args.peaks), dtype=np.int16)
    peak_names = [f"chr{1 + i % 22}:{i * 500}-{i * 500 + 500}" for i in range(args.peaks)]
    motif_names = [f"motif_{i}" for i in range(args.motifs)]
    names = [f"TF{i}_(+)" for i in range(args.region_sets)]
    pool = np.array(peak_names + [f"chrUn:{i}-{i + 1}" for i in range(args.peaks // 50)], dtype=object)
    sizes = rng.integers(1, args.set_size + 1, size=args.region_sets)
    lists = [pool[rng.choice(len(pool), size=s, replace=False)].tolist() for s in sizes]
    reg = rng.integers(0, args.region_sets, size=args.rows)
    mot = rng.integers(0, args.motifs, size=args.rows)
    known = rng.random(args.rows) < 0.98
    enriched_regulons = [names[r] if ok else f"TFX{r}" for r, ok in zip(reg, known)]
    enriched_motifs = [motif_names[j] for j in mot]
    return (rankings, motif_names, peak_names, names, lists, enriched_regulons, enriched_motifs, args.rank_cutoff)


def annotation_inputs(rng, args):
    import numpy as np

    tfs = [f"TF{i}" for i in range(args.factors)] + [f"Tf{i}" for i in range(0, args.factors, 7)]
    seps = [", ", "/", "; ", " | ", ","]
    motifs = [f"motif_{i}" for i in range(args.annotation_motifs)]
    motif_idx = rng.integers(0, len(motifs), args.annotations)
    ann_motifs = [motifs[i] for i in motif_idx]
    counts = rng.integers(1, 4, args.annotations)
    picks = rng.integers(0, len(tfs), counts.sum())
    sep_picks = rng.integers(0, len(seps), counts.sum())
    values, k = [], 0
    motifs_of_tf = [[] for _ in range(args.factors)]
    for i, c in enumerate(counts):
        values.append("".join(tfs[picks[k + j]] + (seps[sep_picks[k + j]] if j + 1 < c else "") for j in range(c)))
        for j in range(c):
            if picks[k + j] < args.factors:
                motifs_of_tf[picks[k + j]].append(motif_idx[i])
        k += c
    regulons = [f"TF{i}" + ("(+)" if i % 3 else "_extended (+)") for i in range(args.regulon_names)]
    reg = rng.integers(0, len(regulons), args.rows)
    enriched_regulons = [regulons[r] for r in reg]
    # Half the enriched motifs are annotated to the regulon's factor, a few are unknown.
    enriched_motifs = []
    for r in reg:
        own = motifs_of_tf[r]
        u = rng.random()
        if own and u < 0.5:
            enriched_motifs.append(motifs[own[rng.integers(0, len(own))]])
        elif u < 0.95:
            enriched_motifs.append(motifs[rng.integers(0, len(motifs))])
        else:
            enriched_motifs.append(f"unknown_{rng.integers(0, 1000)}")
    auc = rng.random(args.rows).astype(np.float32)
    nes = rng.normal(2.0, 1.5, args.rows).astype(np.float32)
    return (enriched_regulons, enriched_motifs, auc, nes, ann_motifs, values, 0.05, 1.0, False)


# ---- measurement ---------------------------------------------------------------------------

def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def peak_growth(f):
    """Peak resident-set growth of f() in a forked child, in bytes."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        start = rss_bytes()
        f()
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
        os.write(w, str(max(0, peak - start)).encode())
        os._exit(0)
    os.close(w)
    out = b""
    while chunk := os.read(r, 64):
        out += chunk
    os.close(r)
    os.waitpid(pid, 0)
    return int(out)


def report(title, t_ours, t_peer, mem_ours, mem_peer):
    print(f"{title}")
    print(f"  _morvane: {t_ours:8.3f} s   peak growth {mem_ours / 2**20:8.0f} MiB")
    print(f"  pandas:   {t_peer:8.3f} s   peak growth {mem_peer / 2**20:8.0f} MiB")
    print(f"  ratio (pandas / ours): {t_peer / t_ours:.1f}x")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--motifs", type=int, default=2_000)
    ap.add_argument("--peaks", type=int, default=200_000)
    ap.add_argument("--region-sets", type=int, default=300)
    ap.add_argument("--set-size", type=int, default=20_000, help="largest region set")
    ap.add_argument("--rows", type=int, default=20_000, help="enriched rows")
    ap.add_argument("--rank-cutoff", type=int, default=3_000)
    ap.add_argument("--annotations", type=int, default=500_000)
    ap.add_argument("--annotation-motifs", type=int, default=100_000)
    ap.add_argument("--factors", type=int, default=1_500, help="distinct factors of the annotation")
    ap.add_argument("--regulon-names", type=int, default=400)
    ap.add_argument("--annotation-rows", type=int, default=100_000, help="enriched rows for the pruning")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--peer-repeat", type=int, default=1)
    ap.add_argument("--skip", choices=["attribution", "annotation"], default=None)
    args = ap.parse_args()
    os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

    import numpy as np
    import _morvane as m

    rng = np.random.default_rng(0)
    if args.skip != "attribution":
        call = attribution_inputs(rng, args)
        listed = sum(len(x) for x in call[4])
        t_ours, ours = best_of(lambda: m.zandrel_region_attribution_i16(*call), args.repeat)
        t_peer, peer = best_of(lambda: peer_attribution(*call), args.peer_repeat)
        assert all(np.array_equal(a, b) for a, b in zip(ours, peer)), "attribution results differ"
        mem_ours = peak_growth(lambda: m.zandrel_region_attribution_i16(*call))
        mem_peer = peak_growth(lambda: peer_attribution(*call))
        print(f"rankings {args.motifs} x {args.peaks} int16, {args.region_sets} region sets ({listed} listed peaks), "
              f"{args.rows} enriched rows, rank_cutoff={args.rank_cutoff}: {len(ours[0])} hits (identical)")
        report("zandrel_region_attribution_i16", t_ours, t_peer, mem_ours, mem_peer)
        del call, ours, peer

    if args.skip != "annotation":
        sub = argparse.Namespace(**vars(args))
        sub.rows = args.annotation_rows
        call = annotation_inputs(rng, sub)
        t_ours, ours = best_of(lambda: m.zandrel_motif_annotation_prune_rows_filtered_f32(*call), args.repeat)
        t_peer, peer = best_of(lambda: peer_annotation(*call), args.peer_repeat)
        assert np.array_equal(ours[0], peer[0]) and ours[1] == peer[1] and ours[2] == peer[2], "pruning differs"
        mem_ours = peak_growth(lambda: m.zandrel_motif_annotation_prune_rows_filtered_f32(*call))
        mem_peer = peak_growth(lambda: peer_annotation(*call))
        t_std, _ = best_of(lambda: m.zandrel_motif_annotation_prune_standard_rows_f32(*call), args.repeat)
        print(f"\n{args.annotations} annotation entries over {args.annotation_motifs} motifs, {args.annotation_rows} "
              f"enriched rows of {args.regulon_names} regulon names: {len(ours[0])} matches (identical)")
        report("zandrel_motif_annotation_prune_rows_filtered_f32", t_ours, t_peer, mem_ours, mem_peer)
        print(f"  (standard rows twin: {t_std:.3f} s)")


if __name__ == "__main__":
    main()
