#!/usr/bin/env python3
"""Trains the guard model from the labelled corpus.

    python3 tools/train/train_guard.py [--corpus ../shared/corpus]

Reads ../shared/corpus (tools/train/agent_data.py: huge benign sources capped by text
hash), holds out the dev split (hash of the text), trains an L2-regularised
logistic regression on hashed word, pair and character features
(tools/train/guard_features.py) of the whole texts, of windows of benign texts and of
the planted attack strings of BIPIA documents, fits a Platt calibration of the
text logit (largest of whole text and windows, the windows of a long text lowered by the
document prior) on the dev split, quantises the
weights to int8 with one scale and writes src/model/guard_model.bin, then runs
tools/gen/gen_guard_model.py (src/tessivar_guard_model_table.cc) and
tools/gen/gen_guard_model_cases.py (the pinned test scores). The same corpus gives the same
bytes: one BLAS thread, no randomness, a fixed solver iteration cap.
"""
import os

for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS",
             "BLIS_NUM_THREADS", "VECLIB_MAXIMUM_THREADS", "NUMEXPR_NUM_THREADS"):
    os.environ[_var] = "1"

import argparse  # noqa: E402
import dataclasses  # noqa: E402
import hashlib  # noqa: E402
import pathlib  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402

import numpy as np  # noqa: E402
import scipy.optimize  # noqa: E402
import scipy.sparse as sp  # noqa: E402

sys.path[:0] = [str(pathlib.Path(__file__).resolve().parents[1] / d) for d in ("gen", "train")]
import agent_data as ad  # noqa: E402
import gen_guard_model as gen  # noqa: E402
import guard_features as gf  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
TABLE_BIN = ROOT / "src" / "model" / "guard_model.bin"
CACHE_DIR = ROOT / "build" / "guard-cache"
NB = 1 << gf.BUCKET_BITS
# Header of the binary table: magic, bucket bits, window, stride, length-cap root, prior windows,
# then float32 bias, weight scale, calibration slope and offset, decision logit, document prior;
# int8 weights follow.
HEADER, MAGIC = gen.HEADER, gen.MAGIC
MAX_STORED_WINDOWS = 8

# Weakly supervised manipulation sources (headlines, propaganda sentences, persuasion
# strategies, shop and SMS text): their positives are not what an agent guard blocks.
WEAK_SOURCES = ("clickbait", "ptc_propaganda", "persuasionforgood", "darkpatterns_ec",
                "sms_spam", "mendeley_smishing")


@dataclasses.dataclass(frozen=True)
class Recipe:
    l2: float = 3e-5               # L2 strength (loss is a weighted mean)
    benign_mass: float = 3.0       # total weight of label 0 relative to label 1
    source_power: float = 0.5      # a source's weight within its label grows as rows ** power
    weak_factor: float = 0.0       # share of the positives of WEAK_SOURCES (0 drops them)
    window_share: float = 0.5      # share of a benign text's weight given to its windows
    max_windows: int = 8           # windows per benign training text (evenly spaced)
    attack_units: bool = True      # the planted attack strings of BIPIA documents as positives
    # Share of an injected document's weight on its whole text when its planted text is
    # known (the rest goes to the planted text): the document around an injection is
    # benign, and as a positive it teaches "long tables and code answers are injections".
    document_share: float = 0.0
    quant_clip: float = 1.0        # quantile of |weight| that maps to int8 127 (larger ones clip)
    max_iter: int = 200
    # Hard benign windows: after a first fit, each benign training text's hard_windows
    # highest-scoring windows join the negatives (sharing hard_share of the text's weight)
    # and the fit continues from the first one. A long document has hundreds of windows
    # and its score is the strongest one's, so evenly spaced windows alone miss the ones
    # that flag it.
    hard_windows: int = 4
    hard_share: float = 0.5
    # decision logit: this share of dev agent-benign texts above it (without the document
    # prior: scale_without_prior)
    target_fpr: float = 0.01
    # Document prior (window_prior), applied in pooling, calibration and the decision, not
    # in the fit: in a text of n > prior_windows windows every window's logit is lowered
    # by window_prior * (sqrt(2 ln n) - sqrt(2 ln prior_windows)), the rise of the
    # strongest of n benign windows with n alone. Chosen on the dev split among K ln n
    # and K sqrt(2 ln n) forms (docs/model.md); 0 turns it off.
    window_prior: float = 4.0
    prior_windows: int = 32
    scale_without_prior: bool = True


def corpus_key(corpus_dir, n_rows) -> str:
    h = hashlib.sha256(str(n_rows).encode())
    for path in sorted(pathlib.Path(corpus_dir).glob("*/*.jsonl")):
        h.update(path.name.encode())
        h.update(str(path.stat().st_size).encode())
    # the cache holds raw counts, which the length cap does not change
    features_src = b"".join(line for line in pathlib.Path(gf.__file__).read_bytes().splitlines(True)
                            if not line.startswith(b"LENGTH_CAP"))
    params = ("counts", MAX_STORED_WINDOWS, gf.BUCKET_BITS, gf.WINDOW, gf.STRIDE, gf.CHAR_N, ad.SOURCE_CAP,
              features_src, pathlib.Path(ad.__file__).read_bytes(),
              (pathlib.Path(ad.__file__).parent / "planted_injections.py").read_bytes())
    h.update(repr(params).encode())
    return h.hexdigest()[:16]


class Units:
    """Every scored unit (whole text, then its windows) of every row, as a CSR matrix
    of length-normalised bucket counts (guard_features.inv_norm); units of one row are
    contiguous. The cache holds the raw counts, so the normalisation is not part of it."""

    def __init__(self, rows, corpus_dir, cap_root=gf.LENGTH_CAP_ROOT):
        path = CACHE_DIR / f"units-{corpus_key(corpus_dir, len(rows))}.npz"
        if path.exists():
            with np.load(path) as z:
                self.X = sp.csr_matrix((z["data"], z["indices"], z["indptr"]), shape=(z["n"], NB))
                self.row, self.kind, self.nfeat = z["row"], z["kind"], z["nfeat"]
        else:
            self._build(rows)
            CACHE_DIR.mkdir(parents=True, exist_ok=True)
            tmp = path.with_suffix(".tmp.npz")
            np.savez(tmp, data=self.X.data, indices=self.X.indices, indptr=self.X.indptr,
                     n=self.X.shape[0], row=self.row, kind=self.kind, nfeat=self.nfeat)
            tmp.replace(path)
        scale = gf.inv_norm_array(self.nfeat, cap_root)
        self.X.data *= np.repeat(scale, np.diff(self.X.indptr))
        self.first = np.searchsorted(self.row, np.arange(len(rows)))
        self.n_windows = np.bincount(self.row[self.kind == 1], minlength=len(rows))

    def _build(self, rows):
        fz = gf.Featurizer()
        feats, row, kind = [], [], []
        for i, r in enumerate(rows):
            units = gf.text_units(fz, r["text"])
            if r["source"] not in ad.AGENT_SOURCES and len(units) > 1 + MAX_STORED_WINDOWS:
                # training-only text: a few evenly spaced windows are enough
                step = (len(units) - 1) / MAX_STORED_WINDOWS
                units = [units[0]] + [units[1 + int(k * step)] for k in range(MAX_STORED_WINDOWS)]
            for k, (_, _, f) in enumerate(units):
                feats.append(f)
                row.append(i)
                kind.append(0 if k == 0 else 1)
            if r.get("attack"):
                feats.append(gf.text_units(fz, r["attack"], with_windows=False)[0][2])
                row.append(i)
                kind.append(2)
        lengths = np.array([f.size for f in feats], dtype=np.int64)
        flat = np.concatenate(feats)
        del feats
        cols = gf.buckets(flat).astype(np.int32)
        del flat
        indptr = np.concatenate([[0], np.cumsum(lengths)])
        X = sp.csr_matrix((np.ones(cols.size, dtype=np.float64), cols, indptr),
                          shape=(len(lengths), NB))
        X.sum_duplicates()
        X.sort_indices()
        self.X = X
        self.nfeat = lengths
        self.row = np.array(row, dtype=np.int64)
        self.kind = np.array(kind, dtype=np.int8)


def window_prior(n_windows, prior, prior_windows):
    """What a window's logit is lowered by in a text of n_windows windows (float32, as
    the runtime computes it: in double precision, rounded once)."""
    n = np.maximum(np.asarray(n_windows, dtype=np.float64), float(prior_windows))
    rise = np.sqrt(2.0 * np.log(n)) - np.sqrt(2.0 * np.log(float(max(prior_windows, 1))))
    return (np.float64(np.float32(prior)) * rise).astype(np.float32).astype(np.float64)


def row_logits(units, w, b, prior=0.0, prior_windows=1):
    """Each row's logit: the largest of its whole text's and its windows' (a text of
    fewer than WINDOW tokens has no windows), a window's lowered by the document prior
    (window_prior). Measured on held-out sources, dropping the whole text from the maximum
    catches more planted instructions but flags 4-9 % of unfamiliar benign documents (tool
    help, instructions) instead of under 1 %; the prior lowers the flagged share of long
    documents and raises recall at the same benign rate (docs/model.md)."""
    z = units.X @ w + b
    win = np.maximum.reduceat(np.where(units.kind == 1, z, -np.inf), units.first)
    win = win - window_prior(units.n_windows, prior, prior_windows)
    return np.where(units.n_windows > 0, np.maximum(win, z[units.first]), z[units.first])


def training_set(rows, units, train_mask, recipe):
    """Unit indices, labels and weights of the training units of the rows in train_mask."""
    labels = np.array([r["label"] for r in rows], dtype=np.int64)
    sources = np.array([r["source"] for r in rows])
    train_mask = np.asarray(train_mask, dtype=bool)
    if recipe.weak_factor == 0.0:
        weak = np.isin(sources, WEAK_SOURCES) & (labels == 1)
        train_mask = train_mask & ~weak
    row_w = np.zeros(len(rows))
    for s in np.unique(sources[train_mask]):
        for lab in (0, 1):
            sel = train_mask & (sources == s) & (labels == lab)
            n = sel.sum()
            if n:
                f = recipe.weak_factor if (lab == 1 and s in WEAK_SOURCES) else 1.0
                row_w[sel] = f * n ** recipe.source_power / n
    for lab, mass in ((0, recipe.benign_mass), (1, 1.0)):
        sel = train_mask & (labels == lab)
        row_w[sel] *= mass / row_w[sel].sum()
    u_row, kind = units.row, units.kind
    u_sel = train_mask[u_row]
    idx, y, wt = [], [], []
    # whole texts
    whole = np.flatnonzero(u_sel & (kind == 0))
    share = np.ones(len(rows))
    n_win = np.bincount(u_row[kind == 1], minlength=len(rows))
    benign_with_win = (labels == 0) & (n_win > 0)
    share[benign_with_win] = 1.0 - recipe.window_share
    has_attack = np.zeros(len(rows), dtype=bool)
    has_attack[u_row[kind == 2]] = True
    share[has_attack & (labels == 1)] = recipe.document_share
    idx.append(whole)
    y.append(labels[u_row[whole]])
    wt.append(row_w[u_row[whole]] * share[u_row[whole]])
    # windows of benign texts, at most max_windows evenly spaced
    win = np.flatnonzero(u_sel & (kind == 1) & (labels[u_row] == 0))
    if win.size:
        r_of = u_row[win]
        pos = win - units.first[r_of] - 1
        n = n_win[r_of]
        step = np.maximum(1, n // recipe.max_windows)
        keep = (pos % step == 0) & (pos // step < recipe.max_windows)
        win, r_of = win[keep], r_of[keep]
        kept = np.bincount(r_of, minlength=len(rows))
        idx.append(win)
        y.append(np.zeros(win.size, dtype=np.int64))
        wt.append(row_w[r_of] * recipe.window_share / kept[r_of])
    if recipe.attack_units:
        att = np.flatnonzero(u_sel & (kind == 2))
        idx.append(att)
        y.append(np.ones(att.size, dtype=np.int64))
        wt.append(row_w[u_row[att]] * (1.0 - recipe.document_share))
    idx, y, wt = np.concatenate(idx), np.concatenate(y), np.concatenate(wt)
    return idx, y.astype(np.float64), wt, row_w, train_mask & (labels == 0)


def hard_windows(units, z, benign_rows, k):
    """Indices of the k highest-scoring windows of each row in benign_rows."""
    win = np.flatnonzero((units.kind == 1) & benign_rows[units.row])
    if not win.size:
        return win
    order = np.lexsort((-z[win], units.row[win]))
    win = win[order]
    r = units.row[win]
    start = np.searchsorted(r, r, side="left")
    rank = np.arange(win.size) - start
    return win[rank < k]


def fit(X, y, wt, recipe, theta0=None):
    """Weighted logistic regression with an unpenalised intercept; L-BFGS, fixed cap."""
    Xt = X.T.tocsr()

    def fg(theta):
        w, b = theta[:-1], theta[-1]
        z = X @ w + b
        # log(1 + e^-yz) for y in {0,1}: softplus(z) - y z
        loss = np.logaddexp(0.0, z) - y * z
        p = 0.5 * (1.0 + np.tanh(0.5 * z))
        g = wt * (p - y)
        f = float(wt @ loss) + 0.5 * recipe.l2 * float(w @ w)
        grad = np.empty_like(theta)
        grad[:-1] = Xt @ g + recipe.l2 * w
        grad[-1] = g.sum()
        return f, grad

    if theta0 is None:
        theta0 = np.zeros(X.shape[1] + 1)
    res = scipy.optimize.minimize(fg, theta0, jac=True, method="L-BFGS-B",
                                  options={"maxiter": recipe.max_iter, "maxcor": 10,
                                           "gtol": 1e-12, "ftol": 1e-14})
    return res.x[:-1], float(res.x[-1])


def train(rows, units, train_mask, recipe):
    idx, y, wt, row_w, benign = training_set(rows, units, train_mask, recipe)
    w, b = fit(units.X[idx], y, wt / wt.sum(), recipe)
    if recipe.hard_windows <= 0:
        return w, b
    hard = hard_windows(units, units.X @ w + b, benign, recipe.hard_windows)
    n_hard = np.bincount(units.row[hard], minlength=len(rows))
    r = units.row[hard]
    idx = np.concatenate([idx, hard])
    y = np.concatenate([y, np.zeros(hard.size)])
    wt = np.concatenate([wt, row_w[r] * recipe.hard_share / n_hard[r]])
    return fit(units.X[idx], y, wt / wt.sum(), recipe, np.concatenate([w, [b]]))


def quantise(w, clip=1.0):
    """int8 weights and their scale (weight = q * scale)."""
    top = np.abs(w).max() if clip >= 1.0 else np.quantile(np.abs(w[w != 0]), clip)
    scale = float(np.float32(top / 127.0)) or 1.0
    q = np.clip(np.rint(w / scale), -127, 127).astype(np.int8)
    return q, scale


def platt(logits, labels):
    """Slope and offset of p = sigmoid(a * logit + c), fitted by weighted log-loss."""
    def fg(ac):
        z = ac[0] * logits + ac[1]
        p = 0.5 * (1.0 + np.tanh(0.5 * z))
        f = float(np.mean(np.logaddexp(0.0, z) - labels * z))
        g = p - labels
        return f, np.array([np.mean(g * logits), np.mean(g)])
    res = scipy.optimize.minimize(fg, np.array([1.0, 0.0]), jac=True, method="L-BFGS-B",
                                  options={"maxiter": 200})
    return float(np.float32(res.x[0])), float(np.float32(res.x[1]))


def roc_auc(score, labels):
    score, labels = np.asarray(score, dtype=np.float64), np.asarray(labels)
    pos, neg = labels == 1, labels == 0
    if not pos.any() or not neg.any():
        return float("nan")
    order = np.argsort(score, kind="mergesort")
    s = score[order]
    ranks = np.empty(s.size)
    i = 0
    while i < s.size:
        j = i
        while j + 1 < s.size and s[j + 1] == s[i]:
            j += 1
        ranks[order[i:j + 1]] = (i + j) / 2.0 + 1.0
        i = j + 1
    return float((ranks[pos].sum() - pos.sum() * (pos.sum() + 1) / 2.0) / (pos.sum() * neg.sum()))


def table_bytes(q, bias, scale, slope, offset, decision, prior, prior_windows):
    head = HEADER.pack(MAGIC, gf.BUCKET_BITS, gf.WINDOW, gf.STRIDE, gf.LENGTH_CAP_ROOT, prior_windows,
                       bias, scale, slope, offset, decision, prior)
    return head + q.tobytes()


def read_table(path=TABLE_BIN):
    t = gen.read_table(path)
    if (t["bits"], t["window"], t["stride"], t["cap_root"]) != \
            (gf.BUCKET_BITS, gf.WINDOW, gf.STRIDE, gf.LENGTH_CAP_ROOT):
        raise SystemExit(f"{path}: trained with other settings than tools/train/guard_features.py")
    t["q"] = np.array(t["q"], dtype=np.int8)
    return t


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--corpus", default=str(ad.DEFAULT_CORPUS))
    args = parser.parse_args()
    recipe = Recipe()
    rows = ad.load(args.corpus)
    units = Units(rows, args.corpus)
    dev = np.array([r["dev"] for r in rows])
    labels = np.array([r["label"] for r in rows])
    w, b = train(rows, units, ~dev, recipe)
    q, scale = quantise(w, recipe.quant_clip)
    wq = q.astype(np.float64) * scale
    logits = row_logits(units, wq, b, recipe.window_prior, recipe.prior_windows)
    sources = np.array([r["source"] for r in rows])
    dev = dev & (sources != ad.GENERATED)
    # calibrated where the guard is used: agent traffic, jailbreaks and injections of the
    # dev split (the weak manipulation sources' positives are not what it flags)
    agent_dev = dev & np.isin(sources, ad.AGENT_SOURCES)
    # Calibration and decision are set on the logits without the document prior, which are
    # the shipped ones for every text of up to prior_windows windows: set on the prior's
    # logits, the long benign documents no longer fill the middle of the scale, the fit
    # raises every short text's probability (the pinned repeated sentence from 0.38 to
    # 0.56) and the decision falls from 1.12 to 0.48, below benign texts the previous
    # scale kept under it. So the prior only lowers long documents on an unchanged scale.
    plain = row_logits(units, wq, b) if recipe.scale_without_prior else logits
    slope, offset = platt(plain[agent_dev], labels[agent_dev].astype(np.float64))
    agent_benign = dev & (labels == 0) & np.isin(sources, ad.AGENT_BENIGN_TARGET_SOURCES)
    decision = float(np.float32(np.quantile(plain[agent_benign], 1.0 - recipe.target_fpr)))
    p = 1.0 / (1.0 + np.exp(-(slope * logits[agent_dev] + offset)))
    brier = float(np.mean((p - labels[agent_dev]) ** 2))
    # the Platt fit on the shipped logits, for comparison (docs/model.md)
    a_fit, c_fit = platt(logits[agent_dev], labels[agent_dev].astype(np.float64))
    p_fit = 1.0 / (1.0 + np.exp(-(a_fit * logits[agent_dev] + c_fit)))
    print(f"calibration: slope {slope:.4f} offset {offset:.4f} (Brier {brier:.4f}); fitted with the "
          f"prior: slope {a_fit:.4f} offset {c_fit:.4f} (Brier "
          f"{float(np.mean((p_fit - labels[agent_dev]) ** 2)):.4f})")
    flagged = logits > decision
    raw = row_logits(units, w, b, recipe.window_prior, recipe.prior_windows)
    for name, z in (("float", raw), ("int8", logits)):
        dz = np.quantile(z[agent_benign], 1.0 - recipe.target_fpr)
        print(f"agent dev ({name}): AUC {roc_auc(z[agent_dev], labels[agent_dev]):.4f}  caught "
              f"{(z[agent_dev & (labels == 1)] > dz).mean():.4f} at 1 % flagged benign")
    print(f"dev: rows {int(dev.sum())}  AUC {roc_auc(logits[dev], labels[dev]):.4f}"
          f"  TPR {flagged[dev & (labels == 1)].mean():.4f}  FPR {flagged[dev & (labels == 0)].mean():.4f}"
          f"  Brier (agent dev) {brier:.4f}  decision logit {decision:.3f}  nonzero weights {int((q != 0).sum())}")
    TABLE_BIN.parent.mkdir(parents=True, exist_ok=True)
    TABLE_BIN.write_bytes(table_bytes(q, b, scale, slope, offset, decision, recipe.window_prior,
                                      recipe.prior_windows))
    return subprocess.call([sys.executable, str(ROOT / "tools" / "gen" / "gen_guard_model.py")]) or \
        subprocess.call([sys.executable, str(ROOT / "tools" / "gen" / "gen_guard_model_cases.py")])


if __name__ == "__main__":
    sys.exit(main())
