import gc
import math
import os
import subprocess
import sys

import pytest

import _tessivar

# Texts at and just over the word limit shared by every text entry point.
WORDS_AT_LIMIT = "a " * 100_000
WORDS_OVER_LIMIT = "a " * 100_001

# ---- Texts of every length class, for the tests on several threads.
WORDS = "experts agree the river city history NOT rather than hurry model answer".split()


def text_of(n_words: int, seed: int) -> str:
    return " ".join(WORDS[(seed * 7 + i * i) % len(WORDS)] for i in range(n_words))


# Short texts keep the interpreter lock; texts of 256 bytes and more drop it.
TEXTS = ["", "x", "Act now! Experts agree.", text_of(60, 1), text_of(400, 2), "caf\u00e9 \u3000 ok",
         *[text_of(5 + 37 * k, k) for k in range(12)]]


# ---- Bad input: each test module lists its callables' rows (label, call,
# expected) and checks them with check_bad_input.
OVERSIZED = "a" * 10_485_761
UNENCODABLE = "ok \udc80"
NAN = float("nan")


class Opaque:
    """Neither text nor an integer."""


def expect_raises(kind, message=None):
    return ("raises", kind, message)


def expect_returns(value):
    return ("returns", value)


def check_bad_input(call, expected):
    """Runs call and checks the exact exception (type and message) or value."""
    if expected[0] == "returns":
        got = call()
        want = expected[1]
        if isinstance(want, float) and math.isnan(want):
            assert isinstance(got, float) and math.isnan(got)
        else:
            assert got == want and type(got) is type(want)
        return
    _, kind, message = expected
    with pytest.raises(kind) as info:
        call()
    assert type(info.value) is kind
    if message is not None:
        assert info.value.args == (message,)


@pytest.fixture
def make_pipeline():
    """Creates pipelines for one test and frees their arena slots afterwards."""
    made = []

    def make(**kwargs):
        pipeline = _tessivar.CognitivePipeline(**kwargs)
        made.append(pipeline)
        return pipeline

    yield make
    made.clear()
    gc.collect()


@pytest.fixture
def test_clock():
    """Runs process_safe's resource check on a fake clock whose sleeps return
    at once; call the fixture's value to get the sleeps recorded so far."""
    _tessivar._set_test_clock(True)
    recorded = []

    def sleeps():
        recorded.extend(_tessivar._set_test_clock(True))
        return recorded

    yield sleeps
    _tessivar._set_test_clock(False)


@pytest.fixture
def run_python():
    """Runs code in a fresh interpreter that imports the same modules; returns
    its standard output."""

    def run(code):
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
        done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                              text=True)
        assert done.returncode == 0, done.stderr
        return done.stdout

    return run
