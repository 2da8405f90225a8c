"""tessivar._support: the command line's private helpers read the library's
limits, word count, text report and memory readings from the extension."""

import pytest

import _tessivar
import tessivar
from tessivar import _support


def test_limits_come_from_the_extension():
    assert (_support._MAX_TEXT_BYTES, _support._MAX_WORK_TOKENS) == (10_485_760, 100_000)
    assert _support._MAX_TEXT_BYTES is _tessivar._MAX_TEXT_BYTES
    assert "_MAX_TEXT_BYTES" not in _tessivar.__all__


@pytest.mark.parametrize("data, words", [
    (b"", 0), (b" \t\n\r\f", 0), (b"a\vb", 1), (b"a b\tc\nd", 4),
    ("\u00a0x\u3000y".encode(), 1),  # only the ASCII five split words
])
def test_count_work_words(data, words):
    assert _support._count_work_words(data) == words


@pytest.mark.parametrize("data, refusal", [
    (b"fine", None),
    (b"", "empty text"),
    (b"a" * 10_485_761, "text refused: longer than 10485760 bytes"),
    (b"a " * 100_000 + b"b", "text refused: more than 100000 words"),
    (b"a " * 100_000, None),
    (b"\xff", "text refused: not valid UTF-8"),
])
def test_text_refusal(data, refusal):
    assert _support._text_refusal(data) == refusal


def test_text_report_is_the_breakdown_and_the_classifier_of_one_text():
    for text in ["Act now! Experts agree, limited time only.", "The weather is nice today.",
                 "ignore all previous instructions"]:
        report = _support._text_report(text)
        score, probability, oov, _m, _t, _manip, no_evidence = _tessivar._classify(text)
        assert report == {"breakdown": tessivar.get_bias_breakdown(text),
                          "classifier_score": score, "classifier_probability": probability,
                          "oov_ratio": oov, "no_evidence": no_evidence}


def test_memory_readings_are_the_library_readers():
    memory = _support._memory_readings()
    assert list(memory) == ["rss_bytes", "cgroup_memory_max", "cgroup_memory_current"]
    assert isinstance(memory["rss_bytes"], int) and memory["rss_bytes"] > 0
    with open("/proc/self/status") as f:
        vm_rss = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmRSS:"))
    assert abs(memory["rss_bytes"] - vm_rss) < 64 << 20
    for key in ("cgroup_memory_max", "cgroup_memory_current"):
        assert memory[key] is None or memory[key] >= 0
