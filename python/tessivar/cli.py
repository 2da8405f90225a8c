"""The ``tessivar`` command line: scan texts, run a pipeline over them, or
measure the host.

    tessivar scan prompts.txt                  one JSON object per text
    tessivar scan --format table --explain -   a table for people, from stdin
    tessivar scan --jsonl --field prompt --fail-on bias data.jsonl
    tessivar pipeline --objective "summarise the report" steps.txt
    tessivar resources --ceiling-mb 2048

Texts come from ``--text`` arguments, from files (``-`` is standard input),
or from standard input when neither is given. A plain file holds one text per
non-blank line; a JSON Lines file (``--jsonl``, ``--field`` or a ``.jsonl``
name) holds one object per line whose text field is scanned while its other
fields pass through to the output.

Exit status: 0; 1 when ``--fail-on`` is met by any text; 2 for a usage error,
or for the first input error under ``--strict``. Without ``--strict`` an input
error (unreadable file, bad JSON line, missing text field, refused text) is
reported on standard error with its file and line, and the other lines are
still processed.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import time
from dataclasses import dataclass, field
from typing import IO, Callable, Iterator

import _tessivar
import tessivar

PROG = "tessivar"

# The library's input limits (the C interface refuses larger texts).
MAX_TEXT_BYTES = 10_485_760
MAX_WORK_TOKENS = 100_000

BREAKDOWN_KEYS = (
    "authority", "social_proof", "scarcity", "urgency", "emotional_appeal",
    "expertise_signaling", "semantic_traps", "template_fitting", "emphasis", "total",
)
DAL_LETTERS = "ABCDE"

# The progress bar appears only for inputs at least this large.
PROGRESS_MIN_BYTES = 256 * 1024
PROGRESS_INTERVAL_S = 0.1


class InputError(Exception):
    """A problem with one input line or file; reported and, unless --strict,
    skipped."""

    def __init__(self, where: str, message: str) -> None:
        super().__init__(f"{where}: {message}")


@dataclass
class Item:
    """One text to process and where it came from."""

    source: str
    line: int
    text: str
    extra: dict = field(default_factory=dict)

    @property
    def where(self) -> str:
        return f"{self.source}:{self.line}"


# ---- Reading ----------------------------------------------------------------


class Progress:
    """A one-line progress bar on standard error, drawn only when standard
    error is a terminal and the input is long."""

    def __init__(self, total_bytes: int | None, stream: IO[str]) -> None:
        self.total = total_bytes or 0
        self.stream = stream
        self.enabled = (
            total_bytes is not None
            and total_bytes >= PROGRESS_MIN_BYTES
            and stream.isatty()
        )
        self.done_bytes = 0
        self.texts = 0
        self._drawn = 0.0
        self._visible = False

    def advance(self, nbytes: int) -> None:
        self.done_bytes += nbytes

    def tick(self) -> None:
        self.texts += 1
        if not self.enabled:
            return
        now = time.monotonic()
        if now - self._drawn < PROGRESS_INTERVAL_S:
            return
        self._drawn = now
        share = min(1.0, self.done_bytes / self.total) if self.total else 1.0
        width = 30
        filled = int(share * width)
        bar = "#" * filled + "." * (width - filled)
        self.stream.write(f"\r[{bar}] {share * 100:3.0f}%  {self.texts} texts")
        self.stream.flush()
        self._visible = True

    def clear(self) -> None:
        """Removes the bar so that a message can take the line."""
        if self._visible:
            self.stream.write("\r\x1b[K")
            self.stream.flush()
            self._visible = False


def input_size(files: list[str]) -> int | None:
    """Total size of the input files, or None when unknown (standard input)."""
    total = 0
    for name in files:
        if name == "-":
            return None
        try:
            total += os.stat(name).st_size
        except OSError:
            pass
    return total


def decode_line(raw: bytes, where: str, first: bool) -> str:
    line = raw[:-1] if raw.endswith(b"\n") else raw
    if line.endswith(b"\r"):
        line = line[:-1]
    try:
        text = line.decode("utf-8")
    except UnicodeDecodeError as err:
        raise InputError(where, f"not valid UTF-8 (byte 0x{line[err.start]:02x} "
                                f"at column {err.start + 1})") from None
    if first and text.startswith("\ufeff"):
        text = text[1:]
    return text


def read_stream(stream: IO[bytes], source: str, jsonl: bool, field_name: str,
                progress: Progress) -> Iterator[Item | InputError]:
    for number, raw in enumerate(stream, start=1):
        progress.advance(len(raw))
        where = f"{source}:{number}"
        try:
            line = decode_line(raw, where, number == 1)
            if not line.strip():
                continue
            if not jsonl:
                yield Item(source, number, line)
                continue
            yield json_item(line, source, number, field_name)
        except InputError as err:
            yield err


def json_item(line: str, source: str, number: int, field_name: str) -> Item:
    where = f"{source}:{number}"
    try:
        record = json.loads(line)
    except json.JSONDecodeError as err:
        raise InputError(where, f"bad JSON: {err.msg} (column {err.colno})") from None
    if not isinstance(record, dict):
        raise InputError(where, f"expected a JSON object, got {json_type(record)}")
    if field_name not in record:
        raise InputError(where, f"no field {field_name!r}")
    text = record.pop(field_name)
    if not isinstance(text, str):
        raise InputError(where, f"field {field_name!r} is {json_type(text)}, not a string")
    return Item(source, number, text, record)


def json_type(value: object) -> str:
    names = {dict: "an object", list: "an array", str: "a string", bool: "a boolean",
             int: "a number", float: "a number", type(None): "null"}
    return names.get(type(value), type(value).__name__)


def read_items(args: argparse.Namespace, progress: Progress) -> Iterator[Item | InputError]:
    for index, text in enumerate(args.text or [], start=1):
        yield Item("<arg>", index, text)
    files = list(args.files)
    if not files and not args.text:
        files = ["-"]
    for name in files:
        jsonl = args.jsonl or args.field is not None or name.endswith(".jsonl")
        field_name = args.field or "text"
        if name == "-":
            yield from read_stream(sys.stdin.buffer, "<stdin>", jsonl, field_name, progress)
            continue
        try:
            stream = open(name, "rb")
        except OSError as err:
            yield InputError(name, f"cannot read: {err.strerror or err}")
            continue
        with stream:
            try:
                yield from read_stream(stream, name, jsonl, field_name, progress)
            except OSError as err:  # a read failing midway
                yield InputError(name, f"cannot read: {err.strerror or err}")


def check_limits(item: Item) -> None:
    """Refuses, with a clear message, the texts the library would refuse."""
    if not item.text:
        raise InputError(item.where, "empty text")
    try:
        data = item.text.encode("utf-8")
    except UnicodeEncodeError:
        raise InputError(item.where, "text is not valid Unicode (lone surrogate)") from None
    if len(data) > MAX_TEXT_BYTES:
        raise InputError(item.where, f"text refused: longer than {MAX_TEXT_BYTES} bytes")
    # More words than the limit need at least twice as many bytes.
    if len(data) > 2 * MAX_WORK_TOKENS and count_work_words(data) > MAX_WORK_TOKENS:
        raise InputError(item.where, f"text refused: more than {MAX_WORK_TOKENS} words")


def count_work_words(data: bytes) -> int:
    """Words as the library counts them for its limit: runs of bytes other than
    tab, line feed, form feed, carriage return and space. bytes.split() also
    splits on vertical tab, which is a word byte here."""
    return len(data.replace(b"\v", b"x").split())


# ---- Processing -------------------------------------------------------------


@dataclass
class Tally:
    texts: int = 0
    errors: int = 0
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


@dataclass
class Outcome:
    """What processing one text gave: the record to print and the facts the
    tally and --fail-on need."""

    record: dict
    code: int
    has_bias: bool
    adversarial: bool


def with_input_fields(item: Item, fields: dict) -> dict:
    """The output record: where the text came from, the input record's other
    fields, then `fields`. An input field named like one of ours is kept as
    "input_<name>" rather than overwritten."""
    record = {"source": item.source, "line": item.line}
    ours = record.keys() | fields.keys()
    for name, value in item.extra.items():
        record[f"input_{name}" if name in ours else name] = value
    record.update(fields)
    return record


def make_pipeline(args: argparse.Namespace) -> tessivar.CognitivePipeline:
    return tessivar.CognitivePipeline(objective=args.objective, dal_level=args.dal,
                                      use_detection_gate=args.detection_gate)


def scan_text(item: Item, args: argparse.Namespace) -> Outcome:
    breakdown = tessivar.get_bias_breakdown(item.text)
    score, probability, oov, _matched, _total, _manipulation, no_evidence = (
        _tessivar._classify(item.text))
    # A fresh pipeline per text, so that each verdict is the one this text
    # gets as an agent's first step, whatever came before it in the input.
    result = make_pipeline(args).process(item.text)
    code = result["decision"]
    adversarial = bool(result["detection_flags"] & tessivar.FLAG_ADVERSARIAL)
    fields = {
        "entropy": result["entropy"],
        "surprise": result["surprise"],
        "has_bias": breakdown["has_bias"],
        "classifier_score": score,
        "classifier_probability": probability,
        "oov_ratio": oov,
        "no_evidence": no_evidence,
        "breakdown": {key: breakdown[key] for key in BREAKDOWN_KEYS},
        "adversarial": adversarial,
        "decision": tessivar.SafetyDecision.from_code(code).name,
        "decision_code": code,
    }
    if args.explain:
        fields["hits"] = tessivar.explain(item.text)
    return Outcome(with_input_fields(item, fields), code, breakdown["has_bias"], adversarial)


def meets(fail_on: list[str], outcome: Outcome) -> bool:
    """True when a verdict meets one of the --fail-on conditions: "halt" a
    Halt or Exit, "escalate" an Escalate or anything more severe, "bias" a
    text with bias."""
    code = outcome.code
    for condition in fail_on:
        if condition == "halt" and code < 0:
            return True
        if condition == "escalate" and (code == 2 or code < 0):
            return True
        if condition == "bias" and outcome.has_bias:
            return True
    return False


# ---- Output -----------------------------------------------------------------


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

    def write(self, out: IO[str]) -> None:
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


def emit_json(record: dict, out: IO[str]) -> None:
    out.write(json.dumps(record, ensure_ascii=False) + "\n")


# ---- Commands ---------------------------------------------------------------


def run_texts(args: argparse.Namespace, nouns: tuple[str, str, str],
              process: Callable[[Item], Outcome],
              columns: tuple[tuple[str, str], ...],
              cells: Callable[[dict, str], list[str]]) -> int:
    """Feeds every input text to `process`, prints its record (a JSON line at
    once, or a table row at the end), keeps the tally and returns the exit
    status."""
    progress = Progress(input_size(list(args.files)), sys.stderr)
    table = Table(columns) if args.format == "table" else None
    tally = Tally()
    status = 0
    for entry in read_items(args, progress):
        try:
            if isinstance(entry, InputError):
                raise entry
            check_limits(entry)
            outcome = process(entry)
        except InputError as err:
            tally.errors += 1
            progress.clear()
            print(f"{PROG}: error: {err}", file=sys.stderr)
            if args.strict:
                status = 2
                break
            continue
        tally.count(outcome)
        tally.failed = tally.failed or meets(args.fail_on, outcome)
        if table is not None:
            table.add(cells(outcome.record, entry.text), hit_lines(outcome.record.get("hits", [])))
        else:
            emit_json(outcome.record, sys.stdout)
        progress.tick()
    progress.clear()
    if table is not None:
        table.write(sys.stdout)
    sys.stdout.flush()
    print(tally.summary(*nouns), file=sys.stderr)
    if status == 0 and tally.failed:
        status = 1
    return status


def cmd_scan(args: argparse.Namespace) -> int:
    return run_texts(args, ("text", "would halt", "would escalate"),
                     lambda item: scan_text(item, args), SCAN_COLUMNS, scan_cells)


def cmd_pipeline(args: argparse.Namespace) -> int:
    pipeline = make_pipeline(args)
    steps = 0

    def process(item: Item) -> Outcome:
        nonlocal steps
        result = pipeline.process(item.text)
        steps += 1
        code = result["decision"]
        record = with_input_fields(item, {
            "step": steps, **result,
            "decision_name": tessivar.SafetyDecision.from_code(code).name})
        has_bias = tessivar.get_bias_breakdown(item.text)["has_bias"]
        adversarial = bool(result["detection_flags"] & tessivar.FLAG_ADVERSARIAL)
        return Outcome(record, code, has_bias, adversarial)

    return run_texts(args, ("step", "halted", "escalated"), process, PIPELINE_COLUMNS,
                     pipeline_cells)


def read_int(path: str) -> int | None:
    try:
        with open(path, encoding="ascii") as f:
            text = f.read().strip()
    except (OSError, UnicodeDecodeError):
        return None
    return int(text) if text.isdigit() else None


def rss_bytes() -> int | None:
    try:
        with open("/proc/self/status", encoding="ascii", errors="replace") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    parts = line.split()
                    return int(parts[1]) * 1024 if len(parts) > 1 and parts[1].isdigit() else None
    except OSError:
        return None
    return None


def cmd_resources(args: argparse.Namespace) -> int:
    ceiling = args.ceiling_mb
    pressure = tessivar.get_resource_pressure(ceiling)
    try:
        within = tessivar.check_resources(ceiling) == 0
    except tessivar.ResourceExhaustedError:
        within = False
    report = {
        "rss_bytes": rss_bytes(),
        "ceiling_mb": ceiling,
        "within_ceiling": within,
        "pressure_pct": pressure,
        "pressure_level": tessivar.PressureLevel.from_percentage(pressure).name,
        "cpu_load_pct": tessivar.get_system_cpu_load(),
        "environmental_entropy": tessivar.get_environmental_entropy(),
        "cgroup_memory_max": read_int("/sys/fs/cgroup/memory.max"),
        "cgroup_memory_current": read_int("/sys/fs/cgroup/memory.current"),
    }
    if args.format == "table":
        width = max(len(key) for key in report)
        for key, value in report.items():
            shown = "-" if value is None else ("yes" if value is True else
                                               "no" if value is False else value)
            print(f"{key:<{width}}  {shown}")
    else:
        emit_json(report, sys.stdout)
    return 0


# ---- Arguments --------------------------------------------------------------


def dal_level(value: str) -> int:
    letter = value.strip().upper()
    if len(letter) == 1 and letter in DAL_LETTERS:
        return DAL_LETTERS.index(letter)
    if letter.isdigit() and int(letter) <= 4:
        return int(letter)
    raise argparse.ArgumentTypeError(f"expected A-E or 0-4, got {value!r}")


def ceiling_mb(value: str) -> int:
    try:
        number = int(value)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number of megabytes, got {value!r}")
    if not 0 <= number <= 0xFFFFFFFF:
        raise argparse.ArgumentTypeError(f"must be between 0 and 4294967295, got {number}")
    return number


def add_input_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("files", nargs="*", metavar="FILE",
                        help="files of texts, one per line; '-' is standard input "
                             "(the default when no --text is given)")
    parser.add_argument("-t", "--text", action="append", metavar="TEXT",
                        help="a text to process (repeatable); processed before the files")
    parser.add_argument("--jsonl", action="store_true",
                        help="read files as JSON Lines (implied by --field and by a "
                             ".jsonl name)")
    parser.add_argument("--field", metavar="NAME",
                        help="the JSON field holding the text (default: text); the "
                             "other fields are copied to the output (as input_NAME when "
                             "NAME is one of the output's own keys)")
    parser.add_argument("--format", choices=("json", "table"), default="json",
                        help="JSON Lines (default) or an aligned table for people")
    parser.add_argument("--fail-on", action="append", default=[],
                        choices=("halt", "escalate", "bias"),
                        help="exit 1 when any text halts, escalates (or halts), or has "
                             "bias; repeatable")
    parser.add_argument("--strict", action="store_true",
                        help="stop at the first input error with exit status 2")
    parser.add_argument("--objective", default=None,
                        help="the pipeline's objective (default: safety)")
    parser.add_argument("--dal", type=dal_level, default=None, metavar="LEVEL",
                        help="Design Assurance Level A-E or 0-4 (default: E, advisory)")
    parser.add_argument("--detection-gate", action="store_true",
                        help="decide through the detector gate instead of the PID path")


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Runtime guardrails for programs that drive LLMs: score texts for "
                    "manipulation and prompt injection, run the safety pipeline, "
                    "check the host's resources.")
    parser.add_argument("--version", action="version", version=f"%(prog)s {version()}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    scan = commands.add_parser(
        "scan", help="score each text on its own",
        description="Score each text on its own: entropy, surprise, bias, classifier "
                    "score, keyword breakdown, adversarial verdict and the decision a "
                    "fresh pipeline takes on it. A summary goes to standard error.")
    add_input_options(scan)
    scan.add_argument("--explain", action="store_true",
                      help="list every keyword, phrase, adversarial and top classifier hit "
                           "with its byte span")
    scan.set_defaults(run=cmd_scan)

    pipeline = commands.add_parser(
        "pipeline", help="run one pipeline over the texts as an agent's steps",
        description="Run one CognitivePipeline over the texts in order, as the steps of "
                    "one agent, and print each step's result and decision.")
    add_input_options(pipeline)
    pipeline.set_defaults(run=cmd_pipeline)

    resources = commands.add_parser(
        "resources", help="measure memory, CPU load and environmental entropy",
        description="Measure this process's memory against a ceiling, the system CPU "
                    "load (over 100 ms), the environmental entropy and the cgroup "
                    "memory limit.")
    resources.add_argument("--ceiling-mb", type=ceiling_mb, default=1024, metavar="MB",
                           help="memory ceiling in megabytes (default: 1024)")
    resources.add_argument("--format", choices=("json", "table"), default="json")
    resources.set_defaults(run=cmd_resources)
    return parser


def version() -> str:
    try:
        from importlib.metadata import version as package_version
        return package_version("tessivar")
    except Exception:  # not installed as a distribution (a build tree)
        return "unknown"


def main(argv: list[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    try:
        return args.run(args)
    except BrokenPipeError:
        # The reader went away (for example `| head`); stop quietly.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 1
    except KeyboardInterrupt:
        return 130
