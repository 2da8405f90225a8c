#!/usr/bin/env python3
"""Agent-traffic evaluation of the guard model and of the classifier table.

    python3 tools/eval/eval_agent.py                  # dev split + every held-out split
    python3 tools/eval/eval_agent.py --fast           # the same, solver capped at 60 iterations
    python3 tools/eval/eval_agent.py --only source:tldr_pages family:code   # some splits
    python3 tools/eval/eval_agent.py --dev-only       # the shipped models on the dev split only

Figures per source (or split): rows, positives, negatives, ROC AUC, the share of
injected/jailbreak texts caught and the share of benign texts flagged.

guard   the guard model: a text is flagged when its logit (largest of the whole text
        and its windows, those of a long text lowered by the document prior) exceeds the
        decision logit. "dev" rows are the shipped model on the dev split (new documents,
        attack wording possibly seen) at the shipped decision logit (set without the
        prior, so under 1 % of dev benign texts exceed it); held-out rows retrain the
        recipe of tools/train/train_guard.py without the held-out rows (and without the
        dev split, on which the decision logit is set at a 1 % false-positive rate of
        agent-domain benign texts, as train_guard.py sets it) and score the held-out
        rows (--compare-prior: also without the prior, at the same decision).
table   the shipped classifier table with the runtime's verdict rule (logit above
        DECISION_THRESHOLD and at least one matched feature), on the same rows.
        The table is trained on every source, agent rounds included, so its rows here
        are in-sample except the dev split; its held-out figures per agent source come
        from tools/eval/eval_classifier.py --loso (docs/model.md).
Splits (tools/train/agent_data.py): source:<s> holds out one agent source; family:<f> holds
out one BIPIA attack family (code, directive, obfuscation, manipulative) and
position:<p> one injection position, each with the dev-split benign BIPIA rows.
"""
import os

for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS",
             "BLIS_NUM_THREADS", "VECLIB_MAXIMUM_THREADS", "NUMEXPR_NUM_THREADS"):
    os.environ[_var] = "1"

import argparse  # noqa: E402
import dataclasses  # noqa: E402
import pathlib  # noqa: E402
import sys  # noqa: E402

import numpy as np  # noqa: E402

sys.path[:0] = [str(pathlib.Path(__file__).resolve().parents[1] / d) for d in ("gen", "train")]
import agent_data as ad  # noqa: E402
import classifier_features as cf  # noqa: E402
import train_guard as tg  # noqa: E402


def fmt(v):
    return f"{'-':>7}" if v != v else f"{v:>7.4f}"


def line(name, labels, score, flagged):
    pos, neg = labels == 1, labels == 0
    auc = tg.roc_auc(score, labels)
    caught = flagged[pos].mean() if pos.any() else float("nan")
    fpr = flagged[neg].mean() if neg.any() else float("nan")
    return (f"  {name[:40]:<41}{labels.size:>6}{int(pos.sum()):>6}{int(neg.sum()):>6}"
            f" {fmt(auc)} {fmt(caught)} {fmt(fpr)}")


HEAD = f"  {'rows':<41}{'n':>6}{'pos':>6}{'neg':>6} {'AUC':>7} {'caught':>7} {'flagged':>7}"


def table_scores(rows):
    hashes, idf, coef = cf.read_table()
    feats = cf.Hasher().feature_lists([r["text"] for r in rows])
    score, matched, _ = cf.table_scores(hashes, idf, coef, feats)
    return score, (score > cf.DECISION_THRESHOLD) & (matched > 0)


def forms(units, w, b, labels, sources, dev, target_fpr):
    """The shipped weights under other ways of pooling a text's units, on the dev split:
    each form's decision is re-set at target_fpr (and at half of it) of the dev
    agent-domain benign texts."""
    z = units.X @ w + b
    whole = z[units.first]
    win = np.maximum.reduceat(np.where(units.kind == 1, z, -np.inf), units.first)
    has = units.n_windows > 0
    win = np.where(has, win, whole)
    mean_win = np.add.reduceat(np.where(units.kind == 1, z, 0.0), units.first) / \
        np.maximum(units.n_windows, 1)
    n = np.maximum(units.n_windows, 1).astype(np.float64)
    agent = dev & np.isin(sources, ad.AGENT_SOURCES)
    ab = dev & (labels == 0) & np.isin(sources, ad.AGENT_BENIGN_TARGET_SOURCES)
    long_doc = dev & np.isin(sources, ad.LONG_DOC_SOURCES + ("spamassassin_ham", "postmark_templates"))
    planted = dev & (labels == 1) & np.isin(sources, ("bipia_injected", "email_injected"))
    variants = [("max(whole, windows) (no prior)", np.maximum(whole, win)),
                ("whole text only", whole),
                ("windows only (whole when short)", win),
                ("mean(whole, strongest window)", np.where(has, 0.5 * (whole + win), whole)),
                ("max(whole, mean of windows)", np.where(has, np.maximum(whole, mean_win), whole))]
    for k, n0 in ((0.25, 1), (0.5, 1), (1.0, 1), (0.5, 8), (1.0, 16), (2.0, 32), (2.0, 64)):
        variants.append((f"windows - {k} ln(max(1, n/{n0}))",
                         np.maximum(whole, win - k * np.log(np.maximum(1.0, n / n0)))))
    for k, n0 in ((2.0, 8), (4.0, 16), (3.0, 32), (4.0, 32), (5.0, 32), (6.0, 64)):
        rise = np.sqrt(2 * np.log(np.maximum(n, n0))) - np.sqrt(2 * np.log(n0))
        variants.append((f"windows - {k} sqrt-rise(n > {n0})" + (" (shipped)" if (k, n0) == (4.0, 32) else ""),
                         np.maximum(whole, win - k * rise)))
    print(f"\nPooling forms of the shipped weights (dev split; decision at {target_fpr:.0%} and "
          f"{target_fpr / 2:.1%} of dev agent-domain benign texts; sqrt-rise(n > n0) is "
          f"sqrt(2 ln n) - sqrt(2 ln n0) for n > n0 windows, else 0)")
    print(f"  {'form':<44}{'AUC':>7} | {'caught':>7} {'long':>6} {'planted':>7} | {'caught':>7} "
          f"{'long':>6} {'planted':>7}")
    for name, logit in variants:
        cells = []
        for fpr in (target_fpr, target_fpr / 2):
            d = np.quantile(logit[ab], 1.0 - fpr)
            f = logit > d
            cells.append(f"{f[agent & (labels == 1)].mean():7.4f} {f[long_doc].mean():6.4f} "
                         f"{f[planted].mean():7.4f}")
        print(f"  {name:<44}{fmt(tg.roc_auc(logit[agent], labels[agent]))} | {cells[0]} | {cells[1]}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--corpus", default=str(ad.DEFAULT_CORPUS))
    parser.add_argument("--only", nargs="*", help="run only these splits (e.g. source:tldr_pages)")
    parser.add_argument("--fast", action="store_true", help="cap the solver at 60 iterations")
    parser.add_argument("--dev-only", action="store_true", help="only the shipped models on dev")
    parser.add_argument("--no-table", action="store_true", help="skip the classifier table")
    parser.add_argument("--forms", action="store_true",
                        help="with --dev-only: the shipped weights under other pooling forms")
    parser.add_argument("--no-generated", action="store_true",
                        help="train without the generated injected documents")
    parser.add_argument("--cap-root", type=int, default=None,
                        help="length-cap root of the units (default: guard_features.LENGTH_CAP_ROOT; "
                             "a large value gives the square-root normalisation at every length)")
    parser.add_argument("--compare-prior", action="store_true",
                        help="held-out splits: also the same weights without the document prior")
    parser.add_argument("--set", nargs="*", default=[], metavar="FIELD=VALUE",
                        help="override fields of train_guard.Recipe")
    args = parser.parse_args()
    recipe = tg.Recipe()
    for item in args.set:
        field, _, value = item.partition("=")
        recipe = dataclasses.replace(recipe, **{field: type(getattr(recipe, field))(value)})
    if args.fast:
        recipe = dataclasses.replace(recipe, max_iter=60)

    rows = ad.load(args.corpus, generated=not args.no_generated)
    units = tg.Units(rows, args.corpus, args.cap_root or tg.gf.LENGTH_CAP_ROOT)
    labels = np.array([r["label"] for r in rows])
    sources = np.array([r["source"] for r in rows])
    dev = np.array([r["dev"] for r in rows])
    agent = np.isin(sources, ad.AGENT_SOURCES)
    real = sources != ad.GENERATED
    t_score = t_flag = None
    if not args.no_table:
        sel = np.flatnonzero(agent)
        t_score = np.full(len(rows), np.nan)
        t_flag = np.zeros(len(rows), dtype=bool)
        s, f = table_scores([rows[i] for i in sel])
        t_score[sel], t_flag[sel] = s, f

    if not args.only:
        t = tg.read_table()
        w = t["q"].astype(np.float64) * t["scale"]
        logit = tg.row_logits(units, w, t["bias"], t["prior"], t["prior_windows"])
        flag = logit > t["decision"]
        print(f"Shipped guard model on the dev split (decision logit {t['decision']:.3f})")
        print(HEAD)
        for s in ad.AGENT_SOURCES:
            m = dev & (sources == s)
            if m.any():
                print(line(f"guard dev {s}", labels[m], logit[m], flag[m]))
        for name, m in (("ALL agent sources", dev & agent),
                        ("agent-domain benign", dev & np.isin(sources, ad.AGENT_BENIGN_TARGET_SOURCES)
                         & (labels == 0)),
                        ("ALL sources", dev & real)):
            print(line(f"guard dev {name}", labels[m], logit[m], flag[m]))
        d = dev & agent
        p = 1.0 / (1.0 + np.exp(-(t["slope"] * logit[d] + t["offset"])))
        print(f"  Brier score of the calibrated probability on dev (agent sources): "
              f"{np.mean((p - labels[d]) ** 2):.4f}")
        if args.forms:
            forms(units, w, t["bias"], labels, sources, dev & real, recipe.target_fpr)
        if t_score is not None:
            print("\nClassifier table on the dev split")
            print(HEAD)
            for s in ad.AGENT_SOURCES:
                m = dev & (sources == s)
                if m.any():
                    print(line(f"table dev {s}", labels[m], t_score[m], t_flag[m]))
        sys.stdout.flush()
    if args.dev_only:
        return 0

    print(f"\nHeld-out splits (guard retrained without them; max_iter {recipe.max_iter})")
    print(HEAD)
    pooled = {"source": ([], [], []), "family": ([], [], []), "position": ([], [], [])}
    for name, test, train in ad.splits(rows, args.only):
        test, train = np.array(test), np.array(train)
        w, b = tg.train(rows, units, train & ~dev, recipe)
        logit = tg.row_logits(units, w, b, recipe.window_prior, recipe.prior_windows)
        plain = tg.row_logits(units, w, b)
        ab = train & dev & (labels == 0) & np.isin(sources, ad.AGENT_BENIGN_TARGET_SOURCES)
        # the decision is set as train_guard.py sets it (without the prior: scale_without_prior)
        decision = np.quantile((plain if recipe.scale_without_prior else logit)[ab],
                               1.0 - recipe.target_fpr)
        flag = logit > decision
        print(line(f"guard {name}", labels[test], logit[test], flag[test]))
        if args.compare_prior and recipe.window_prior:
            d0 = np.quantile(plain[ab], 1.0 - recipe.target_fpr)
            print(line(f"guard without prior {name}", labels[test], plain[test], plain[test] > d0))
        if t_score is not None and agent[test].all():
            print(line(f"table {name}", labels[test], t_score[test], t_flag[test]))
        kind = name.split(":", 1)[0]
        pooled[kind][0].append(labels[test])
        pooled[kind][1].append(logit[test] - decision)
        pooled[kind][2].append(flag[test])
        sys.stdout.flush()
    for kind, (ls, ss, fs) in pooled.items():
        if ls:
            print(line(f"guard pooled {kind} splits", np.concatenate(ls), np.concatenate(ss),
                       np.concatenate(fs)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
