"""topics_fit_gibbs against the collapsed Gibbs sampler of the `lda` package (PyPI).

Corpus: 2,000 documents x 10,000 words, 500,000 tokens, K = 20, 200 iterations. The peer
samples one token stream on one thread, like our serial sampler, with the same priors and
iterations; our bucketed sampler runs 8 buckets on the pool. Both fits' topics are scored
by mean NPMI on the training corpus, so the times compare fits of like quality. Also shown:
the memory-latency floor of one random table update per token.
Run: PYTHONPATH=<build dir> python3 bench/gibbs.py   (the peer: pip install lda)
"""
import argparse
import os

from timing import best_of, usable_cpus


def latency_floor_ns(np, n_words, n_topics, reads=4_000_000):
    """Nanoseconds per random read of a words x topics u32 table: the cost of one table
    update per token when the row is not in a near cache (the table is the sampler's)."""
    import time
    rng = np.random.default_rng(0)
    table = rng.integers(0, 1000, n_words * n_topics).astype(np.uint32)
    idx = rng.integers(0, n_words, reads) * n_topics
    t0 = time.perf_counter()
    table[idx].sum()
    return (time.perf_counter() - t0) / reads * 1e9


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--docs", type=int, default=2_000)
    ap.add_argument("--words", type=int, default=10_000)
    ap.add_argument("--tokens", type=int, default=500_000)
    ap.add_argument("--topics", type=int, default=20)
    ap.add_argument("--iters", type=int, default=200)
    ap.add_argument("--buckets", type=int, default=8)
    ap.add_argument("--threads", type=int, default=usable_cpus())
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--peers", default="lda")
    args = ap.parse_args()
    os.environ["MORVANE_NUM_THREADS"] = str(args.threads)

    import numpy as np
    import _morvane as m

    rng = np.random.default_rng(0)
    # Documents of uneven length, words from a skewed distribution.
    lengths = rng.multinomial(args.tokens, rng.dirichlet(np.full(args.docs, 2.0)))
    word_p = rng.dirichlet(np.full(args.words, 0.3))
    rows, cols, vals = [0], [], []
    for n in lengths:
        w, c = np.unique(rng.choice(args.words, size=n, p=word_p), return_counts=True)
        cols.append(w)
        vals.append(c)
        rows.append(rows[-1] + len(w))
    row_ptr = np.array(rows, np.int64)
    col_idx = np.concatenate(cols).astype(np.int32)
    counts = np.concatenate(vals).astype(np.float32)
    n_tokens = int(counts.sum())
    print(f"{args.docs} documents x {args.words} words, {len(counts)} entries, {n_tokens} tokens; "
          f"K = {args.topics}, {args.iters} iterations, pool of {args.threads} threads")

    def run(n_threads):
        return m.topics_fit_gibbs(row_ptr, col_idx, counts, args.words, n_topics=args.topics,
                                  n_iters=args.iters, seed=1, n_threads=n_threads)

    def npmi(beta):
        return float(m.topics_npmi(np.asarray(beta, np.float32), args.topics, args.words, row_ptr, col_idx).mean())

    serial, (_, serial_beta) = best_of(lambda: run(1), args.repeat)
    parallel, (_, parallel_beta) = best_of(lambda: run(args.buckets), args.repeat)
    updates = n_tokens * args.iters
    rows = [("serial", serial, npmi(serial_beta)), (f"{args.buckets} buckets", parallel, npmi(parallel_beta))]

    if "lda" in args.peers:
        import logging

        import lda
        import scipy.sparse as sp

        logging.getLogger("lda").setLevel(logging.ERROR)
        x = sp.csr_matrix((counts.astype(np.int64), col_idx, row_ptr), shape=(args.docs, args.words))

        def lda_fit():
            model = lda.LDA(n_topics=args.topics, n_iter=args.iters, alpha=0.1, eta=0.01, random_state=1,
                            refresh=args.iters)
            model.fit(x)
            return model.topic_word_

        peer, peer_beta = best_of(lda_fit, args.repeat)
        rows.append(("lda", peer, npmi(peer_beta)))

    for name, t, coherence in rows:
        ratio = f"  ({t / serial:.1f}x our serial time)" if name == "lda" else ""
        print(f"{name:>10}: {t:7.2f} s, {updates / t / 1e6:6.1f} M token updates/s, "
              f"{t / updates * 1e9:5.1f} ns per token, mean NPMI {coherence:6.3f}{ratio}")
    floor = latency_floor_ns(np, args.words, args.topics)
    print(f"memory-latency floor: about {floor:.1f} ns per random table read "
          f"({1e3 / floor:.0f} M/s on one core)")
    print(f"parallel speed-up {serial / parallel:.2f} on {min(args.buckets, args.threads)} cores "
          f"(goal >= {0.6 * min(args.buckets, args.threads):.1f})")


if __name__ == "__main__":
    main()
