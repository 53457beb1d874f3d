# ATAC fragment preprocessing: the fragment and peak readers (through the functions that
# use them), the cell x peak matrix and peak coordinates by name; then (below) the quality
# metrics and consensus peak calling. Every file is written by the test into tmp_path.
import gzip
import math
import os
import pathlib
import re
import signal
import struct
import subprocess
import sys
import textwrap
import zlib

import numpy as np
import pytest

import _morvane as m

try:
    import _morvane_testing as probe  # reaches the reader's count limit and the matrix's event batch
except ImportError:  # pragma: no cover - the probe module is optional
    probe = None

# ---- writing files ---------------------------------------------------------------------


def bgzf(data, block=60_000):
    """Block-gzip: members of at most `block` input bytes, each carrying its compressed
    size in a BC extra field, then the empty end-of-file member."""
    out = []
    for i in range(0, len(data), block):
        out.append(_bgzf_member(data[i:i + block]))
    out.append(_bgzf_member(b""))
    return b"".join(out)


def _bgzf_member(chunk, level=6, claim=None):
    """One member; its BC field states `claim` bytes instead of its size when given."""
    c = zlib.compressobj(level, zlib.DEFLATED, -15)
    body = c.compress(chunk) + c.flush()
    header = b"\x1f\x8b\x08\x04" + b"\0\0\0\0" + b"\0\xff" + struct.pack("<H", 6) + b"BC" + struct.pack("<HH", 2, 0)
    total = len(header) + len(body) + 8
    header = header[:-2] + struct.pack("<H", (claim or total) - 1)
    return header + body + struct.pack("<II", zlib.crc32(chunk), len(chunk) & 0xFFFFFFFF)


def gzip_members(data, n):
    step = max(1, -(-len(data) // n))
    return b"".join(gzip.compress(data[i:i + step]) for i in range(0, len(data), step)) or gzip.compress(b"")


ENCODINGS = {
    "plain": ("", lambda d: d),
    "gzip": (".gz", gzip.compress),
    "members": (".gz", lambda d: gzip_members(d, 3)),
    "block": (".gz", bgzf),
    "upper": (".GZ", gzip.compress),
    "mixed": (".gZ", lambda d: bgzf(d[: len(d) // 2]) + gzip.compress(d[len(d) // 2:])),
}


def write(tmp_path, content, name="f.tsv", encoding="plain"):
    """Writes `content` (lines, each given its "\\n", or raw bytes) under `name` plus the
    encoding's extension; returns the path as str."""
    if isinstance(content, (list, tuple)):
        content = "".join(line + "\n" for line in content)
    if isinstance(content, str):
        content = content.encode()
    ext, encode = ENCODINGS[encoding]
    path = tmp_path / (name + ext)
    path.write_bytes(encode(content))
    return str(path)


def matrix(frags, peaks, cells=None):
    out = m.preproc_fragments_to_matrix(frags, peaks, cells)
    return dict(zip(("data", "indices", "indptr", "shape", "barcodes", "peaks", "n_fragments", "total_counts",
                     "n_records", "median"), out))


def dense(res):
    d = np.zeros(res["shape"], np.int64)
    for r in range(res["shape"][0]):
        b, e = res["indptr"][r], res["indptr"][r + 1]
        d[r, res["indices"][b:e]] = res["data"][b:e]
    return d


# ---- readers ---------------------------------------------------------------------------

FRAGS = [
    "# a comment",
    "chr1\t100\t200\tAAA\t2",
    "chr1\t150\t350\tBBB",
    "chr1\t180\t260\tAAA\t5",
    "chr2\t10\t50\tCCC\t1",
    "chr1\t400\t500\tBBB\t3",
]
PEAKS = ["track name=x", "chr1\t120\t160\tpA", "chr1\t250\t420\t.", "2\t0\t20"]


def test_five_record_matrix_worked_by_hand(tmp_path):
    res = m.preproc_fragments_to_matrix(write(tmp_path, FRAGS), write(tmp_path, PEAKS, "p.bed"))
    data, indices, indptr, shape, barcodes, peaks, n_frag, total, n_records, median = res
    # AAA: [100,200) in pA, [180,260) in the second peak; BBB: [150,350) in both, [400,500)
    # in the second; CCC (chr2) in the peak on "2". Counts are records, not the count column.
    assert data.dtype == np.uint32 and data.tolist() == [1, 1, 1, 2, 1]
    assert indices.dtype == np.uint32 and indices.tolist() == [0, 1, 0, 1, 2]
    assert indptr.dtype == np.uint64 and indptr.tolist() == [0, 2, 4, 5]
    assert shape == (3, 3)
    assert barcodes == ["AAA", "BBB", "CCC"]
    assert peaks == ["pA", "chr1:250-420", "2:0-20"]
    assert n_frag.dtype == np.uint32 and n_frag.tolist() == [2, 2, 1]
    assert total.dtype == np.uint32 and total.tolist() == [7, 4, 1]
    assert n_records == 5 and type(n_records) is int
    assert type(median) is float and math.isnan(median)


@pytest.mark.parametrize("encoding", ENCODINGS)
def test_every_encoding_reads_the_same(tmp_path, encoding):
    # CRLF and doubled CR endings, comments, blank lines and a last line without "\n".
    text = "#x\r\n\nchr1\t100\t200\tAAA\t2\r\r\nchr1\t150\t350\tBBB\r\n\r\nchr1\t180\t260\tAAA\t5\n" \
           "chr2\t10\t50\tCCC\t1\nchr1\t400\t500\tBBB\t3"
    peaks = "track\r\ntrackline x\n#c\nchr1\t120\t160\tpA\r\nchr1\t250\t420\t.\n2\t0\t20\t\t9\t+"
    got = matrix(write(tmp_path, text, "f.tsv", encoding), write(tmp_path, peaks, "p.bed", encoding))
    want = matrix(write(tmp_path, FRAGS, "g.tsv"), write(tmp_path, PEAKS, "q.bed"))
    assert math.isnan(got.pop("median")) and math.isnan(want.pop("median"))
    for k in want:
        assert np.array_equal(got[k], want[k]), k


def test_paths_as_str_bytes_and_pathlike(tmp_path):
    f, p = write(tmp_path, FRAGS), write(tmp_path, PEAKS, "p.bed")
    want = matrix(f, p)
    for conv in (os.fsencode, pathlib.Path):
        got = matrix(conv(f), conv(p))
        assert got["data"].tolist() == want["data"].tolist() and got["barcodes"] == want["barcodes"]


def test_only_the_name_decides_gzip(tmp_path):
    text = "".join(line + "\n" for line in FRAGS).encode()
    peaks = write(tmp_path, PEAKS, "p.bed")
    for name in ("f.gz.txt", ".gz", "f.gz-", "f.gzip"):
        (tmp_path / name).write_bytes(text)
        assert matrix(str(tmp_path / name), peaks)["n_records"] == 5, name
    (tmp_path / "plain.gz").write_bytes(text)
    with pytest.raises(RuntimeError, match=r"^read line 1$"):
        m.preproc_fragments_to_matrix(str(tmp_path / "plain.gz"), peaks)
    (tmp_path / "packed.tsv").write_bytes(gzip.compress(text))
    with pytest.raises(RuntimeError, match=r"^line 1: "):
        m.preproc_fragments_to_matrix(str(tmp_path / "packed.tsv"), peaks)
    # A directory named like a gzip file: found by its name, fails on the first read.
    (tmp_path / "d.gz").mkdir()
    with pytest.raises(RuntimeError, match=r"^read line 1$"):
        m.preproc_fragments_to_matrix(str(tmp_path / "d.gz"), peaks)


def test_empty_files(tmp_path):
    for enc in ("plain", "gzip", "block"):
        res = matrix(write(tmp_path, b"", "f.tsv", enc), write(tmp_path, b"", "p.bed", enc))
        assert res["shape"] == (0, 0) and res["indptr"].tolist() == [0] and res["n_records"] == 0
        assert res["barcodes"] == [] and res["peaks"] == [] and math.isnan(res["median"])


FRAGMENT_ERRORS = [
    (["chr1"], "line 2: missing start"),
    (["chr1\t5"], "line 2: missing end"),
    (["chr1\tabc\t5"], "line 2: missing barcode"),  # the field count comes before numbers
    (["chr1\t-0\t5\tA"], "line 2: invalid start '-0'"),
    (["chr1\t10.0\t20\tA"], "line 2: invalid start '10.0'"),
    (["chr1\t 1\t20\tA"], "line 2: invalid start ' 1'"),
    (["chr1\t\t20\tA"], "line 2: invalid start ''"),
    (["chr1\t+\t20\tA"], "line 2: invalid start '+'"),
    (["chr1\t1\t4294967296\tA"], "line 2: invalid end '4294967296'"),
    (["chr1\t1\t2 \tA"], "line 2: invalid end '2 '"),
    (["chr1\t1\t2\tA\t"], "line 2: invalid count ''"),
    (["chr1\t1\t2\tA\t1e3\tmore"], "line 2: invalid count '1e3'"),
    (["chr1\t+10\t5\tA"], "line 2: start (10) must be < end (5)"),
    (["chr1\t1\t2\tA", "chr1\t5\t5\tA"], "line 3: start (5) must be < end (5)"),
    ([b"chr1\t1\t2\t\xff"], "line 2: invalid UTF-8"),
    ([b"chr1\t1\t2\t\xed\xa0\x80"], "line 2: invalid UTF-8"),  # a surrogate
]


@pytest.mark.parametrize("lines,message", FRAGMENT_ERRORS)
@pytest.mark.parametrize("encoding", ["plain", "block"])
def test_fragment_line_errors(tmp_path, lines, message, encoding):
    content = b"# first\n" + b"".join((x if isinstance(x, bytes) else x.encode()) + b"\n" for x in lines)
    with pytest.raises(RuntimeError, match="^" + re.escape(message) + "$"):
        m.preproc_fragments_to_matrix(write(tmp_path, content, "f.tsv", encoding), write(tmp_path, PEAKS, "p.bed"))


def test_fragment_lines_that_read(tmp_path):
    content = (b"#\xff comment lines are never decoded\n"
               b"chr1\t0001\t+04294967295\t\xc3\xa9\t7\textra\tfields\n"
               b"\t1\t4294967295\t\n"  # empty chromosome and barcode
               b"chr1\t1\t2\tA\t0\n")
    res = matrix(write(tmp_path, content), write(tmp_path, ["chr1\t0\t4294967295"], "p.bed"))
    assert res["barcodes"] == ["é", "", "A"] and res["total_counts"].tolist() == [7, 1, 0]
    assert dense(res).tolist() == [[1], [0], [1]]


PEAK_ERRORS = [
    (["chr1\t100"], "line 2: missing end"),
    (["chr1"], "line 2: missing start"),
    ([" track"], "line 2: missing start"),  # white space before "track": a data line
    (["chr1\tx\t5"], "line 2: invalid start 'x'"),
    (["chr1\t1\t2\r\r"], "line 2: invalid end '2\r'"),  # only one "\r" is dropped
    (["chr1\t9\t3\tp"], "line 2: start (9) must be < end (3)"),
    ([b"#\xff"], "read line 2"),  # peak lines must be UTF-8, comments included
    ([b"chr1\t1\t2\t\xff"], "read line 2"),
]


@pytest.mark.parametrize("lines,message", PEAK_ERRORS)
def test_peak_line_errors(tmp_path, lines, message):
    content = b"track x\n" + b"".join((x if isinstance(x, bytes) else x.encode()) + b"\n" for x in lines)
    with pytest.raises(RuntimeError, match="^" + re.escape(message) + "$"):
        m.preproc_fragments_to_matrix(write(tmp_path, FRAGS), write(tmp_path, content, "p.bed"))
    with pytest.raises(RuntimeError, match="^" + re.escape(message) + "$"):
        m.preproc_peak_coords_for_names(write(tmp_path, content, "p.bed"), [])


def _spoil(kind, data):
    if kind == "truncated":
        return data[:-11]
    if kind == "crc":
        return data[:-8] + bytes([data[-8] ^ 1]) + data[-7:]
    if kind == "length":
        return data[:-4] + bytes([data[-4] ^ 1]) + data[-3:]
    if kind == "garbage":
        return data + b"garbage!"
    if kind == "zeros":
        return data + b"\0" * 30
    if kind == "deflate":
        mid = len(data) // 2
        return data[:mid] + bytes([data[mid] ^ 0x55]) + data[mid + 1:]
    raise AssertionError(kind)


@pytest.mark.parametrize("kind", ["truncated", "crc", "length", "garbage", "zeros", "deflate"])
@pytest.mark.parametrize("encode", [gzip.compress, lambda d: bgzf(d, 4000)[:-28]], ids=["stream", "block"])
def test_damaged_gzip_raises_instead_of_reading_short(tmp_path, kind, encode):
    rng = np.random.default_rng(1)
    lines = [f"chr1\t{s}\t{s + 50}\tBC{rng.integers(100)}" for s in rng.integers(0, 10**6, 3000)]
    data = "".join(x + "\n" for x in lines).encode()
    path = tmp_path / "f.tsv.gz"
    path.write_bytes(_spoil(kind, encode(data)))
    peaks = write(tmp_path, ["chr1\t0\t1000000"], "p.bed")
    with pytest.raises(RuntimeError, match=r"^(read line \d+|line \d+: .*)$"):
        m.preproc_fragments_to_matrix(str(path), peaks)


def _misstated_claims(kind, data):
    """Valid gzip whose first member's BC field misstates the member's size."""
    if kind == "past the end":  # 65,536 bytes, far more than the file holds
        return _bgzf_member(data, claim=65_536)
    if kind == "into the next member":
        first = _bgzf_member(data[:100])
        return _bgzf_member(data[:100], claim=len(first) + 9) + _bgzf_member(data[100:]) + _bgzf_member(b"")
    if kind == "inside a run of NULs":  # a stored member: its claimed trailer reads as CRC 0, length 0
        return _bgzf_member(b"#" + b"\0" * 300 + b"\n" + data, level=0, claim=18 + 5 + 150)
    raise AssertionError(kind)


@pytest.mark.parametrize("kind", ["past the end", "into the next member", "inside a run of NULs"])
def test_a_misstated_block_size_is_read_as_a_stream(tmp_path, kind):
    data = "".join(line + "\n" for line in FRAGS).encode()
    packed = _misstated_claims(kind, data)
    assert gzip.decompress(packed).endswith(data)  # what any gzip reader makes of it
    path = tmp_path / "f.tsv.gz"
    path.write_bytes(packed)
    peaks = write(tmp_path, PEAKS, "p.bed")
    got, want = matrix(str(path), peaks), matrix(write(tmp_path, FRAGS), peaks)
    assert math.isnan(got.pop("median")) and math.isnan(want.pop("median"))
    for k in want:
        assert np.array_equal(got[k], want[k]), k


def test_bad_lines_are_numbered_across_buffers_and_members(tmp_path):
    # Far past the first megabyte, and past the first batches of records.
    good = [f"chr{1 + i % 3}\t{i}\t{i + 100}\tCELL{i % 997}" for i in range(70_000)]
    lines = good[:40_000] + ["", "# note"] + good[40_000:] + ["chr1\t5\tx\tA"] + good[:5]
    for enc in ("plain", "gzip", "block"):
        with pytest.raises(RuntimeError, match=r"^line 70003: invalid end 'x'$"):
            m.preproc_fragments_to_matrix(write(tmp_path, lines, "f.tsv", enc), write(tmp_path, PEAKS, "p.bed"))


def test_fragment_failure_wins_over_the_peak_file(tmp_path):
    missing = str(tmp_path / "nope.bed")
    bad_frags = write(tmp_path, ["chr1\t1\tx\tA"])
    with pytest.raises(RuntimeError, match=r"^line 1: invalid end 'x'$"):
        m.preproc_fragments_to_matrix(bad_frags, missing)
    with pytest.raises(RuntimeError, match="^failed to open " + re.escape(str(tmp_path / "gone.tsv")) + "$"):
        m.preproc_fragments_to_matrix(str(tmp_path / "gone.tsv"), missing)
    with pytest.raises(RuntimeError, match="^failed to open " + re.escape(missing) + "$"):
        m.preproc_fragments_to_matrix(write(tmp_path, FRAGS), missing)
    bad_peaks = write(tmp_path, ["chr1\t1"], "p.bed")
    with pytest.raises(RuntimeError, match=r"^line 1: missing end$"):
        m.preproc_fragments_to_matrix(write(tmp_path, FRAGS), bad_peaks)


SANITIZED = bool(os.environ.get("MORVANE_SANITIZED"))


def in_child(code, memory_mb=None, cpu_seconds=None, timeout=120):
    """Runs `code` in a fresh interpreter (with _morvane imported as m) and returns what it
    printed. With memory_mb, the child's address space may grow by at most that much past
    what it maps once started; the sanitizer's shadow ranges rule such a cap out, so there
    the code runs uncapped. With cpu_seconds, the child is stopped once it has used that
    much processor time, which other work on the machine does not use up. A child that
    outlives `timeout` seconds is taken to hang."""
    prelude = "import resource\nimport numpy\nimport _morvane as m\n"  # numpy's own mappings come first
    if memory_mb is not None and not SANITIZED:
        prelude += textwrap.dedent(f"""\
            with open("/proc/self/status") as f:
                mapped = next(int(x.split()[1]) * 1024 for x in f if x.startswith("VmSize:"))
            resource.setrlimit(resource.RLIMIT_AS, (mapped + {memory_mb} * 2**20, resource.RLIM_INFINITY))
            """)
    if cpu_seconds is not None:
        prelude += f"resource.setrlimit(resource.RLIMIT_CPU, ({cpu_seconds}, {cpu_seconds} + 10))\n"
    try:
        proc = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(code)], stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        pytest.fail(f"no answer within {timeout} s", pytrace=False)
    if proc.returncode == -signal.SIGXCPU:
        pytest.fail(f"more than {cpu_seconds} s of processor time", pytrace=False)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return proc.stdout


@pytest.mark.parametrize("frags", ["missing", "directory"])
@pytest.mark.parametrize("peaks", ["fifo", "/dev/zero"])
@pytest.mark.parametrize("fn", ["preproc_fragments_to_matrix", "preproc_frip"])
def test_an_unreadable_fragment_file_fails_before_the_peak_file_is_touched(tmp_path, fn, peaks, frags):
    # A FIFO nobody writes blocks whoever opens it; /dev/zero is one endless line. A
    # directory opens, and fails on its first read.
    if peaks == "fifo":
        peaks = str(tmp_path / "peaks.fifo")
        os.mkfifo(peaks)
    path, message = str(tmp_path / "gone.tsv"), f"failed to open {tmp_path / 'gone.tsv'}"
    if frags == "directory":
        path, message = str(tmp_path), "read line 1"
    out = in_child(f"""
        try:
            m.{fn}({path!r}, {peaks!r})
        except RuntimeError as e:
            print(e)
        """, memory_mb=256, timeout=60)
    assert out == message + "\n"


def test_undecodable_paths_are_shown_with_replacement_characters(tmp_path):
    path = os.fsencode(str(tmp_path)) + b"/x\xffy\xe2\x82.tsv"
    with pytest.raises(RuntimeError, match="^failed to open .*/x\ufffdy\ufffd\\.tsv$"):
        m.preproc_fragments_to_matrix(path, path)


def test_long_lines_and_large_files_match_a_reference(tmp_path):
    rng = np.random.default_rng(7)
    n = 60_000
    chroms = rng.choice(["chr1", "chr2", "chrX", "chrM", "GL000"], n, p=[0.4, 0.3, 0.2, 0.05, 0.05])
    starts = rng.integers(0, 200_000, n)
    ends = starts + rng.integers(1, 2_000, n)
    barcodes = [f"CELL{i}" for i in rng.integers(0, 300, n)]
    for i in (5, 40_000):  # lines longer than the read buffer
        barcodes[i] = "L" * 2_500_000
    lines = [f"{c}\t{s}\t{e}\t{b}" for c, s, e, b in zip(chroms, starts, ends, barcodes)]
    pk_chroms = rng.choice(["1", "chr2", "CHR2", "x", "MT", "chr9"], 400)
    pk_starts = rng.integers(0, 200_000, 400)
    pk_ends = pk_starts + rng.integers(1, 3_000, 400)  # overlapping and nested peaks
    peaks = [f"{c}\t{s}\t{e}" for c, s, e in zip(pk_chroms, pk_starts, pk_ends)]
    # Reference: every (record, peak) overlap on matching normalised chromosomes.
    norm = {"chr1": "1", "chr2": "2", "chrX": "X", "chrM": "MT", "GL000": "GL000"}
    pk_norm = np.array([{"CHR2": "2", "chr2": "2", "x": "X"}.get(c, c.upper()[3:] if c.startswith("chr") else c)
                        for c in pk_chroms])
    rows = {b: i for i, b in enumerate(dict.fromkeys(barcodes))}
    want = np.zeros((len(rows), 400), np.int64)
    for c, s, e, b in zip(chroms, starts, ends, barcodes):
        hit = (pk_norm == norm[c]) & (pk_starts < e) & (pk_ends > s)
        want[rows[b], hit] += 1
    for enc in ("plain", "block", "members"):
        res = matrix(write(tmp_path, lines, "f.tsv", enc), write(tmp_path, peaks, "p.bed"))
        assert list(res["barcodes"]) == list(rows)
        assert np.array_equal(dense(res), want)
        assert res["n_fragments"].sum() == n
        assert all(np.all(np.diff(res["indices"][a:b].astype(np.int64)) > 0)
                   for a, b in zip(res["indptr"][:-1], res["indptr"][1:]))


# ---- the count matrix ------------------------------------------------------------------


def test_overlaps_are_half_open(tmp_path):
    frags = ["chr1\t100\t200\tA", "chr1\t199\t201\tB", "chr1\t100\t1000\tC", "chr1\t150\t200\tD",
             "chr1\t600\t700\tD"]
    res = matrix(write(tmp_path, frags), write(tmp_path, ["chr1\t200\t300", "chr1\t500\t600"], "p.bed"))
    assert dense(res).tolist() == [[0, 0], [1, 0], [1, 1], [0, 0]]


def test_overlaps_past_wide_and_nested_peaks_match_a_reference(tmp_path):
    # Chromosome-long, nested and short peaks in groups of a few up to past 16^3 peaks, on
    # chromosomes interleaved in the file, so that the search steps over runs of peaks
    # ending before a record at every level of the block maxima and across the groups'
    # borders.
    rng = np.random.default_rng(11)
    pk_chroms, pk_starts, pk_ends = [], [], []
    for chrom, n, p_wide in (("chr1", 5_000, 0.001), ("chr2", 300, 0.05), ("chr3", 17, 0.2), ("chr4", 1, 0)):
        s = rng.integers(0, 1_000_000, n)
        e = s + rng.integers(1, 60, n)
        wide = rng.random(n) < p_wide
        e[wide] = rng.integers(1_000_000, 4_000_000_000, wide.sum())
        nest = rng.random(n) < 0.05  # ladders of peaks each inside the one before
        s[nest] = 400_000 + np.arange(nest.sum()) * 7
        e[nest] = 600_000 - np.arange(nest.sum()) * 7
        pk_chroms += [chrom] * n
        pk_starts += s.tolist()
        pk_ends += e.tolist()
    order = rng.permutation(len(pk_chroms))
    pk_chroms, pk_starts, pk_ends = (np.array(x)[order] for x in (pk_chroms, pk_starts, pk_ends))
    n_rec = 4_000
    chroms = rng.choice(["chr1", "chr2", "chr3", "chr4"], n_rec)
    starts = rng.integers(0, 1_100_000, n_rec)
    ends = starts + np.where(rng.random(n_rec) < 0.02, rng.integers(1, 300_000, n_rec), rng.integers(1, 400, n_rec))
    barcodes = rng.integers(0, 40, n_rec)
    res = matrix(write(tmp_path, [f"{c}\t{s}\t{e}\tc{b}" for c, s, e, b in zip(chroms, starts, ends, barcodes)]),
                 write(tmp_path, [f"{c}\t{s}\t{e}" for c, s, e in zip(pk_chroms, pk_starts, pk_ends)], "p.bed"))
    rows = {f"c{b}": i for i, b in enumerate(dict.fromkeys(barcodes.tolist()))}
    want = np.zeros((len(rows), len(pk_chroms)), np.int64)
    for c, s, e, b in zip(chroms, starts, ends, barcodes):
        want[rows[f"c{b}"]] += (pk_chroms == c) & (pk_starts < e) & (pk_ends > s)
    assert res["barcodes"] == list(rows)
    assert np.array_equal(dense(res), want)


def test_records_overlapping_only_a_wide_peak_take_no_walk_past_the_short_ones(tmp_path):
    # Behind every record lie 500,000 short peaks, all ending before it, and one peak that
    # spans the chromosome. Stepping back over the short peaks for each of 2,000,000 records
    # costs some 10^12 steps, hundreds of seconds; the overlaps found are one per record.
    n_peaks, n_records = 500_000, 2_000_000
    peaks = tmp_path / "p.bed"
    peaks.write_text("1\t0\t4000000000\n" + "".join(f"1\t{2 * k}\t{2 * k + 1}\n" for k in range(1, n_peaks + 1)))
    frags = tmp_path / "f.tsv"
    frags.write_text(f"chr1\t{2 * n_peaks + 10}\t{2 * n_peaks + 11}\tA\n" * n_records)
    out = in_child(f"""
        data, indices = m.preproc_fragments_to_matrix({str(frags)!r}, {str(peaks)!r})[:2]
        print(data.tolist(), indices.tolist())
        """, cpu_seconds=30, timeout=300)
    assert out == f"[{n_records}] [0]\n"


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's shadow memory rules out an address-space cap")
def test_memory_follows_the_distinct_pairs_not_the_overlaps(tmp_path):
    # 4,000 copies of a record spanning 10,000 peaks: 40,000,000 overlaps, whose events
    # alone would take 320 MiB, for one row of 10,000 counts.
    frags = tmp_path / "f.tsv"
    frags.write_text("chr1\t0\t4000000000\tA\n" * 4_000)
    peaks = write(tmp_path, [f"chr1\t{i * 1000}\t{i * 1000 + 500}" for i in range(10_000)], "p.bed")
    out = in_child(f"""
        data, indices, indptr = m.preproc_fragments_to_matrix({str(frags)!r}, {peaks!r})[:3]
        print(set(data.tolist()), indices.tolist() == list(range(10_000)), indptr.tolist())
        """, memory_mb=128)
    assert out == "{4000} True [0, 10000]\n"


@pytest.mark.skipif(probe is None, reason="needs the test-only probe module")
@pytest.mark.parametrize("cells", [None, [f"c{i}" for i in range(0, 80, 3)]])
def test_counts_merged_batch_by_batch_match_one_batch(tmp_path, cells):
    # Repeated records, barcodes first seen late, records on no peak, nested peaks: every
    # merge of a batch into the counts so far, from one event per batch upwards.
    rng = np.random.default_rng(5)
    pk_starts = rng.integers(0, 20_000, 300)
    peaks = write(tmp_path, [f"chr{1 + i % 2}\t{s}\t{s + w}" for i, (s, w) in
                             enumerate(zip(pk_starts, rng.integers(1, 3_000, 300)))], "p.bed")
    starts, widths = rng.integers(0, 22_000, 3_000), rng.integers(1, 800, 3_000)
    barcodes = np.minimum(rng.integers(0, 60, 3_000), np.arange(3_000) // 40)  # new ones up to the end
    lines = [f"chr{1 + k % 3}\t{s}\t{s + w}\tc{b}" for k, (s, w, b) in enumerate(zip(starts, widths, barcodes))]
    lines += lines[:500] + [f"chr1\t0\t30000\tc{70 + i}" for i in range(10)]
    frags = write(tmp_path, lines)
    want = matrix(frags, peaks, cells)
    for batch in (1, 2, 3, 7, 64, 4_096):
        data, indices, indptr = probe.fragments_to_matrix_batched(frags, peaks, cells, batch)
        assert data.tolist() == want["data"].tolist(), batch
        assert indices.tolist() == want["indices"].tolist(), batch
        assert indptr.tolist() == want["indptr"].tolist(), batch


@pytest.mark.skipif(probe is None, reason="needs the test-only probe module")
def test_counts_and_events_past_one_block_merge_across_their_blocks(tmp_path):
    # 13,000 barcodes, each with a record over all of 1,000 peaks, every seventh with two:
    # 13,000,000 counts and some 14,900,000 events, several 32 MiB blocks of each, merged
    # at the default batch and at a batch that moves every merge.
    peaks = write(tmp_path, [f"chr1\t{i * 10}\t{i * 10 + 5}" for i in range(1_000)], "p.bed")
    frags = write(tmp_path, [f"chr1\t0\t10000\tc{i}" for i in range(13_000) for _ in range(1 + (i % 7 == 0))])
    want = np.where(np.arange(13_000) % 7 == 0, 2, 1).repeat(1_000)
    for data, indices, indptr in (m.preproc_fragments_to_matrix(frags, peaks)[:3],
                                  probe.fragments_to_matrix_batched(frags, peaks, None, 3_000_000)):
        assert np.array_equal(indptr, np.arange(0, 13_000_001, 1_000))
        assert np.array_equal(indices, np.tile(np.arange(1_000, dtype=np.uint32), 13_000))
        assert np.array_equal(data, want)


def test_cell_barcodes_select_rows_in_file_order(tmp_path):
    f, p = write(tmp_path, FRAGS), write(tmp_path, PEAKS, "p.bed")
    res = matrix(f, p, ["CCC", "ZZZ", "AAA", "CCC"])
    assert res["barcodes"] == ["AAA", "CCC"] and res["shape"] == (2, 3)
    assert dense(res).tolist() == [[1, 1, 0], [0, 0, 1]]
    assert res["n_fragments"].tolist() == [2, 1] and res["total_counts"].tolist() == [7, 1]
    empty = matrix(f, p, [])
    assert empty["shape"] == (0, 3) and empty["indptr"].tolist() == [0] and empty["data"].size == 0
    assert empty["n_fragments"].size == 0 and empty["peaks"] == ["pA", "chr1:250-420", "2:0-20"]
    assert empty["n_records"] == 5 and math.isnan(empty["median"])


def test_a_kept_barcode_without_overlaps_keeps_an_empty_row(tmp_path):
    res = matrix(write(tmp_path, ["chr3\t1\t2\tA\t9", "chr1\t130\t140\tB"]), write(tmp_path, PEAKS, "p.bed"))
    assert res["indptr"].tolist() == [0, 0, 1] and res["n_fragments"].tolist() == [1, 1]
    assert res["total_counts"].tolist() == [9, 1]


@pytest.mark.parametrize("frag_chroms,peak_chrom,want", [
    (["chr1"], "1", [1]),
    (["1"], "CHR1", [1]),
    (["chrM"], "MT", [1]),
    (["m"], "chrM", [1]),
    ([" chrX\u00a0"], "x", [1]),
    (["Chr1"], "chr1", [1]),
    (["chr1", "1"], "1", [1, 0]),  # both in the file: the first to appear takes the peaks
    (["1", "chr1"], "chr1", [1, 0]),
    (["chr10"], "chr1", [0]),
    (["chr"], "", [1]),
])
def test_chromosome_names_match_after_normalisation(tmp_path, frag_chroms, peak_chrom, want):
    frags = [f"{c}\t10\t20\tcell{i}" for i, c in enumerate(frag_chroms)]
    res = matrix(write(tmp_path, frags), write(tmp_path, [f"{peak_chrom}\t0\t100"], "p.bed"))
    assert dense(res)[:, 0].tolist() == want


def test_median_fragments_threshold(tmp_path):
    # 50,000 barcodes with 1 record, one with 2, then 50,001 with 3: sorted, the middle of
    # 100,002 values is (2 + 3) / 2; of 100,001 values the 50,001st smallest is 2.
    counts = [1] * 50_000 + [2] + [3] * 50_001
    lines = [f"chr1\t1\t2\tb{i}" for i, k in enumerate(counts) for _ in range(k)]
    f, p = write(tmp_path, lines), write(tmp_path, ["chr1\t0\t1"], "p.bed")
    assert matrix(f, p)["median"] == 2.5
    names = [f"b{i}" for i in range(len(counts))]
    assert matrix(f, p, names[:-1])["median"] == 2.0
    assert math.isnan(matrix(f, p, names[:-2])["median"])
    assert matrix(f, p, names[:-2])["shape"] == (100_000, 1)


def test_total_counts_saturate(tmp_path):
    res = matrix(write(tmp_path, ["chr1\t1\t2\tA\t4294967295", "chr1\t1\t2\tA\t7", "chr1\t1\t2\tB\t4294967294"]),
                 write(tmp_path, ["chr1\t0\t1"], "p.bed"))
    assert res["total_counts"].tolist() == [4294967295, 4294967294]


# ---- peak coordinates by name ----------------------------------------------------------


def test_peak_coords_for_names(tmp_path):
    p = write(tmp_path, ["track", "chr1\t100\t200", "chr2\t5\t9\tdup", "chr3\t1\t2\tdup", "chr1\t7\t8\t.",
                         "1\t0100\t0200\t"], "p.bed")
    names, chroms, starts, ends = m.preproc_peak_coords_for_names(
        p, ["dup", "missing", "chr1:100-200", "1:100-200", "chr1:7-8", "DUP", "dup ", "dup"])
    assert names == ["dup", "chr1:100-200", "1:100-200", "chr1:7-8", "dup"]
    assert chroms == ["chr2", "chr1", "1", "chr1", "chr2"]
    assert starts.dtype == np.uint32 and starts.tolist() == [5, 100, 100, 7, 5]
    assert ends.dtype == np.uint32 and ends.tolist() == [9, 200, 200, 8, 9]


def test_peak_coords_empty_request_still_reads_the_file(tmp_path):
    out = m.preproc_peak_coords_for_names(write(tmp_path, ["chr1\t1\t2"], "p.bed"), [])
    assert out[0] == [] and out[1] == [] and out[2].dtype == np.uint32 and out[3].size == 0
    with pytest.raises(RuntimeError, match=r"^line 1: start \(2\) must be < end \(1\)$"):
        m.preproc_peak_coords_for_names(write(tmp_path, ["chr1\t2\t1"], "p.bed"), [])
    with pytest.raises(TypeError):
        m.preproc_peak_coords_for_names(write(tmp_path, ["chr1\t1\t2"], "p.bed"), "chr1:1-2")


# ---- quality metrics -------------------------------------------------------------------

F32 = np.float32


def test_frip_counts_records_overlapping_any_peak(tmp_path):
    frags = ["chr1\t150\t160\tA", "chr1\t200\t300\tA", "chr1\t399\t500\tA",  # 2 of 3 in a peak
             "chr2\t150\t160\tB",  # no peaks on chr2
             "chr1\t2500\t2600\tC",  # inside the long peak only: counted
             "chr1\t5000\t5001\tD\t9", "chr1\t100\t101\tD"]
    peaks = ["1\t100\t200", "chr1\t300\t400", "chr1\t2000\t9000", "chr1\t2100\t2200", "chr3\t0\t10"]
    barcodes, frip = m.preproc_frip(write(tmp_path, frags), write(tmp_path, peaks, "p.bed"))
    assert barcodes == ["A", "B", "C", "D"]
    assert frip.dtype == np.float32
    assert frip.tolist() == [F32(2) / F32(3), 0.0, 1.0, 1.0]


def test_frip_of_nested_and_overlapping_peaks_matches_a_reference(tmp_path):
    rng = np.random.default_rng(3)
    ps = rng.integers(0, 10_000, 60)
    pe = ps + rng.integers(1, 3_000, 60)
    s = rng.integers(0, 12_000, 3_000)
    e = s + rng.integers(1, 400, 3_000)
    bc = rng.integers(0, 7, 3_000)
    frags = [f"chr1\t{a}\t{b}\tc{k}" for a, b, k in zip(s, e, bc)]
    barcodes, frip = m.preproc_frip(write(tmp_path, frags),
                                    write(tmp_path, [f"chr1\t{a}\t{b}" for a, b in zip(ps, pe)], "p.bed"))
    hit = ((ps[None, :] < e[:, None]) & (pe[None, :] > s[:, None])).any(axis=1)
    want = [F32(hit[bc == int(b[1:])].sum()) / F32((bc == int(b[1:])).sum()) for b in barcodes]
    assert frip.tolist() == want


def test_frip_reads_both_files_and_reports_the_fragment_failure_first(tmp_path):
    comments = write(tmp_path, ["# only comments", "#"])
    barcodes, frip = m.preproc_frip(comments, write(tmp_path, PEAKS, "p.bed"))
    assert barcodes == [] and frip.dtype == np.float32 and frip.size == 0
    with pytest.raises(RuntimeError, match=r"^line 2: missing end$"):
        m.preproc_frip(comments, write(tmp_path, ["#", "chr1\t5"], "bad.bed"))
    with pytest.raises(RuntimeError, match=r"^line 1: missing barcode$"):
        m.preproc_frip(write(tmp_path, ["chr1\t1\t2"], "bad.tsv"), str(tmp_path / "missing.bed"))


def tss_score(centre, flank):
    f = F32(flank) / F32(3900)
    return 0.0 if f <= 0 else float((F32(centre) / F32(101)) / f)


def test_tss_windows_are_closed_and_bounded(tmp_path):
    frags = ["chr1\t2999\t3000\tnone",  # 5000 - 2000 = 3000 is not below the end
             "chr1\t7000\t7100\tflank",  # 5000 + 2000 = 7000 >= 7000
             "chr1\t4900\t4951\tboth",  # 5000 - 50 = 4950 < 4951
             "chr1\t5051\t5100\tflank2",  # 5000 + 50 = 5050 < 5051
             "chr1\t0\t10\tlow",  # the TSS at 100: 100 - 2000 taken as 0
             "chr1\t4294967000\t4294967295\thigh",  # the TSS at 4294967000: + 2000 capped
             "chrX\t4990\t5010\tother"]  # no TSS on chrX
    barcodes, scores = m.preproc_tss_enrichment(write(tmp_path, frags), ["1", "chr1", "chr1", "chrY"],
                                                [5000, 100, 4294967000, 5000])
    assert scores.dtype == np.float32
    assert dict(zip(barcodes, scores.tolist())) == {
        "none": 0.0, "flank": 0.0, "both": tss_score(1, 1), "flank2": 0.0, "low": 0.0, "high": tss_score(1, 1),
        "other": 0.0}


def test_tss_score_in_single_precision(tmp_path):
    # Two centre hits and ten flank hits: (2 / 101) / (10 / 3900) in float32.
    frags = ["chr1\t4990\t5010\tA"] * 2 + ["chr1\t3100\t3200\tA"] * 8
    # A TSS listed twice counts twice: 2 centre and 2 flank hits, plus 1 flank hit at 9000.
    frags += ["chr2\t4990\t5010\tB", "chr2\t9900\t9950\tB"]
    barcodes, scores = m.preproc_tss_enrichment(write(tmp_path, frags), ["chr1", "chr2", "chr2", "chr2"],
                                                np.array([5000, 5000, 5000, 9000], np.int64))
    assert barcodes == ["A", "B"]
    assert scores[0] == F32(7.722772) and scores[0] == (F32(2) / F32(101)) / (F32(10) / F32(3900))
    assert scores[1] == tss_score(2, 3)


@pytest.mark.parametrize("chroms,positions,exc,message", [
    (["chr1", "chr1"], [1, 2, 3], ValueError, "tss_chroms (2) and tss_positions (3) must have the same length"),
    (["chr1"], [-1], OverflowError, None),
    (["chr1"], [2**32], OverflowError, None),
    (["chr1"], "5", TypeError, None),
    ("chr1", [5], TypeError, None),
])
def test_tss_argument_errors_come_before_the_file(tmp_path, chroms, positions, exc, message):
    with pytest.raises(exc) as info:
        m.preproc_tss_enrichment(str(tmp_path / "missing.tsv"), chroms, positions)
    if message is not None:
        assert str(info.value) == message


def test_insert_size_stats(tmp_path):
    frags = ["chr1\t0\t100\tA\t9", "chr2\t0\t200\tA", "chr1\t1000\t1300\tA", "chr1\t0\t500\tA",
             "chr1\t0\t149\tB", "chr1\t0\t450\tC", "chr1\t0\t150\tD", "chr1\t0\t299\tD", "chr1\t0\t300\tD",
             "chr1\t0\t70000\tE", "chr1\t0\t65535\tE", "chr1\t5\t8\tE", "chr1\t0\t80001\tF", "chr1\t0\t70000\tF"]
    out = m.preproc_insert_size_stats(write(tmp_path, frags))
    barcodes, mean, median, n, sub, mono, di = out
    assert barcodes == ["A", "B", "C", "D", "E", "F"]
    assert [a.dtype for a in out[1:]] == [np.float32] * 2 + [np.uint32] * 4
    assert mean.tolist() == [275.0, 149.0, 450.0, F32(749 / 3), F32(135538 / 3), 75000.5]
    assert median.tolist() == [250.0, 149.0, 450.0, 299.0, 65535.0, 75000.5]
    assert n.tolist() == [4, 1, 1, 3, 3, 2]
    assert sub.tolist() == [1, 1, 0, 0, 1, 0]
    assert mono.tolist() == [1, 0, 0, 2, 0, 0]
    assert di.tolist() == [1, 0, 0, 1, 0, 0]


def test_metrics_of_a_file_without_records(tmp_path):
    f = write(tmp_path, ["# nothing here"])
    out = m.preproc_insert_size_stats(f)
    assert out[0] == [] and all(a.size == 0 for a in out[1:])
    assert [a.dtype for a in out[1:]] == [np.float32] * 2 + [np.uint32] * 4
    barcodes, scores = m.preproc_tss_enrichment(f, ["chr1"], [10])
    assert barcodes == [] and scores.dtype == np.float32 and scores.size == 0


def test_metrics_ignore_the_count_column(tmp_path):
    plain = write(tmp_path, ["chr1\t100\t200\tA", "chr1\t120\t900\tA"], "a.tsv")
    counted = write(tmp_path, ["chr1\t100\t200\tA\t50", "chr1\t120\t900\tA\t3"], "b.tsv")
    peaks = write(tmp_path, ["chr1\t0\t150"], "p.bed")
    for fn, args in ((m.preproc_frip, (peaks,)), (m.preproc_tss_enrichment, (["chr1"], [150])),
                     (m.preproc_insert_size_stats, ())):
        a, b = fn(plain, *args), fn(counted, *args)
        assert all(np.array_equal(x, y) for x, y in zip(a[1:], b[1:])), fn


# ---- consensus peak calling ------------------------------------------------------------


def window_records(plan, ws=50, chrom="chr1"):
    """Records adding `count` to window w for each (barcode, w, count): each record is one
    base long, so both its cut sites fall in that window and add 1 between them."""
    return [f"{chrom}\t{w * ws}\t{w * ws + 1}\t{bc}" for bc, w, count in plan for _ in range(count)]


def call(path, labels, **kw):
    chroms, starts, ends, names = m.preproc_call_peaks(path, np.asarray(labels, np.uint32)
                                                       if isinstance(labels, list) else labels, **kw)
    assert starts.dtype == np.uint32 and ends.dtype == np.uint32
    assert names == [f"{c}:{s}-{e}" for c, s, e in zip(chroms, starts.tolist(), ends.tolist())]
    return list(zip(chroms, starts.tolist(), ends.tolist()))


def test_runs_summits_and_fixed_width_peaks(tmp_path):
    # Counts 4, 7, 7 in windows 20..22: one run, the first of the equal best windows is the
    # summit, 21 * 50 + 25 = 1075. A fragment spanning two windows adds one to each: window
    # 2 reaches 4 and passes, window 3 holds 1 and does not.
    lines = window_records([("A", 20, 4), ("A", 21, 7), ("A", 22, 7), ("A", 2, 3)])
    lines += ["chr1\t140\t160\tA"]
    f = write(tmp_path, lines)
    # The summit at 125 would reach below zero: that peak is cut at 0.
    assert call(f, [0], quantile_threshold=0.0) == [("chr1", 825, 1326), ("chr1", 0, 376)]
    assert call(f, [0], quantile_threshold=0.0, min_fragments_per_window=5) == [("chr1", 825, 1326)]


@pytest.mark.parametrize("top,want", [(11, 1), (31, 2)])
def test_the_window_quantile_is_a_float32_product_rounded_half_away(tmp_path, top, want):
    # Windows far apart with counts 1..top: the 0.95 quantile index is round(f32(n-1) * 0.95f),
    # 9.5 -> 10 for n = 11 and 28.5 -> 29 for n = 31, so only the top one or two pass.
    f = write(tmp_path, window_records([("A", 100 * k, k) for k in range(1, top + 1)]))
    peaks = call(f, [0])
    assert len(peaks) == want
    assert [s for _, s, _ in peaks] == [100 * k * 50 + 25 - 250 for k in range(top, top - want, -1)]


@pytest.mark.parametrize("second,runs", [(16, 1), (17, 2)])
def test_max_gap_counts_the_windows_between_passing_ones(tmp_path, second, runs):
    f = write(tmp_path, window_records([("A", 10, 5), ("A", 13, 1), ("A", second, 5)]))
    assert len(call(f, [0], quantile_threshold=0.0, peak_half_width=0)) == runs


def ref_call_peaks(records, labels, n_clusters, ws, min_frag, q, max_gap, half):
    """The peak caller written plainly: a dict of window counts per (cluster, chromosome)."""
    ws = ws or 1
    chroms = list(dict.fromkeys(c for c, _, _, _ in records))
    barcodes = list(dict.fromkeys(b for _, _, _, b in records))
    label = dict(zip(barcodes, labels))
    counts = {}
    for c, s, e, b in records:
        k = label[b]
        if k == 2**32 - 1 or (n_clusters is not None and k >= n_clusters):
            continue
        m = counts.setdefault((k, chroms.index(c)), {})
        for w in {s // ws, (e - 1) // ws}:
            m[w] = m.get(w, 0) + 1
    cands = []
    for (k, ci) in sorted(counts):
        m = counts[(k, ci)]
        vals = sorted(m.values())
        qq = min(max(F32(q), F32(0)), F32(1)) if not math.isnan(q) else F32(0)
        prod = F32(len(vals) - 1) * qq
        i = min(int(math.floor(float(prod) + 0.5)), len(vals) - 1)
        th = max(vals[i], min_frag, 1)
        run = None
        for w in sorted(m):
            if m[w] < th:
                continue
            if run is not None and w - run[1] - 1 <= max_gap // ws:
                run[1] = w
                if m[w] > run[3]:
                    run[2], run[3] = w, m[w]
                continue
            if run is not None:
                cands.append((ci, run[0] * ws, run[3], min(run[2] * ws + ws // 2, 2**32 - 1)))
            run = [w, w, w, m[w]]
        if run is not None:
            cands.append((ci, run[0] * ws, run[3], min(run[2] * ws + ws // 2, 2**32 - 1)))
    cands.sort(key=lambda c: (-c[2], c[0], c[1]))
    accepted, out = {}, []
    for ci, _, _, summit in cands:
        lo, hi = max(summit - half, 0), min(summit + half + 1, 2**32 - 1)
        if any(a < hi and lo < b for a, b in accepted.get(ci, [])):
            continue
        accepted.setdefault(ci, []).append((lo, hi))
        out.append((chroms[ci], lo, hi))
    return out


@pytest.mark.parametrize("order", ["sorted", "shuffled"])
@pytest.mark.parametrize("ws,min_frag,q,max_gap,half,n_clusters", [
    (20, 3, 0.95, 60, 30, None), (20, 1, 0.5, 0, 5, 3), (1, 2, 0.8, 3, 2, None), (0, 0, float("nan"), 10, 0, 99),
    (500, 2, 1.5, 1000, 400, None), (7, 3, -1.0, 20, 10, 2)])
def test_peak_calling_matches_a_plain_reference(tmp_path, order, ws, min_frag, q, max_gap, half, n_clusters):
    rng = np.random.default_rng(11)
    n = 4000
    chrom = rng.choice(["chr2", "chr1", "chrUn"], n, p=[0.5, 0.4, 0.1])
    centre = rng.choice(rng.integers(0, 60_000, 40), n) + rng.integers(-400, 400, n)
    start = np.clip(centre, 0, None)
    end = start + rng.integers(1, 600, n)
    bc = rng.integers(0, 30, n)
    records = [(c, int(s), int(e), f"b{b}") for c, s, e, b in zip(chrom, start, end, bc)]
    if order == "sorted":
        records.sort(key=lambda r: (r[0], r[1]))
    n_barcodes = len(dict.fromkeys(r[3] for r in records))
    labels = rng.integers(0, 5, n_barcodes).astype(np.int64)
    labels[rng.random(n_barcodes) < 0.15] = -1
    f = write(tmp_path, [f"{c}\t{s}\t{e}\t{b}" for c, s, e, b in records])
    got = call(f, labels, n_clusters=n_clusters, window_size=ws, min_fragments_per_window=min_frag,
               quantile_threshold=q, max_gap=max_gap, peak_half_width=half)
    want = ref_call_peaks(records, [2**32 - 1 if x < 0 else int(x) for x in labels], n_clusters, ws, min_frag, q,
                          max_gap, half)
    assert got == want
    assert len(got) > 3


def test_window_size_zero_acts_as_one(tmp_path):
    f = write(tmp_path, window_records([("A", 500, 4), ("A", 800, 6)], ws=1))
    kw = {"max_gap": 0, "peak_half_width": 5, "quantile_threshold": 0.0}
    assert call(f, [0], window_size=0, **kw) == call(f, [0], window_size=1, **kw) == \
        [("chr1", 795, 806), ("chr1", 495, 506)]


@pytest.mark.parametrize("lower,kept", [(121, [("chr1", 90, 111), ("chr1", 111, 132)]),  # touching
                                        (120, [("chr1", 90, 111)])])  # one base of overlap
def test_consensus_keeps_the_better_of_overlapping_candidates(tmp_path, lower, kept):
    # The weaker candidate comes from cluster 0, the stronger from cluster 1.
    f = write(tmp_path, window_records([("A", lower, 4), ("B", 100, 5)], ws=1))
    got = call(f, [0, 1], window_size=1, quantile_threshold=0.0, peak_half_width=10)
    assert got == kept  # in acceptance order: the stronger first


def test_equal_scores_order_by_chromosome_first_seen_then_start(tmp_path):
    lines = window_records([("A", 300, 5)], chrom="chrB") + window_records([("A", 200, 5), ("A", 100, 5)],
                                                                          chrom="chrA")
    got = call(write(tmp_path, lines), [0], quantile_threshold=0.0, peak_half_width=0)
    assert got == [("chrB", 15025, 15026), ("chrA", 5025, 5026), ("chrA", 10025, 10026)]


def test_summits_past_the_32_bit_range_saturate(tmp_path):
    f = write(tmp_path, ["chr1\t4000000000\t4000000001\tA"] * 3)
    assert call(f, [0], window_size=3_000_000_000) == [("chr1", 4294967045, 4294967295)]


LABEL_FRAGS = window_records([("A", 10, 5), ("B", 40, 6), ("C", 70, 7)])
SUMMIT_STARTS = {"A": 10 * 50 + 25 - 250, "B": 40 * 50 + 25 - 250, "C": 70 * 50 + 25 - 250}


@pytest.mark.parametrize("labels,want_clusters", [
    (np.array([0, 1, 2], np.uint32), "ABC"),
    (np.array([0, -5, 1], np.int32), "AC"),
    (np.array([4294967295, 0, -1], np.int64), "B"),
    (np.array([1, 4294967295, 0], np.uint64), "AC"),
    (np.array([0, 0, 0, 9], np.int32)[:3], "ABC"),
])
def test_label_types_and_unassigned_barcodes(tmp_path, labels, want_clusters):
    f = write(tmp_path, LABEL_FRAGS)
    kept = [s for c, s, e in call(f, labels, quantile_threshold=0.0)]
    assert sorted(kept) == sorted(SUMMIT_STARTS[c] for c in want_clusters)


def test_n_clusters_bounds_the_clusters_counted(tmp_path):
    f = write(tmp_path, LABEL_FRAGS)
    assert len(call(f, [0, 1, 2], n_clusters=2, quantile_threshold=0.0)) == 2
    assert len(call(f, [0, 1, 2], n_clusters=2**63, quantile_threshold=0.0)) == 3
    assert call(f, [0, 1, 2], n_clusters=0) == []
    assert [p[1] for p in call(f, [7, 4294967295, 4000000000], quantile_threshold=0.0)] == \
        [SUMMIT_STARTS["C"], SUMMIT_STARTS["A"]]
    assert call(f, [4294967295] * 3) == []


def test_named_labels_match_positional_labels(tmp_path):
    f = write(tmp_path, LABEL_FRAGS)
    want = call(f, [2, 0, 1], quantile_threshold=0.0)
    assert call(f, [1, 0, 2, 5], cluster_barcodes=["C", "B", "A", "not in file"], quantile_threshold=0.0) == want


def test_empty_inputs_give_empty_results(tmp_path):
    out = m.preproc_call_peaks(write(tmp_path, ["# only a comment"]), np.zeros(0, np.int64))
    assert out[0] == [] and out[3] == [] and out[1].dtype == np.uint32 and out[2].size == 0


@pytest.mark.parametrize("labels,kw,exc,message", [
    (np.zeros(3, np.float64), {}, TypeError,
     "cluster_per_barcode must be a one-dimensional int32, int64, uint32, or uint64 numpy array"),
    (np.zeros((3, 1), np.int32), {}, TypeError,
     "cluster_per_barcode must be a one-dimensional int32, int64, uint32, or uint64 numpy array"),
    ([0, 1, 2], {}, TypeError,
     "cluster_per_barcode must be a one-dimensional int32, int64, uint32, or uint64 numpy array"),
    (np.zeros(6, np.int32)[::2], {}, ValueError, "cluster_per_barcode must be a contiguous one-dimensional array"),
    (np.array([0, 1, 2, 4294967296], np.uint64), {}, ValueError,
     "cluster_per_barcode[3]=4294967296 exceeds uint32 range"),
    (np.array([0, 2**40, 2**33], np.int64), {}, ValueError,
     "cluster_per_barcode[1]=1099511627776 exceeds uint32 range"),
    (np.zeros(3, np.float64), {"window_size": -1}, OverflowError, None),  # parameters convert first
])
def test_label_conversion_errors_come_before_the_file(tmp_path, labels, kw, exc, message):
    with pytest.raises(exc) as info:
        m.preproc_call_peaks(str(tmp_path / "missing.tsv"), labels, **kw)
    if message is not None:
        assert str(info.value) == message


@pytest.mark.parametrize("labels,names,exc,message", [
    ([0, 1], None, RuntimeError, "cluster_per_barcode has length 2 but the fragments file contains 3 distinct barcodes"),
    ([0, 1, 2, 3], None, RuntimeError,
     "cluster_per_barcode has length 4 but the fragments file contains 3 distinct barcodes"),
    ([0, 1], ["A", "B", "C"], ValueError, "cluster_per_barcode Series index has length 3 but values have length 2"),
    ([0, 0, 1], ["A", "B", "A"], ValueError, "cluster_per_barcode Series has duplicate barcode index: A"),
    ([0, 1], ["B", "D"], ValueError, 'cluster_per_barcode Series is missing fragment barcodes: ["A", "C"]'),
])
def test_label_alignment_errors(tmp_path, labels, names, exc, message):
    f = write(tmp_path, LABEL_FRAGS)
    with pytest.raises(exc, match="^" + re.escape(message) + "$"):
        call(f, labels, cluster_barcodes=names)
    # The file is read first: its own failure wins.
    with pytest.raises(RuntimeError, match=r"^failed to open "):
        call(str(tmp_path / "missing.tsv"), labels, cluster_barcodes=names)


def test_missing_barcodes_list_the_first_five_escaped(tmp_path):
    odd = ['q"uote', "back\\slash", "cr\rx", "nul\0", "bell\x07", "sixth", "seventh"]
    f = write(tmp_path, ["chr1\t1\t2\tkept"] + [f"chr1\t1\t2\t{b}" for b in odd])
    with pytest.raises(ValueError) as info:
        call(f, [0], cluster_barcodes=["kept"])
    shown = r'"q\"uote", "back\\slash", "cr\rx", "nul\0", "bell\u{7}"'
    assert str(info.value) == f"cluster_per_barcode Series is missing fragment barcodes: [{shown}]"


# ---- the 32-bit limits of the reader ---------------------------------------------------

@pytest.mark.skipif(probe is None, reason="needs the test-only probe module")
@pytest.mark.parametrize("lines,limit,message", [
    ([f"chr1\t1\t2\tA{i % 2}" for i in range(5)], 4, "more than 4 records in the fragments file"),
    ([f"chr1\t1\t2\tA{i}" for i in range(4)], 3, "more than 3 distinct barcodes in the fragments file"),
    ([f"chr{i}\t1\t2\tA" for i in range(3)], 2, "more than 2 distinct chromosomes in the fragments file"),
])
def test_more_ids_than_the_limit_raise_instead_of_wrapping(tmp_path, lines, limit, message):
    f = write(tmp_path, lines)
    assert probe.read_fragments_limited(f, limit + 1)[0] == len(lines)
    with pytest.raises(RuntimeError, match="^" + re.escape(message) + "$"):
        probe.read_fragments_limited(f, limit)
