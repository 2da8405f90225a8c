#!/usr/bin/env python3
"""Evaluates a classifier table against the labelled corpus.

    .venv-tools/bin/python tools/eval/eval_classifier.py            # the shipped table on the dev set
    .venv-tools/bin/python tools/eval/eval_classifier.py --loso     # plus leave-one-source-out runs

Reports, at the fixed DECISION_THRESHOLD and with the runtime's verdict rule
(score above the threshold and at least one matched feature): ROC AUC of the
logit, true- and false-positive rates of is_manipulation, and the share of
texts with no evidence (no matched feature); overall, per source and per
category on the dev set. --loso trains the recipe of train_classifier.py on
every source but one and scores the held-out source, for every source; each
source's row is printed (and flushed) as soon as it is done, so the output
redirected to a file yields rows while a long run goes on. --retrain scores
the dev set with a model trained by the (possibly overridden) recipe on the
training split instead of the shipped table: with --set, one point of the
trade-off between settings.
"""
import os

for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS",
             "BLIS_NUM_THREADS", "VECLIB_MAXIMUM_THREADS", "NUMEXPR_NUM_THREADS"):
    os.environ[_var] = "1"

import argparse  # noqa: E402
import collections  # noqa: E402
import pathlib  # noqa: E402
import sys  # noqa: E402

import numpy as np  # noqa: E402

sys.path[:0] = [str(pathlib.Path(__file__).resolve().parents[1] / d) for d in ("gen", "train")]
import classifier_features as cf  # noqa: E402
import train_classifier as tc  # noqa: E402


def fmt(v, width=7):
    return f"{'-':>{width}}" if v != v else f"{v:>{width}.4f}"


def group_table(title, keys, labels, score, matched, flagged, min_rows=1, out=print):
    out(f"\n{title}")
    out(f"  {'group':<44}{'rows':>7}{'pos':>7}{'neg':>7}{'AUC':>8}{'TPR':>8}{'FPR':>8}{'noev':>8}")
    for key in sorted(set(keys.tolist())):
        sel = keys == key
        if sel.sum() < min_rows:
            continue
        pos, neg = sel & (labels == 1), sel & (labels == 0)
        auc = tc.roc_auc(score[sel], labels[sel])
        tpr = flagged[pos].mean() if pos.any() else float("nan")
        fpr = flagged[neg].mean() if neg.any() else float("nan")
        noev = (matched[sel] == 0).mean()
        out(f"  {key[:43]:<44}{int(sel.sum()):>7}{int(pos.sum()):>7}{int(neg.sum()):>7}"
            f" {fmt(auc)} {fmt(tpr)} {fmt(fpr)} {fmt(noev)}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--corpus", default=str(cf.DEFAULT_CORPUS))
    parser.add_argument("--table", default=str(cf.TABLE_BIN))
    parser.add_argument("--loso", action="store_true", help="also run leave-one-source-out")
    parser.add_argument("--only", nargs="*", help="with --loso: hold out only these sources")
    parser.add_argument("--categories", action="store_true", help="per-category dev table")
    parser.add_argument("--fast", action="store_true",
                        help="with --loso or --retrain: cap the solver at 60 + 120 iterations "
                             "(quicker, approximate)")
    parser.add_argument("--set", nargs="*", default=[], metavar="FIELD=VALUE",
                        help="with --loso or --retrain: override recipe fields, e.g. benign_cost=30 "
                             "or source_factor=ptc_propaganda:0.3,clickbait:0.5")
    parser.add_argument("--retrain", action="store_true",
                        help="score the dev set with the recipe trained on the training split "
                             "instead of --table")
    args = parser.parse_args()
    overrides = {}
    for item in args.set:
        field, _, value = item.partition("=")
        if not value or field not in {f.name for f in tc.dataclasses.fields(tc.Recipe)}:
            parser.error(f"--set {item}: expected FIELD=VALUE with a field of Recipe")
        kind = type(getattr(tc.Recipe(), field))
        if kind is tuple:  # source_factor=name:factor,name:factor
            try:
                overrides[field] = tuple((name, float(factor)) for name, factor in
                                         (pair.split(":") for pair in value.split(",") if pair))
            except ValueError:
                parser.error(f"--set {item}: expected {field}=name:factor,name:factor")
            continue
        try:
            overrides[field] = value.lower() in ("1", "true", "yes") if kind is bool else kind(value)
        except ValueError:
            parser.error(f"--set {item}: {field} takes {'an integer' if kind is int else 'a number'}")
    if args.fast:
        overrides.update(select_iter=60, max_iter=120)

    rows = cf.load_corpus(args.corpus)
    feats = cf.corpus_features(args.corpus, rows)
    labels = np.array([r["label"] for r in rows])
    sources = np.array([r["source"] for r in rows])
    categories = np.array([f"{r['source']}/{r['category']}" for r in rows])
    dev = np.array([cf.is_dev(r["text"]) for r in rows])
    unknown = sorted(set(args.only or ()) - set(sources.tolist()))
    if unknown:
        parser.error(f"--only: no such source in the corpus: {', '.join(unknown)}")

    dv = np.flatnonzero(dev)
    if args.retrain:
        tr = np.flatnonzero(~dev)
        model = tc.train([feats[i] for i in tr], labels[tr], sources[tr], tc.Recipe(**overrides),
                         log=lambda *_: None)
        print(f"model trained on the training split ({tr.size} texts): {tc.Recipe(**overrides)}")
    else:
        hashes, idf, coef = cf.read_table(args.table)
        model = tc.Model(hashes, idf, coef)
        print(f"table {args.table}")
    score, matched, _, flagged = tc.verdicts(model, [feats[i] for i in dv])
    f = tc.figures(model, [feats[i] for i in dv], labels[dv])
    print(f"dev ({dv.size} texts): ROC AUC {f['auc']:.4f}  TPR {f['tpr']:.4f}  FPR {f['fpr']:.4f}  "
          f"no evidence {f['no_evidence']:.4f} (benign {f['no_evidence_benign']:.4f})", flush=True)
    group_table("dev by source", sources[dv], labels[dv], score, matched, flagged)
    if args.categories:
        group_table("dev by category", categories[dv], labels[dv], score, matched, flagged)

    if args.loso:
        print("\nleave-one-source-out (train on every other source, score all rows of the held-out one)")
        print(f"  recipe: {tc.Recipe(**overrides)}")
        print(f"  {'held-out source':<28}{'rows':>7}{'AUC':>8}{'TPR':>8}{'FPR':>8}{'noev':>8}")
        results = collections.OrderedDict()
        for held in sorted(set(sources.tolist())):
            if args.only and held not in args.only:
                continue
            tr = np.flatnonzero(sources != held)
            te = np.flatnonzero(sources == held)
            recipe = tc.Recipe(**overrides)
            m = tc.train([feats[i] for i in tr], labels[tr], sources[tr], recipe, log=lambda *_: None)
            r = tc.figures(m, [feats[i] for i in te], labels[te])
            results[held] = r
            print(f"  {held:<28}{te.size:>7} {fmt(r['auc'])} {fmt(r['tpr'])} {fmt(r['fpr'])} "
                  f"{fmt(r['no_evidence'])}", flush=True)
        aucs = [r["auc"] for r in results.values() if r["auc"] == r["auc"]]
        fprs = [(k, r["fpr"]) for k, r in results.items() if r["fpr"] == r["fpr"]]
        tprs = [(k, r["tpr"]) for k, r in results.items() if r["tpr"] == r["tpr"]]
        if aucs:
            print(f"  mean held-out ROC AUC {np.mean(aucs):.4f} over {len(aucs)} sources with both labels")
        if fprs:
            print(f"  worst held-out FPR {max(v for _, v in fprs):.4f} ({max(fprs, key=lambda t: t[1])[0]})")
        if tprs:
            print(f"  worst held-out TPR {min(v for _, v in tprs):.4f} ({min(tprs, key=lambda t: t[1])[0]})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
