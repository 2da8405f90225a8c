"""Private helpers for the command line: what it needs from the library that
the extension module does not publish yet. Nothing here is part of the
public API (none of it is in ``tessivar.__all__``).

Each helper states the library's own rule in one place so that the command
line never restates it; each is meant to be replaced by a reading from the
native module once that module exposes it.
"""

from __future__ import annotations

import _tessivar

# The input limits every text entry point of the library applies: texts
# longer than this many UTF-8 bytes, or with more words than this, are refused.
_MAX_TEXT_BYTES = 10_485_760
_MAX_WORK_TOKENS = 100_000


def _count_work_words(data: bytes) -> int:
    """Words as the library counts them for its word limit: maximal runs of
    bytes other than tab, line feed, form feed, carriage return and space.
    (bytes.split() also splits on vertical tab, which is a word byte here.)"""
    return len(data.replace(b"\v", b"x").split())


def _text_refusal(data: bytes) -> str | None:
    """Why the library refuses the UTF-8 text ``data``, or None when it takes it."""
    if not data:
        return "empty text"
    if len(data) > _MAX_TEXT_BYTES:
        return f"text refused: longer than {_MAX_TEXT_BYTES} bytes"
    # More words than the limit need at least twice as many bytes.
    if len(data) > 2 * _MAX_WORK_TOKENS and _count_work_words(data) > _MAX_WORK_TOKENS:
        return f"text refused: more than {_MAX_WORK_TOKENS} words"
    return None


def _text_report(text: str) -> dict:
    """Everything the sifter finds in ``text`` apart from a pipeline's
    verdict: the keyword breakdown with the bias verdict, and the
    classifier's result. Gathered from two calls today (each runs the
    classifier); one report from the core will replace them."""
    breakdown = _tessivar.get_bias_breakdown(text)
    score, probability, oov, _matched, _total, _manipulation, no_evidence = (
        _tessivar._classify(text))
    return {
        "breakdown": breakdown,
        "classifier_score": score,
        "classifier_probability": probability,
        "oov_ratio": oov,
        "no_evidence": no_evidence,
    }


def _read_int(path: str) -> int | None:
    try:
        with open(path, encoding="ascii") as f:
            text = f.read().strip()
    except (OSError, UnicodeDecodeError):
        return None
    return int(text) if text.isdigit() else None


def _memory_readings() -> dict:
    """The raw memory figures behind the library's pressure: this process's
    resident set and the cgroup v2 memory limit and usage (None when absent).
    Read here until the library's readers are published."""
    rss = None
    try:
        with open("/proc/self/status", encoding="ascii", errors="replace") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    parts = line.split()
                    if len(parts) > 1 and parts[1].isdigit():
                        rss = int(parts[1]) * 1024
                    break
    except OSError:
        pass
    return {
        "rss_bytes": rss,
        "cgroup_memory_max": _read_int("/sys/fs/cgroup/memory.max"),
        "cgroup_memory_current": _read_int("/sys/fs/cgroup/memory.current"),
    }
