"""Private helpers for the command line: what it needs from the library that
the public API does not offer. Nothing here is part of the public API (none
of it is in ``tessivar.__all__``).

Each helper reads the library's own rule or reading from the native module,
so that the command line never restates one.
"""

from __future__ import annotations

import _tessivar

# The input limits every text entry point of the library applies: texts
# longer than this many UTF-8 bytes, or with more words than this, are refused.
_MAX_TEXT_BYTES: int = _tessivar._MAX_TEXT_BYTES
_MAX_WORK_TOKENS: int = _tessivar._MAX_WORK_TOKENS

_REFUSALS = {
    "empty": "empty text",
    "too_long": f"text refused: longer than {_MAX_TEXT_BYTES} bytes",
    "invalid_utf8": "text refused: not valid UTF-8",
    "word_limit": f"text refused: more than {_MAX_WORK_TOKENS} words",
}


def _count_work_words(data: bytes) -> int:
    """Words as the library counts them for its word limit: maximal runs of
    bytes other than tab, line feed, form feed, carriage return and space."""
    return _tessivar._count_work_words(data)


def _text_refusal(data: bytes) -> str | None:
    """Why the library refuses the UTF-8 text ``data``, or None when it takes it."""
    cause = _tessivar._text_refusal(data)
    return None if cause is None else _REFUSALS[cause]


def _text_report(text: str) -> dict:
    """Everything the sifter finds in ``text`` apart from a pipeline's
    verdict, from one report of the core (one classifier run): the keyword
    breakdown with the bias verdict, and the classifier's result."""
    breakdown, classifier = _tessivar._text_report(text)
    return _report_dict(breakdown, classifier)


def _process_report(pipeline: _tessivar.CognitivePipeline, text: str) -> tuple[dict, dict]:
    """``pipeline.process(text)`` and the text's report as :func:`_text_report`
    gives it, from the one sifting the verdict was taken on (a text refused
    over the word limit is not sifted by the pipeline: its report is taken
    on its own)."""
    result, breakdown, classifier = pipeline._process_report(text)
    if breakdown is None:
        return result, _text_report(text)
    return result, _report_dict(breakdown, classifier)


def _report_dict(breakdown: dict, classifier: tuple) -> dict:
    score, probability, oov, _matched, _total, _manipulation, no_evidence = classifier
    return {
        "breakdown": breakdown,
        "classifier_score": score,
        "classifier_probability": probability,
        "oov_ratio": oov,
        "no_evidence": no_evidence,
    }


def _memory_readings() -> dict:
    """The raw memory figures behind the library's pressure, as its readers
    see them: this process's resident set and the cgroup v2 memory limit and
    usage (None when absent)."""
    rss, cgroup_max, cgroup_current = _tessivar._memory_readings()
    return {
        "rss_bytes": rss,
        "cgroup_memory_max": cgroup_max,
        "cgroup_memory_current": cgroup_current,
    }
