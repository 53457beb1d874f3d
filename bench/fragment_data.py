"""The synthetic fragment and peak files shared by bench/fragments.py and bench/qc.py.

Fragments: sorted by chromosome (chr1..chr22, chrX at their human lengths) and start, 60%
of them inside peaks and the rest spread evenly; lengths from a nucleosome-ladder mixture;
barcodes drawn with skewed weights; a count of 1 to 4. Written block-gzip (members of at
most 65,280 input bytes with their size in a BC extra field), as such files usually are.
Peaks: 500 bp, unnamed, sorted. The files are made once and kept in --dir, outside the repo.
"""
import multiprocessing
import os
import struct
import zlib

import numpy as np

CHROMS = {f"chr{i}": n for i, n in enumerate(
    [248_956_422, 242_193_529, 198_295_559, 190_214_555, 181_538_259, 170_805_979, 159_345_973,
     145_138_636, 138_394_717, 133_797_422, 135_086_622, 133_275_309, 114_364_328, 107_043_718,
     101_991_189, 90_338_345, 83_257_441, 80_373_285, 58_617_616, 64_444_167, 46_709_983, 50_818_468], start=1)}
CHROMS["chrX"] = 156_040_895
BLOCK = 65_280


def _member(chunk):
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    body = c.compress(chunk) + c.flush()
    size = 18 + len(body) + 8
    header = b"\x1f\x8b\x08\x04\0\0\0\0\0\xff" + struct.pack("<HBBHH", 6, 66, 67, 2, size - 1)
    return header + body + struct.pack("<II", zlib.crc32(chunk), len(chunk))


def _blocks(data):
    return b"".join(_member(data[i:i + BLOCK]) for i in range(0, len(data), BLOCK))


def add_arguments(ap):
    """The input-size options both fragment benchmarks take, and --repeat."""
    ap.add_argument("--records", type=int, default=50_000_000)
    ap.add_argument("--barcodes", type=int, default=20_000)
    ap.add_argument("--peaks", type=int, default=200_000)
    ap.add_argument("--dir", default="/tmp/morvane-bench")
    ap.add_argument("--repeat", type=int, default=3)


def paths(directory, n_records, n_barcodes, n_peaks):
    tag = f"{n_records}_{n_barcodes}_{n_peaks}"
    return (os.path.join(directory, f"fragments_{tag}.tsv.gz"), os.path.join(directory, f"peaks_{tag}.bed"),
            os.path.join(directory, f"tss_{tag}.npz"))


def make(directory, n_records, n_barcodes, n_peaks, seed=0):
    """Writes the files unless they exist; returns (fragments, peaks, tss) paths. The TSS
    file holds chromosome names and positions (one TSS per 150 kb)."""
    frag_path, peak_path, tss_path = paths(directory, n_records, n_barcodes, n_peaks)
    if all(os.path.exists(p) for p in (frag_path, peak_path, tss_path)):
        return frag_path, peak_path, tss_path
    os.makedirs(directory, exist_ok=True)
    rng = np.random.default_rng(seed)
    names = list(CHROMS)
    lengths = np.array([CHROMS[c] for c in names], np.int64)
    share = lengths / lengths.sum()

    peak_chrom = np.sort(rng.choice(len(names), n_peaks, p=share))
    peak_start = (rng.random(n_peaks) * (lengths[peak_chrom] - 1000)).astype(np.int64)
    order = np.lexsort((peak_start, peak_chrom))
    peak_chrom, peak_start = peak_chrom[order], peak_start[order]
    with open(peak_path + ".tmp", "w") as f:
        for c, s in zip(peak_chrom, peak_start):
            f.write(f"{names[c]}\t{s}\t{s + 500}\n")
    os.replace(peak_path + ".tmp", peak_path)

    tss_chrom, tss_pos = [], []
    for c, n in CHROMS.items():
        pos = np.sort(rng.integers(0, n, n // 150_000))
        tss_chrom += [c] * len(pos)
        tss_pos.append(pos)
    np.savez(tss_path, chroms=np.array(tss_chrom), positions=np.concatenate(tss_pos).astype(np.uint32))

    alphabet = np.frombuffer(b"ACGT", np.uint8)
    barcodes = np.array([bytes(alphabet[rng.integers(0, 4, 16)]).decode() + "-1" for _ in range(n_barcodes)])
    weights = rng.lognormal(0.0, 1.0, n_barcodes)
    weights /= weights.sum()
    counts_per_chrom = rng.multinomial(n_records, share)
    with multiprocessing.Pool() as pool, open(frag_path + ".tmp", "wb") as out:
        for ci, n in enumerate(counts_per_chrom):
            in_peak = rng.random(n) < 0.6
            mine = np.flatnonzero(peak_chrom == ci)
            starts = rng.integers(0, lengths[ci] - 2000, n)
            if len(mine):
                near = peak_start[mine[rng.integers(0, len(mine), n)]] + rng.integers(-300, 700, n)
                starts = np.where(in_peak, near, starts).clip(0, lengths[ci] - 2000)
            ladder = rng.choice(3, n, p=[0.6, 0.3, 0.1])
            lens = np.choose(ladder, [rng.integers(40, 150, n), rng.integers(150, 300, n), rng.integers(300, 450, n)])
            starts.sort()
            ends = starts + lens
            bc = barcodes[rng.choice(n_barcodes, n, p=weights)]
            cnt = rng.choice(4, n, p=[0.8, 0.12, 0.05, 0.03]) + 1
            for lo in range(0, n, 2_000_000):
                hi = min(n, lo + 2_000_000)
                text = "".join(f"{names[ci]}\t{s}\t{e}\t{b}\t{k}\n" for s, e, b, k in zip(
                    starts[lo:hi].tolist(), ends[lo:hi].tolist(), bc[lo:hi].tolist(), cnt[lo:hi].tolist()))
                data = text.encode()
                pieces = [data[i:i + BLOCK * 64] for i in range(0, len(data), BLOCK * 64)]
                for blob in pool.imap(_blocks, pieces):
                    out.write(blob)
        out.write(_member(b""))
    os.replace(frag_path + ".tmp", frag_path)
    return frag_path, peak_path, tss_path
