# Topic models: the shared input checks, the online variational fit, both Gibbs samplers,
# NPMI coherence and cell assignment. The fits are held bit for bit against plain Python
# transcriptions that draw their random numbers from the probe module's generator.
import math
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _morvane as m

from support import outputs_by_pool_size

F32 = np.float32


def probe():
    return pytest.importorskip("_morvane_testing")


def csr(rows):
    """(row_ptr int64, col_idx int32, counts float32) from [[(word, count), ...], ...]."""
    rp = np.cumsum([0] + [len(r) for r in rows]).astype(np.int64)
    ci = np.array([w for r in rows for w, _ in r], np.int32)
    c = np.array([x for r in rows for _, x in r], np.float32)
    return rp, ci, c


def panic_text(excinfo):
    assert type(excinfo.value).__name__ == "PanicException" and not isinstance(excinfo.value, Exception)
    return str(excinfo.value)


def planted_corpus(n_docs=60, n_topics=3, words_per_topic=8, seed=5):
    """Each document draws its words from one topic's own block of words."""
    rng = np.random.default_rng(seed)
    rows, truth = [], []
    for d in range(n_docs):
        t = d % n_topics
        words = rng.choice(words_per_topic, size=6, replace=False) + t * words_per_topic
        rows.append([(int(w), float(rng.integers(1, 4))) for w in sorted(words)])
        truth.append(t)
    return csr(rows), np.array(truth), n_topics * words_per_topic


def assert_recovers(doc_topic, topic_word, truth, words_per_topic=8):
    labels = doc_topic.argmax(axis=1)
    # One fitted topic per planted topic, and it ranks its own block first.
    mapping = {t: np.bincount(labels[truth == t]).argmax() for t in np.unique(truth)}
    assert sorted(mapping.values()) == list(range(len(mapping)))
    for t, k in mapping.items():
        assert (labels[truth == t] == k).all()
        top = np.argsort(-topic_word[k], kind="stable")[:words_per_topic]
        assert set(top // words_per_topic) == {t}


# ---- input validation (shared by the three functions that take a matrix)

ONE = np.array([0, 1], np.int64)


def fit(rp, ci, c, n_words, **kw):
    return m.topics_fit(rp, ci, c, n_words, **kw)


def gibbs(rp, ci, c, n_words, **kw):
    return m.topics_fit_gibbs(rp, ci, c, n_words, **kw)


def npmi(rp, ci, c, n_words, **kw):
    return m.topics_npmi(np.zeros((1, n_words), F32), 1, n_words, rp, ci, **kw)


TEN = np.arange(10, dtype=np.int64)


@pytest.mark.parametrize("fns, rp, ci, c, n_words, message", [
    ((fit, gibbs, npmi), np.array([0]), [], [], 3, "CSR matrix must contain at least one row"),
    ((fit, gibbs, npmi), ONE, [0], [1], 0, "col_idx[0] = 0 is negative or exceeds n_words = 0"),
    # The column pass runs before the counts are looked at.
    ((fit, gibbs, npmi), np.array([0, 10]), [0] * 9 + [-4], [np.nan] + [1] * 9, 5,
     "col_idx[9] = -4 is negative or exceeds n_words = 5"),
    ((fit, gibbs), np.array([0, 10]), [0] * 10, [1, 1, 1, -2, 1, 1, 1, np.nan, 1, 1], 5,
     "input counts must be finite; counts[7] = NaN"),
    ((fit, gibbs), ONE, [0], [-np.inf], 5, "input counts must be finite; counts[0] = -inf"),
    ((fit, gibbs), ONE, [0], [-1.0], 5, "input counts must be non-negative; counts[0] = -1"),
    ((fit, gibbs), np.array([0, 2]), [0, 0], [1, -1e20], 5,
     "input counts must be non-negative; counts[1] = -100000000000000000000"),
    ((gibbs,), ONE, [0], [2.5], 5, "Gibbs LDA counts must be integer values; counts[0] = 2.5"),
    ((gibbs,), ONE, [0], [0.5], 5, "Gibbs LDA counts must be integer values; counts[0] = 0.5"),
    ((gibbs,), ONE, [0], [np.nextafter(F32(16), F32(17))], 5,
     "Gibbs LDA counts must be integer values; counts[0] = 16.000002"),
    ((gibbs,), ONE, [0], [1e20 + 0.5], 5, None),  # large whole numbers pass the check
])
def test_validation_order_and_texts(fns, rp, ci, c, n_words, message):
    args = (np.asarray(rp, np.int64), np.asarray(ci, np.int32), np.asarray(c, np.float32), n_words)
    for fn in fns:
        if message is None:
            with pytest.raises(ValueError, match="more than the serial sampler's limit"):
                fn(*args, n_topics=2, n_iters=1)
            continue
        with pytest.raises(ValueError) as e:
            fn(*args, **({"n_topics": 2, "n_passes": 1} if fn is fit else {}))
        assert str(e.value) == message, fn.__name__


def test_accepted_edges_of_validation():
    # -0.0, a fractional count for the variational fit, a whole count within 1e-6, one
    # empty document, and n_words = 0 without entries.
    fit(ONE, np.array([1], np.int32), np.array([-0.0], F32), 2, n_topics=2, n_passes=1)
    fit(ONE, np.array([1], np.int32), np.array([0.25], F32), 2, n_topics=2, n_passes=1)
    gibbs(ONE, np.array([1], np.int32), np.array([np.nextafter(F32(2), F32(3))], F32), 2, n_topics=2, n_iters=1)
    gibbs(ONE, np.array([1], np.int32), np.array([3.0], F32), 2, n_topics=2, n_iters=1)
    theta, beta = gibbs(np.array([0, 0], np.uint64), np.zeros(0, np.int32), np.zeros(0, F32), 0, n_topics=2)
    assert theta.shape == (1, 2) and beta.shape == (2, 0)
    # Coherence has no counts to reject.
    assert m.topics_npmi(np.ones((1, 3), F32), 1, 3, np.array([0, 2], np.int32), np.array([0, 2], np.int32)).shape == (1,)


def test_contiguity_and_index_pointers_come_first():
    ci = np.array([0, 9, 1, 9], np.int32)[::2]
    c = np.array([1, 0, 1, 0], F32)[::2]
    good_ci, good_c = np.ascontiguousarray(ci), np.ascontiguousarray(c)
    for fn in (m.topics_fit, m.topics_fit_gibbs):
        with pytest.raises(ValueError, match="^col_idx must be contiguous$"):
            fn("not an array", ci, c, 1)
        with pytest.raises(ValueError, match="^counts must be contiguous$"):
            fn("not an array", good_ci, c, 1)
        with pytest.raises(TypeError, match="^row_ptr must be a one-dimensional int32, int64, or uint64 numpy array$"):
            fn(np.array([0, 2], np.float64), good_ci, good_c, 0)
        with pytest.raises(ValueError, match=r"^row_ptr\[-1\] = 1 but col_idx has length 2 and counts has length 2$"):
            fn(np.array([0, 1], np.int32), good_ci, good_c, 0)
    with pytest.raises(ValueError, match=r"^row_ptr\[-1\] = 1 but col_idx has length 2 and counts has length 2$"):
        m.topics_npmi(np.zeros((1, 2), F32), 1, 2, np.array([0, 1], np.int32), good_ci)
    # The shape check comes before anything about the corpus.
    with pytest.raises(ValueError) as e:
        m.topics_npmi(np.zeros((3, 5), F32), 3, 4, "not an array", ci)
    assert str(e.value) == "topic_word shape [3, 5] mismatch (n_topics, n_words)=(3, 4)"


# ---- preconditions raised as panics, after the input checks

RP, CI, C = csr([[(0, 1.0), (1, 2.0)], [(1, 1.0)]])


@pytest.mark.parametrize("kw, text", [
    ({"n_topics": 0, "n_iters": 0}, "n_topics must be > 0"),
    ({"n_topics": 2 ** 32}, "serial Gibbs supports at most 4294967295 topics"),
    ({"n_topics": 2, "n_iters": 0}, "n_iters must be > 0"),
    ({"n_topics": 0, "n_iters": 0, "n_threads": 2}, "n_topics must be > 0"),
    ({"n_topics": 65536, "n_iters": 0, "n_threads": 2}, "parallel Gibbs supports at most 65,535 topics"),
    ({"n_topics": 2, "n_iters": 0, "n_threads": 3}, "n_iters must be > 0"),
    ({"n_topics": 2 ** 31, "n_words": 2 ** 40}, "capacity overflow"),
])
def test_gibbs_panics_in_order(kw, text):
    kw = {"n_words": 2, **kw}
    with pytest.raises(BaseException) as e:
        m.topics_fit_gibbs(RP, CI, C, **kw)
    assert panic_text(e) == text


def test_fit_panics_after_the_checks():
    with pytest.raises(BaseException) as e:
        m.topics_fit(RP, CI, C, 2, n_topics=0)
    assert panic_text(e) == "assertion failed: n_topics > 0"
    with pytest.raises(BaseException) as e:
        m.topics_fit(RP, CI, C, 2 ** 40, n_topics=2 ** 40)
    assert panic_text(e) == "capacity overflow"
    with pytest.raises(ValueError, match="col_idx"):
        m.topics_fit(RP, CI, C, 1, n_topics=0)


@pytest.mark.parametrize("n_threads, count, limit", [(1, 2.0 ** 32, 2 ** 32 - 1), (2, 2.0 ** 31, 2 ** 31 - 1)])
def test_token_totals_beyond_the_counters_are_refused(n_threads, count, limit):
    # Mended: the sum would wrap the sampler's counters. A ValueError, before the panics.
    rp, ci, c = csr([[(0, count / 2)], [(0, count / 2)]])
    kind = "serial" if n_threads == 1 else "parallel"
    with pytest.raises(ValueError) as e:
        m.topics_fit_gibbs(rp, ci, c, 1, n_topics=0, n_threads=n_threads)
    assert str(e.value) == f"Gibbs LDA counts sum to {int(count)} tokens, more than the {kind} sampler's limit of {limit}"


# ---- online variational LDA


def ref_gaussian(draws):
    u1, u2 = next(draws), next(draws)
    return math.cos(u2 * 6.283185307179586) * math.sqrt(math.log(u1) * -2.0)


def ref_online_vb(rp, ci, c, V, K, alpha, eta, tau0, kappa, batch_size, n_passes, seed):
    """The whole fit in plain Python, one document at a time, sums in the stated order; digamma
    and exp from the probe (their accuracy is tested on its own), the rest from the C library."""
    p = probe()
    psi = lambda xs: p.topics_digamma(list(xs))  # noqa: E731
    a, e = float(F32(alpha)), float(F32(eta))
    D = len(rp) - 1
    B = min(max(batch_size, 1), D)
    n_main = 2 * K * V + n_passes * (D - 1)
    main = iter(p.rng_draws(["f64"] * (2 * K * V), seed=seed))
    lam = np.array([[max_clamp(ref_gaussian(main) * 0.1 + 1.0) for _ in range(V)] for _ in range(K)])
    shuffle_draws = iter(p.rng_draws(["f64"] * (2 * K * V) + [f"r64:0:{i + 1}" for _ in range(n_passes)
                                                             for i in range(D - 1, 0, -1)], seed=seed)[2 * K * V:])
    assert n_main == 2 * K * V + len(list(p.rng_draws([f"r64:0:{i + 1}" for i in range(D - 1, 0, -1)] * n_passes, seed=0)))

    def elog_beta():
        sums = [sum_seq(lam[k]) for k in range(K)]
        td = psi(sums)
        return np.array([[psi(lam[k])[w] - td[k] for k in range(K)] for w in range(V)]), sums

    def elog_theta(g):
        dS = psi([sum_seq(g)])[0]
        return [x - dS for x in psi(g)]

    def phi_of(et, eb_row):
        ph = [et[k] + eb_row[k] for k in range(K)]
        mx = -math.inf
        for v in ph:
            if v > mx:
                mx = v
        ph = p.topics_exp([v - mx for v in ph])
        return ph, sum_seq(ph)

    def fit_doc(d, eb, doc_seed, cap, tol):
        draws = iter(p.rng_draws(["f64"] * (2 * K), seed=doc_seed % 2 ** 64))
        g = [max_clamp(ref_gaussian(draws) * 0.1 + (a + 1.0)) for _ in range(K)]
        for _ in range(cap):
            et = elog_theta(g)
            new = [a] * K
            for j in range(rp[d], rp[d + 1]):
                ph, s = phi_of(et, eb[ci[j]])
                if s > 0:
                    inv = 1.0 / s
                    new = [new[k] + (ph[k] * inv) * float(c[j]) for k in range(K)]
            change = sum_seq([abs(new[k] - g[k]) for k in range(K)]) / float(K)
            g = new
            if change < tol:
                break
        return g

    t = 0
    for _ in range(n_passes):
        order = list(range(D))
        for i in range(D - 1, 0, -1):
            j = next(shuffle_draws)
            order[i], order[j] = order[j], order[i]
        for first in range(0, D, B):
            batch = order[first:first + B]
            eb, _ = elog_beta()
            sst = np.zeros((K, V))
            for d in batch:
                if rp[d] == rp[d + 1]:
                    continue
                et = elog_theta(fit_doc(d, eb, seed + d, 50, 0.001))
                for j in range(rp[d], rp[d + 1]):
                    ph, s = phi_of(et, eb[ci[j]])
                    if s > 0:
                        inv = 1.0 / s
                        for k in range(K):
                            sst[k, ci[j]] += (ph[k] * inv) * float(c[j])
            rho = float(F32(np.power(F32(F32(t) + F32(tau0)), -F32(kappa))))
            scale = float(D) / float(len(batch))
            lam = ((sst * scale) + e) * rho + lam * (1.0 - rho)
            t += 1
    eb, sums = elog_beta()
    cell_topic = np.zeros((D, K), F32)
    for d in range(D):
        if rp[d] == rp[d + 1]:
            cell_topic[d] = F32(1) / F32(K)
            continue
        g = fit_doc(d, eb, seed + 1000000 + d, 100, 0.00001)
        S = sum_seq(g)
        cell_topic[d] = [F32(x / S) for x in g]
    topic_word = np.zeros((K, V), F32)
    for k in range(K):
        if V > 0 and sums[k] > 0:
            topic_word[k] = [F32(x / sums[k]) for x in lam[k]]
    return cell_topic, topic_word


def max_clamp(v):
    return v if v > 0.01 else 0.01


def sum_seq(xs):
    s = 0.0
    for x in xs:
        s += float(x)
    return s


SMALL = csr([[(0, 2.0), (3, 1.0)], [], [(1, 1.0), (1, 3.0), (4, 0.5)], [(2, 1.0), (0, 1.0)], [(4, 2.0)],
             [(5, 1.0), (3, 0.0)], [(0, 1.0)]])


@pytest.mark.parametrize("kw", [
    {"n_topics": 3, "batch_size": 3, "n_passes": 2},  # batches of 3, 3 and 1
    {"n_topics": 2, "batch_size": 100, "n_passes": 1, "alpha": 0.3, "seed": 2 ** 64 - 3},  # one batch, wrapping seeds
    {"n_topics": 1, "batch_size": 0, "n_passes": 1},
])
def test_online_vb_matches_the_transcription(kw):
    rp, ci, c = SMALL
    full = {"alpha": 0.02, "eta": 0.02, "tau0": 64.0, "kappa": 0.7, "seed": 42, **kw}
    ct, tw = m.topics_fit(rp, ci, c, 6, **full)
    ref_ct, ref_tw = ref_online_vb(rp, ci, c, 6, full["n_topics"], full["alpha"], full["eta"], full["tau0"],
                                   full["kappa"], full["batch_size"], full["n_passes"], full["seed"])
    np.testing.assert_array_equal(ct, ref_ct)
    np.testing.assert_array_equal(tw, ref_tw)


def test_online_vb_bits_do_not_depend_on_the_gathered_rows():
    # A document's elog_beta rows are copied up to a bound and read in place past it: the
    # same values, so the same bits whether a document is gathered whole, in part or not at all.
    p = probe()
    rp, ci, c = SMALL
    ref = ref_online_vb(rp, ci, c, 6, 3, 0.02, 0.02, 64.0, 0.7, 3, 2, 42)
    for gathered in (0, 3, 7, 2 ** 64 - 1):  # no row, one row, two rows of the 3-entry document, all
        got = p.topics_fit_gathered(rp.tolist(), ci.tolist(), c.tolist(), 6, 3, 3, 2, 42, gathered)
        np.testing.assert_array_equal(got[0], ref[0])
        np.testing.assert_array_equal(got[1], ref[1])
    rng = np.random.default_rng(6)
    rp = np.concatenate([[0], np.cumsum(rng.integers(0, 41, 40))]).astype(np.int64)
    ci, c = rng.integers(0, 50, rp[-1]).astype(np.int32), rng.integers(0, 4, rp[-1]).astype(F32)
    whole = m.topics_fit(rp, ci, c, 50, n_topics=4, batch_size=8, n_passes=2, seed=5)
    for gathered in (0, 4, 4 * 17 + 1, 4 * 40):
        got = p.topics_fit_gathered(rp.tolist(), ci.tolist(), c.tolist(), 50, 4, 8, 2, 5, gathered)
        np.testing.assert_array_equal(got[0], whole[0])
        np.testing.assert_array_equal(got[1], whole[1])


def test_online_vb_closed_forms():
    rp, ci, c = SMALL
    # No entries: every row uniform, 1/3 in float32.
    empty = np.zeros(4, np.int64), np.zeros(0, np.int32), np.zeros(0, F32)
    ct, tw = m.topics_fit(*empty, 5, n_topics=3, n_passes=2)
    assert ct.dtype == F32 and (ct == F32(1) / F32(3)).all() and ct[0, 0] == F32(0.33333334)
    assert tw.shape == (3, 5) and np.allclose(tw.sum(axis=1), 1)
    ct, tw = m.topics_fit(*empty, 0, n_topics=3)
    assert ct.shape == (3, 3) and tw.shape == (3, 0)
    # K = 1: every document is all topic 0.
    ct, _ = m.topics_fit(rp, ci, c, 6, n_topics=1, n_passes=1)
    assert (ct == 1).all()
    # A document whose counts are all 0 ends with gamma = alpha: uniform proportions.
    ct, _ = m.topics_fit(np.array([0, 2]), np.array([0, 1], np.int32), np.zeros(2, F32), 2, n_topics=4, n_passes=1)
    assert (ct == F32(0.25)).all()
    # batch_size 0 is 1.
    a = m.topics_fit(rp, ci, c, 6, n_topics=2, n_passes=2, batch_size=0)
    b = m.topics_fit(rp, ci, c, 6, n_topics=2, n_passes=2, batch_size=1)
    np.testing.assert_array_equal(a[0], b[0])
    np.testing.assert_array_equal(a[1], b[1])


def test_zero_passes_normalise_the_initial_draws():
    p = probe()
    K, V = 2, 3
    draws = iter(p.rng_draws(["f64"] * (2 * K * V), seed=9))
    lam = [[max_clamp(ref_gaussian(draws) * 0.1 + 1.0) for _ in range(V)] for _ in range(K)]
    _, tw = m.topics_fit(np.array([0, 1]), np.array([2], np.int32), np.ones(1, F32), V, n_topics=K, n_passes=0, seed=9)
    np.testing.assert_array_equal(tw, [[F32(x / sum_seq(row)) for x in row] for row in lam])


def test_online_vb_recovers_planted_topics_and_ignores_the_pool():
    (rp, ci, c), truth, V = planted_corpus()
    ct, tw = m.topics_fit(rp, ci, c, V, n_topics=3, alpha=0.1, eta=0.05, batch_size=16, n_passes=20, seed=3)
    assert_recovers(ct, tw, truth)
    assert np.allclose(ct.sum(axis=1), 1, atol=1e-6) and np.allclose(tw.sum(axis=1), 1, atol=1e-6)
    code = ("import numpy as np, _morvane as m; rng = np.random.default_rng(1);"
            "n = rng.integers(0, 30, 301); rp = np.concatenate([[0], np.cumsum(n)]).astype(np.int64);"
            "ci = rng.integers(0, 400, rp[-1]).astype(np.int32); c = rng.integers(0, 4, rp[-1]).astype(np.float32);"
            "r = m.topics_fit(rp, ci, c, 400, n_topics=7, batch_size=64, n_passes=2);"
            "print(r[0].tobytes().hex(), r[1].tobytes().hex())")
    outs = outputs_by_pool_size(code)
    assert outs[0] == outs[1] == outs[2]


@pytest.mark.parametrize("n_passes", [0, 1])  # the final inference's loop, then the E-step's
def test_a_document_buffer_that_cannot_be_had_is_a_memory_error(n_passes):
    # Mended: the buffers were allocated inside the cloned routine that fits one document,
    # which the compiler takes to never throw, so the failure ended the process. The long
    # document's entries cannot be held within the address space left; the arrays are
    # zero pages, so the child touches almost no memory.
    code = f"""
        import resource, numpy as np, _morvane as m
        m.topics_fit(np.array([0, 1, 2]), np.zeros(2, np.int32), np.ones(2, np.float32), 1, n_topics=2)  # the pool
        n = 50_000_000
        col_idx, counts = np.zeros(n + 1, np.int32), np.zeros(n + 1, np.float32)
        with open("/proc/self/status") as f:
            mapped = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
        resource.setrlimit(resource.RLIMIT_AS, (mapped + 150 * 2 ** 20, resource.getrlimit(resource.RLIMIT_AS)[1]))
        try:
            m.topics_fit(np.array([0, n, n + 1]), col_idx, counts, 1, n_topics=3, n_passes={n_passes})
        except MemoryError as e:
            print(e)
    """
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=300)
    assert (out.returncode, out.stderr) == (0, "")
    assert out.stdout == "memory allocation of 200000000 bytes failed\n"


@pytest.mark.parametrize("simd", [0, 1, 2])  # baseline, AVX2, AVX-512 (a level the processor lacks runs as its best)
@pytest.mark.parametrize("n_topics", [1, 3, 4, 5, 8, 9, 17])  # around the four- and eight-lane loops over topics
def test_every_fit_variant_gives_the_public_result(simd, n_topics):
    # Documents and words of zero to a dozen entries: entry groups of four and their rests.
    rng = np.random.default_rng(n_topics)
    rp = np.concatenate([[0], np.cumsum(rng.integers(0, 12, 40))]).astype(np.uint64)
    ci = rng.integers(0, 30, int(rp[-1])).astype(np.int32)
    c = rng.integers(0, 4, int(rp[-1])).astype(F32)
    args = rp.tolist(), ci.tolist(), c.tolist(), 30, n_topics
    want = m.topics_fit(rp.astype(np.int64), ci, c, 30, n_topics=n_topics, batch_size=7, n_passes=2, seed=5)
    got = probe().topics_fit_gathered(*args, 7, 2, 5, 2**20, simd)
    assert got[0].tobytes() == want[0].tobytes() and got[1].tobytes() == want[1].tobytes()
    want = m.topics_fit_gibbs(rp.astype(np.int64), ci, c, 30, n_topics=n_topics, n_iters=3, seed=5, n_threads=3)
    got = probe().topics_fit_gibbs_at(*args, 3, 5, 3, simd)
    assert got[0].tobytes() == want[0].tobytes() and got[1].tobytes() == want[1].tobytes()


# ---- collapsed Gibbs


def ref_gibbs(rp, ci, c, V, K, alpha, eta, n_iters, seed, n_buckets=1):
    """Both samplers in plain Python: one bucket is the serial sampler's order and stream."""
    p = probe()
    a, e = float(F32(alpha)), float(F32(eta))
    veta = float(V) * e
    D = len(rp) - 1
    doc_tokens = [[int(ci[j]) for j in range(rp[d], rp[d + 1]) for _ in range(int(c[j]))] for d in range(D)]
    if n_buckets == 1:
        buckets = [list(range(D))]
    else:
        buckets = p.topics_partition([max(len(t), 1) for t in doc_tokens], n_buckets)
    n_tokens = sum(len(t) for t in doc_tokens)
    init = iter(p.rng_draws([f"r32:0:{K}"] * n_tokens + ["f64"] * (n_tokens * n_iters * (n_buckets == 1)), seed=seed))
    z = {}
    for docs in buckets:
        for d in docs:
            z[d] = [next(init) for _ in doc_tokens[d]]
    dt = [[0] * K for _ in range(D)]
    wt = [[0] * K for _ in range(V)]
    tc = [0] * K
    for d, zs in z.items():
        for w, k in zip(doc_tokens[d], zs):
            dt[d][k] += 1
            wt[w][k] += 1
            tc[k] += 1

    def draw(weights, u):
        cum, total = [], 0.0
        for x in weights:
            total += x
            cum.append(total)
        target = total * u
        return next((k for k in range(K) if cum[k] >= target), K - 1)

    for it in range(n_iters if n_tokens else 0):
        if n_buckets == 1:
            for d in range(D):
                for i, w in enumerate(doc_tokens[d]):
                    k0 = z[d][i]
                    dt[d][k0] -= 1; wt[w][k0] -= 1; tc[k0] -= 1
                    k1 = draw([(wt[w][k] + e) * (dt[d][k] + a) / (tc[k] + veta) for k in range(K)], next(init))
                    dt[d][k1] += 1; wt[w][k1] += 1; tc[k1] += 1
                    z[d][i] = k1
            continue
        wd, td = [], []
        for b, docs in enumerate(buckets):
            mix = (seed + (b + 1) * 0x9E3779B97F4A7C15 + it * 0xBF58476D1CE4E5B9) % 2 ** 64
            us = iter(p.rng_draws(["f64"] * sum(len(doc_tokens[d]) for d in docs), seed=splitmix(mix)))
            dw, dk = {}, [0] * K
            for d in docs:
                for i, w in enumerate(doc_tokens[d]):
                    row = dw.setdefault(w, [0] * K)
                    k0 = z[d][i]
                    dt[d][k0] -= 1; row[k0] -= 1; dk[k0] -= 1
                    k1 = draw([(dt[d][k] + a) * (max(wt[w][k] + row[k], 0) + e) / (max(tc[k] + dk[k], 0) + veta)
                               for k in range(K)], next(us))
                    dt[d][k1] += 1; row[k1] += 1; dk[k1] += 1
                    z[d][i] = k1
            wd.append(dw)
            td.append(dk)
        for dw in wd:
            for w, row in dw.items():
                wt[w] = [x + y for x, y in zip(wt[w], row)]
        for dk in td:
            tc = [x + y for x, y in zip(tc, dk)]
    theta = np.array([[F32((n + a) / (sum_seq(dt[d]) + float(K) * a)) for n in dt[d]] for d in range(D)], F32)
    beta = np.array([[F32((wt[w][k] + e) / (tc[k] + veta)) for w in range(V)] for k in range(K)], F32).reshape(K, V)
    return theta, beta


def splitmix(x):
    M = 2 ** 64 - 1
    x ^= x >> 30; x = (x * 0xBF58476D1CE4E5B9) & M
    x ^= x >> 27; x = (x * 0x94D049BB133111EB) & M
    return x ^ (x >> 31)


GIBBS = csr([[(0, 2.0), (3, 1.0)], [], [(1, 1.0), (1, 3.0), (4, 0.0)], [(2, 1.0), (0, 1.0)], [(4, 2.0)],
             [(5, 4.0), (3, 1.0)], [(0, 1.0), (5, 1.0)]])


@pytest.mark.parametrize("kw", [
    {"n_topics": 3, "n_iters": 4, "seed": 42},
    {"n_topics": 5, "n_iters": 2, "seed": 2 ** 64 - 1, "alpha": 0.7, "eta": 0.3},
    {"n_topics": 3, "n_iters": 3, "seed": 7, "n_threads": 2},
    {"n_topics": 4, "n_iters": 3, "seed": 8, "n_threads": 3},
    {"n_topics": 2, "n_iters": 2, "seed": 9, "n_threads": 50},  # more buckets than documents
])
def test_gibbs_matches_the_transcription(kw):
    rp, ci, c = GIBBS
    full = {"alpha": 0.1, "eta": 0.01, "n_threads": 1, **kw}
    theta, beta = m.topics_fit_gibbs(rp, ci, c, 6, **full)
    ref = ref_gibbs(rp, ci, c, 6, full["n_topics"], full["alpha"], full["eta"], full["n_iters"], full["seed"],
                    full["n_threads"])
    np.testing.assert_array_equal(theta, ref[0])
    np.testing.assert_array_equal(beta, ref[1])


def test_gibbs_closed_forms():
    rp, ci, c = GIBBS
    a64, e64 = float(F32(0.1)), float(F32(0.01))
    for n_threads in (0, 1, 2):
        theta, beta = m.topics_fit_gibbs(rp, ci, c, 6, n_topics=1, n_iters=3, n_threads=n_threads)
        assert (theta == 1).all()
        per_word = np.bincount(ci, weights=c, minlength=6)
        assert (beta[0] == [F32((n + e64) / (float(c.sum()) + 6 * e64)) for n in per_word]).all()
    # The empty document, and a corpus with no tokens at all.
    theta, _ = m.topics_fit_gibbs(rp, ci, c, 6, n_topics=4, n_iters=2)
    assert (theta[1] == F32(a64 / (4 * a64))).all()
    theta, beta = m.topics_fit_gibbs(rp, ci, np.zeros_like(c), 6, n_topics=3, n_iters=2 ** 62, n_threads=4)
    assert (theta == F32(a64 / (3 * a64))).all() and (beta == F32(e64 / (6 * e64))).all()
    _, beta = m.topics_fit_gibbs(rp, ci, np.zeros_like(c), 6, n_topics=3, eta=0.0)
    assert (beta == F32(1) / F32(6)).all()
    theta, _ = m.topics_fit_gibbs(rp, ci, c, 6, n_topics=3, alpha=float("nan"))
    assert np.isnan(theta).all()
    # n_threads 0 and 1 are both the serial sampler; the offsets' integer type does not matter.
    first = m.topics_fit_gibbs(rp, ci, c, 6, n_topics=3, n_iters=3, n_threads=0)
    for offsets in (rp.astype(np.int32), rp.astype(np.uint64)):
        again = m.topics_fit_gibbs(offsets, ci, c, 6, n_topics=3, n_iters=3, n_threads=1)
        np.testing.assert_array_equal(first[0], again[0])
        np.testing.assert_array_equal(first[1], again[1])


def test_topic_limits_of_the_two_samplers():
    rp, ci, c = csr([[(0, 1.0)], [(1, 1.0)]])
    theta, beta = m.topics_fit_gibbs(rp, ci, c, 2, n_topics=65535, n_iters=1, n_threads=2)
    assert theta.shape == (2, 65535) and np.allclose(theta.sum(axis=1), 1, atol=1e-4)
    theta, _ = m.topics_fit_gibbs(rp, ci, c, 2, n_topics=65536, n_iters=1)
    assert theta.shape == (2, 65536)


@pytest.mark.parametrize("loads, n_buckets, expected", [
    ([5, 3, 3, 1], 2, [[0, 3], [1, 2]]),
    ([1, 4, 4, 2, 9], 3, [[4], [1, 3], [0, 2]]),
    ([2, 2], 5, [[0], [1]]),  # only buckets that receive a document are made
    ([1, 1, 1], 2 ** 63, [[0], [1], [2]]),
])
def test_partition_by_load(loads, n_buckets, expected):
    assert probe().topics_partition(loads, n_buckets) == expected


def test_gibbs_recovers_planted_topics_and_ignores_the_pool():
    (rp, ci, c), truth, V = planted_corpus()
    for n_threads in (1, 4):
        theta, beta = m.topics_fit_gibbs(rp, ci, c, V, n_topics=3, n_iters=60, seed=11, n_threads=n_threads)
        assert_recovers(theta, beta, truth)
    code = ("import numpy as np, _morvane as m; rng = np.random.default_rng(2);"
            "n = rng.integers(0, 40, 200); rp = np.concatenate([[0], np.cumsum(n)]).astype(np.int64);"
            "ci = rng.integers(0, 300, rp[-1]).astype(np.int32); c = rng.integers(0, 3, rp[-1]).astype(np.float32);"
            "r = [m.topics_fit_gibbs(rp, ci, c, 300, n_topics=6, n_iters=8, n_threads=t) for t in (2, 3)];"
            "print(*[x.tobytes().hex() for pair in r for x in pair])")
    outs = outputs_by_pool_size(code, sizes=("1", "4"))
    assert outs[0] == outs[1]
    two, three = outs[0].split()[:2], outs[0].split()[2:]
    assert two != three


# ---- NPMI coherence

NPMI_CORPUS = [[0, 1, 3], [0, 1, 2], [2, 4], [4], []]  # five documents, the last one empty


def npmi_of(rows, topic_word, top_n):
    rp = np.cumsum([0] + [len(r) for r in rows]).astype(np.int64)
    ci = np.array([w for r in rows for w in r], np.int32)
    tw = np.asarray(topic_word, F32)
    return m.topics_npmi(tw, tw.shape[0], tw.shape[1], rp, ci, top_n=top_n)


def ref_npmi_pair(na, nb, co, D):
    p_a, p_b, p_ab = na / D, nb / D, co / D
    return -F32(math.log(p_ab / (p_b * p_a)) / math.log(p_ab))


def test_npmi_worked_values():
    rows = [[0, 1], [0, 1], [2], [3]]  # words 0 and 1 together in the same half
    assert npmi_of(rows, [[0.5, 0.4, 0.0, 0.0]], 2).tolist() == [1.0]
    indep = [[0, 1], [0], [1], []]  # p_ab = p_a p_b
    assert npmi_of(indep, [[0.5, 0.4]], 2).tolist() == [0.0]
    assert npmi_of([[0], [1], [2]], [[0.5, 0.4, 0.3]], 3).tolist() == [0.0]  # never together: 0, counted
    # Three top words of which one pair co-occurs: that pair's NPMI / 3. Weight ties go by
    # word index, and the empty document counts in D.
    score = npmi_of(NPMI_CORPUS, [[0.3, 0.3, 0.1, 0.0, 0.3]], 3)
    assert score.tolist() == [ref_npmi_pair(2, 2, 2, 5) / F32(3)]
    # Two co-occurring pairs among words 1, 2 and 4 (ties by index put word 0.3s first).
    score = npmi_of(NPMI_CORPUS, [[0.1, 0.3, 0.3, 0.0, 0.3]], 3)
    assert score.tolist() == [(ref_npmi_pair(2, 2, 1, 5) + ref_npmi_pair(2, 2, 1, 5)) / F32(3)]
    # Repeated word in one document: listed twice, each match consumes one of each list.
    assert npmi_of([[0, 0, 1], [0, 1], [2]], [[0.9, 0.8, 0.0]], 2).tolist() == [F32(ref_npmi_pair(3, 2, 2, 3))]


@pytest.mark.parametrize("topic_word, top_n, rows, expected", [
    ([[0.5, 0.5, 0.1, 0.0, 0.0]], 0, NPMI_CORPUS, [0.0]),
    ([[0.5, 0.5, 0.1, 0.0, 0.0]], 1, NPMI_CORPUS, [0.0]),
    (np.zeros((2, 1)), 10, [[0], []], [0.0, 0.0]),
    (np.zeros((2, 0)), 10, [[], []], [0.0, 0.0]),
    (np.zeros((0, 3)), 10, [[0]], []),
    # Mended: present in every document is perfect association, not 0 / 0.
    ([[0.5, 0.4, 0.0]], 2, [[0, 1], [0, 1, 2]], [1.0]),
    # Mended: NaN weights rank last (by word index), so words 3 and 1 are the top two.
    ([[np.nan, 0.2, np.nan, 0.9]], 2, [[1, 3], [1, 3], [0, 2], []], [1.0]),
    ([[np.nan, np.nan, 0.1]], 2, [[2, 0], [2, 0], [1]], [1.0]),
])
def test_npmi_edges(topic_word, top_n, rows, expected):
    assert npmi_of(rows, topic_word, top_n).tolist() == expected


def test_npmi_reads_any_layout():
    tw = np.asfortranarray(np.array([[0.1, 0.3, 0.3, 0.0, 0.3], [0.9, 0.0, 0.0, 0.8, 0.1]], F32))
    strided = np.zeros((2, 10), F32)[:, ::2]
    strided[:] = tw
    assert (npmi_of(NPMI_CORPUS, tw, 3) == npmi_of(NPMI_CORPUS, strided, 3)).all()


# ---- cell assignment

INF, NAN = np.inf, np.nan


@pytest.mark.parametrize("row, label", [
    ([0.2, 0.5, 0.5], 1),
    ([NAN, 0.3, NAN], 1),
    ([NAN, NAN, NAN], -1),
    ([0.9, INF, 0.0], -1),
    ([0.9, -INF, 0.0], -1),
    ([0.0, -0.0, 0.0], -1),
    ([-0.5, 0.2, 0.0], -1),
    ([0.7, -0.2, 0.0], 0),
    ([3.0e38, 3.0e38, 0.0], -1),
    ([0.0, 1e-45, 0.0], 1),  # a subnormal sum is positive
])
def test_cell_assignment_rows(row, label):
    labels, active, empty = m.topics_cell_assignment(np.array([row], F32))
    assert labels.dtype == np.int64 and labels.tolist() == [label]
    assert (active, empty) == ((1, 0) if label >= 0 else (0, 1))


def test_cell_assignment_counts_and_layouts():
    x = np.array([[0.1, 0.2, 0.9], [0.5, 0.1, 0.1], [0.0, 0.0, 0.0], [0.2, 0.3, 0.4]], F32)
    expected = ([2, 0, -1, 2], 2, 1)
    for view in (x, np.asfortranarray(x), np.repeat(x, 2, axis=1)[:, ::2], x[::-1][::-1]):
        labels, active, empty = m.topics_cell_assignment(view)
        assert (labels.tolist(), active, empty) == expected
    labels, active, empty = m.topics_cell_assignment(np.zeros((3, 0), F32))
    assert (labels.tolist(), active, empty) == ([-1, -1, -1], 0, 3)
    labels, active, empty = m.topics_cell_assignment(np.zeros((0, 4), F32))
    assert (labels.shape, active, empty) == ((0,), 0, 0)


# ---- digamma and exp


def test_digamma_is_accurate():
    special = pytest.importorskip("scipy.special")
    x = np.concatenate([np.geomspace(1e-6, 1e6, 400), np.linspace(0.01, 30, 400), [0.5, 1.0, 2.0]])
    ours = np.array(probe().topics_digamma(x.tolist()))
    ref = special.digamma(x)
    # A few units in the last place of float64, measured against the recurrence's own scale
    # (the terms it adds are up to about 2.5), so far below float32's last bit.
    assert (np.abs(ours - ref) <= 4 * np.spacing(np.maximum(np.abs(ref), 2.5))).all()
    assert (ours.astype(F32) == ref.astype(F32)).all()
    # Near the positive root the error is absolute.
    root = 1.4616321449683622
    assert abs(probe().topics_digamma([root])[0] - special.digamma(root)) < 1e-15
    edge = probe().topics_digamma([0.0, -1.0, float("nan"), float("inf"), -0.5])
    assert edge[0] == -math.inf and math.isnan(edge[1]) and math.isnan(edge[2]) and edge[3] == math.inf
    assert edge[4] == pytest.approx(special.digamma(-0.5), rel=1e-14)


def test_exp_is_within_one_ulp_and_the_same_in_every_lane():
    p = probe()
    rng = np.random.default_rng(4)
    x = np.concatenate([-rng.exponential(10.0, 3000), rng.uniform(-750, 712, 3000), [0.0, -0.0, 1e-300, -1e-300,
                        -708.5, -744.4, -745.2, -746.0, 709.7, 709.8, -np.inf, np.inf, np.nan]])
    ref = np.array([math.exp(v) if v < 709.78 else math.inf for v in x])
    for simd in (0, 1, 2):
        ours = np.array(p.topics_exp(x.tolist(), simd))
        finite = np.isfinite(ref) & (ref > 0)
        ulps = np.abs(ours[finite] - ref[finite]) / np.spacing(ref[finite])
        assert ulps.max() <= 1 and (ulps == 0).mean() > 0.85
        tiny = (ref < 2.3e-308)  # subnormal results: within two units of the smallest step
        assert (np.abs(ours[tiny] - ref[tiny]) <= 2 * 5e-324).all()
        assert ours[-3] == 0 and ours[-2] == math.inf and math.isnan(ours[-1])
        # Lengths around the block of eight, values placed at every lane.
        for n in range(1, 20):
            chunk = x[:n].tolist()
            assert p.topics_exp(chunk, simd) == ours[:n].tolist()
