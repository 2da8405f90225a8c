"""Corpus loading and feature hashing shared by the classifier tools.

The hashes here are bit-for-bit those of src/tessivar_classifier.cc: tokens are
maximal runs of ASCII letters and digits, hashed with 64-bit FNV-1a over their
first 256 bytes with ASCII letters folded to lower case; a bigram continues
FNV-1a from the previous token's hash with '_' and then the current token's
whole 64-bit hash. A text of n tokens yields 2n - 1 features.
"""
import hashlib
import json
import pathlib
import re
import struct

import numpy as np
import scipy.sparse as sp

INTERCEPT = struct.unpack("<f", struct.pack("<I", 0x402B1FCA))[0]
DECISION_THRESHOLD = struct.unpack("<f", struct.pack("<I", 0xBFD3F126))[0]
MODEL_ENTRIES = 20000
ENTRY = struct.Struct("<Qff")

FNV64_OFFSET_BASIS = 0xCBF29CE484222325
FNV64_PRIME = 0x100000001B3
MASK64 = (1 << 64) - 1
MAX_HASHED_TOKEN_BYTES = 256
BIGRAM_SEPARATOR = 0x5F

TOKEN_RE = re.compile(rb"[A-Za-z0-9]+")
ROOT = pathlib.Path(__file__).resolve().parents[2]
DEFAULT_CORPUS = ROOT.parent / "shared" / "corpus"
TABLE_BIN = ROOT / "src" / "model" / "classifier_table.bin"

_P = np.uint64(FNV64_PRIME)
_SEP = np.uint64(BIGRAM_SEPARATOR)


def token_hash(token: bytes) -> int:
    h = FNV64_OFFSET_BASIS
    for b in token[:MAX_HASHED_TOKEN_BYTES].lower():
        h = ((h ^ b) * FNV64_PRIME) & MASK64
    return h


def bigram_hash(prev: int, cur: int) -> int:
    h = ((prev ^ BIGRAM_SEPARATOR) * FNV64_PRIME) & MASK64
    return ((h ^ cur) * FNV64_PRIME) & MASK64


def to_bytes(text: str) -> bytes:
    return text.encode("utf-8", "surrogatepass")


def tokens(text: str) -> list:
    return TOKEN_RE.findall(to_bytes(text))


class Hasher:
    """Feature hashes of texts, memoising token hashes."""

    def __init__(self):
        self._memo = {}

    def token_hashes(self, text: str) -> list:
        memo = self._memo
        out = []
        for tok in tokens(text):
            h = memo.get(tok)
            if h is None:
                h = memo[tok] = token_hash(tok)
            out.append(h)
        return out

    def feature_lists(self, texts):
        """For each text, a uint64 array of its features (unigrams and bigrams)."""
        per_doc = [np.array(self.token_hashes(t), dtype=np.uint64) for t in texts]
        out = []
        with np.errstate(over="ignore"):
            for h in per_doc:
                if h.size > 1:
                    big = (((h[:-1] ^ _SEP) * _P) ^ h[1:]) * _P
                    out.append(np.concatenate([h, big]))
                else:
                    out.append(h)
        return out


def count_matrix(feature_lists, vocabulary=None):
    """Documents x features matrix of raw counts.

    Without `vocabulary` the columns are every feature seen, ascending; with
    it (a sorted uint64 array) features outside it are dropped.
    Returns (csr matrix of float64 counts, column hashes).
    """
    lengths = np.fromiter((f.size for f in feature_lists), dtype=np.int64, count=len(feature_lists))
    flat = np.concatenate(feature_lists) if feature_lists else np.zeros(0, dtype=np.uint64)
    rows = np.repeat(np.arange(len(feature_lists), dtype=np.int64), lengths)
    if vocabulary is None:
        vocabulary, cols = np.unique(flat, return_inverse=True)
    else:
        cols = np.searchsorted(vocabulary, flat)
        cols_clipped = np.minimum(cols, max(vocabulary.size - 1, 0))
        keep = (cols < vocabulary.size) & (vocabulary[cols_clipped] == flat)
        rows, cols = rows[keep], cols[keep]
    m = sp.csr_matrix((np.ones(rows.size), (rows, cols)),
                      shape=(len(feature_lists), vocabulary.size))
    m.sum_duplicates()
    return m, vocabulary


def lookups(feature_lists):
    return np.fromiter((f.size for f in feature_lists), dtype=np.int64, count=len(feature_lists))


def load_corpus(corpus_dir):
    """Every row of <corpus>/<name>/<name>.jsonl, sources in name order, lines in file order."""
    corpus_dir = pathlib.Path(corpus_dir)
    rows = []
    for path in sorted(corpus_dir.glob("*/*.jsonl")):
        if path.parent.name != path.stem:
            continue
        with path.open(encoding="utf-8") as fh:
            for line_no, line in enumerate(fh):
                r = json.loads(line)
                rows.append({"text": r["text"], "label": int(r["label"]), "source": r["source"],
                             "category": r.get("category", ""), "line": line_no})
    if not rows:
        raise SystemExit(f"no corpus rows under {corpus_dir}")
    return rows


def text_digest(text: str) -> int:
    return int.from_bytes(hashlib.sha256(to_bytes(text)).digest()[:8], "little")


def is_dev(text: str, dev_percent: int = 10) -> bool:
    """The dev split: a fixed share of texts chosen by a hash of the text alone,
    so a text lands on the same side whatever else the corpus holds."""
    return text_digest(text) % 100 < dev_percent


def read_table(path=TABLE_BIN):
    data = pathlib.Path(path).read_bytes()
    if len(data) != MODEL_ENTRIES * ENTRY.size:
        raise SystemExit(f"{path}: {len(data)} bytes, expected {MODEL_ENTRIES * ENTRY.size}")
    hashes = np.empty(MODEL_ENTRIES, dtype=np.uint64)
    idf = np.empty(MODEL_ENTRIES, dtype=np.float32)
    coef = np.empty(MODEL_ENTRIES, dtype=np.float32)
    for i, (h, d, c) in enumerate(ENTRY.iter_unpack(data)):
        hashes[i], idf[i], coef[i] = h, d, c
    return hashes, idf, coef


def table_bytes(hashes, idf, coef):
    order = np.argsort(hashes, kind="stable")
    hashes, idf, coef = hashes[order], np.float32(idf[order]), np.float32(coef[order])
    if hashes.size != MODEL_ENTRIES:
        raise ValueError(f"table has {hashes.size} entries, expected {MODEL_ENTRIES}")
    if np.any(hashes[1:] <= hashes[:-1]):
        raise ValueError("duplicate feature hash")
    if not (np.all(np.isfinite(idf)) and np.all(idf > 0) and np.all(np.isfinite(coef))):
        raise ValueError("idf must be finite and positive, coef finite")
    return b"".join(ENTRY.pack(int(h), float(d), float(c)) for h, d, c in zip(hashes, idf, coef))


def table_scores(hashes, idf, coef, feature_lists):
    """Logit, matched and total lookups of each text under a table, as the runtime computes
    them (single-precision idf * coef per hit; the sum is taken in double, which can differ
    from the runtime's single-precision running sum only in the last bits)."""
    contrib = (np.float32(idf) * np.float32(coef)).astype(np.float64)
    counts, _ = count_matrix(feature_lists, vocabulary=hashes)
    score = np.float64(np.float32(INTERCEPT)) + counts @ contrib
    matched = np.asarray(counts.sum(axis=1)).ravel().astype(np.int64)
    return score, matched, lookups(feature_lists)


CACHE_DIR = ROOT / "build" / "classifier-cache"


def corpus_digest(corpus_dir) -> str:
    h = hashlib.sha256()
    for path in sorted(pathlib.Path(corpus_dir).glob("*/*.jsonl")):
        h.update(path.name.encode())
        h.update(path.read_bytes())
    return h.hexdigest()[:16]


def corpus_features(corpus_dir, rows):
    """Feature arrays of every row, cached under build/ by a digest of the corpus
    (hashing ~125k texts in Python takes a minute; the cache is never committed)."""
    path = CACHE_DIR / f"features-{corpus_digest(corpus_dir)}.npz"
    if path.exists():
        with np.load(path) as z:
            flat, offsets = z["flat"], z["offsets"]
        if offsets.size == len(rows) + 1:
            return [flat[offsets[i]:offsets[i + 1]] for i in range(len(rows))]
    feats = Hasher().feature_lists([r["text"] for r in rows])
    offsets = np.concatenate([[0], np.cumsum([f.size for f in feats])]).astype(np.int64)
    CACHE_DIR.mkdir(parents=True, exist_ok=True)
    tmp = path.with_suffix(".tmp.npz")
    np.savez(tmp, flat=np.concatenate(feats), offsets=offsets)
    tmp.replace(path)
    return feats
