"""score_batch: the same answers as calculate_halo on one thread, from texts
scored on several threads without the interpreter lock."""

import os

import pytest

import _tessivar
import tessivar
from conftest import TEXTS

@pytest.mark.parametrize("threads", [1, 2, 3, None, 64])
def test_score_batch_matches_calculate_halo(threads):
    assert tessivar.score_batch(TEXTS, threads=threads) == [tessivar.calculate_halo(t) for t in TEXTS]
    assert tessivar.score_batch(iter(TEXTS), threads) == tessivar.score_batch(TEXTS, 1)
    assert tessivar.score_batch([], threads=threads) == []


@pytest.mark.parametrize("texts,threads,error", [
    (TEXTS, 0, ValueError),
    (TEXTS, -1, ValueError),
    (TEXTS, "2", TypeError),
    (TEXTS, True, TypeError),
    (TEXTS + [b"bytes"], 2, TypeError),
    (TEXTS[:3] + ["w " * 100_001] + TEXTS, 2, tessivar.SiftError),
    (["w " * 100_001], 1, tessivar.SiftError),
])
def test_score_batch_refusals(texts, threads, error):
    with pytest.raises(error):
        tessivar.score_batch(texts, threads=threads)


def test_score_batch_rejects_a_single_text():
    # A str or bytes is a sequence of characters, not a list of texts.
    for texts in ("abc", b"abc", bytearray(b"abc")):
        with pytest.raises(TypeError, match="a list of texts, not a single"):
            tessivar.score_batch(texts)
        with pytest.raises(TypeError, match="a sequence of texts, not a single"):
            _tessivar._calculate_halo_many(texts)


def test_score_batch_workers_capped_at_cpu_count(monkeypatch):
    import threading
    started = []

    class Recording(threading.Thread):
        def start(self):
            started.append(self)
            super().start()

    monkeypatch.setattr(tessivar.threading, "Thread", Recording)
    texts = ["act now"] * 200
    assert tessivar.score_batch(texts, threads=50_000) == tessivar.score_batch(texts, 1)
    cpus = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    # The calling thread scores one chunk itself: one new thread per other CPU.
    assert len(started) == cpus - 1


def test_calculate_halo_many_holds_its_texts(run_python):
    # Another thread empties the list while the texts are scored without the
    # interpreter lock; texts of 300 KB are unmapped as soon as they are freed.
    out = run_python(
        "import threading, time, _tessivar\n"
        "texts = [('%d ' % i) * 100_000 for i in range(200)]\n"
        "expected = _tessivar.calculate_halo(texts[0])\n"
        "def clear():\n"
        "    time.sleep(0.01)\n"
        "    texts.clear()\n"
        "threading.Thread(target=clear).start()\n"
        "scores = _tessivar._calculate_halo_many(texts)\n"
        "print(len(scores), scores[0] == expected)\n")
    assert out.split() == ["200", "True"]
