"""Adapters that put a :class:`tessivar.Guard` where users already are.

Each adapter lives in its own module and needs its own extra:

- :mod:`tessivar.integrations.langchain` (``tessivar[langchain]``): a
  Runnable that guards the input or output of a chain, and a callback
  handler that scans tool results;
- :mod:`tessivar.integrations.openai` (``tessivar[openai]``): a wrapper of
  the OpenAI client that scans request messages and responses;
- :mod:`tessivar.integrations.dataframes`: verdict columns for pandas, Dask
  and PySpark.

When a verdict blocks, the adapters raise :class:`GuardrailViolation` (or
return it, when built with ``on_block="return"``).
"""

from __future__ import annotations

from tessivar import Verdict

__all__ = ["GuardrailViolation"]

_ON_BLOCK = ("raise", "return")


class GuardrailViolation(Exception):
    """A text that a guard blocked.

    Attributes: ``verdict`` (the blocking :class:`tessivar.Verdict`), ``text``
    (the text scanned; spans of the verdict's reasons index its UTF-8 bytes)
    and ``where`` (what the text was: ``"input"``, ``"output"``, ``"tool"``,
    or a message such as ``"messages[2]"``).
    """

    def __init__(self, verdict: Verdict, text: str, where: str) -> None:
        self.verdict, self.text, self.where = verdict, text, where
        reasons = ", ".join(f"{r.kind} {r.category!r}" for r in verdict.reasons[:3])
        super().__init__(f"tessivar blocked the {where}: risk {verdict.risk:.2f}"
                         + (f" ({reasons})" if reasons else ""))


def _check_on_block(on_block: str, allowed: tuple[str, ...] = _ON_BLOCK) -> None:
    if on_block not in allowed:
        raise ValueError(f"on_block must be {' or '.join(map(repr, allowed))}, not {on_block!r}")
