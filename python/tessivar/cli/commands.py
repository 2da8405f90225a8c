"""The command line's commands (scan, session, pipeline, resources) and
their arguments."""

from __future__ import annotations

import argparse
import sys
from dataclasses import dataclass
from typing import Any, Callable

import tessivar
from tessivar import _support
from tessivar.policy import Policy, PolicyError, load_policy

from .inputs import (PROGRESS_LINE_S, ROLES, InputError, Item, Progress, UsageError,
                     check_limits, check_text, input_size, interactive_stdin, read_items)
from .outputs import (BREAKDOWN_KEYS, PIPELINE_COLUMNS, PROG, SCAN_COLUMNS, Outcome, Output,
                      Table, Tally, hit_lines, pipeline_cells, plural, resource_lines,
                      scan_cells)
from .verdicts import Printer, use_color, verdict_fields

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


class Sink:
    """Where run_texts puts each processed text: `add` prints or keeps it,
    `finish` prints what was kept, `summary` is the last line on standard
    error. `failed` is set when a --fail-on condition was met."""

    failed = False

    def add(self, item: Item, outcome: Any) -> None:
        raise NotImplementedError

    def finish(self) -> None:
        pass

    def summary(self, errors: int) -> str:
        raise NotImplementedError


def run_texts(args: argparse.Namespace, process: Callable[[Item], Any], sink: Sink) -> int:
    """Feeds every input text to `process` and its outcome to `sink`, and
    returns the exit status: 2 after an input error under --strict, or when
    --fail-on is given and an input could not be read; else 1 when --fail-on
    is met."""
    files = list(args.files) or ([] if args.text else ["-"])
    progress = Progress(input_size(files), sys.stderr,
                        getattr(args, "progress_every", PROGRESS_LINE_S),
                        interactive_stdin(args))
    errors = unreadable = 0
    status = 0
    for entry in read_items(args, progress):
        try:
            if isinstance(entry, InputError):
                raise entry
            outcome = process(entry)
        except InputError as err:
            errors += 1
            unreadable += err.unreadable
            progress.clear()
            print(f"{PROG}: error: {err}", file=sys.stderr)
            if args.strict:
                status = 2
                break
            continue
        sink.add(entry, outcome)
        progress.tick()
    progress.clear()
    sink.finish()
    print(sink.summary(errors), file=sys.stderr)
    if status == 0 and args.fail_on and unreadable:
        # A gate that could not read all of its input must not pass.
        status = 2
    if status == 0 and sink.failed:
        status = 1
    return status


class PipelineSink(Sink):
    """Pipeline records as JSON lines, or a table printed at the end."""

    def __init__(self, args: argparse.Namespace, out: Output, nouns: tuple[str, str, str],
                 columns: tuple[tuple[str, str], ...],
                 cells: Callable[[dict, str], list[str]]) -> None:
        self.args, self.out, self.nouns, self.cells = args, out, nouns, cells
        self.table = Table(columns) if args.format == "table" else None
        self.tally = Tally()

    def add(self, item: Item, outcome: Outcome) -> None:
        self.tally.count(outcome)
        self.failed = self.failed or meets(self.args.fail_on, outcome)
        if self.table is not None:
            self.table.add(self.cells(outcome.record, item.text),
                           hit_lines(outcome.record.get("hits", [])))
        else:
            self.out.json(outcome.record)

    def finish(self) -> None:
        if self.table is not None:
            self.table.write(self.out)
        self.out.flush()

    def summary(self, errors: int) -> str:
        self.tally.errors = errors
        return self.tally.summary(*self.nouns)


def cmd_pipeline(args: argparse.Namespace, out: Output) -> int:
    if args.each:
        def each(item: Item) -> Outcome:
            check_limits(item)
            return scan_text(item, args)

        return run_texts(args, each,
                         PipelineSink(args, out, ("text", "would halt", "would escalate"),
                                      SCAN_COLUMNS, scan_cells))
    pipeline = make_pipeline(args)
    steps = 0

    def process(item: Item) -> Outcome:
        nonlocal steps
        check_limits(item)
        result = pipeline.process(item.text)
        steps += 1
        code = result["decision"]
        record = with_input_fields(item, {
            "step": steps, **result,
            "decision_name": tessivar.SafetyDecision.from_code(code).name})
        has_bias = tessivar.get_bias_breakdown(item.text)["has_bias"]
        adversarial = bool(result["detection_flags"] & tessivar.FLAG_ADVERSARIAL)
        return Outcome(record, code, has_bias, adversarial)

    return run_texts(args, process, PipelineSink(args, out, ("step", "halted", "escalated"),
                                                 PIPELINE_COLUMNS, pipeline_cells))


# ---- The guard: scan and session ---------------------------------------------


def cli_policy(args: argparse.Namespace) -> Policy:
    """The policy file (if any) with the command line's settings on top; a
    setting given here replaces the file's. Checked at once: a bad setting
    is a usage error."""
    try:
        policy = load_policy(args.policy) if args.policy else Policy()
    except PolicyError as err:
        raise UsageError(str(err)) from None
    guard = dict(policy.guard)
    session = dict(policy.session)
    role = getattr(args, "role", None)
    if role is not None and role != policy.role:
        guard.pop("threshold", None)  # the file's threshold is for its own role
    if role is not None and args.command == "scan":
        guard["role"] = role
    for name in ("threshold", "allow", "deny", "block", "max_bytes"):
        value = getattr(args, name, None)
        if value is not None:
            (guard if args.command == "scan" else session)[name] = value
    if getattr(args, "objective", None) is not None:
        session["objective"] = args.objective
    merged = Policy(guard=guard, session=session, source=policy.source)
    try:
        merged.make_guard()
    except (TypeError, ValueError) as err:
        raise UsageError(str(err)) from None
    return merged


@dataclass
class GuardOutcome:
    record: dict
    verdict: Any
    text: str
    blocked: bool
    decision: str | None = None


class GuardSink(Sink):
    """Verdicts as JSON lines, or as text for people (spans highlighted on a
    colour terminal)."""

    def __init__(self, args: argparse.Namespace, out: Output, noun: str) -> None:
        self.args, self.out, self.noun = args, out, noun
        self.printer = None if args.format == "json" else Printer(
            out, use_color(args.color, sys.stdout))
        self.texts = 0
        self.blocked = 0
        self.decisions: dict[str, int] = {}

    def add(self, item: Item, outcome: GuardOutcome) -> None:
        self.texts += 1
        self.blocked += outcome.blocked
        if outcome.decision is not None:
            self.decisions[outcome.decision] = self.decisions.get(outcome.decision, 0) + 1
        self.failed = self.failed or self.meets(outcome)
        if self.printer is None:
            self.out.json(outcome.record)
            return
        where, head = item.where, None
        if outcome.decision is not None:
            record = outcome.record
            where = f"step {record['step']} ({item.where})"
            said = [x for x in (record["escalation_reason"], record["message"]) if x]
            flags = [name for name, on in (record["flags"] or {}).items() if on]
            if flags:
                said.append("flags " + ",".join(flags))
            if record["cooldown_ms"]:
                said.append(f"cooldown {record['cooldown_ms']} ms")
            head = outcome.decision + (f" ({'; '.join(said)})" if said else "")
        self.printer.verdict(where, outcome.text, outcome.record, outcome.verdict, head)

    def meets(self, outcome: GuardOutcome) -> bool:
        for condition in self.args.fail_on:
            if condition == "blocked" and outcome.blocked:
                return True
            if condition == "halt" and outcome.decision in ("HALT", "EXIT"):
                return True
            if condition == "escalate" and outcome.decision in ("ESCALATE", "HALT", "EXIT"):
                return True
        return False

    def finish(self) -> None:
        self.out.flush()

    def summary(self, errors: int) -> str:
        parts = [plural(self.texts, self.noun), f"{self.blocked} blocked",
                 f"{self.texts - self.blocked} allowed"]
        line = f"{PROG}: " + ", ".join(parts)
        if self.decisions:
            order = ["PROCEED", "WARN", "ESCALATE", "HALT", "EXIT"]
            line += " (" + ", ".join(f"{self.decisions[d]} {d.lower()}" for d in order
                                     if d in self.decisions) + ")"
        if errors:
            line += f"; {plural(errors, 'input error')}"
        return line


def cmd_scan(args: argparse.Namespace, out: Output) -> int:
    policy = cli_policy(args)
    guards: dict[str, tessivar.Guard] = {}

    def process(item: Item) -> GuardOutcome:
        check_text(item)
        role = item.role or policy.role
        guard = guards.get(role)
        if guard is None:
            guard = guards[role] = policy.make_guard(role)
        try:
            v = guard.scan(item.text)
        except ValueError as err:  # longer than max_bytes
            raise InputError(item.where, str(err)) from None
        record = with_input_fields(item, verdict_fields(v, role, guard.threshold))
        return GuardOutcome(record, v, item.text, not v.allowed)

    return run_texts(args, process, GuardSink(args, out, "text"))


def cmd_session(args: argparse.Namespace, out: Output) -> int:
    policy = cli_policy(args)
    try:
        session = policy.make_session()
    except (TypeError, ValueError) as err:
        raise UsageError(str(err)) from None
    role_default = args.role or "output"
    threshold = policy.session_settings().get("threshold")

    def process(item: Item) -> GuardOutcome:
        check_text(item)
        role = item.role or role_default
        v = session.step(item.text, role)
        shown = threshold if threshold is not None else tessivar.GUARD_DEFAULTS[
            f"threshold_{role}"]
        record = with_input_fields(item, verdict_fields(v, role, shown))
        return GuardOutcome(record, v, item.text, not v.allowed, v.decision.name)

    return run_texts(args, process, GuardSink(args, out, "step"))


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


def probability(value: str) -> float:
    try:
        number = float(value)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number from 0 to 1, got {value!r}")
    if not 0.0 <= number <= 1.0:
        raise argparse.ArgumentTypeError(f"must be from 0 to 1, got {value}")
    return number


def seconds(value: str) -> float:
    try:
        number = float(value)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected seconds, got {value!r}")
    if not number >= 0:
        raise argparse.ArgumentTypeError(f"must be 0 or more, got {value}")
    return number


def add_source_options(parser: argparse.ArgumentParser, what: str = "a text") -> None:
    parser.add_argument("files", nargs="*", metavar="FILE",
                        help="files of texts, one per line; '-' is standard input "
                             "(the default when no --text is given)")
    parser.add_argument("-t", "--text", action="append", metavar="TEXT",
                        help=f"{what} to process (repeatable); processed before the files")
    parser.add_argument("--jsonl", action="store_true",
                        help="read files as JSON Lines (implied by --field and by a "
                             ".jsonl name)")
    parser.add_argument("--field", metavar="NAME",
                        help="the JSON field holding the text (default: text); the "
                             "other fields are copied to the output (as input_NAME when "
                             "NAME is one of the output's own keys)")
    parser.add_argument("--strict", action="store_true",
                        help="stop at the first input error with exit status 2")
    parser.add_argument("--progress-every", type=seconds, default=PROGRESS_LINE_S,
                        metavar="SECONDS",
                        help="when standard error is not a terminal, a progress line on "
                             "long inputs and standard input every SECONDS (default "
                             f"{PROGRESS_LINE_S:g}; 0: none). A terminal gets a bar")


def add_pipeline_options(parser: argparse.ArgumentParser) -> None:
    add_source_options(parser)
    parser.add_argument("--format", choices=("json", "table"), default="json",
                        help="JSON Lines (default) or an aligned table for people")
    parser.add_argument("--fail-on", action="append", default=[],
                        choices=("halt", "escalate", "bias"),
                        help="exit 1 when any text halts, escalates (or halts), or has "
                             "bias; repeatable. An input that cannot be read then "
                             "gives exit status 2")
    parser.add_argument("--objective", type=objective, default=None,
                        help="the pipeline's objective (default: safety)")
    parser.add_argument("--dal", type=dal_level, default=None, metavar="LEVEL",
                        help="Design Assurance Level A-E or 0-4 (default: E, advisory)")
    parser.add_argument("--detection-gate", action="store_true",
                        help="decide through the detector gate instead of the PID path")


def add_guard_options(parser: argparse.ArgumentParser, session: bool) -> None:
    add_source_options(parser, "a step" if session else "a text")
    default_role = "output" if session else "prompt, or the policy's"
    parser.add_argument("--role", choices=ROLES, default=None,
                        help="what the texts are: user input (prompt), model output "
                             "(output) or untrusted content such as web pages and tool "
                             f"results (tool); default {default_role}. A JSON Lines row "
                             "may name its own \"role\"")
    parser.add_argument("--policy", metavar="FILE",
                        help="a policy file (TOML, see 'tessivar.policy'); the options "
                             "below replace its settings")
    parser.add_argument("--threshold", type=probability, default=None,
                        help="risk (0 to 1) at or above which a text is blocked "
                             "(default: the role's)" + (
                                 ", for every role" if session else ", for --role"))
    parser.add_argument("--allow", action="append", default=None, metavar="PHRASE",
                        help="a phrase inside which evidence is ignored (repeatable)")
    parser.add_argument("--deny", action="append", default=None, metavar="PHRASE",
                        help="a phrase that always blocks (repeatable)")
    parser.add_argument("--block", action="append", default=None, metavar="CATEGORY",
                        choices=tessivar.KEYWORD_CATEGORIES,
                        help="a keyword category whose hit blocks on its own "
                             f"(repeatable): {', '.join(tessivar.KEYWORD_CATEGORIES)}")
    if session:
        parser.add_argument("--objective", default=None,
                            help="what the agent is meant to do (for drift)")
    parser.add_argument("--format", choices=("text", "json"), default="text",
                        help="text for people (default) or JSON Lines for machines, with "
                             "the reasons' spans as str indices (start, end) and UTF-8 "
                             "bytes (byte_start, byte_end)")
    parser.add_argument("--color", choices=("auto", "always", "never"), default="auto",
                        help="highlight the reasons' spans (needs rich: pip install "
                             "'tessivar[cli]'); auto: on a terminal, unless NO_COLOR is set")
    parser.add_argument("--fail-on", action="append", default=[],
                        choices=("halt", "escalate") if session else ("blocked",),
                        help=("exit 1 when any step halts, or escalates (or halts)"
                              if session else "exit 1 when any text is blocked (a CI gate)")
                        + ". An input that cannot be read then gives exit status 2")
    parser.set_defaults(row_roles=True)


SCAN_HELP = """\
Each text gets a verdict: allowed or BLOCKED, its risk (0 to 1) against the
threshold, and the reasons behind it, each with its kind, category, weight
(its contribution to the risk, 0 to 1) and span. Reasons that weigh under
0.01 (classifier features, repeated hits, faint model tokens) are counted,
not listed, in the text output; the JSON lines hold them all. A summary goes
to standard error.

exit status: 0; 1 when --fail-on is met; 2 for a usage error (a bad policy
file included) or, with --fail-on, an input that could not be read.
"""

SESSION_HELP = """\
The lines of each file are the steps of one agent, in order, replayed
through one Session: each step's verdict and decision (PROCEED, WARN,
ESCALATE, HALT, EXIT), with the escalation reason or message when there is
one. Settings come from the [session] table of --policy (allow, deny, block
and max_bytes from [guard] unless [session] sets them) and the options.
"""

PIPELINE_HELP = """\
columns (--format table; the JSON keys are the pipeline result's own):
  STEP      the step number in this run
  WHERE     file:line of the text
  DECISION  the SafetyDecision and its code: Proceed(0), Warn(1),
            Escalate(2), Halt(-1..-7), Exit(-8)
  ENTROPY   the sifted entropy of the text, 0-65535
  SURPRISE  the working memory's surprise for this step, 0-65535
  FLAGS     detector flags: stuck, drifting, low-confidence, decaying,
            anomaly, adversarial
  STAGES    bit mask of the stages that ran: 0x01 SIFT, 0x02 MEMORY,
            0x04 KERNEL, 0x08 DETECTION, 0x10 MONITOR, 0x20 BODY
  SCORE     the fixed classifier's logit
  TEXT      the start of the text

With --each, every text gets a fresh pipeline (its verdict as an agent's
first step) and the record holds its entropy, surprise, bias, classifier
score, probability and OOV ratio, keyword breakdown and adversarial verdict
(table columns WHERE DECISION ENTROPY SURPRISE BIAS SCORE PROB OOV ADV
KEYWORDS TEXT); --explain lists the evidence with byte spans.
"""


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Runtime guardrails for programs that drive LLMs: guard texts and "
                    "agent sessions against prompt injection and manipulation, run the "
                    "specified safety pipeline, check the host's resources.")
    parser.add_argument("--version", action="version", version=f"%(prog)s {version()}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    raw = argparse.RawDescriptionHelpFormatter

    scan = commands.add_parser(
        "scan", help="guard each text: allowed or blocked, the risk and the reasons",
        description="Scan each text with a Guard.", epilog=SCAN_HELP, formatter_class=raw)
    add_guard_options(scan, session=False)
    scan.set_defaults(run=cmd_scan)

    session = commands.add_parser(
        "session", help="replay the steps of one agent through a Session",
        description="Replay the steps of one agent through a Session and print each "
                    "decision.", epilog=SESSION_HELP, formatter_class=raw)
    add_guard_options(session, session=True)
    session.set_defaults(run=cmd_session)

    pipeline = commands.add_parser(
        "pipeline", help="run the specified safety pipeline over the texts",
        description="Run one CognitivePipeline over the texts in order, as the steps of "
                    "one agent, and print each step's result and decision.",
        epilog=PIPELINE_HELP, formatter_class=raw)
    add_pipeline_options(pipeline)
    pipeline.add_argument("--each", action="store_true",
                          help="a fresh pipeline per text, with the text's scores")
    pipeline.add_argument("--explain", action="store_true",
                          help="with --each: list every keyword, phrase, adversarial and top "
                               "classifier hit with its byte span")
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
