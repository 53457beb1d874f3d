"""topics_fit against scikit-learn's and gensim's online variational LDA.

Corpus: documents drawn from a planted LDA model (default 5,000 x 20,000 words, about 2%
of the entries non-zero), 10% of the documents held out. All three fits use the same
priors, learning-rate delay and decay, batch size, passes and E-step limits, and the same
number of threads (our pool, scikit-learn's n_jobs, gensim's worker processes). Held-out
perplexity is computed the same way for all three from their topic-word matrices alone:
each held-out document's topic proportions are folded in on half of its entries (EM with
the topics fixed) and the perplexity is taken on the other half.
Run: PYTHONPATH=<build dir> python3 bench/topics.py
"""
import argparse
import os

from timing import best_of, usable_cpus


def planted_corpus(np, rng, n_docs, n_words, n_topics, tokens):
    beta = rng.dirichlet(np.full(n_words, 0.05), size=n_topics)
    theta = rng.dirichlet(np.full(n_topics, 0.1), size=n_docs)
    counts = np.stack([rng.multinomial(tokens, theta[d] @ beta) for d in range(n_docs)])
    return counts.astype(np.float32)


def to_csr(np, dense):
    rows, cols = np.nonzero(dense)
    row_ptr = np.concatenate([[0], np.cumsum(np.bincount(rows, minlength=dense.shape[0]))]).astype(np.int64)
    return row_ptr, cols.astype(np.int32), dense[rows, cols].astype(np.float32)


def held_out_perplexity(np, topic_word, dense, rng, iters=100):
    """Document completion: fold theta in on a random half of each document's entries (EM
    with the topics fixed), score the other half."""
    tw = np.asarray(topic_word, np.float64)
    tw = tw / tw.sum(axis=1, keepdims=True)
    mask = rng.random(dense.shape) < 0.5
    fold, score = np.where(mask, dense, 0.0), np.where(mask, 0.0, dense)
    theta = np.full((dense.shape[0], tw.shape[0]), 1.0 / tw.shape[0])
    for _ in range(iters):
        mix = theta @ tw + 1e-300
        theta = theta * ((fold / mix) @ tw.T)
        theta /= theta.sum(axis=1, keepdims=True) + 1e-300
    p = theta @ tw
    nz = score > 0
    return float(np.exp(-(score[nz] * np.log(p[nz])).sum() / score[nz].sum()))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--docs", type=int, default=5_000)
    ap.add_argument("--words", type=int, default=20_000)
    ap.add_argument("--tokens", type=int, default=480, help="tokens per document (about 2%% non-zero)")
    ap.add_argument("--topics", type=int, default=20)
    ap.add_argument("--passes", type=int, default=5)
    ap.add_argument("--batch", type=int, default=256)
    ap.add_argument("--threads", type=int, default=usable_cpus())
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--peers", default="sklearn,gensim")
    args = ap.parse_args()
    for var in ("MORVANE_NUM_THREADS", "OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ[var] = str(args.threads)

    import numpy as np
    import _morvane as m

    alpha, eta, tau0, kappa = 0.1, 0.05, 64.0, 0.7
    rng = np.random.default_rng(0)
    dense = planted_corpus(np, rng, args.docs, args.words, args.topics, args.tokens)
    n_test = args.docs // 10
    train, test = dense[n_test:], dense[:n_test]
    row_ptr, col_idx, counts = to_csr(np, train)
    print(f"{train.shape[0]} training documents x {args.words} words, {len(counts)} entries "
          f"({len(counts) / train.size:.1%} non-zero), {n_test} held out; K = {args.topics}, "
          f"{args.passes} passes, batch {args.batch}, {args.threads} threads")

    results = {}

    def ours():
        return m.topics_fit(row_ptr, col_idx, counts, args.words, n_topics=args.topics, alpha=alpha, eta=eta,
                            tau0=tau0, kappa=kappa, batch_size=args.batch, n_passes=args.passes, seed=1)[1]

    results["_morvane"] = best_of(ours, args.repeat)

    if "sklearn" in args.peers:
        import scipy.sparse as sp
        from sklearn.decomposition import LatentDirichletAllocation

        x = sp.csr_matrix((counts, col_idx, row_ptr), shape=train.shape)

        def sklearn_fit():
            lda = LatentDirichletAllocation(
                n_components=args.topics, doc_topic_prior=alpha, topic_word_prior=eta, learning_method="online",
                learning_decay=kappa, learning_offset=tau0, batch_size=args.batch, max_iter=args.passes,
                total_samples=train.shape[0], max_doc_update_iter=50, mean_change_tol=1e-3, n_jobs=args.threads,
                random_state=1)
            lda.fit(x)
            return lda.components_

        results["scikit-learn"] = best_of(sklearn_fit, args.repeat)

    if "gensim" in args.peers:
        from gensim.models import LdaMulticore

        corpus = [list(zip(col_idx[row_ptr[d]:row_ptr[d + 1]].tolist(), counts[row_ptr[d]:row_ptr[d + 1]].tolist()))
                  for d in range(train.shape[0])]
        id2word = {i: str(i) for i in range(args.words)}

        def gensim_fit():
            lda = LdaMulticore(corpus, num_topics=args.topics, id2word=id2word, workers=max(args.threads - 1, 1),
                               chunksize=args.batch, passes=args.passes, alpha=np.full(args.topics, alpha), eta=eta,
                               decay=kappa, offset=tau0, iterations=50, gamma_threshold=1e-3, eval_every=None,
                               random_state=1)
            return lda.get_topics()

        results["gensim"] = best_of(gensim_fit, args.repeat)

    ours_time = results["_morvane"][0]
    for name, (t, topic_word) in results.items():
        perplexity = held_out_perplexity(np, topic_word, test, np.random.default_rng(3))
        ratio = "" if name == "_morvane" else f"  ({t / ours_time:.1f}x our time)"
        print(f"{name:>13}: {t:8.2f} s, held-out perplexity {perplexity:9.1f}{ratio}")


if __name__ == "__main__":
    main()
