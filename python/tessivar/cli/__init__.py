"""The ``tessivar`` command line: guard texts and agent sessions, run the
specified pipeline over texts, or measure the host.

    tessivar scan examples/prompts.txt                  a verdict and its reasons per text
    tessivar scan --format json --role tool pages.jsonl one JSON object per text
    tessivar scan --policy policy.toml --fail-on blocked prompts.txt    a CI gate
    tessivar session examples/steps.txt                 one agent's steps through a Session
    tessivar pipeline --objective "plan a trip" examples/steps.txt
    tessivar resources --ceiling-mb 2048

Texts come from ``--text`` arguments, from files (``-`` is standard input),
or from standard input when neither is given. A plain file holds one text per
non-blank line; a JSON Lines file (``--jsonl``, ``--field`` or a ``.jsonl``
name) holds one object per line whose text field is scanned while its other
fields pass through to the output (for scan and session a "role" field is the
row's role). A line is read up to the library's text limit; the rest of a
longer line is skipped and reported.

Exit status: 0; 1 when ``--fail-on`` is met by any text; 2 for a usage error
(including a bad policy file, a closed standard input or output, or output
that cannot be written), for the first input error under ``--strict``, or,
when ``--fail-on`` is given, for an input that cannot be read. Without
``--strict`` an input error (unreadable file, bad JSON line, missing text
field, refused text) is reported on standard error with its file and line,
and the other lines are still processed.

The modules: ``inputs`` reads texts, ``outputs`` writes records and tables,
``verdicts`` writes guard verdicts, ``commands`` holds the commands and their
arguments.
"""

from __future__ import annotations

import os
import sys

from .commands import build_parser
from .inputs import UsageError
from .outputs import PROG, Output, OutputError

__all__ = ["main", "build_parser"]


def _error(message: str) -> int:
    if sys.stderr is not None:
        print(f"{PROG}: error: {message}", file=sys.stderr)
    return 2


def _silence_stdout() -> None:
    """Points standard output at /dev/null, so that the interpreter's last
    flush of what is still buffered cannot fail again."""
    if sys.stdout is None:
        return
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, sys.stdout.fileno())
    os.close(devnull)


def _serve(argv: list[str]) -> int:
    try:
        from tessivar.server import main as serve
    except ImportError as err:
        return _error(f"serve needs the 'server' extra: pip install 'tessivar[server]' ({err})")
    return serve(argv, prog=f"{PROG} serve")


def main(argv: list[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else list(argv)
    if argv[:1] == ["serve"]:
        return _serve(argv[1:])
    args = build_parser().parse_args(argv)
    try:
        out = Output()
        return args.run(args, out)
    except OutputError as err:
        _silence_stdout()
        return _error(str(err))
    except UsageError as err:
        return _error(str(err))
    except BrokenPipeError:
        # The reader went away (for example `| head`); stop quietly.
        _silence_stdout()
        return 1
    except KeyboardInterrupt:
        return 130
