#!/usr/bin/env python3
"""Trains the classifier table from the labelled corpus.

    .venv-tools/bin/python tools/train/train_classifier.py [--corpus ../shared/corpus]

Reads every <corpus>/<name>/<name>.jsonl, holds out a dev set chosen by a hash
of each text, trains the model on the rest, prints the dev figures, and writes
src/model/classifier_table.bin together with the generated
src/tessivar_classifier_model.cc. The same corpus always gives the same bytes:
one BLAS thread, no randomness, a fixed solver tolerance and iteration cap.

Model: features are the runtime's unigram and bigram hashes weighted by raw
term frequency times idf; L2-regularised logistic regression whose intercept
is held at INTERCEPT (an offset, not a parameter); the MODEL_ENTRIES features
that carry the most weight over the training texts are kept and the model is
refitted on them alone, so it learns exactly what the runtime will see.
"""
import os

for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS",
             "BLIS_NUM_THREADS", "VECLIB_MAXIMUM_THREADS", "NUMEXPR_NUM_THREADS"):
    os.environ[_var] = "1"

import argparse  # noqa: E402
import dataclasses  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402

import numpy as np  # noqa: E402
import scipy.optimize  # noqa: E402
import scipy.sparse as sp  # noqa: E402

import classifier_features as cf  # noqa: E402


@dataclasses.dataclass(frozen=True)
class Recipe:
    min_df: int = 5                 # a feature must occur in this many training texts
    l2: float = 1e-6                # L2 strength on the coefficients (loss is a weighted mean)
    # Extra weight of label-0 texts, the price of a false positive. At e^1.656 = 5.24 the
    # weighted optimum puts even odds at DECISION_THRESHOLD; about fifteen times that keeps
    # more benign text of unfamiliar kinds below it (held-out short queries and questions)
    # while dev recall stays above 70 %.
    benign_cost: float = 80.0
    # A source's total weight within its label grows as (rows ** power): 0 gives every
    # source the same share, so a large source does not define what its label looks like.
    source_power: float = 0.0
    # Weakly supervised sources (sentence-level propaganda spans, persuasion-strategy
    # labels on same-topic dialogue) whose labels are noisy: their share is scaled down.
    source_factor: tuple = (("ptc_propaganda", 0.3), ("persuasionforgood", 0.5))
    # Near-identical templates (jailbreak prompts, game attacks, headline patterns): texts of
    # one source and label whose first dedupe_tokens token hashes form the same set are one
    # group, and each member's weight is divided by group_size ** dedupe_power, so a template
    # repeated a hundred times does not outweigh a hundred different texts. 0 turns it off.
    dedupe_tokens: int = 8
    dedupe_power: float = 1.0
    # Features kept regardless of their carried weight: for every benign source, its
    # benign_cover most widespread features (by document frequency in that source's benign
    # texts), so that ordinary text of every kind finds itself in the table.
    benign_cover: int = 500
    # Learn one offset shared by every feature (unregularised; only the per-feature parts
    # are L2-penalised), so the fixed positive intercept is countered per matched word and
    # weakly determined features shrink towards that offset instead of towards zero.
    # Off: measured, it raised dev and held-out false positives (docs/model.md).
    shared_offset: bool = False
    select_iter: int = 150          # iterations of the wide fit that only ranks features
    max_iter: int = 300
    tol: float = 1e-9


@dataclasses.dataclass
class Model:
    hashes: np.ndarray  # uint64, ascending
    idf: np.ndarray     # float32
    coef: np.ndarray    # float32


def template_weights(feature_lists, labels, sources, recipe):
    """Per-text base weight: 1 / group_size ** dedupe_power, where a group is the texts
    of one source and label whose first dedupe_tokens token hashes are the same set."""
    base = np.ones(len(feature_lists))
    if recipe.dedupe_tokens <= 0:
        return base
    keys = []
    for f, label, source in zip(feature_lists, labels, sources):
        n_tokens = (f.size + 1) // 2 if f.size > 1 else f.size  # unigrams come first
        head = f[:min(n_tokens, recipe.dedupe_tokens)]
        keys.append((source, int(label), tuple(sorted(set(head.tolist())))))
    groups = {}
    for k in keys:
        groups[k] = groups.get(k, 0) + 1
    return np.array([1.0 / groups[k] ** recipe.dedupe_power for k in keys])


def sample_weights(labels, sources, recipe, base=None):
    """Each label gets the same total weight (times benign_cost for label 0);
    within a label each source's total grows as rows ** source_power, where a
    source's rows are counted after template de-duplication (the sum of base)."""
    labels = np.asarray(labels)
    sources = np.asarray(sources)
    base = np.ones(labels.size) if base is None else np.asarray(base, dtype=float)
    w = np.zeros(labels.size)
    for label in (0, 1):
        in_label = labels == label
        names = np.unique(sources[in_label])
        factor = dict(recipe.source_factor)
        eff = np.array([base[in_label & (sources == name)].sum() for name in names])
        share = eff ** recipe.source_power
        share *= np.array([factor.get(name, 1.0) for name in names])
        share /= share.sum()
        for name, n, s in zip(names, eff, share):
            sel = in_label & (sources == name)
            w[sel] = s * base[sel] / n
        if label == 0:
            w[in_label] *= recipe.benign_cost
    return w / w.sum()


def benign_coverage(counts, cand, labels, sources, per_source):
    """Vocabulary columns (members of cand) of each benign source's per_source candidate
    features found in the most of its benign texts, ties broken by column (hash order)."""
    if per_source <= 0:
        return np.zeros(0, dtype=np.int64)
    present = counts[:, cand].copy()
    present.data[:] = 1.0
    forced = []
    for name in np.unique(sources[labels == 0]):
        rows = np.flatnonzero((labels == 0) & (sources == name))
        df = np.asarray(present[rows].sum(axis=0)).ravel()
        order = np.lexsort((np.arange(cand.size), -df))[:per_source]
        forced.append(cand[order[df[order] > 0]])
    return np.unique(np.concatenate(forced))


def fit_offset_logreg(x, y, w, l2, max_iter, tol, start=None, shared=False):
    """argmin_b sum_i w_i log(1 + exp(-s_i (INTERCEPT + x_i . b))) + l2/2 |b|^2, s_i = +-1.

    With shared, b = d + c (c one scalar for every feature) and only |d|^2 is
    penalised. Returns the coefficients b and the solver result."""
    sign = np.where(y == 1, 1.0, -1.0)
    offset = float(np.float32(cf.INTERCEPT))
    if shared:
        x = sp.hstack([x, sp.csr_matrix(np.asarray(x.sum(axis=1)))], format="csr")
    xt = x.T.tocsr()
    penalised = np.ones(x.shape[1])
    if shared:
        penalised[-1] = 0.0

    def loss_grad(b):
        z = offset + x @ b
        m = sign * z
        loss = float(w @ np.logaddexp(0.0, -m)) + 0.5 * l2 * float((penalised * b) @ b)
        # d/dz of log(1 + exp(-s z)) is -s * sigmoid(-s z)
        g = -sign * w * np.exp(-np.logaddexp(0.0, m))
        return loss, xt @ g + l2 * penalised * b

    b0 = np.zeros(x.shape[1]) if start is None else start
    if shared and start is not None:
        b0 = np.append(start, 0.0)
    res = scipy.optimize.minimize(loss_grad, b0, jac=True, method="L-BFGS-B",
                                  options={"maxiter": max_iter, "ftol": tol, "gtol": 1e-10,
                                           "maxcor": 20})
    if shared:
        return res.x[:-1] + res.x[-1], res
    return res.x, res


def train(feature_lists, labels, sources, recipe=Recipe(), log=print):
    """The model the recipe gives for these training texts."""
    labels = np.asarray(labels)
    counts, vocab = cf.count_matrix(feature_lists)
    n_docs = counts.shape[0]
    df = np.bincount(counts.indices, minlength=vocab.size)
    idf_all = np.log((1.0 + n_docs) / (1.0 + df)) + 1.0
    cand = np.flatnonzero(df >= recipe.min_df)
    log(f"  {n_docs} texts, {vocab.size} distinct features, {cand.size} with df >= {recipe.min_df}")
    w = sample_weights(labels, sources, recipe,
                       template_weights(feature_lists, labels, np.asarray(sources), recipe))

    x = counts[:, cand] @ sp.diags(idf_all[cand])
    beta, res = fit_offset_logreg(x.tocsr(), labels, w, recipe.l2, recipe.select_iter, recipe.tol,
                                 shared=recipe.shared_offset)
    log(f"  full fit: {res.nit} iterations, loss {res.fun:.6f}")

    total = np.asarray(counts[:, cand].sum(axis=0)).ravel()
    importance = np.abs(beta) * idf_all[cand] * total
    forced = benign_coverage(counts, cand, labels, np.asarray(sources), recipe.benign_cover)
    importance[np.isin(cand, forced)] = np.inf
    order = np.lexsort((vocab[cand], -importance))  # ties broken by hash: deterministic
    keep = np.sort(cand[order[:cf.MODEL_ENTRIES]])
    if forced.size:
        log(f"  {forced.size} features kept for benign coverage")

    idf = np.float32(idf_all[keep])
    x = counts[:, keep] @ sp.diags(idf.astype(np.float64))
    start = dict(zip(cand.tolist(), beta))
    beta_keep, res = fit_offset_logreg(x.tocsr(), labels, w, recipe.l2, recipe.max_iter, recipe.tol,
                                       start=np.array([start[k] for k in keep.tolist()]),
                                       shared=recipe.shared_offset)
    log(f"  refit on {keep.size}: {res.nit} iterations, loss {res.fun:.6f}")
    return Model(hashes=vocab[keep], idf=idf, coef=np.float32(beta_keep))


def roc_auc(scores, labels):
    from sklearn.metrics import roc_auc_score
    labels = np.asarray(labels)
    if labels.min() == labels.max():
        return float("nan")
    return float(roc_auc_score(labels, scores))


def verdicts(model, feature_lists):
    score, matched, total = cf.table_scores(model.hashes, model.idf, model.coef, feature_lists)
    flagged = (matched > 0) & ~(score <= np.float64(np.float32(cf.DECISION_THRESHOLD)))
    return score, matched, total, flagged


def figures(model, feature_lists, labels):
    labels = np.asarray(labels)
    score, matched, total, flagged = verdicts(model, feature_lists)
    pos, neg = labels == 1, labels == 0
    return {
        "n": labels.size,
        "auc": roc_auc(score, labels),
        "tpr": float(flagged[pos].mean()) if pos.any() else float("nan"),
        "fpr": float(flagged[neg].mean()) if neg.any() else float("nan"),
        "no_evidence": float((matched == 0).mean()),
        "no_evidence_benign": float((matched[neg] == 0).mean()) if neg.any() else float("nan"),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--corpus", default=str(cf.DEFAULT_CORPUS))
    parser.add_argument("--out", default=str(cf.TABLE_BIN))
    parser.add_argument("--no-write", action="store_true", help="train and report only")
    args = parser.parse_args()

    rows = cf.load_corpus(args.corpus)
    dev_mask = np.array([cf.is_dev(r["text"]) for r in rows])
    labels = np.array([r["label"] for r in rows])
    sources = np.array([r["source"] for r in rows])
    hasher = cf.Hasher()
    feats = hasher.feature_lists([r["text"] for r in rows])
    tr = np.flatnonzero(~dev_mask)
    dv = np.flatnonzero(dev_mask)
    print(f"corpus: {len(rows)} texts; training set {tr.size} "
          f"({int(labels[tr].sum())} manipulation, {int((labels[tr] == 0).sum())} benign); "
          f"dev set {dv.size}")

    model = train([feats[i] for i in tr], labels[tr], sources[tr])
    f = figures(model, [feats[i] for i in dv], labels[dv])
    print(f"dev: ROC AUC {f['auc']:.4f}  TPR {f['tpr']:.4f}  FPR {f['fpr']:.4f}  "
          f"no evidence {f['no_evidence']:.4f} (benign {f['no_evidence_benign']:.4f})")

    if not args.no_write:
        data = cf.table_bytes(model.hashes, model.idf, model.coef)
        out = cf.pathlib.Path(args.out)
        out.parent.mkdir(parents=True, exist_ok=True)
        out.write_bytes(data)
        print(f"wrote {out} ({len(data)} bytes)")
        if out.resolve() == cf.TABLE_BIN.resolve():
            for tool in ("gen_classifier_model.py", "gen_classifier_guard.py"):
                subprocess.run([sys.executable, str(cf.ROOT / "tools" / "gen" / tool)], check=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
