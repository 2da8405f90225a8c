"""score_batch and processing without the interpreter lock: same answers as the
one-text, one-thread calls."""

import os
import threading

import pytest

import _tessivar
import tessivar

WORDS = "experts agree the river city history NOT rather than hurry model answer".split()


def text_of(n_words: int, seed: int) -> str:
    return " ".join(WORDS[(seed * 7 + i * i) % len(WORDS)] for i in range(n_words))


# Short texts keep the interpreter lock; texts of 256 bytes and more drop it.
TEXTS = ["", "x", "Act now! Experts agree.", text_of(60, 1), text_of(400, 2), "caf\u00e9 \u3000 ok",
         *[text_of(5 + 37 * k, k) for k in range(12)]]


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


def run_steps(pipe, texts):
    out = []
    for i, t in enumerate(texts):
        if i % 4 == 3:
            pipe.reset()
        out.append(pipe.process(t))
        out.append(pipe.process_with_pressure(t, 300, 20))
    return out


def test_pipelines_on_threads_answer_as_on_one():
    texts = [t for t in TEXTS if t] * 3  # the C interface refuses an empty text
    expected = run_steps(tessivar.CognitivePipeline("history of the river"), texts)
    results = {}

    def worker(k):
        results[k] = run_steps(tessivar.CognitivePipeline("history of the river"), texts)

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(results[k] == expected for k in range(3))


def test_shared_pipeline_returns_each_call_its_own_result():
    # Two threads on one pipeline: every dictionary must be the result of the
    # call that returned it, never the other thread's. Texts of different
    # lengths give results that tell the calls apart by their entropy.
    pipe = tessivar.CognitivePipeline("history of the river")
    long_text, short_text = text_of(400, 5), "Act now! Experts agree."
    probe = tessivar.CognitivePipeline("history of the river")
    want = {long_text: probe.process(long_text)["entropy"],
            short_text: probe.process(short_text)["entropy"]}
    assert want[long_text] != want[short_text]
    bad = []

    def worker(text):
        for _ in range(200):
            pipe.reset()
            if pipe.process(text)["entropy"] != want[text]:
                bad.append(text)

    threads = [threading.Thread(target=worker, args=(t,)) for t in (long_text, short_text)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert bad == []


def test_score_batch_rejects_a_single_text():
    # A str or bytes is a sequence of characters, not a list of texts.
    for texts in ("abc", b"abc", bytearray(b"abc")):
        with pytest.raises(TypeError, match="a list of texts, not a single"):
            tessivar.score_batch(texts)
        with pytest.raises(TypeError, match="a sequence of texts, not a single"):
            _tessivar._calculate_halo_many(texts)


def test_score_batch_workers_capped_at_cpu_count(monkeypatch):
    import concurrent.futures
    started = []

    class Recording(concurrent.futures.ThreadPoolExecutor):
        def __init__(self, max_workers):
            started.append(max_workers)
            super().__init__(max_workers)

    monkeypatch.setattr(tessivar, "ThreadPoolExecutor", Recording)
    texts = ["act now"] * 200
    assert tessivar.score_batch(texts, threads=50_000) == tessivar.score_batch(texts, 1)
    cpus = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    assert started == ([cpus] if cpus > 1 else [])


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
