"""The check-or-write step shared by the generators of committed sources.

Each generator renders the fresh text of one file; `main` either rewrites
the file when it differs (the default) or, with --check, exits 1 and says
how to regenerate when the committed file is stale (CI runs every generator
with --check).
"""
import argparse
import pathlib
import struct
import sys
from typing import Callable

ROOT = pathlib.Path(__file__).resolve().parents[2]


def main(description: str, target: pathlib.Path, render: Callable[[str], str],
         stale: str, check_help: str = "fail if the file differs from a fresh one") -> int:
    """Regenerates `target` from `render(current text)`, or checks it with
    --check. `stale` is the message printed when the check fails."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--check", action="store_true", help=check_help)
    args = parser.parse_args()
    current = target.read_text() if target.exists() else ""
    fresh = render(current)
    if fresh == current:
        return 0
    if args.check:
        print(stale, file=sys.stderr)
        return 1
    target.write_text(fresh)
    return 0


def companion(path: pathlib.Path, fresh: str, script: str) -> int:
    """The same check-or-write for a second file a generator renders (a header
    beside its source), after `main` has parsed the arguments."""
    current = path.read_text() if path.exists() else ""
    if current == fresh:
        return 0
    if "--check" in sys.argv:
        print(f"{path.relative_to(ROOT)} is stale; run {script}", file=sys.stderr)
        return 1
    path.write_text(fresh)
    return 0


def hex_float(value: float) -> str:
    """A C++ hexadecimal float literal that reads back as exactly the single-
    precision value nearest `value` (negative zero keeps its sign)."""
    value = struct.unpack("<f", struct.pack("<f", value))[0]
    if value == 0.0:
        return "-0x0p+0f" if str(value).startswith("-") else "0x0p+0f"
    sign = "-" if value < 0 else ""
    mantissa, exponent = abs(value).hex()[2:].split("p")
    whole, _, frac = mantissa.partition(".")
    frac = frac.rstrip("0")
    body = f"{whole}.{frac}" if frac else whole
    return f"{sign}0x{body}p{exponent}f"
