import gc
import os
import subprocess
import sys

import pytest

import _tessivar

# Texts at and just over the word limit shared by every text entry point.
WORDS_AT_LIMIT = "a " * 100_000
WORDS_OVER_LIMIT = "a " * 100_001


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
