"""Reading the command line's texts: arguments, plain files of one text per
line, JSON Lines files, standard input; bounded reads and input errors."""

from __future__ import annotations

import argparse
import json
import os
import sys
import time
from dataclasses import dataclass, field
from typing import IO, Iterator

from tessivar._support import _MAX_TEXT_BYTES, _text_refusal

# Progress is shown for inputs at least this large, and for standard input
# (whose size is unknown) once it has run this long: on a terminal as a bar
# redrawn every PROGRESS_INTERVAL_S, elsewhere (a log, a CI job) as a line
# every --progress-every seconds.
PROGRESS_MIN_BYTES = 256 * 1024
PROGRESS_STDIN_DELAY_S = 1.0
PROGRESS_INTERVAL_S = 0.1
PROGRESS_LINE_S = 10.0
ROLES = ("prompt", "output", "tool")

# One line is read up to the text limit plus one byte (the newline, or the
# byte that shows the line is too long); the rest of a longer line is skipped
# in chunks of this size, never held.
LINE_LIMIT = _MAX_TEXT_BYTES + 1
SKIP_CHUNK = 1 << 16


class InputError(Exception):
    """A problem with one input line or file; reported and, unless --strict,
    skipped. `unreadable` marks an input that could not be read at all."""

    def __init__(self, where: str, message: str, unreadable: bool = False) -> None:
        super().__init__(f"{where}: {message}")
        self.unreadable = unreadable


class UsageError(Exception):
    """The run cannot go on as asked (for example a closed standard input);
    reported as one line with exit status 2."""


@dataclass
class Item:
    """One text to process and where it came from."""

    source: str
    line: int
    text: str
    extra: dict = field(default_factory=dict)
    role: str | None = None  # a JSON Lines row's own "role"

    @property
    def where(self) -> str:
        return f"{self.source}:{self.line}"


class Progress:
    """Progress on standard error for long inputs: a one-line bar on a
    terminal, or a line every `every` seconds when standard error is a file
    or a pipe (0 turns those off). Texts from standard input are counted
    as they come; a percentage is shown when the input's size is known.
    An interactive standard input (a person typing) shows none."""

    def __init__(self, total_bytes: int | None, stream: IO[str] | None,
                 every: float = PROGRESS_LINE_S, interactive: bool = False) -> None:
        self.total = total_bytes
        self.stream = stream
        self.tty = stream is not None and stream.isatty()
        self.every = PROGRESS_INTERVAL_S if self.tty else every
        long = total_bytes is None or total_bytes >= PROGRESS_MIN_BYTES
        self.enabled = stream is not None and long and not interactive and self.every > 0
        # Unknown sizes wait a moment, so that short piped inputs show nothing.
        self.start = time.monotonic()
        self.delay = PROGRESS_STDIN_DELAY_S if total_bytes is None and self.tty else 0.0
        self.done_bytes = 0
        self.texts = 0
        self._shown = self.start
        self._visible = False

    def advance(self, nbytes: int) -> None:
        self.done_bytes += nbytes

    def tick(self) -> None:
        self.texts += 1
        if not self.enabled:
            return
        now = time.monotonic()
        if now - self._shown < self.every or now - self.start < self.delay:
            return
        self._shown = now
        share = min(1.0, self.done_bytes / self.total) if self.total else None
        if not self.tty:
            pct = "" if share is None else f" ({share * 100:.0f}% of the input)"
            self.stream.write(f"tessivar: {self.texts} texts so far{pct}\n")
            self.stream.flush()
            return
        if share is None:
            self.stream.write(f"\r{self.texts} texts read from standard input")
        else:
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


def bounded_lines(stream: IO[bytes]) -> Iterator[tuple[bytes, int, bool]]:
    """The stream's lines as (line, bytes consumed, complete). A line longer
    than the text limit comes back cut to LINE_LIMIT bytes with complete False;
    the rest of it is read and dropped."""
    while True:
        raw = stream.readline(LINE_LIMIT)
        if not raw:
            return
        if raw.endswith(b"\n") or len(raw) < LINE_LIMIT:
            yield raw, len(raw), True
            continue
        # The line goes on: skip to its end without keeping it.
        consumed, first_rest = len(raw), None
        while True:
            chunk = stream.readline(SKIP_CHUNK)
            consumed += len(chunk)
            if first_rest is None:
                first_rest = chunk
            if not chunk or chunk.endswith(b"\n"):
                break
        # A text of exactly the limit ended by CR LF reaches the limit with
        # its CR; the LF alone was all that was left.
        complete = raw.endswith(b"\r") and first_rest == b"\n"
        yield (raw + b"\n" if complete else raw), consumed, complete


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
                progress: Progress, row_roles: bool = False) -> Iterator[Item | InputError]:
    for number, (raw, consumed, complete) in enumerate(bounded_lines(stream), start=1):
        progress.advance(consumed)
        where = f"{source}:{number}"
        if not complete:
            what = "line" if jsonl else "text refused:"
            yield InputError(where, f"{what} longer than {_MAX_TEXT_BYTES} bytes")
            continue
        try:
            line = decode_line(raw, where, number == 1)
            if not line.strip():
                continue
            if not jsonl:
                yield Item(source, number, line)
                continue
            yield json_item(line, source, number, field_name, row_roles)
        except InputError as err:
            yield err


def json_item(line: str, source: str, number: int, field_name: str,
              row_roles: bool = False) -> Item:
    where = f"{source}:{number}"
    try:
        record = json.loads(line)
    except json.JSONDecodeError as err:
        raise InputError(where, f"bad JSON: {err.msg} (column {err.colno})") from None
    except RecursionError:
        raise InputError(where, "bad JSON: nested too deeply") from None
    except ValueError:  # the only other refusal: an integer of too many digits
        raise InputError(where, f"bad JSON: a number of more than "
                                f"{sys.get_int_max_str_digits()} digits") from None
    if not isinstance(record, dict):
        raise InputError(where, f"expected a JSON object, got {json_type(record)}")
    if field_name not in record:
        raise InputError(where, f"no field {field_name!r}")
    text = record.pop(field_name)
    if not isinstance(text, str):
        raise InputError(where, f"field {field_name!r} is {json_type(text)}, not a string")
    role = None
    if row_roles and "role" in record:
        role = record.pop("role")
        if role not in ROLES:
            shown = repr(role) if isinstance(role, str) else json_type(role)
            raise InputError(where, f"field 'role' must be 'prompt', 'output' or 'tool', "
                                    f"not {shown}")
    # The other fields go to the output as they are: they must make valid
    # UTF-8 JSON again.
    try:
        json.dumps(record, ensure_ascii=False).encode("utf-8")
    except UnicodeEncodeError:
        raise InputError(where, "a field is not valid Unicode (lone surrogate)") from None
    except (RecursionError, ValueError):
        raise InputError(where, "bad JSON: nested too deeply") from None
    return Item(source, number, text, record, role)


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
            if sys.stdin is None:
                raise UsageError("<stdin>: cannot read: standard input is closed")
            stream = sys.stdin.buffer
            source = "<stdin>"
        else:
            # A name that is not UTF-8 is shown with backslash escapes, so
            # that the output stays valid UTF-8.
            source = os.fsencode(name).decode("utf-8", "backslashreplace")
            try:
                stream = open(name, "rb")
            except OSError as err:
                yield InputError(source, f"cannot read: {err.strerror or err}", unreadable=True)
                continue
        try:
            yield from read_stream(stream, source, jsonl, field_name, progress,
                                   getattr(args, "row_roles", False))
        except OSError as err:  # a read failing midway
            yield InputError(source, f"cannot read: {err.strerror or err}", unreadable=True)
        finally:
            if name != "-":
                stream.close()


def interactive_stdin(args: argparse.Namespace) -> bool:
    """True when the texts are typed at a terminal."""
    reads_stdin = "-" in args.files or (not args.files and not args.text)
    return reads_stdin and sys.stdin is not None and sys.stdin.isatty()


def check_text(item: Item) -> None:
    """Refuses what a guard cannot scan: an empty text, or one that is not
    valid Unicode. (A guard sets its own byte limit.)"""
    if not item.text:
        raise InputError(item.where, "empty text")
    try:
        item.text.encode("utf-8")
    except UnicodeEncodeError:
        raise InputError(item.where, "text is not valid Unicode (lone surrogate)") from None


def check_limits(item: Item) -> None:
    """Refuses, with a clear message, the texts the library would refuse."""
    try:
        data = item.text.encode("utf-8")
    except UnicodeEncodeError:
        raise InputError(item.where, "text is not valid Unicode (lone surrogate)") from None
    refusal = _text_refusal(data)
    if refusal is not None:
        raise InputError(item.where, refusal)
