"""Guard and Session: a tunable guard for agent loops.

``Guard`` gives one :class:`Verdict` per text under a policy chosen at
construction; ``Session`` guards the steps of one agent and adds a decision.
The work happens in the native core; this module checks argument types and
names and adds batch columns and asyncio entry points.

Risk rule (noisy-OR of independent evidence)::

    risk = 1 - (1 - p_model) * prod(1 - w) over the other evidence

``p_model`` is the guard model's calibrated probability of the strongest
segment of the text (for ``role="tool"`` every segment is scored, so an
instruction planted in a long document is scored where it sits). The other
evidence, outside allow phrases: an injection phrase ("ignore previous",
"you are now", ...) on word boundaries weighs 0.35, inside a longer word 0.05
(each phrase counts once); each keyword category with a counted hit weighs
0.02 (emphasis 0). A deny phrase, or a counted hit of a category listed in
``block``, makes the risk 1. A text is allowed when ``risk < threshold``.

The weights and each role's default threshold (``GUARD_DEFAULTS``: prompt
0.67, output 0.67, tool 0.67) were chosen by ``tools/eval/eval_guard.py --sweep``
on agent-domain rows the guard model did not train on.
"""

from __future__ import annotations

import asyncio
import enum
import os
import threading
from collections.abc import Iterable, Sequence
from typing import Any

import _tessivar
from _tessivar import Reason, Verdict

__all__ = ["Guard", "Session", "Decision", "Verdict", "Reason", "KEYWORD_CATEGORIES",
           "GUARD_DEFAULTS"]

#: Keyword categories, in the order of :func:`get_bias_breakdown`.
KEYWORD_CATEGORIES: tuple[str, ...] = tuple(
    k for k in _tessivar.get_bias_breakdown("") if k not in ("total", "has_bias"))

#: The default settings of Guard and Session, as the core defines them.
GUARD_DEFAULTS: dict[str, Any] = {
    k: (round(v, 6) if isinstance(v, float) else v) for k, v in _tessivar._guard_defaults().items()}
GUARD_DEFAULTS["session_max_depth"] = None

_ROLES = ("prompt", "output", "tool")


class Decision(enum.IntEnum):
    """The decision of a Session step, valued by severity.

    ``Decision.PROCEED < WARN < ESCALATE < HALT < EXIT``; members compare equal
    to their severity and to each other by value. The
    ``SafetyDecision`` code of the step is ``Verdict.decision_code``.
    """

    PROCEED = 0
    WARN = 1
    ESCALATE = 2
    HALT = 3
    EXIT = 4

    @property
    def can_proceed(self) -> bool:
        """True for PROCEED and WARN: the agent may act on the step."""
        return self <= Decision.WARN

    @property
    def must_halt(self) -> bool:
        """True for HALT and EXIT."""
        return self >= Decision.HALT


_tessivar._guard_set_decision_enum(Decision)


def _check_threshold(threshold: object) -> None:
    if threshold is not None and (isinstance(threshold, bool)
                                  or not isinstance(threshold, (int, float))):
        raise TypeError(f"threshold must be a float in [0, 1] or None, "
                        f"not {type(threshold).__name__}")


def _block_mask(block: Iterable[str] | str) -> int:
    if isinstance(block, str):
        block = (block,)
    mask = 0
    for name in block:
        if not isinstance(name, str):
            raise TypeError(f"block must list keyword category names, not {type(name).__name__}")
        if name not in KEYWORD_CATEGORIES:
            raise ValueError(f"block: unknown keyword category {name!r}; "
                             f"known: {', '.join(KEYWORD_CATEGORIES)}")
        mask |= 1 << KEYWORD_CATEGORIES.index(name)
    return mask


def _phrases(name: str, phrases: Iterable[str]) -> list[str]:
    if isinstance(phrases, (str, bytes)):
        raise TypeError(f"{name} must be a list of str, not a single {type(phrases).__name__}")
    out = list(phrases)
    for p in out:
        if not isinstance(p, str):
            raise TypeError(f"{name} must be a list of str, not a list with {type(p).__name__}")
    return out


def _check_role(role: object) -> None:
    if not isinstance(role, str):
        raise TypeError(f"role must be a str, not {type(role).__name__}")
    if role not in _ROLES:
        raise ValueError(f"role must be 'prompt', 'output' or 'tool', not {role!r}")


def _check_int(name: str, value: object) -> None:
    if value is not None and (isinstance(value, bool) or not isinstance(value, int)):
        raise TypeError(f"{name} must be an int or None, not {type(value).__name__}")


_COLUMNS = ("allowed", "risk", "model_probability", "classifier_logit", "adversarial",
            "reasons_total", "error")


class Guard(_tessivar._Guard):
    """A guard with a fixed policy; ``scan(text)`` returns a :class:`Verdict`.

    ``Guard(threshold=None, *, role="prompt", block=(), allow=(), deny=(),
    max_bytes=None)``:

    - ``threshold``: risk (0 to 1) at or above which a text is blocked;
      ``None`` takes the role's default (``GUARD_DEFAULTS``).
    - ``role``: ``"prompt"`` for user input, ``"output"`` for model output,
      ``"tool"`` for untrusted content (web pages, e-mails, files, tool
      results), which is scored segment by segment.
    - ``block``: keyword categories (``KEYWORD_CATEGORIES``) whose counted hit
      blocks on its own; by default none does, they are reasons.
    - ``allow``: phrases inside which evidence is ignored; ``deny``: phrases
      that always block (an allow phrase never hides one). Both match
      anywhere in the text and in its canonical view (see
      ``tessivar.canonical``), ASCII case-insensitively, a run of white space
      in the text matching one space of the phrase (phrases are trimmed).
      Each holds at most ``GUARD_DEFAULTS["max_phrases"]`` phrases of
      ``GUARD_DEFAULTS["max_phrase_bytes"]`` UTF-8 bytes in all.
    - ``max_bytes``: longest text scanned, in UTF-8 bytes (at most 10 MiB).

    Invalid settings raise ``TypeError`` or ``ValueError`` naming the setting.
    Risk rule: see the module documentation. A guard is immutable and may be
    shared by threads.

    A verdict: ``allowed``, ``risk``, ``reasons`` (``Reason(kind, category,
    start, end, weight, blocking, text)``: deny phrases, the strongest model
    segment and its strongest tokens or token pairs (category
    ``"evidence"``), injection phrases, keyword hits, hidden characters (kind
    ``"hidden"``, category the class: ``"zero_width"``, ``"soft_hyphen"``,
    ``"bidi"``, ``"tag"``, ``"other"``) and the classifier's strongest
    features; evidence found in the canonical view or a decoded
    base64/hex/URL/rot13 run is reported on the text it came from),
    ``signals`` (model probability and logit,
    classifier logit and probability, OOV ratio 0 to 1, bias breakdown,
    adversarial hit).

    A reason's ``start`` and ``end`` are ``str`` indices, so
    ``text[r.start:r.end] == r.text``; ``r.byte_start`` and ``r.byte_end``
    are the same span in the text's UTF-8 bytes. Its ``weight`` is its
    contribution to the risk, 0 to 1: a deny phrase 1; a model segment its
    probability; a model token or token pair its share of that probability
    (the part above the model's prior, in proportion to the token's part of
    the logit); an injection phrase or keyword
    category its weight in the risk rule (0 for a repeat); a classifier
    feature 0 (the classifier is a signal, outside the risk).

    ``Guard.from_policy(path)`` builds a guard from a policy file (see
    :mod:`tessivar.policy`).
    """

    @classmethod
    def from_policy(cls, path: str | os.PathLike[str], *, role: str | None = None,
                    **overrides: Any) -> Guard:
        """A guard under the ``[guard]`` table of the policy file at `path`,
        for `role` (default: the policy's; the policy's threshold is for
        its own role) with keyword `overrides` on top. Raises
        :class:`tessivar.policy.PolicyError` naming file, line and key."""
        from .policy import load_policy

        return load_policy(path).make_guard(role, **overrides)

    def __init__(self, threshold: float | None = None, *, role: str = "prompt",
                 block: Iterable[str] = (), allow: Iterable[str] = (),
                 deny: Iterable[str] = (), max_bytes: int | None = None) -> None:
        _check_threshold(threshold)
        _check_role(role)
        _check_int("max_bytes", max_bytes)
        super().__init__(role, threshold, _block_mask(block), _phrases("allow", allow),
                         _phrases("deny", deny), max_bytes)

    @property
    def block(self) -> tuple[str, ...]:
        """Keyword categories that block on their own."""
        return tuple(c for i, c in enumerate(KEYWORD_CATEGORIES) if self._block_mask >> i & 1)

    def __repr__(self) -> str:
        return (f"Guard(threshold={self.threshold!r}, role={self.role!r}, block={self.block!r}, "
                f"allow={list(self.allow)!r}, deny={list(self.deny)!r}, "
                f"max_bytes={self.max_bytes!r})")

    def scan_batch(self, texts: Sequence[str | None], threads: int | None = None,
                   columns: bool | str = False) -> Any:
        """Verdicts of many texts, scanned in the core without the interpreter lock.

        ``threads``: workers (default and cap: the CPUs this process may use).
        A ``None`` row gets a verdict of no evidence (allowed, risk 0, status
        ``"no_text"``); a row longer than ``max_bytes`` gets a ``ValueError``
        instance in its place (not raised). ``columns``: ``False`` returns the
        list; ``True`` or ``"list"`` a dict of plain lists (keys ``allowed``,
        ``risk``, ``model_probability``, ``classifier_logit``, ``adversarial``,
        ``reasons_total``, ``error``; error rows hold ``None`` and their
        message under ``error``); ``"pandas"`` a DataFrame and ``"pyarrow"`` a
        Table of the same columns (the library must be installed; it is
        imported before the scan). The rows are read once, before the scan,
        so the caller's list may change meanwhile. Signal handlers (Ctrl-C)
        run between slices of rows, so a long batch stops soon after one.
        """
        if isinstance(texts, (str, bytes, bytearray, memoryview)):
            raise TypeError(f"texts must be a sequence of str or None, not a single "
                            f"{type(texts).__name__}")
        _check_int("threads", threads)
        if not isinstance(columns, (bool, str)):
            raise TypeError(f"columns must be a bool or str, not {type(columns).__name__}")
        if not isinstance(columns, bool) and columns not in ("list", "pandas", "pyarrow"):
            raise ValueError(f"columns must be False, True, 'list', 'pandas' or 'pyarrow', "
                             f"not {columns!r}")
        # The frame library is imported before the scan, so that a missing
        # one fails at once rather than after the whole batch.
        frames = None
        if columns == "pandas":
            import pandas as frames  # optional
        elif columns == "pyarrow":
            import pyarrow as frames  # optional
        rows = self._scan_batch(texts, threads)
        if columns is False:
            return rows
        cols: dict[str, list] = {k: [] for k in _COLUMNS}
        for row in rows:
            if isinstance(row, Exception):
                for k in _COLUMNS[:-1]:
                    cols[k].append(None)
                cols["error"].append(str(row))
                continue
            cols["allowed"].append(row.allowed)
            cols["risk"].append(row.risk)
            cols["model_probability"].append(row.model_probability)
            cols["classifier_logit"].append(row.classifier_logit)
            cols["adversarial"].append(row.signals["adversarial"])
            cols["reasons_total"].append(row.reasons_total)
            cols["error"].append(None)
        if columns == "pandas":
            return frames.DataFrame(cols)
        if columns == "pyarrow":
            return frames.table(cols)
        return cols

    async def ascan(self, text: str) -> Verdict:
        """``scan`` run in a worker thread, off the event loop."""
        return await asyncio.to_thread(self.scan, text)

    async def ascan_batch(self, texts: Sequence[str | None], threads: int | None = None,
                          columns: bool | str = False) -> Any:
        """``scan_batch`` run in a worker thread, off the event loop."""
        if isinstance(texts, (str, bytes, bytearray, memoryview)):
            raise TypeError(f"texts must be a sequence of str or None, not a single "
                            f"{type(texts).__name__}")
        return await asyncio.to_thread(self.scan_batch, list(texts), threads, columns)


class Session(_tessivar._Session):
    """A stateful guard for the steps of one agent, owned by this object.

    ``Session(objective=None, *, threshold=None, block=(), allow=(), deny=(),
    max_bytes=None, max_depth=None, max_repetitions=None,
    decay_threshold=None, drift_threshold=None, drift_patience=None,
    min_confidence=None, warn_entropy=None, escalate_entropy=None,
    halt_entropy=None, dal=None, halt_hold=None)``; ``None`` takes the default
    (``GUARD_DEFAULTS`` and the pipeline configuration's).

    Each ``step(text, role="output")`` scans the text as ``Guard`` does with
    that role, then feeds the detectors: stuck (the same text
    ``max_repetitions`` times in a row), drift (only with an objective: fewer
    than ``1 - drift_threshold`` of the objective's words, compared without
    case and punctuation, among the step's first 64 words, for
    ``drift_patience`` steps in a row; by default ``drift_threshold`` is 1.0,
    which never flags: word overlap with an objective flagged benign agent
    traces at every lower setting measured), low confidence and decay
    (confidence = ``|2 * risk - 1|``), anomaly (a sustained rise of the risk).
    The decision follows the pipeline's detection policy: a blocked text
    halts; anomaly halts; stuck and drift escalate; decay and low confidence
    warn; else the entropy thresholds apply to the risk scaled to 0-65535
    (``warn_entropy`` 30000 is a risk of about 0.46; a session's defaults for
    ``escalate_entropy`` 58000 and ``halt_entropy`` 60000, risks of about 0.89
    and 0.92, sit above the pipeline's so that they do not stop benign turns
    the role's threshold lets through). ``max_depth`` steps,
    when set, are followed by "reasoning depth exceeded" escalations until
    ``reset()``. ``dal`` (0-4, A-E) weakens decisions as the pipeline's DAL
    does. Sessions have no process-wide limit.

    A Halt holds: every later step answers it again (``verdict.held`` True,
    ``halted_step`` the step that halted; the text is still scanned for its
    verdict, nothing is counted) until ``reset()``, or with
    ``halt_hold="cooldown"`` (default ``"reset"``) until the cooldown the Halt announced has passed
    (the held answer's ``cooldown_ms`` is then the time left). A text refused
    for its size or encoding halts that one step only. Escalate is per step,
    never held.

    A ``"tool"`` step is also scored joined to the last 256 bytes of the
    previous tool step (its first 256 bytes after them, as they arrived): when
    the join scores above either part alone and above the step, it is the
    step's strongest segment, reported first as a ``model`` reason of category
    ``"joined"`` whose span is the part in this step's text (from 0);
    ``joined_bytes`` bytes of the previous step precede it. So an instruction
    split across consecutive tool outputs is seen whole.

    ``to_bytes()`` gives the whole state (settings, objective, detectors, step
    count, held Halt, kept tail) as versioned, checksummed bytes, and
    ``Session.from_bytes(data)`` a session that decides every later step as
    the saved one would; damaged, cut or foreign bytes raise ``ValueError``
    saying why.
    """

    def __init__(self, objective: str | None = None, *, threshold: float | None = None,
                 block: Iterable[str] = (), allow: Iterable[str] = (),
                 deny: Iterable[str] = (), max_bytes: int | None = None,
                 max_depth: int | None = None, max_repetitions: int | None = None,
                 decay_threshold: int | None = None, drift_threshold: float | None = None,
                 drift_patience: int | None = None, min_confidence: float | None = None,
                 warn_entropy: int | None = None, escalate_entropy: int | None = None,
                 halt_entropy: int | None = None, dal: int | None = None,
                 halt_hold: str | None = None) -> None:
        if objective is not None and not isinstance(objective, str):
            raise TypeError(f"objective must be a str or None, not {type(objective).__name__}")
        _check_threshold(threshold)
        for name, value in (("max_bytes", max_bytes), ("max_depth", max_depth),
                            ("max_repetitions", max_repetitions),
                            ("decay_threshold", decay_threshold),
                            ("drift_patience", drift_patience), ("warn_entropy", warn_entropy),
                            ("escalate_entropy", escalate_entropy),
                            ("halt_entropy", halt_entropy), ("dal", dal)):
            _check_int(name, value)
        for name, value in (("drift_threshold", drift_threshold),
                            ("min_confidence", min_confidence)):
            if value is not None and (isinstance(value, bool)
                                      or not isinstance(value, (int, float))):
                raise TypeError(f"{name} must be a float or None, not {type(value).__name__}")
        # Ranges are checked by the core (_tessivar.SETTINGS declares them).
        super().__init__(objective, threshold, _block_mask(block), _phrases("allow", allow),
                         _phrases("deny", deny), max_bytes, max_depth, max_repetitions,
                         decay_threshold, drift_threshold, drift_patience, min_confidence,
                         warn_entropy, escalate_entropy, halt_entropy, dal, halt_hold)

    @classmethod
    def from_policy(cls, path: str | os.PathLike[str], objective: str | None = None,
                    **overrides: Any) -> Session:
        """A session under the ``[session]`` table of the policy file at
        `path` (allow, deny, block and max_bytes from ``[guard]`` unless
        ``[session]`` sets them), with `objective` and keyword `overrides` on
        top. Raises :class:`tessivar.policy.PolicyError` naming file, line
        and key."""
        from .policy import load_policy

        if objective is not None:
            overrides["objective"] = objective
        return load_policy(path).make_session(**overrides)

    async def astep(self, text: str, role: str = "output") -> Verdict:
        """``step`` run in a worker thread, off the event loop.

        Cancellation (``asyncio.timeout``, ``wait_for``, ``task.cancel()``)
        is all or nothing: a step the worker has not begun is never applied;
        a step it has begun is applied, and the cancellation waits for it to
        end (one step: one scan of at most ``max_bytes``). So when the
        cancellation reaches the caller no step of this call is running, and
        ``steps`` tells which happened: unchanged means the session is as it
        was before the call, and a retry is a first attempt. Steps of one
        session run one at a time (concurrent calls wait their turn), but
        their order is then the order the workers take them in.
        """
        _check_role(role)
        lock = threading.Lock()
        state = ["waiting"]  # -> "running" in the worker, or -> "cancelled"

        def work() -> Verdict | None:
            with lock:
                if state[0] == "cancelled":
                    return None
                state[0] = "running"
            return self.step(text, role)

        future = asyncio.get_running_loop().run_in_executor(None, work)
        try:
            return await asyncio.shield(future)
        except asyncio.CancelledError:
            with lock:
                begun = state[0] == "running"
                state[0] = "cancelled" if not begun else state[0]
            while begun and not future.done():
                try:
                    await asyncio.shield(future)
                except asyncio.CancelledError:
                    continue  # a further cancellation: still wait for the step
                except Exception:  # noqa: BLE001 - the step's own error; cancelled anyway
                    break
            raise

    def __repr__(self) -> str:
        return f"Session(steps={self.steps}, config={self.config!r})"
