"""Writing the command line's results: JSON Lines, aligned tables, the
summary line; every byte written to standard output is UTF-8."""

from __future__ import annotations

import json
import sys
from dataclasses import dataclass, field

import tessivar

PROG = "tessivar"

BREAKDOWN_KEYS = (
    "authority", "social_proof", "scarcity", "urgency", "emotional_appeal",
    "expertise_signaling", "semantic_traps", "template_fitting", "emphasis", "total",
)


class OutputError(Exception):
    """Standard output cannot be written (closed, or a full device)."""


class Output:
    """Standard output as UTF-8 bytes, whatever the locale. A write that
    fails becomes an OutputError; a reader that went away (BrokenPipeError)
    is left to the caller."""

    def __init__(self) -> None:
        if sys.stdout is None:
            raise OutputError("standard output is closed")
        self._stream = sys.stdout.buffer

    def write(self, text: str) -> None:
        try:
            self._stream.write(text.encode("utf-8"))
        except BrokenPipeError:
            raise
        except OSError as err:
            raise OutputError(f"cannot write output: {err.strerror or err}") from None

    def flush(self) -> None:
        try:
            self._stream.flush()
        except BrokenPipeError:
            raise
        except OSError as err:
            raise OutputError(f"cannot write output: {err.strerror or err}") from None

    def json(self, record: dict) -> None:
        self.write(json.dumps(record, ensure_ascii=False) + "\n")


@dataclass
class Outcome:
    """What processing one text gave: the record to print and the facts the
    tally and --fail-on need."""

    record: dict
    code: int
    has_bias: bool
    adversarial: bool


@dataclass
class Tally:
    texts: int = 0
    errors: int = 0
    unreadable: int = 0
    bias: int = 0
    adversarial: int = 0
    decisions: dict = field(default_factory=dict)
    failed: bool = False

    def count(self, outcome: Outcome) -> None:
        self.texts += 1
        self.bias += outcome.has_bias
        self.adversarial += outcome.adversarial
        # Exit (-8) shares the name "Halt" with the halts; keep it apart here.
        code = outcome.code
        name = "Exit" if code == -8 else tessivar.SafetyDecision.from_code(code).name
        self.decisions[name] = self.decisions.get(name, 0) + 1

    def summary(self, noun: str, halt: str, escalate: str) -> str:
        order = ["Halt", "Exit", "Escalate", "Warn", "Proceed", "Unknown"]
        decisions = ", ".join(f"{self.decisions[d]} {d.lower()}" for d in order
                              if self.decisions.get(d))
        halts = self.decisions.get("Halt", 0) + self.decisions.get("Exit", 0)
        parts = [plural(self.texts, noun), f"{halts} {halt}",
                 f"{self.decisions.get('Escalate', 0)} {escalate}",
                 f"{self.bias} with bias", f"{self.adversarial} adversarial"]
        line = f"{PROG}: " + ", ".join(parts)
        if decisions:
            line += f" ({decisions})"
        if self.errors:
            line += f"; {plural(self.errors, 'input error')}"
        return line


def plural(n: int, noun: str) -> str:
    return f"{n} {noun}{'' if n == 1 else 's'}"


def preview(text: str, width: int = 48) -> str:
    flat = " ".join(text.split())
    return flat if len(flat) <= width else flat[: width - 3] + "..."


def keyword_summary(breakdown: dict) -> str:
    found = [f"{key} {breakdown[key]}" for key in BREAKDOWN_KEYS[:-1] if breakdown[key]]
    return ", ".join(found) or "-"


def hit_lines(hits: list[dict]) -> list[str]:
    lines = []
    for hit in hits:
        if hit["kind"] in ("unigram", "bigram"):
            detail = f"{hit['contribution']:+.3f}"
        elif hit["kind"] == "adversarial_phrase":
            detail = "adversarial"
        else:
            detail = f"{hit['category']} +{hit['weight'] if hit['counted'] else 0}"
            if hit["negated"]:
                detail += " (negated)"
            elif not hit["counted"]:
                detail += " (repeat)"
        lines.append(f"    {hit['kind']:<18} {detail:<32} [{hit['start']}:{hit['end']}] "
                     f"{hit['text']!r}")
    return lines


FLAG_NAMES = (
    (tessivar.FLAG_STUCK, "stuck"), (tessivar.FLAG_DRIFTING, "drifting"),
    (tessivar.FLAG_LOW_CONFIDENCE, "low-confidence"), (tessivar.FLAG_DECAYING, "decaying"),
    (tessivar.FLAG_ANOMALY, "anomaly"), (tessivar.FLAG_ADVERSARIAL, "adversarial"),
)


def flag_names(flags: int) -> str:
    return ",".join(name for bit, name in FLAG_NAMES if flags & bit) or "-"


def yes_no(value: bool) -> str:
    return "yes" if value else "no"


class Table:
    """Rows collected while the input is read and printed aligned at the end.
    Columns are (title, align) with align "<" or ">"; the last column is not
    padded. Each row may carry detail lines printed under it."""

    def __init__(self, columns: tuple[tuple[str, str], ...]) -> None:
        self.columns = columns
        self.rows: list[tuple[list[str], list[str]]] = []

    def add(self, cells: list[str], details: list[str]) -> None:
        self.rows.append((cells, details))

    def write(self, out: Output) -> None:
        titles = [title for title, _ in self.columns]
        widths = [len(t) for t in titles]
        for cells, _ in self.rows:
            widths = [max(w, len(c)) for w, c in zip(widths, cells)]

        def line(cells: list[str]) -> str:
            parts = [f"{c:{align}{w}}" for c, (_, align), w in
                     zip(cells[:-1], self.columns[:-1], widths[:-1])]
            return "  ".join(parts + [cells[-1]]).rstrip()

        out.write(line(titles) + "\n")
        for cells, details in self.rows:
            out.write(line(cells) + "\n")
            for detail in details:
                out.write(detail + "\n")


SCAN_COLUMNS = (("WHERE", "<"), ("DECISION", "<"), ("ENTROPY", ">"), ("SURPRISE", ">"),
                ("BIAS", "<"), ("SCORE", ">"), ("PROB", ">"), ("OOV", ">"), ("ADV", "<"),
                ("KEYWORDS", "<"), ("TEXT", "<"))


def scan_cells(record: dict, text: str) -> list[str]:
    return [
        f"{record['source']}:{record['line']}",
        f"{record['decision']}({record['decision_code']})",
        str(record["entropy"]),
        str(record["surprise"]),
        yes_no(record["has_bias"]),
        f"{record['classifier_score']:.2f}",
        f"{record['classifier_probability']:.3f}",
        f"{record['oov_ratio']:.2f}",
        yes_no(record["adversarial"]),
        keyword_summary(record["breakdown"]),
        preview(text),
    ]


PIPELINE_COLUMNS = (("STEP", ">"), ("WHERE", "<"), ("DECISION", "<"), ("ENTROPY", ">"),
                    ("SURPRISE", ">"), ("FLAGS", "<"), ("STAGES", "<"), ("SCORE", ">"),
                    ("TEXT", "<"))


def pipeline_cells(record: dict, text: str) -> list[str]:
    return [
        str(record["step"]),
        f"{record['source']}:{record['line']}",
        f"{record['decision_name']}({record['decision']})",
        str(record["entropy"]),
        str(record["surprise"]),
        flag_names(record["detection_flags"]),
        f"0x{record['stages_executed']:02x}",
        f"{record['classifier_score']:.2f}",
        preview(text),
    ]


def resource_lines(report: dict) -> list[str]:
    width = max(len(key) for key in report)
    lines = []
    for key, value in report.items():
        shown = "-" if value is None else ("yes" if value is True else
                                           "no" if value is False else value)
        lines.append(f"{key:<{width}}  {shown}")
    return lines
