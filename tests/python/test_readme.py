"""README.md and the guides in docs/ hold word for word: their Python
sessions, shell sessions and C examples are run here and their shown output
compared.

How the fenced blocks of each page are treated:

- ```python with ``>>>`` prompts: run as one doctest session per page, block
  after block in page order (names carry over within the page), with
  ELLIPSIS and NORMALIZE_WHITESPACE. A ```python block without prompts must
  compile.
- ```console: ``$ `` lines are commands (a trailing backslash continues one
  onto the next line), the lines up to the next ``$ `` are what it shows
  (standard output and standard error, as a terminal shows them; ``...``
  stands for any text). The whole block runs as one bash script from the
  repository root with ``set -e``; ``tessivar`` is the console script, or
  ``python -m tessivar`` when that is not on PATH.
- ```c, and any block with an ``in`` marker: must appear word for word in
  the file its marker names.
- Any other block (```sh, ```toml, a bare ```, ...) must carry a marker.

A marker is an HTML comment on the line before the block (blank lines
between are allowed); it is invisible on the rendered page:

    <!-- readme-test: skip: WHY -->        not run (only for what CI cannot
                                           run: the install commands and the
                                           full CI run itself)
    <!-- readme-test: compile-only: WHY --> a ```python block without prompts
                                           that must compile but is not run
                                           (it calls what only a host has)
    <!-- readme-test: server -->           a console block whose
                                           `tessivar serve ... &` line the test
                                           runs itself (on a free port, which
                                           replaces the shown one everywhere in
                                           the block) and waits for before the
                                           other commands
    <!-- readme-test: run-only: WHY -->    run, but output not compared
                                           (figures that depend on the host)
    <!-- readme-test: needs-build -->      run only when build/release holds
                                           the C library (CI builds it first)
    <!-- readme-test: in FILE -->          a code block quoted from FILE
"""

from __future__ import annotations

import contextlib
import doctest
import os
import pathlib
import re
import shlex
import socket
import subprocess
import sys
import time
import urllib.request
from dataclasses import dataclass

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
README = ROOT / "README.md"
# The pages whose blocks are run: the front page and every guide.
PAGES = [README, *sorted((ROOT / "docs").glob("**/*.md"))]
BUILT_LIBRARY = ROOT / "build" / "release" / "libtessivar.so"

FENCE = re.compile(r"^```(\S*)\s*$")
MARKER = re.compile(r"^<!--\s*readme-test:\s*([a-z-]+)\s*:?\s*(.*?)\s*-->\s*$")
MARKERS = {"skip", "compile-only", "run-only", "needs-build", "in", "server"}


@dataclass
class Block:
    page: str  # the page's path from the repository root
    lang: str
    line: int  # 1-based line of the opening fence
    text: str
    marker: str | None
    argument: str | None

    @property
    def name(self) -> str:
        return f"{self.page}:{self.line}"


def blocks(page: pathlib.Path) -> list[Block]:
    """The fenced blocks of a page with the marker before each, if any."""
    name = page.relative_to(ROOT).as_posix()
    lines = page.read_text(encoding="utf-8").splitlines()
    found = []
    i = 0
    while i < len(lines):
        fence = FENCE.match(lines[i])
        if not fence:
            i += 1
            continue
        before = i - 1
        while before >= 0 and not lines[before].strip():
            before -= 1
        marker = MARKER.match(lines[before]) if before >= 0 else None
        if marker is None and before >= 0 and "readme-test" in lines[before]:
            raise AssertionError(f"{name}:{before + 1}: malformed readme-test marker")
        if marker and marker.group(1) not in MARKERS:
            raise AssertionError(f"{name}:{before + 1}: unknown marker {marker.group(1)!r}")
        end = i + 1
        while end < len(lines) and lines[end].rstrip() != "```":
            end += 1
        if end == len(lines):
            raise AssertionError(f"{name}:{i + 1}: unclosed code block")
        found.append(Block(name, fence.group(1), i + 1, "\n".join(lines[i + 1:end]) + "\n",
                           marker.group(1) if marker else None,
                           (marker.group(2) or None) if marker else None))
        i = end + 1
    return found


def of_kind(*langs: str) -> list[Block]:
    return [b for page in PAGES for b in blocks(page) if b.lang in langs]


def by_name(items: list[Block]) -> dict:
    return {"argvalues": items, "ids": [b.name for b in items]}


TESTED = {"python", "pycon", "console", "c"}


def test_every_block_is_tested_or_marked():
    unmarked = [b.name for page in PAGES for b in blocks(page)
                if b.lang not in TESTED and b.marker is None]
    assert not unmarked, (
        "blocks that no test runs: write shell as ```console with '$ ' prompts and the "
        "output, quote a file with <!-- readme-test: in FILE -->, or put a "
        "<!-- readme-test: skip: WHY --> marker before them: " + ", ".join(unmarked))


# ---- Python -------------------------------------------------------------------


def python_pages() -> list[pathlib.Path]:
    return [page for page in PAGES if any(b.lang in ("python", "pycon") for b in blocks(page))]


@pytest.mark.parametrize("page", python_pages(),
                         ids=lambda p: p.relative_to(ROOT).as_posix())
def test_python_sessions_print_what_they_show(page):
    parser = doctest.DocTestParser()
    runner = doctest.DocTestRunner(
        optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE, verbose=False)
    globs: dict = {}
    for block in blocks(page):
        if block.lang not in ("python", "pycon") or block.marker == "skip":
            continue
        if block.marker == "compile-only":
            assert ">>>" not in block.text, f"{block.name}: compile-only with prompts"
        if ">>>" not in block.text:
            compile(block.text, block.name, "exec")
            continue
        test = parser.get_doctest(block.text, globs, block.name, str(page), block.line)
        runner.run(test, clear_globs=False)
        globs = test.globs  # a DocTest runs in a copy of the names it is given
    assert runner.failures == 0, f"a Python session of {page.name} differs (see the report above)"


def test_readme_has_a_python_session():
    assert any(">>>" in b.text for b in blocks(README) if b.lang == "python")


# ---- Shell ----------------------------------------------------------------------


@dataclass
class Command:
    text: str
    shown: list[str]


def commands(block: Block) -> list[Command]:
    result: list[Command] = []
    lines = block.text.splitlines()
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("$ "):
            text = line[2:]
            while text.endswith("\\") and i + 1 < len(lines):
                i += 1
                text = text[:-1] + " " + lines[i].strip()
            result.append(Command(text, []))
        elif result:
            result[-1].shown.append(line)
        else:
            raise AssertionError(f"{block.name}: output before the first '$ ' command")
        i += 1
    return result


def separator(n: int) -> str:
    return f"@@readme-test command {n}@@"


NO_PROXY = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@contextlib.contextmanager
def served(cmds: list[Command]):
    """Runs the block's `tessivar serve ... &` command on a free port until
    the block is done, and yields the other commands with that port in place
    of the shown one."""
    serve = [c for c in cmds if c.text.lstrip().startswith("tessivar serve")]
    assert len(serve) == 1, "a server block has one 'tessivar serve ... &' command"
    args = shlex.split(serve[0].text, comments=True)
    assert args[-1] == "&" and "--port" in args, serve[0].text
    shown = args[args.index("--port") + 1]
    port = str(free_port())
    args[args.index("--port") + 1] = port
    proc = subprocess.Popen([sys.executable, "-m", "tessivar", *args[1:-1]],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, cwd=ROOT)
    try:
        deadline = time.monotonic() + 120
        while True:
            try:
                with NO_PROXY.open(f"http://127.0.0.1:{port}/healthz", timeout=2):
                    break
            except OSError:
                if proc.poll() is not None or time.monotonic() > deadline:
                    proc.kill()
                    raise AssertionError("the server did not start:\n"
                                         + proc.communicate()[0].decode(errors="replace"))
                time.sleep(0.2)
        yield [Command(c.text.replace(shown, port), c.shown) for c in cmds if c not in serve]
    finally:
        proc.terminate()
        try:
            proc.wait(30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def run_session(cmds: list[Command]) -> list[str]:
    """Runs the commands as one bash script from the repository root; returns
    what each printed (standard output and error interleaved)."""
    script = ["set -o pipefail", "exec 2>&1",
              'command -v tessivar >/dev/null || tessivar() { "$READMETEST_PYTHON" -m tessivar "$@"; }']
    for n, cmd in enumerate(cmds):
        # A command that fails ends the session (the status of the line as
        # a whole: `cmd; echo $?` shows a status without failing).
        script += [f"echo '{separator(n)}'", cmd.text, "status=$?",
                   '[ "$status" -eq 0 ] || exit "$status"']
    env = dict(os.environ, READMETEST_PYTHON=sys.executable, PYTHONUNBUFFERED="1")
    env["PATH"] = str(pathlib.Path(sys.executable).parent) + os.pathsep + env.get("PATH", "")
    run = subprocess.run(["bash", "-c", "\n".join(script)], cwd=ROOT, env=env,
                         stdout=subprocess.PIPE, text=True, timeout=900)
    parts = re.split(r"^@@readme-test command \d+@@\n", run.stdout, flags=re.M)[1:]
    assert run.returncode == 0 and len(parts) == len(cmds), (
        f"command {cmds[len(parts) - 1].text if parts else '?'!r} failed "
        f"(status {run.returncode}):\n{run.stdout}")
    return parts


CHECKER = doctest.OutputChecker()


@pytest.mark.parametrize("block", **by_name(of_kind("console")))
def test_shell_sessions_print_what_they_show(block):
    if block.marker == "skip":
        pytest.skip(block.argument or "marked skip")
    if block.marker == "needs-build" and not BUILT_LIBRARY.exists():
        pytest.skip(f"needs the C library in {BUILT_LIBRARY.parent} (CI builds it)")
    cmds = commands(block)
    assert cmds, f"{block.name}: a console block without '$ ' commands"
    if block.marker == "server":
        pytest.importorskip("fastapi")
        with served(cmds) as cmds:
            outputs = run_session(cmds)
    else:
        outputs = run_session(cmds)
    if block.marker == "run-only":
        return
    for cmd, got in zip(cmds, outputs):
        want = "".join(line.rstrip() + "\n" for line in cmd.shown)
        got = "".join(line.rstrip() + "\n" for line in got.splitlines())
        assert CHECKER.check_output(want, got, doctest.ELLIPSIS), (
            f"{block.name}: $ {cmd.text}\n--- shown\n{want}--- printed\n{got}")


# ---- C --------------------------------------------------------------------------


@pytest.mark.parametrize("block", **by_name(
    [b for page in PAGES for b in blocks(page) if b.lang == "c" or b.marker == "in"]))
def test_quoted_code_is_in_its_file(block):
    assert block.marker == "in" and block.argument, (
        f"{block.name}: mark a C block with <!-- readme-test: in FILE -->")
    assert block.text in (ROOT / block.argument).read_text(encoding="utf-8"), (
        f"{block.name} differs from {block.argument}")
