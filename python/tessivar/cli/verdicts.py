"""Guard verdicts and session steps for people and for machines: a JSON
record per text, or a few lines of text with the reasons and, on a colour
terminal with rich installed (the ``cli`` extra), the reasons' spans
highlighted in the text."""

from __future__ import annotations

import io
import os
import sys
from typing import Any

from tessivar import Verdict

from .outputs import Output

# The most characters of a text shown for people; the JSON keeps all of it.
SHOWN_CHARS = 400
SPAN_CHARS = 60

# Styles of the highlighted spans, by reason kind.
STYLES = {"deny": "bold white on red", "adversarial": "bold red", "model": "yellow",
          "keyword": "magenta", "feature": "dim"}
PRIORITY = {"keyword": 1, "adversarial": 2, "deny": 3}


def reason_dict(r: Any) -> dict:
    return {"kind": r.kind, "category": r.category, "start": r.start, "end": r.end,
            "byte_start": r.byte_start, "byte_end": r.byte_end, "weight": r.weight,
            "blocking": r.blocking, "text": r.text}


def verdict_fields(v: Verdict, role: str, threshold: float) -> dict:
    """A verdict as JSON fields. Spans are str (code point) indices, with the
    UTF-8 byte span beside them."""
    fields = {"role": role, "allowed": v.allowed, "risk": v.risk, "threshold": threshold,
              "status": v.status, "reasons": [reason_dict(r) for r in v.reasons],
              "reasons_total": v.reasons_total, "signals": v.signals}
    if v.decision is not None:
        fields.update(decision=v.decision.name, decision_code=v.decision_code,
                      escalation_reason=v.escalation_reason, message=v.message,
                      cooldown_ms=v.cooldown_ms, flags=v.flags, step=v.step, drift=v.drift)
    return fields


# Reasons lighter than this are counted, not listed, for people.
SHOWN_WEIGHT = 0.005


def shown_reasons(v: Verdict) -> list[Any]:
    """The reasons worth a line for people: the model's strongest segment
    (its probability, even when low) and those that weigh or block."""
    segment = next((r for r in v.reasons if r.kind == "model"), None)
    return [r for r in v.reasons if r.weight >= SHOWN_WEIGHT or r.blocking or r is segment]


# Texts are untrusted: their control characters (a terminal's escape
# sequences among them) are shown as U+FFFD, one for one so that spans keep
# their places, and line breaks and tabs as spaces.
_VISIBLE = {c: "\ufffd" for c in [*range(0x20), *range(0x7F, 0xA0)]}
_VISIBLE.update({ord("\t"): " ", ord("\n"): " ", ord("\r"): " ", 0x2028: " ", 0x2029: " "})


def visible(text: str) -> str:
    return text.translate(_VISIBLE)


def flat(text: str, width: int) -> str:
    text = " ".join(visible(text).split())
    return text if len(text) <= width else text[: width - 1] + "\u2026"


def use_color(choice: str, stream: Any) -> bool:
    if choice == "never":
        return False
    if choice == "always":
        return True
    if os.environ.get("NO_COLOR"):
        return False
    try:
        return stream.isatty()
    except (AttributeError, ValueError):
        return False


class Printer:
    """Writes verdicts for people: plain text, or rich markup on a colour
    terminal. Rich is optional: without it the output is plain."""

    def __init__(self, out: Output, color: bool) -> None:
        self.out = out
        self.rich = None
        if color:
            try:
                from rich.console import Console
                from rich.text import Text
            except ImportError:
                pass
            else:
                self.rich = (Console, Text)

    def verdict(self, where: str, text: str, fields: dict, v: Verdict,
                head: str | None = None) -> None:
        allowed = fields["allowed"]
        verdict = "allowed" if allowed else "BLOCKED"
        head = head or verdict
        risk = f"risk {fields['risk']:.2f} {'<' if allowed else '>='} {fields['threshold']:.2f}"
        if v.status != "ok":
            risk += f" ({v.status.replace('_', ' ')})"
        first = f"{where}  {head}  {risk}  [{fields['role']}]"
        reasons = shown_reasons(v)
        lines = []
        for r in reasons:
            span = flat(r.text or "", SPAN_CHARS)
            lines.append(f"    {r.kind:<11} {flat(r.category, 28):<28} "
                         f"{r.weight:5.2f}{' blocks' if r.blocking else ''}  "
                         f"[{r.start}:{r.end}] {span!r}")
        hidden = v.reasons_total - len(reasons)
        if hidden:
            lines.append(f"    (+{hidden} of weight under 0.01; --format json lists "
                         f"{'them' if hidden != 1 else 'it'})")
        if self.rich is None:
            self.out.write(first + "\n" + "    " + flat(text, SHOWN_CHARS) + "\n"
                           + "".join(line + "\n" for line in lines))
            return
        self._rich(first, text, reasons, lines, allowed, head)

    def _rich(self, first: str, text: str, reasons: list, lines: list[str], allowed: bool,
              head: str) -> None:
        Console, Text = self.rich
        shown = text if len(text) <= SHOWN_CHARS else text[:SHOWN_CHARS] + "\u2026"
        body = Text(visible(shown))
        # Model spans first, then keyword, injection and deny spans over
        # them; within a kind, narrow spans last (a token inside its segment).
        for r in sorted(reasons, key=lambda r: (PRIORITY.get(r.kind, 0), -(r.end - r.start))):
            if r.kind == "model" and r.category == "segment" and r.end - r.start >= len(text):
                continue  # the whole text: said by the risk
            if r.start < len(shown):
                body.stylize(STYLES.get(r.kind, "bold"), r.start, min(r.end, len(shown)))
        header = Text(first)
        at = first.index(head)
        header.stylize("bold green" if allowed else "bold red", at, at + len(head))
        buffer = io.StringIO()
        console = Console(file=buffer, force_terminal=True, width=max(80, _width()),
                          highlight=False, soft_wrap=True)
        console.print(header)
        console.print(Text("    ") + body)
        for line in lines:
            console.print(Text(line, style="dim" if line.startswith("    (+") else ""))
        self.out.write(buffer.getvalue())


def _width() -> int:
    try:
        return os.get_terminal_size(sys.stdout.fileno()).columns
    except (OSError, ValueError, AttributeError):
        return 100
