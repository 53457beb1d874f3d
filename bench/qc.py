"""preproc_frip, preproc_tss_enrichment and preproc_insert_size_stats against the read floor
and a pandas/NumPy formulation; preproc_call_peaks against the floor.

Input: the files of bench/fragments.py (bench/fragment_data.py; 50 million block-gzip
records, 20,000 barcodes, 200,000 peaks, one TSS per 150 kb). Floor: `gzip -dc file >
/dev/null`. Peer: pandas reads the file in chunks (C parser, gzip module); per chunk, FRiP
is np.searchsorted over sorted peak starts with the running maximum of ends, TSS hits are
differences of np.searchsorted over sorted TSS positions, insert sizes are bincounts plus a
lexsort by (barcode, length) for the medians. Each of ours reads the file anew, so each peer
figure is the one chunked read plus that metric's own compute. All on one thread.
Run: PYTHONPATH=<build dir> python3 bench/qc.py [--records N] [--no-pandas]
"""
import argparse
import subprocess
import time

import numpy as np

import fragment_data
from timing import best_of


def pandas_metrics(frag_path, peak_path, tss_chroms, tss_pos):
    import pandas as pd

    peaks = pd.read_csv(peak_path, sep="\t", header=None, names=["chrom", "start", "end"])
    by_chrom = {}
    for chrom, g in peaks.groupby("chrom", sort=False):
        o = np.argsort(g["start"].to_numpy(), kind="stable")
        by_chrom[chrom] = (g["start"].to_numpy()[o], np.maximum.accumulate(g["end"].to_numpy()[o]))
    tss_by = {c: np.sort(tss_pos[tss_chroms == c]).astype(np.int64) for c in np.unique(tss_chroms)}
    compute = {"frip": 0.0, "tss": 0.0, "sizes": 0.0}
    ids = {}
    total, in_peak, flank, centre, length_sum = (np.zeros(0, np.int64) for _ in range(5))
    sizes = []
    t_all = time.perf_counter()
    reader = pd.read_csv(frag_path, sep="\t", header=None, names=["chrom", "start", "end", "barcode", "count"],
                         dtype={"chrom": "category", "start": np.int64, "end": np.int64, "barcode": str,
                                "count": np.int64}, chunksize=5_000_000, compression="gzip")
    for chunk in reader:
        codes, uniques = pd.factorize(chunk["barcode"])
        for u in uniques:
            ids.setdefault(u, len(ids))
        bc = np.array([ids[u] for u in uniques], np.int64)[codes]
        n = len(ids)
        s, e = chunk["start"].to_numpy(), chunk["end"].to_numpy()
        groups = chunk.groupby("chrom", observed=True).indices

        t0 = time.perf_counter()
        hit = np.zeros(len(chunk), bool)
        for chrom, idx in groups.items():
            if chrom in by_chrom:
                starts, maxend = by_chrom[chrom]
                j = np.searchsorted(starts, e[idx], side="left") - 1
                hit[idx] = (j >= 0) & (maxend[np.maximum(j, 0)] > s[idx])
        total = np.bincount(bc, minlength=n) + np.pad(total, (0, n - len(total)))
        in_peak = np.bincount(bc, weights=hit, minlength=n).astype(np.int64) + np.pad(in_peak, (0, n - len(in_peak)))
        compute["frip"] += time.perf_counter() - t0

        t0 = time.perf_counter()
        fl = np.zeros(len(chunk), np.int64)
        ce = np.zeros(len(chunk), np.int64)
        for chrom, idx in groups.items():
            if chrom in tss_by:
                x = tss_by[chrom]
                fl[idx] = np.searchsorted(x, e[idx] + 2000) - np.searchsorted(x, s[idx] - 2000)
                ce[idx] = np.searchsorted(x, e[idx] + 50) - np.searchsorted(x, s[idx] - 50)
        flank = np.bincount(bc, weights=fl, minlength=n).astype(np.int64) + np.pad(flank, (0, n - len(flank)))
        centre = np.bincount(bc, weights=ce, minlength=n).astype(np.int64) + np.pad(centre, (0, n - len(centre)))
        compute["tss"] += time.perf_counter() - t0

        t0 = time.perf_counter()
        lengths = e - s
        length_sum = np.bincount(bc, weights=lengths, minlength=n) + np.pad(length_sum, (0, n - len(length_sum)))
        sizes.append((bc.astype(np.uint32), lengths.astype(np.uint32)))
        compute["sizes"] += time.perf_counter() - t0
    read = time.perf_counter() - t_all - sum(compute.values())

    t0 = time.perf_counter()
    frip = in_peak.astype(np.float32) / total.astype(np.float32)
    compute["frip"] += time.perf_counter() - t0
    t0 = time.perf_counter()
    f = flank.astype(np.float32) / np.float32(3900)
    with np.errstate(divide="ignore", invalid="ignore"):
        tss = np.where(f > 0, (centre.astype(np.float32) / np.float32(101)) / f, np.float32(0))
    compute["tss"] += time.perf_counter() - t0
    t0 = time.perf_counter()
    bc = np.concatenate([b for b, _ in sizes])
    ln = np.concatenate([x for _, x in sizes])
    order = np.lexsort((ln, bc))
    counts = np.bincount(bc)
    first = np.concatenate([[0], np.cumsum(counts)[:-1]])
    mid = ln[order][first + counts // 2]
    low = ln[order][first + np.maximum(counts // 2 - 1, 0)]
    median = np.where(counts % 2 == 1, mid, (low.astype(np.float64) + mid) * 0.5).astype(np.float32)
    mean = (length_sum / counts).astype(np.float32)
    classes = [np.bincount(bc, weights=(ln >= a) & (ln < b)) for a, b in ((0, 150), (150, 300), (300, 450))]
    compute["sizes"] += time.perf_counter() - t0
    return read, compute, {"frip": frip, "tss": tss, "sizes": (mean, median, counts, *classes)}


def main():
    ap = argparse.ArgumentParser()
    fragment_data.add_arguments(ap)
    ap.add_argument("--no-pandas", action="store_true", help="skip the pandas/NumPy peer (slow)")
    args = ap.parse_args()
    frag_path, peak_path, tss_path = fragment_data.make(args.dir, args.records, args.barcodes, args.peaks)
    tss = np.load(tss_path)
    tss_chroms, tss_pos = tss["chroms"], tss["positions"]

    import _morvane as m

    floor, _ = best_of(lambda: subprocess.run(f"gzip -dc '{frag_path}' > /dev/null", shell=True, check=True),
                       args.repeat)
    ours = {}
    ours["frip"] = best_of(lambda: m.preproc_frip(frag_path, peak_path), args.repeat)
    ours["tss"] = best_of(lambda: m.preproc_tss_enrichment(frag_path, list(tss_chroms), tss_pos), args.repeat)
    ours["sizes"] = best_of(lambda: m.preproc_insert_size_stats(frag_path), args.repeat)
    n_barcodes = len(ours["frip"][1][0])
    labels = np.random.default_rng(0).integers(0, 10, n_barcodes).astype(np.int32)
    ours["peaks"] = best_of(lambda: m.preproc_call_peaks(frag_path, labels), args.repeat)
    print(f"{args.records:,} records, {n_barcodes:,} barcodes; gzip -dc > /dev/null: {floor:.2f} s")
    names = {"frip": "preproc_frip", "tss": "preproc_tss_enrichment", "sizes": "preproc_insert_size_stats",
             "peaks": "preproc_call_peaks (10 clusters)"}
    for k, (t, _) in ours.items():
        print(f"{names[k]:36s}: {t:6.2f} s   {floor / t:.2f}x faster than gzip -dc")
    print(f"  ({len(ours['peaks'][1][0]):,} consensus peaks)")
    if not args.no_pandas:
        read, compute, peer = pandas_metrics(frag_path, peak_path, tss_chroms, tss_pos)
        print(f"pandas chunked read: {read:.2f} s")
        for k in ("frip", "tss", "sizes"):
            t = read + compute[k]
            print(f"{names[k]:36s}: peer {t:6.2f} s (compute {compute[k]:.2f} s)   ours is {t / ours[k][0]:.2f}x faster")
        agree = {
            "frip": np.array_equal(peer["frip"], ours["frip"][1][1]),
            "tss": np.allclose(peer["tss"], ours["tss"][1][1], rtol=1e-6),
            "sizes": all(np.array_equal(np.asarray(a, np.float64), np.asarray(b, np.float64))
                         for a, b in zip(peer["sizes"], ours["sizes"][1][1:])),
        }
        print(f"same results: {agree}")


if __name__ == "__main__":
    main()
