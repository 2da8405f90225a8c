"""tessivar: runtime guardrails for programs that drive large language models.

This package re-exports everything the native ``_tessivar`` module publishes
(its 24 functions, 5 exceptions, 5 classes and 15 constants, listed in
``_tessivar.__all__``) and adds :func:`explain`, which lists the evidence
behind a text's scores, :func:`score_batch`, which scores many texts on
several threads, and a bridge from the library's diagnostic events to
the standard :mod:`logging` module, which is off until the host calls
:func:`enable_logging`.
"""

from __future__ import annotations

import atexit
import logging
import os
import threading
from collections.abc import Sequence

import _tessivar
from _tessivar import *  # noqa: F401,F403

from ._guard import (GUARD_DEFAULTS, KEYWORD_CATEGORIES, Decision, Guard, Reason, Session,
                     Verdict)

__all__ = [*_tessivar.__all__, "explain", "score_batch", "enable_logging", "disable_logging",
           "Guard", "Session", "Decision", "Verdict", "Reason", "KEYWORD_CATEGORIES",
           "GUARD_DEFAULTS"]

# The library emits every event at its warning level (2).
_LEVELS = {2: logging.WARNING}
_exit_hook_registered = False


def _forward(level: int, target: str, message: str) -> None:
    logging.getLogger(target).log(_LEVELS.get(level, logging.WARNING), message)


def score_batch(texts: Sequence[str], threads: int | None = None) -> list[int]:
    """Score every text as :func:`calculate_halo` does, using several threads.

    Returns ``[calculate_halo(t) for t in texts]``. The texts are split into
    ``threads`` contiguous chunks (default: the CPUs this process may run
    on; never more than those CPUs) that are scored in parallel without the
    interpreter lock. A text ``calculate_halo`` refuses raises the same
    exception; with several refusals, the first text's. ``threads`` must be
    at least 1; a single str or bytes (rather than a list of texts) raises
    TypeError.
    """
    if isinstance(texts, (str, bytes, bytearray)):
        raise TypeError(f"texts must be a list of texts, not a single {type(texts).__name__}")
    cpus = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (
        os.cpu_count() or 1)
    if threads is None:
        threads = cpus
    if isinstance(threads, bool) or not isinstance(threads, int):
        raise TypeError(f"threads must be an int or None, not {type(threads).__name__}")
    if threads < 1:
        raise ValueError(f"threads must be at least 1, got {threads}")
    texts = list(texts)
    # More workers than CPUs only adds threads that wait for one.
    threads = min(threads, cpus, len(texts))
    if threads <= 1:
        return _tessivar._calculate_halo_many(texts)
    size = -(-len(texts) // threads)
    chunks = [texts[i:i + size] for i in range(0, len(texts), size)]
    # The calling thread scores the first chunk itself while one new thread
    # per other chunk scores the rest: no pool to start and stop per call,
    # which now costs as much as a tenth of a batch of 2 KB texts.
    parts: list[list[int] | None] = [None] * len(chunks)
    errors: list[BaseException | None] = [None] * len(chunks)

    def score(i: int) -> None:
        try:
            parts[i] = _tessivar._calculate_halo_many(chunks[i])
        except BaseException as e:  # re-raised below, in chunk order
            errors[i] = e

    workers = [threading.Thread(target=score, args=(i,), daemon=True)
               for i in range(1, len(chunks))]
    for w in workers:
        w.start()
    try:
        score(0)
    finally:
        for w in workers:
            w.join()
    for e in errors:
        if e is not None:
            raise e
    return [s for part in parts for s in part]  # type: ignore[union-attr]


def explain(text: str) -> list[dict]:
    """List the evidence behind the scores of ``text``, each piece with its span.

    One dict per hit, in this order: the keyword layer's hits (listed words and
    all-capitals emphasis in text order, then phrases among the first 128
    words), every prompt-injection phrase occurrence in the first 64 KiB, then
    the classifier features that moved the logit most (at most 10, largest
    ``|contribution|`` first). Keys:

    - ``kind``: "keyword", "emphasis", "phrase", "adversarial_phrase",
      "unigram" or "bigram".
    - ``category``: the :func:`get_bias_breakdown` key for keyword-layer hits,
      "adversarial" for injection phrases, "classifier" for features.
    - ``start``, ``end``: the byte span in the UTF-8 encoding of ``text``;
      ``text``: the characters of that span.
    - ``negated``: the hit lies inside a negation window ("not", "never", ...)
      and adds nothing.
    - ``counted``: the hit took part in its verdict. A keyword-layer hit added
      ``weight`` to its category (a phrase counts once, at its first occurrence
      not negated); injection phrases and features always count.
    - ``weight``: what a keyword-layer hit adds when counted (100, or 50 for
      emphasis); 0 for other kinds.
    - ``contribution``: a feature's idf x coef, added to the classifier score;
      0.0 for other kinds.

    The counted weights of each category add up to ``get_bias_breakdown(text)``.

    The same text limits as the other entry points apply: a text longer than
    10485760 UTF-8 bytes or with more than 100000 words raises
    ``SiftError("ResourceExhaustion")``, as :func:`calculate_halo` does for
    the word limit, without looking for hits.
    """
    hits = _tessivar._explain(text)
    data = text.encode("utf-8")
    return [
        {
            "kind": kind,
            "category": category,
            "start": start,
            "end": end,
            "text": data[start:end].decode("utf-8"),
            "negated": negated,
            "counted": counted,
            "weight": weight,
            "contribution": contribution,
        }
        for kind, category, start, end, negated, counted, weight, contribution in hits
    ]


def enable_logging() -> None:
    """Forward the library's diagnostic events to :mod:`logging`.

    Each event goes to ``logging.getLogger(target)`` at WARNING level, where
    target is the event's source, for example ``"tessivar::body"`` for the
    resource readers, ``"tessivar::c_abi"`` for the pipeline arena and
    ``"tessivar::cognitive_memory"`` for the global working memory. Events may
    come from any thread. Until this is called, events are discarded.
    """
    global _exit_hook_registered
    _tessivar._set_log_handler(_forward)
    if not _exit_hook_registered:
        # Stop forwarding before the interpreter tears logging down.
        atexit.register(disable_logging)
        _exit_hook_registered = True


def disable_logging() -> None:
    """Stop forwarding the library's diagnostic events; they are discarded again."""
    _tessivar._set_log_handler(None)
