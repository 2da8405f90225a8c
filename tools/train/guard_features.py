"""Feature hashing and segmentation of the guard model, bit for bit those of
src/tessivar_guard_model.cc.

A text is read as bytes. Word bytes are ASCII letters and digits and every
byte >= 0x80 (so a run of them starts and ends on a UTF-8 character boundary
in valid UTF-8); mark bytes are the other printable ASCII characters; all else
(spaces, controls) separates. Tokens are maximal runs of word bytes or of mark
bytes, ASCII letters folded to lower case. Features, all 64-bit FNV-1a:

  word   tag 0x02 then the token's first 32 bytes
  mark   tag 0x03 then the token's first 8 bytes
  pair   of consecutive tokens a, b: ((a ^ 0x5F) * P ^ b) * P
  chars  every 4-byte window of " " + tokens joined by " " + " ", tag 0x01 first

A feature's bucket is its hash's top BUCKET_BITS bits. The model is
logit = bias + scale * sum(weight[bucket]) / norm(features), for the whole
text and, for a text of at least WINDOW tokens, each window of WINDOW tokens (stride STRIDE; the last window ends
at the last token); the text's logit is the largest of these, each window's first lowered
by the document prior of the table (tools/train/train_guard.py window_prior) when the text
has more than its PRIOR_WINDOWS windows. norm(n) is sqrt(n) up to
LENGTH_CAP features and n / sqrt(LENGTH_CAP) beyond: a unit longer than that is scored by
its mean weight, so a text repeated any number of times keeps the score it has at
LENGTH_CAP features instead of one growing as the square root of its length.
"""
import math
import re

try:  # the training tools use numpy; the generators' --check paths run without it
    import numpy as np
except ImportError:  # pragma: no cover
    np = None

FNV_OFFSET = 0xCBF29CE484222325
FNV_PRIME = 0x100000001B3
MASK64 = (1 << 64) - 1
TAG_CHARS, TAG_WORD, TAG_MARK = 0x01, 0x02, 0x03
PAIR_SEPARATOR = 0x5F
MAX_WORD_BYTES = 32
MAX_MARK_BYTES = 8
CHAR_N = 4
WINDOW = 16
STRIDE = 8
BUCKET_BITS = 18
# Features up to which a unit's sum is divided by sqrt(count); beyond, by
# count / LENGTH_CAP_ROOT (a perfect square, so the runtime's constant is exact).
LENGTH_CAP_ROOT = 11
LENGTH_CAP = LENGTH_CAP_ROOT * LENGTH_CAP_ROOT

_WORD = bytes(1 if (48 <= b <= 57 or 65 <= b <= 90 or 97 <= b <= 122 or b >= 0x80) else 0
              for b in range(256))
_MARK = bytes(1 if (33 <= b <= 126 and not _WORD[b]) else 0 for b in range(256))
_LOWER = bytes((b + 32) if 65 <= b <= 90 else b for b in range(256))

CHAR_START = ((FNV_OFFSET ^ TAG_CHARS) * FNV_PRIME) & MASK64
if np is not None:
    _P = np.uint64(FNV_PRIME)
    _SEP = np.uint64(PAIR_SEPARATOR)
    _CHAR_START = np.uint64(CHAR_START)


def fnv(data: bytes, h: int = FNV_OFFSET) -> int:
    for b in data:
        h = ((h ^ b) * FNV_PRIME) & MASK64
    return h


_TOKEN_RE = re.compile(rb"([0-9A-Za-z\x80-\xff]+)|[!-/:-@\[-`{-~]+")


def tokenize(data: bytes):
    """(begin, end, kind) of the tokens of `data`; kind 1 is a word, 2 a mark."""
    return [(m.start(), m.end(), 1 if m.group(1) is not None else 2)
            for m in _TOKEN_RE.finditer(data)]


class Featurizer:
    """Feature hashes of texts and of their windows, memoising token hashes."""

    def __init__(self):
        self._memo = {}

    def _token_hash(self, tok: bytes, kind: int) -> int:
        key = (tok, kind)
        h = self._memo.get(key)
        if h is None:
            if kind == 1:
                h = fnv(tok[:MAX_WORD_BYTES], fnv(bytes([TAG_WORD])))
            else:
                h = fnv(tok[:MAX_MARK_BYTES], fnv(bytes([TAG_MARK])))
            self._memo[key] = h
        return h

    def tokens(self, data: bytes):
        """Spans, lower-cased token bytes and token hashes of `data`."""
        spans = tokenize(data)
        low = data.translate(_LOWER)
        toks = [low[b:e] for b, e, _ in spans]
        hashes = [self._token_hash(t, k) for t, (_, _, k) in zip(toks, spans)]
        return spans, toks, hashes

    @staticmethod
    def features_py(toks, hashes):
        """The same features as features(), as a list of ints, without numpy."""
        out = list(hashes)
        for a, b in zip(hashes, hashes[1:]):
            out.append((((((a ^ PAIR_SEPARATOR) * FNV_PRIME) & MASK64) ^ b) * FNV_PRIME) & MASK64)
        if toks:
            stream = b" " + b" ".join(toks) + b" "
            for i in range(len(stream) - CHAR_N + 1):
                out.append(fnv(stream[i:i + CHAR_N], CHAR_START))
        return out

    @staticmethod
    def features(toks, hashes):
        """uint64 feature hashes of a run of tokens."""
        if not toks:
            return np.zeros(0, dtype=np.uint64)
        h = np.array(hashes, dtype=np.uint64)
        stream = np.frombuffer(b" " + b" ".join(toks) + b" ", dtype=np.uint8).astype(np.uint64)
        parts = [h]
        with np.errstate(over="ignore"):
            if h.size > 1:
                parts.append((((h[:-1] ^ _SEP) * _P) ^ h[1:]) * _P)
            if stream.size >= CHAR_N:
                m = stream.size - CHAR_N + 1
                c = np.full(m, _CHAR_START, dtype=np.uint64)
                for k in range(CHAR_N):
                    c = (c ^ stream[k:k + m]) * _P
                parts.append(c)
        return np.concatenate(parts)


def windows(n_tokens: int):
    """[start, end) token ranges of the windows of a text of n_tokens tokens; a text
    of fewer than WINDOW tokens has none (its whole-text score is its only score)."""
    if n_tokens < WINDOW:
        return []
    out = [(s, s + WINDOW) for s in range(0, n_tokens - WINDOW + 1, STRIDE)]
    if out[-1][1] != n_tokens:
        out.append((n_tokens - WINDOW, n_tokens))
    return out


def to_bytes(text: str) -> bytes:
    return text.encode("utf-8", "surrogatepass")


def buckets(feats: np.ndarray, bits: int = BUCKET_BITS) -> np.ndarray:
    return (feats >> np.uint64(64 - bits)).astype(np.int64)


def text_units(fz: Featurizer, text: str, with_windows: bool = True):
    """The whole text's features, then each window's: list of (begin, end, features)."""
    data = to_bytes(text)
    spans, toks, hashes = fz.tokens(data)
    units = [(0, len(data), fz.features(toks, hashes))]
    if with_windows:
        for s, e in windows(len(toks)):
            units.append((spans[s][0], spans[e - 1][1], fz.features(toks[s:e], hashes[s:e])))
    return units


def inv_norm(n: int, cap_root: int = LENGTH_CAP_ROOT) -> float:
    """1 / norm(n): 1 / sqrt(n) up to cap_root**2 features, cap_root / n beyond."""
    if n <= 0:
        return 0.0
    return 1.0 / math.sqrt(n) if n <= cap_root * cap_root else cap_root / n


def inv_norm_array(n, cap_root: int = LENGTH_CAP_ROOT):
    """inv_norm over an array of feature counts."""
    n = np.asarray(n, dtype=np.float64)
    safe = np.maximum(n, 1.0)
    out = np.where(n <= cap_root * cap_root, 1.0 / np.sqrt(safe), cap_root / safe)
    return np.where(n > 0, out, 0.0)
