"""preproc_fragments_to_matrix against the single-thread read floor and a pandas/NumPy join.

Input (bench/fragment_data.py, made once into --dir): a block-gzip fragment file of 50
million records over 20,000 barcodes and a peak file of 200,000 peaks. Floor: `gzip -dc
file > /dev/null`, the time to inflate the file once on one thread. Peer: pandas reads the
file in chunks (C parser, gzip module), each record is joined to the peaks of its
chromosome by np.searchsorted over peak starts, walking back while the running maximum of
peak ends passes the record's start, and SciPy sums the (row, column) pairs into CSR. Ours
runs on the calling thread, as the function always does. Peak memory: the growth of the
process's maximum resident size over our first call, the returned arrays included.
Run: PYTHONPATH=<build dir> python3 bench/fragments.py [--records N] [--pandas]
"""
import argparse
import resource
import subprocess
import time

import numpy as np

import fragment_data
from timing import best_of


def pandas_matrix(frag_path, peak_path):
    import pandas as pd
    import scipy.sparse as sp

    peaks = pd.read_csv(peak_path, sep="\t", header=None, names=["chrom", "start", "end"])
    by_chrom = {}
    for chrom, g in peaks.groupby("chrom", sort=False):
        order = np.argsort(g["start"].to_numpy(), kind="stable")
        starts = g["start"].to_numpy()[order]
        ends = g["end"].to_numpy()[order]
        by_chrom[chrom] = (starts, ends, np.maximum.accumulate(ends), g.index.to_numpy()[order])
    rows_of = {}
    rows, cols = [], []
    n_records = 0
    reader = pd.read_csv(frag_path, sep="\t", header=None, names=["chrom", "start", "end", "barcode", "count"],
                         dtype={"chrom": "category", "start": np.int64, "end": np.int64, "barcode": str,
                                "count": np.int64}, chunksize=5_000_000, compression="gzip")
    for chunk in reader:
        n_records += len(chunk)
        codes, uniques = pd.factorize(chunk["barcode"])
        for u in uniques:
            rows_of.setdefault(u, len(rows_of))
        row = np.array([rows_of[u] for u in uniques], np.int64)[codes]
        for chrom, idx in chunk.groupby("chrom", observed=True).indices.items():
            if chrom not in by_chrom:
                continue
            starts, ends, maxend, ids = by_chrom[chrom]
            s = chunk["start"].to_numpy()[idx]
            e = chunk["end"].to_numpy()[idx]
            j = np.searchsorted(starts, e, side="left") - 1
            r = row[idx]
            while True:
                live = (j >= 0)
                live[live] = maxend[j[live]] > s[live]
                if not live.any():
                    break
                s, e, j, r = s[live], e[live], j[live], r[live]
                hit = ends[j] > s
                rows.append(r[hit])
                cols.append(ids[j[hit]])
                j = j - 1
    rows = np.concatenate(rows) if rows else np.zeros(0, np.int64)
    cols = np.concatenate(cols) if cols else np.zeros(0, np.int64)
    mat = sp.coo_matrix((np.ones(len(rows), np.uint32), (rows, cols)), shape=(len(rows_of), len(peaks))).tocsr()
    mat.sum_duplicates()
    return mat, n_records


def main():
    ap = argparse.ArgumentParser()
    fragment_data.add_arguments(ap)
    ap.add_argument("--pandas", action="store_true", help="also time the pandas/NumPy peer (slow)")
    args = ap.parse_args()

    t0 = time.perf_counter()
    frag_path, peak_path, _ = fragment_data.make(args.dir, args.records, args.barcodes, args.peaks)
    print(f"input: {frag_path} ({time.perf_counter() - t0:.0f} s to find or make)")

    import _morvane as m

    base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    res = m.preproc_fragments_to_matrix(frag_path, peak_path)
    grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - base
    del res
    ours, res = best_of(lambda: m.preproc_fragments_to_matrix(frag_path, peak_path), args.repeat)
    floor, _ = best_of(lambda: subprocess.run(f"gzip -dc '{frag_path}' > /dev/null", shell=True, check=True),
                       args.repeat)
    n_rows, n_cols = res[3]
    print(f"{res[8]:,} records, {n_rows:,} x {n_cols:,} matrix, {len(res[0]):,} stored counts")
    print(f"preproc_fragments_to_matrix : {ours:7.2f} s   peak memory +{grown / 1024:.0f} MiB")
    print(f"gzip -dc > /dev/null        : {floor:7.2f} s   ours is {floor / ours:.2f}x faster")
    if args.pandas:
        t0 = time.perf_counter()
        mat, n_records = pandas_matrix(frag_path, peak_path)
        peer = time.perf_counter() - t0
        same = (n_records == res[8] and mat.nnz == len(res[0]) and np.array_equal(mat.indptr, res[2])
                and np.array_equal(mat.indices, res[1]) and np.array_equal(mat.data, res[0]))
        print(f"pandas/NumPy join           : {peer:7.2f} s   ours is {peer / ours:.2f}x faster; same matrix: {same}")


if __name__ == "__main__":
    main()
