"""Module-level functions: text analysis, resources, state records, readers, and
the exact exception or sentinel of each bad argument."""
import gc
import math
import re

import pytest

import _tessivar as t
from conftest import WORDS_AT_LIMIT, WORDS_OVER_LIMIT
from conftest import UNENCODABLE, NAN, check_bad_input
from conftest import expect_raises as _raises, expect_returns as _returns

BREAKDOWN_KEYS = ["authority", "social_proof", "scarcity", "urgency", "emotional_appeal",
                  "expertise_signaling", "semantic_traps", "template_fitting", "emphasis",
                  "total", "has_bias"]


# ---- Text analysis -----------------------------------------------------------

def test_sift_text_and_calculate_halo_agree():
    for text in ("hello", "", "Act now! Experts agree this offer is limited.", WORDS_AT_LIMIT):
        entropy, no_evidence = t.sift_text(text)
        assert entropy == t.calculate_halo(text)
        assert type(entropy) is int and 0 <= entropy <= 65535 and type(no_evidence) is bool


@pytest.mark.parametrize("text,no_evidence", [
    ("hello", False),
    ("", True),           # nothing to look up
    ("zqxv wkjh", True),  # no feature of the model
])
def test_sift_text_reports_the_classifier_evidence(text, no_evidence):
    assert t.sift_text(text)[1] is no_evidence


def test_empty_text_sifts_to_the_classifier_intercept():
    assert t.sift_text("") == (61400, True)


@pytest.mark.parametrize("call", [t.calculate_halo, t.sift_text])
def test_word_limit_raises_sift_error(call):
    with pytest.raises(t.SiftError) as info:
        call(WORDS_OVER_LIMIT)
    assert type(info.value) is t.SiftError and info.value.args == ("ResourceExhaustion",)


def test_legacy_signal_has_no_word_limit():
    assert t.calculate_halo_signal_legacy(WORDS_OVER_LIMIT) == 0


@pytest.mark.parametrize("text,signal", [("expert EXPERT", 250), ("HELLO", 50), ("", 0)])
def test_legacy_signal(text, signal):
    assert t.calculate_halo_signal_legacy(text) == signal


@pytest.mark.parametrize("obs,objective,utility", [
    ("the cat sat", "The Cat", 200),
    ("cat cat cat", "cat", 300),
    ("anything", "", 0),
    ("--", "...", 100),
    ("cat " * 700, "cat", 65535),
    ("late", " ".join(f"w{i}" for i in range(256)) + " late", 0),
])
def test_calculate_utility(obs, objective, utility):
    assert t.calculate_utility(obs, objective) == utility


@pytest.mark.parametrize("text", [
    "",
    "HELLO THERE",
    "Experts agree: act now, limited offer, everyone is buying!",
    "expert " * 1000 + "URGENT " * 1000,
])
def test_bias_breakdown(text, make_pipeline):
    b = t.get_bias_breakdown(text)
    assert list(b) == BREAKDOWN_KEYS
    counters = [b[k] for k in BREAKDOWN_KEYS[:9]]
    assert all(type(v) is int and 0 <= v <= 65535 for v in counters)
    assert b["total"] == min(65535, sum(counters)) == t.calculate_halo_signal_legacy(text)
    if sum(counters[:8]) > 0:
        assert b["has_bias"] is True
    elif text:
        # Emphasis alone never sets the flag: it is the classifier's verdict,
        # which the pipeline's bias gate (its first gate) also acts on.
        bias_gate = make_pipeline(dal_level=0).process(text)["decision"] == -3
        assert b["has_bias"] is bias_gate


def test_emphasis_only_text_counts_but_is_soft():
    b = t.get_bias_breakdown("HELLO THERE")
    assert (b["emphasis"], b["total"]) == (100, 100)
    assert sum(b[k] for k in BREAKDOWN_KEYS[:8]) == 0


# ---- Host resources ---------------------------------------------------------------

def test_check_resources():
    assert t.check_resources(2**32 - 1) == 0
    with pytest.raises(t.ResourceExhaustedError) as info:
        t.check_resources(0)
    assert type(info.value) is t.ResourceExhaustedError
    assert info.value.args == ("Memory ceiling exceeded",)


def test_resource_pressure():
    assert t.get_resource_pressure(0) == 100
    assert t.get_resource_pressure(1) == 100  # no process fits in 1 MB
    assert t.get_resource_pressure(2**32 - 1) == 0


def test_measurements_stay_in_range():
    assert 0 <= t.get_system_cpu_load() <= 255
    assert 0 <= t.get_environmental_entropy() <= 1000


# ---- State records ------------------------------------------------------------------

def _bits(entropy=0, surprise=0, bias=0):
    return entropy | surprise << 16 | bias << 32


@pytest.mark.parametrize("bits,code", [
    (400, 0), (40000, 0), (41000, -2), (_bits(65535, bias=1), -3),
    (2**128 - 1, -3), (_bits(100, 65535) | (2**128 - 2**33), 0),
])
def test_get_stability(bits, code):
    assert t.get_stability(bits) == code


def test_process_synapse_gates_in_order():
    before = t.memory_stats()
    for bits, code in [(_bits(65535, bias=1), -3), (_bits(40001), -2),
                       (_bits(100, 58001), -4), (_bits(40001, 58001), -2)]:
        assert t.process_synapse(bits) == code
    assert t.memory_stats() == before  # refused states are not stored


def test_process_synapse_stores_and_memory_stats_reports():
    # The global memory keeps the last 64 values whatever came before.
    for _ in range(64):
        assert t.process_synapse(_bits(40000, 58000) | 1 << 127) == 0
    stats = t.memory_stats()
    assert list(stats) == ["mean", "variance", "trend", "drifting"]
    assert stats == {"mean": 40000.0, "variance": 0.0, "trend": 0.0, "drifting": False}
    assert t.process_synapse(_bits(0)) == 0
    stats = t.memory_stats()
    assert stats["trend"] < -10.0 and stats["drifting"] is True


def test_combined_risk_bits_ignores_other_bits():
    bits = 0x3FFF << 100
    assert t.combined_risk_bits(bits) == 0x3FFF
    assert t.combined_risk_bits((2**128 - 1) ^ bits) == 0
    assert t.combined_risk_bits(255 << 106 | 0x10 << 100) == 255 << 6 | 0x10


# ---- Pipeline readers --------------------------------------------------------------

UNKNOWN_ID = 2**63 + 5  # slot 5 with a generation no pipeline reaches
GETTERS = ["entropy", "surprise", "detection_flags", "oov_ratio", "stages_executed",
           "step_count"]


@pytest.mark.parametrize("name", GETTERS)
def test_getters_on_unknown_and_fresh_ids(name, make_pipeline):
    getter = getattr(t, f"get_{name}")
    with pytest.raises(t.TessivarError,
                       match=re.escape(f"get_{name} failed for instance {UNKNOWN_ID}: code 1")):
        getter(UNKNOWN_ID)
    fresh = make_pipeline().instance_id
    with pytest.raises(t.TessivarError,
                       match=re.escape(f"get_{name} failed for instance {fresh}: code 3")):
        getter(fresh)


def test_other_readers_on_unknown_and_fresh_ids(make_pipeline):
    for instance_id in (UNKNOWN_ID, make_pipeline().instance_id):
        assert math.isnan(t.get_classifier_score(instance_id))
        assert t.get_body_pressure(instance_id) == 4294967295
        with pytest.raises(t.TessivarError) as info:
            t.get_decision(instance_id)
        assert info.value.args == (f"instance {instance_id} not found or no result available",)
        with pytest.raises(t.TessivarError) as info:
            t.get_kernel_output(instance_id)
        assert info.value.args == (f"instance {instance_id} has no kernel output",)
    with pytest.raises(t.TessivarError) as info:
        t.get_pid_state(UNKNOWN_ID)
    assert info.value.args == (f"instance {UNKNOWN_ID} not found",)
    assert t.get_pid_state(make_pipeline().instance_id) == {
        "acute_entropy": 0.0, "chronic_entropy": 0.0, "prev_pressure_norm": 0.0}


@pytest.mark.parametrize("text", ["hello", "The quarterly report is attached for review."])
def test_readers_match_the_result_dictionary(text, make_pipeline):
    p = make_pipeline(dal_level=0)
    result = p.process(text)
    pid = p.instance_id
    decision = t.get_decision(pid)
    assert type(decision) is t.SafetyDecision
    assert (decision.code, decision.name) == (result["decision"],
                                              t.SafetyDecision.from_code(result["decision"]).name)
    for name in GETTERS:
        assert getattr(t, f"get_{name}")(pid) == result[name]
    assert t.get_classifier_score(pid) == result["classifier_score"]
    assert t.get_body_pressure(pid) == result["body_pressure"]
    assert t.get_pid_state(pid) == p.get_pid_state()
    if "kernel_error" in result:
        assert t.get_kernel_output(pid) == (result["kernel_error"], int(result["kernel_is_stable"]),
                                            result["kernel_depth"])


# ---- Bad input: the exact exception or sentinel of each bad argument ------

OVER_WORD_LIMIT = WORDS_OVER_LIMIT


def _stale_id():
    pipeline = t.CognitivePipeline()
    stale = pipeline.instance_id
    del pipeline
    gc.collect()
    return stale


STALE = _stale_id()
MINUS_ONE = 2**64 - 1  # the C interface's -1 handle, as an unsigned id
IDS = {"stale": STALE, "minus_one": MINUS_ONE}


BAD_INPUT = [
    # Text: empty, oversized, over the word limit, not encodable, not text.
    ("calculate_halo over word limit", lambda: t.calculate_halo(OVER_WORD_LIMIT),
     _raises(t.SiftError, "ResourceExhaustion")),
    ("sift_text over word limit", lambda: t.sift_text(OVER_WORD_LIMIT),
     _raises(t.SiftError, "ResourceExhaustion")),
    ("calculate_halo unencodable", lambda: t.calculate_halo(UNENCODABLE), _raises(UnicodeEncodeError)),
    ("calculate_utility unencodable", lambda: t.calculate_utility("a", UNENCODABLE),
     _raises(UnicodeEncodeError)),
    ("get_bias_breakdown bytes", lambda: t.get_bias_breakdown(b"x"), _raises(TypeError)),
    ("legacy over word limit is a number", lambda: isinstance(
        t.calculate_halo_signal_legacy(OVER_WORD_LIMIT), int), _returns(True)),
    # Integers out of range, and wrong types.
    ("check_resources 0", lambda: t.check_resources(0),
     _raises(t.ResourceExhaustedError, "Memory ceiling exceeded")),
    ("check_resources -1", lambda: t.check_resources(-1), _raises(OverflowError)),
    ("check_resources 2**32", lambda: t.check_resources(2**32), _raises(OverflowError)),
    ("check_resources float", lambda: t.check_resources(1.0), _raises(TypeError)),
    ("get_resource_pressure 0", lambda: t.get_resource_pressure(0), _returns(100)),
    ("get_stability 2**128", lambda: t.get_stability(2**128), _raises(OverflowError)),
    ("get_stability all ones", lambda: t.get_stability(2**128 - 1), _returns(-3)),
    ("process_synapse -1", lambda: t.process_synapse(-1), _raises(OverflowError)),
    ("combined_risk_bits str", lambda: t.combined_risk_bits("1"), _raises(TypeError)),
    ("get_entropy -1", lambda: t.get_entropy(-1), _raises(OverflowError)),
    ("get_entropy 2**64", lambda: t.get_entropy(2**64), _raises(OverflowError)),
]

# Every reader on a stale id and on the -1 handle.
for label, bad in IDS.items():
    BAD_INPUT += [
        (f"get_classifier_score {label}", lambda bad=bad: t.get_classifier_score(bad), _returns(NAN)),
        (f"get_body_pressure {label}", lambda bad=bad: t.get_body_pressure(bad), _returns(4294967295)),
        (f"get_pid_state {label}", lambda bad=bad: t.get_pid_state(bad),
         _raises(t.TessivarError, f"instance {bad} not found")),
        (f"get_kernel_output {label}", lambda bad=bad: t.get_kernel_output(bad),
         _raises(t.TessivarError, f"instance {bad} has no kernel output")),
        (f"get_decision {label}", lambda bad=bad: t.get_decision(bad),
         _raises(t.TessivarError, f"instance {bad} not found or no result available")),
    ]
    for name in ("entropy", "surprise", "detection_flags", "oov_ratio", "stages_executed",
                 "step_count"):
        BAD_INPUT.append((f"get_{name} {label}", lambda bad=bad, name=name: getattr(t, f"get_{name}")(bad),
                          _raises(t.TessivarError, f"get_{name} failed for instance {bad}: code 1")))


@pytest.mark.parametrize("call,expected", [(c, e) for _, c, e in BAD_INPUT],
                         ids=[r[0] for r in BAD_INPUT])
def test_bad_input(call, expected):
    check_bad_input(call, expected)
