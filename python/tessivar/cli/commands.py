"""The command line's commands (scan, pipeline, resources) and their
arguments."""

from __future__ import annotations

import argparse
import sys
from typing import Callable

import tessivar
from tessivar import _support

from .inputs import InputError, Item, Progress, check_limits, input_size, read_items
from .outputs import (BREAKDOWN_KEYS, PIPELINE_COLUMNS, PROG, SCAN_COLUMNS, Outcome, Output,
                      Table, Tally, hit_lines, pipeline_cells, resource_lines, scan_cells)

DAL_LETTERS = "ABCDE"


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
    # A fresh pipeline per text, so that each verdict is the one this text
    # gets as an agent's first step, whatever came before it in the input;
    # its one sifting of the text gives the evidence too.
    result, report = _support._process_report(make_pipeline(args), item.text)
    breakdown = report["breakdown"]
    code = result["decision"]
    adversarial = bool(result["detection_flags"] & tessivar.FLAG_ADVERSARIAL)
    fields = {
        "entropy": result["entropy"],
        "surprise": result["surprise"],
        "has_bias": breakdown["has_bias"],
        "classifier_score": report["classifier_score"],
        "classifier_probability": report["classifier_probability"],
        "oov_ratio": report["oov_ratio"],
        "no_evidence": report["no_evidence"],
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


def run_texts(args: argparse.Namespace, out: Output, nouns: tuple[str, str, str],
              process: Callable[[Item], Outcome],
              columns: tuple[tuple[str, str], ...],
              cells: Callable[[dict, str], list[str]]) -> int:
    """Feeds every input text to `process`, prints its record (a JSON line at
    once, or a table row at the end), keeps the tally and returns the exit
    status: 2 after an input error under --strict, or when --fail-on is given
    and an input could not be read; else 1 when --fail-on is met."""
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
            tally.unreadable += err.unreadable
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
            out.json(outcome.record)
        progress.tick()
    progress.clear()
    if table is not None:
        table.write(out)
    out.flush()
    print(tally.summary(*nouns), file=sys.stderr)
    if status == 0 and args.fail_on and tally.unreadable:
        # A gate that could not read all of its input must not pass.
        status = 2
    if status == 0 and tally.failed:
        status = 1
    return status


def cmd_scan(args: argparse.Namespace, out: Output) -> int:
    return run_texts(args, out, ("text", "would halt", "would escalate"),
                     lambda item: scan_text(item, args), SCAN_COLUMNS, scan_cells)


def cmd_pipeline(args: argparse.Namespace, out: Output) -> int:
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

    return run_texts(args, out, ("step", "halted", "escalated"), process, PIPELINE_COLUMNS,
                     pipeline_cells)


def cmd_resources(args: argparse.Namespace, out: Output) -> int:
    ceiling = args.ceiling_mb
    pressure = tessivar.get_resource_pressure(ceiling)
    try:
        within = tessivar.check_resources(ceiling) == 0
    except tessivar.ResourceExhaustedError:
        within = False
    memory = _support._memory_readings()
    report = {
        "rss_bytes": memory["rss_bytes"],
        "ceiling_mb": ceiling,
        "within_ceiling": within,
        "pressure_pct": pressure,
        "pressure_level": tessivar.PressureLevel.from_percentage(pressure).name,
        "cpu_load_pct": tessivar.get_system_cpu_load(),
        "environmental_entropy": tessivar.get_environmental_entropy(),
        "cgroup_memory_max": memory["cgroup_memory_max"],
        "cgroup_memory_current": memory["cgroup_memory_current"],
    }
    if args.format == "table":
        out.write("".join(line + "\n" for line in resource_lines(report)))
    else:
        out.json(report)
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


def objective(value: str) -> str:
    """An objective the library accepts; its own refusal is the message."""
    try:
        value.encode("utf-8")
    except UnicodeEncodeError:
        raise argparse.ArgumentTypeError("not valid UTF-8") from None
    try:
        tessivar.CognitivePipeline(objective=value)
    except tessivar.TessivarError as err:
        raise argparse.ArgumentTypeError(str(err)) from None
    return value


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
                             "bias; repeatable. An input that cannot be read then "
                             "gives exit status 2")
    parser.add_argument("--strict", action="store_true",
                        help="stop at the first input error with exit status 2")
    parser.add_argument("--objective", type=objective, default=None,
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

    # Listed here for --help; `main` hands everything after "serve" to the
    # service's own parser (python -m tessivar.server), whose options it owns.
    commands.add_parser(
        "serve", help="serve Guard verdicts and agent sessions over HTTP "
                      "(needs the 'server' extra; see 'tessivar serve --help')")
    return parser


def version() -> str:
    try:
        from importlib.metadata import version as package_version
        return package_version("tessivar")
    except Exception:  # not installed as a distribution (a build tree)
        return "unknown"
