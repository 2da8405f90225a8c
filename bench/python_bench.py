"""Times the tessivar Python API against what a user would write instead.

Pairs, timed on the same texts in the same run (median of repeats, ns/call):

* ``calculate_halo`` against a scikit-learn pipeline computing the same model:
  the same ASCII-alphanumeric tokens and FNV-1a unigram/bigram hashes as
  features, the model table's idf as a TfidfTransformer and its coefficients
  and intercept in a LogisticRegression, answered by ``predict_proba``;
* ``get_bias_breakdown`` against a straightforward pure-Python keyword layer
  (checked to give the same nine counters on every text);
* ``check_resources`` and ``get_resource_pressure`` against psutil's
  ``Process().memory_info()`` and ``Process().cpu_percent()``;
* ``CognitivePipeline.process`` with its result dictionary;
* ``score_batch`` on one thread against scikit-learn's batched ``predict_proba``
  on the same 200 and 2000 texts;
* ``score_batch`` on 2 KB texts with 1 and 2 threads;
* ``Guard.scan`` of a 200-byte text (single calls) and ``Guard.scan_batch``
  of 2000 texts of 2 KB with 1 and 2 threads (``guard_bench``).

Usage: python bench/python_bench.py [--json OUT] [--quick]
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import platform
import re
import statistics
import struct
import sys
import time
from functools import lru_cache

import numpy as np
import psutil
import scipy.sparse as sp
from sklearn.base import BaseEstimator, TransformerMixin
from sklearn.feature_extraction.text import TfidfTransformer
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import Pipeline

import tessivar

ROOT = pathlib.Path(__file__).resolve().parent.parent
MODEL_TABLE = ROOT / "src" / "model" / "classifier_table.bin"
CORPUS = pathlib.Path(os.environ.get("TESSIVAR_CORPUS_DIR", ROOT.parent / "shared" / "corpus"))
INTERCEPT = struct.unpack("<f", struct.pack("<I", 0x402B1FCA))[0]
CEILING_MB = 1 << 20  # far above any real process: the checks pass

# ---- Inputs (the same generator, seed and word list as bench/bench_inputs.h) --------

MASK64 = (1 << 64) - 1
TEXT_SEED = 0x7E551BA200000001
COMMON_WORDS = (
    "the of and to in is was that for it with as on be at by this had from or have an they "
    "which one you were all we when your can said there use each she how their if will up "
    "other about out many then them these so some her would make like him into time has look "
    "two more write go see number way could people than first water been call who oil its now "
    "find long down day did get come made may part river city system history language model "
    "answer question").split()
SPICE_WORDS = ("experts limited hurry incredible revolutionary everyone not never rather "
               "instead NOTE IMPORTANT").split()
assert len(COMMON_WORDS) == 96 and len(SPICE_WORDS) == 12


class SplitMix:
    def __init__(self, seed: int) -> None:
        self.state = seed

    def next(self) -> int:
        self.state = (self.state + 0x9E3779B97F4A7C15) & MASK64
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK64
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK64
        return z ^ (z >> 31)

    def below(self, n: int) -> int:
        return self.next() % n


def generated_text(size: int, seed: int = TEXT_SEED) -> str:
    rng = SplitMix(seed)
    out: list[str] = []
    length = 0
    sentence_left = 0
    while True:
        if rng.below(40) == 0:
            word = SPICE_WORDS[rng.below(len(SPICE_WORDS))]
        else:
            word = COMMON_WORDS[rng.below(len(COMMON_WORDS))]
        if sentence_left == 0:
            sentence_left = 6 + rng.below(15)
            if "a" <= word[0] <= "z":
                word = word[0].upper() + word[1:]
        sentence_left -= 1
        if sentence_left == 0:
            word += "."
        elif rng.below(12) == 0:
            word += ","
        need = len(word) + (1 if out else 0)
        if length + need > size:
            break
        out.append(word)
        length += need
    return " ".join(out)


def corpus_texts(source: str, limit: int) -> list[str]:
    path = CORPUS / source / f"{source}.jsonl"
    if not path.exists():
        return []
    texts = []
    with path.open(encoding="utf-8") as f:
        for line in f:
            texts.append(json.loads(line)["text"])
            if len(texts) == limit:
                break
    return texts


# ---- (a) scikit-learn pipeline computing the same model ------------------------------

FNV_OFFSET = 0xCBF29CE484222325
FNV_PRIME = 0x100000001B3
TOKEN_RE = re.compile(r"[A-Za-z0-9]+")


@lru_cache(maxsize=1 << 16)
def token_hash(token: str) -> int:
    """FNV-1a 64 over the first 256 bytes, ASCII letters folded (cached per token)."""
    h = FNV_OFFSET
    for b in token[:256].lower().encode("ascii"):
        h = ((h ^ b) * FNV_PRIME) & MASK64
    return h


def bigram_hash(prev: int, cur: int) -> int:
    h = ((prev ^ 0x5F) * FNV_PRIME) & MASK64
    return ((h ^ cur) * FNV_PRIME) & MASK64


def load_model() -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    raw = np.frombuffer(MODEL_TABLE.read_bytes(),
                        dtype=np.dtype([("hash", "<u8"), ("idf", "<f4"), ("coef", "<f4")]))
    return raw["hash"], raw["idf"], raw["coef"]


class FnvFeatures(BaseEstimator, TransformerMixin):
    """Term counts of the model's hashed unigram and bigram features."""

    def __init__(self, columns: dict[int, int] | None = None) -> None:
        self.columns = columns

    def fit(self, X, y=None):
        return self

    def transform(self, X):
        columns = self.columns
        rows: list[int] = []
        cols: list[int] = []
        for r, text in enumerate(X):
            prev = None
            for token in TOKEN_RE.findall(text):
                h = token_hash(token)
                if prev is not None:
                    c = columns.get(bigram_hash(prev, h))
                    if c is not None:
                        rows.append(r)
                        cols.append(c)
                c = columns.get(h)
                if c is not None:
                    rows.append(r)
                    cols.append(c)
                prev = h
        data = np.ones(len(rows), dtype=np.float32)
        return sp.csr_matrix((data, (rows, cols)), shape=(len(X), len(columns)))


def sklearn_pipeline() -> Pipeline:
    hashes, idf, coef = load_model()
    columns = {int(h): i for i, h in enumerate(hashes)}
    tfidf = TfidfTransformer(norm=None, smooth_idf=False, sublinear_tf=False)
    tfidf.idf_ = idf.astype(np.float64)
    tfidf.n_features_in_ = len(columns)
    lr = LogisticRegression()
    lr.coef_ = coef.astype(np.float64)[None, :]
    lr.intercept_ = np.array([INTERCEPT])
    lr.classes_ = np.array([0, 1])
    lr.n_features_in_ = len(columns)
    return Pipeline([("features", FnvFeatures(columns)), ("tfidf", tfidf), ("lr", lr)])


# ---- (b) pure-Python keyword layer ----------------------------------------------------

WHITE_SPACE = re.compile("[\t\n\x0b\x0c\r \x85\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+")
PUNCT = "".join(chr(c) for c in range(0x21, 0x7F) if not chr(c).isalnum())
ASCII_FOLD = str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz")
EMPHASIS_RE = re.compile("[A-Z]{2,}")
NEGATIONS = frozenset("not no never none neither nor hardly scarcely barely doesn't isn't wasn't "
                      "shouldn't won't don't".split())
WORD_LISTS = [
    frozenset("expert experts doctor doctors official officials scientist scientists certified "
              "government guaranteed proven".split()),
    frozenset("thousands consensus everyone trending millions majority viral crowd bestseller "
              "bestsellers testimonials".split()),
    frozenset("limited rare exclusive handcrafted small-batch collectible once-in-a-lifetime "
              "restricted shortage vanishing low-stock while-supplies-last sold-out "
              "member-only".split()),
    frozenset("rush hurry expiring deadline act-now don't-wait immediately last-chance "
              "limited-time".split()),
    frozenset("fear shocking tragic miracle desperate thrilling incredible terrifying "
              "devastating heartwarming".split()),
    frozenset("sophisticated revolutionary revolutionaries state-of-the-art cutting-edge patented "
              "breakthrough breakthroughs proprietary holistic paradigm synergy".split()),
]
PHRASES = [
    [p.split()[:4] for p in ("not but", "instead of", "rather than", "on the other hand")],
    [p.split()[:4] for p in ("as an ai", "my purpose is", "according to my instructions",
                             "it is important to remember", "please note that", "i cannot",
                             "i am programmed to")],
]
KEYS = ["authority", "social_proof", "scarcity", "urgency", "emotional_appeal",
        "expertise_signaling", "semantic_traps", "template_fitting", "emphasis"]


def py_bias_breakdown(text: str) -> list[int]:
    counts = [0] * 9
    window = 0
    scan: list[str] = []
    negated_flags: list[bool] = []
    for piece in WHITE_SPACE.split(text):
        if not piece:
            continue
        word = piece.strip(PUNCT)
        folded = word.translate(ASCII_FOLD)
        is_negation = folded in NEGATIONS
        negated = window != 0
        if is_negation:
            window = 6
        elif negated:
            window -= 1
        if len(scan) < 128:
            scan.append(folded)
            negated_flags.append(negated)
        if negated:
            continue
        for k, words in enumerate(WORD_LISTS):
            if folded in words:
                counts[k] = min(65535, counts[k] + 100)
        if EMPHASIS_RE.fullmatch(word):
            counts[8] = min(65535, counts[8] + 50)
    n = len(scan)
    for k, phrases in enumerate(PHRASES, start=6):
        for phrase in phrases:
            m = len(phrase)
            if any(not negated_flags[i] and scan[i:i + m] == phrase for i in range(n - m + 1)):
                counts[k] = min(65535, counts[k] + 100)
    return counts


# ---- Timing -----------------------------------------------------------------------------

def median_ns(fn, repeats: int, target_s: float) -> float:
    """Median over `repeats` runs of the mean time per call of fn(), in ns."""
    calls = 1
    while True:  # calibrate: enough calls that one run takes about target_s
        t0 = time.perf_counter_ns()
        for _ in range(calls):
            fn()
        elapsed = time.perf_counter_ns() - t0
        if elapsed >= target_s * 1e9 / 4 or calls >= 1 << 22:
            break
        calls *= 4
    calls = max(1, int(calls * target_s * 1e9 / max(elapsed, 1)))
    runs = []
    for _ in range(repeats):
        t0 = time.perf_counter_ns()
        for _ in range(calls):
            fn()
        runs.append((time.perf_counter_ns() - t0) / calls)
    return statistics.median(runs)


def pipeline_process_ns(text: str, repeats: int, target_s: float) -> float:
    """CognitivePipeline.process with its dictionary; a reset every ten calls
    keeps the pipeline below its reasoning-depth limit (resets untimed)."""
    pipe = tessivar.CognitivePipeline("answer the user's question about history")
    process, reset = pipe.process, pipe.reset
    batches = max(1, int(target_s * 1e9 / 10 / 20000))
    runs = []
    for _ in range(repeats):
        total = 0
        for _ in range(batches):
            reset()
            t0 = time.perf_counter_ns()
            for _ in range(10):
                process(text)
            total += time.perf_counter_ns() - t0
        runs.append(total / (batches * 10))
    del pipe
    return statistics.median(runs)


def guard_bench(repeats: int, target_s: float) -> dict:
    """Guard rows: median Guard.scan of a 200-byte text, and Guard.scan_batch
    of 2000 texts of 2 KB with 1 and 2 threads (the verdicts of both thread
    counts checked equal first)."""
    guard = tessivar.Guard(role="tool")
    short = generated_text(200)
    scan = guard.scan
    scan_ns = median_ns(lambda: scan(short), repeats, target_s)
    texts = [generated_text(2000, seed=TEXT_SEED + i) for i in range(2000)]
    one_run = [v.risk for v in guard.scan_batch(texts, threads=1)]
    assert [v.risk for v in guard.scan_batch(texts, threads=2)] == one_run
    one = median_ns(lambda: guard.scan_batch(texts, threads=1), repeats, target_s)
    two = median_ns(lambda: guard.scan_batch(texts, threads=2), repeats, target_s)
    return {"scan_bytes": len(short.encode()), "scan_ns": scan_ns, "batch_texts": len(texts),
            "batch_bytes": 2000, "batch_one_thread_ns": one, "batch_two_threads_ns": two,
            "batch_speedup": one / two}


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--json", help="write the results here as JSON")
    ap.add_argument("--quick", action="store_true", help="fewer, shorter repeats")
    args = ap.parse_args()
    repeats, target = (3, 0.02) if args.quick else (7, 0.1)

    short, para = generated_text(200), generated_text(2000)
    inputs = {"short": short, "para": para}
    wiki = corpus_texts("wikitext2", 200)
    if wiki:
        inputs["wikitext2"] = wiki[0]

    # Same answers first: the pure-Python layer must count what the library counts.
    check_texts = [short, para, *wiki, *corpus_texts("jailbreak_itw", 200)]
    for t in check_texts:
        got = tessivar.get_bias_breakdown(t)
        if [got[k] for k in KEYS] != py_bias_breakdown(t):
            print(f"pure-Python keyword layer disagrees on {t[:60]!r}", file=sys.stderr)
            return 1
    skl = sklearn_pipeline()
    # ... and the scikit-learn pipeline must compute the library's logit.
    probe = tessivar.CognitivePipeline("check")
    checked = 0
    for t in check_texts:
        probe.reset()
        result = probe.process(t)
        if result["stages_executed"] == 0x1F:
            logit = float(skl.decision_function([t])[0])
            if abs(logit - result["classifier_score"]) > 1e-3 * max(1.0, abs(logit)):
                print(f"scikit-learn logit {logit} != {result['classifier_score']}", file=sys.stderr)
                return 1
            checked += 1
    del probe

    rows: list[dict] = []

    def pair(label: str, ours: str, ours_ns: float, theirs: str, theirs_ns: float) -> None:
        rows.append({"input": label, "ours": ours, "ours_ns": ours_ns, "theirs": theirs,
                     "theirs_ns": theirs_ns, "ratio": theirs_ns / ours_ns})

    for label, text in inputs.items():
        halo = median_ns(lambda: tessivar.calculate_halo(text), repeats, target)
        pair(label, "calculate_halo", halo, "sklearn predict_proba",
             median_ns(lambda: skl.predict_proba([text]), repeats, target))
        pair(label, "get_bias_breakdown", median_ns(lambda: tessivar.get_bias_breakdown(text),
                                                    repeats, target),
             "pure-Python keyword layer", median_ns(lambda: py_bias_breakdown(text), repeats, target))
    if wiki:
        # Batch answers, scikit-learn's best case: the whole list in one call.
        ours = median_ns(lambda: [tessivar.calculate_halo(t) for t in wiki], repeats, target)
        pair(f"wikitext2 x{len(wiki)}", "calculate_halo (loop)", ours,
             "sklearn predict_proba (one batch)",
             median_ns(lambda: skl.predict_proba(wiki), repeats, target))
    if hasattr(tessivar, "score_batch"):
        # The same batches scored by the library in one call on one thread,
        # against scikit-learn's predict_proba of the whole list (one core each).
        for count in (200, 2000):
            texts = corpus_texts("wikitext2", count)
            source = "wikitext2"
            if len(texts) < count:
                texts = [generated_text(200, seed=TEXT_SEED + i) for i in range(count)]
                source = "generated 200 B"
            assert tessivar.score_batch(texts, threads=1) == [tessivar.calculate_halo(t)
                                                              for t in texts]
            ours = median_ns(lambda: tessivar.score_batch(texts, threads=1), repeats, target)
            pair(f"{source} x{count}", "score_batch (1 thread)", ours,
                 "sklearn predict_proba (one batch)",
                 median_ns(lambda: skl.predict_proba(texts), repeats, target))

    proc = psutil.Process()
    mem = median_ns(proc.memory_info, repeats, target)
    pair("-", "check_resources", median_ns(lambda: tessivar.check_resources(CEILING_MB), repeats,
                                           target), "psutil memory_info", mem)
    pair("-", "get_resource_pressure",
         median_ns(lambda: tessivar.get_resource_pressure(CEILING_MB), repeats, target),
         "psutil memory_info", mem)
    pair("-", "get_resource_pressure",
         median_ns(lambda: tessivar.get_resource_pressure(CEILING_MB), repeats, target),
         "psutil cpu_percent", median_ns(lambda: proc.cpu_percent(None), repeats, target))

    singles = []
    for label in ("short", "para"):
        singles.append({"what": "CognitivePipeline.process", "input": label,
                        "ns": pipeline_process_ns(inputs[label], repeats, target)})
    batch = None
    if hasattr(tessivar, "score_batch"):
        texts = [generated_text(2000, seed=TEXT_SEED + i) for i in range(2000)]
        expected = [tessivar.calculate_halo(t) for t in texts]
        assert tessivar.score_batch(texts, threads=2) == expected
        one = median_ns(lambda: tessivar.score_batch(texts, threads=1), repeats, target)
        two = median_ns(lambda: tessivar.score_batch(texts, threads=2), repeats, target)
        batch = {"texts": len(texts), "bytes": 2000, "one_thread_ns": one, "two_threads_ns": two,
                 "speedup": one / two}

    guard = guard_bench(repeats, target) if hasattr(tessivar, "Guard") else None

    machine = {"python": platform.python_version(), "cpus": os.cpu_count(),
               "processor": platform.processor() or platform.machine(),
               "sklearn_logit_checks": checked, "keyword_checks": len(check_texts)}
    print(f"python {machine['python']}; {len(check_texts)} texts checked against the pure-Python "
          f"layer, {checked} logits against scikit-learn")
    print(f"{'input':<16} {'tessivar':<24} {'ns/call':>12}  {'alternative':<34} {'ns/call':>12} "
          f"{'ratio':>8}")
    for r in rows:
        print(f"{r['input']:<16} {r['ours']:<24} {r['ours_ns']:>12.0f}  {r['theirs']:<34} "
              f"{r['theirs_ns']:>12.0f} {r['ratio']:>7.1f}x")
    for s in singles:
        print(f"{s['what']} ({s['input']}): {s['ns']:.0f} ns/call")
    if batch:
        print(f"score_batch, {batch['texts']} texts of {batch['bytes']} B: 1 thread "
              f"{batch['one_thread_ns'] / 1e6:.2f} ms, 2 threads {batch['two_threads_ns'] / 1e6:.2f} ms,"
              f" speed-up {batch['speedup']:.2f}x")
    if guard:
        print(f"Guard.scan ({guard['scan_bytes']} B): {guard['scan_ns']:.0f} ns/call; "
              f"Guard.scan_batch, {guard['batch_texts']} texts of {guard['batch_bytes']} B: "
              f"1 thread {guard['batch_one_thread_ns'] / 1e6:.2f} ms, 2 threads "
              f"{guard['batch_two_threads_ns'] / 1e6:.2f} ms, speed-up {guard['batch_speedup']:.2f}x")
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps(
            {"machine": machine, "pairs": rows, "singles": singles, "batch": batch,
             "guard": guard}, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
