"""Every bad input the Python face can be handed, callable by callable, with
the exact exception (type and message) or sentinel value it must give."""
import gc
import math

import pytest

import _tessivar as t

OVERSIZED = "a" * 10_485_761
OVER_WORD_LIMIT = "a " * 100_001
UNENCODABLE = "ok \udc80"
NAN = float("nan")


class Opaque:
    """Neither text nor an integer."""


def _stale_id():
    pipeline = t.CognitivePipeline()
    stale = pipeline.instance_id
    del pipeline
    gc.collect()
    return stale


def _pipeline_with_result():
    pipeline = t.CognitivePipeline()
    pipeline.process("The weather is nice today.")
    return pipeline


STALE = _stale_id()
MINUS_ONE = 2**64 - 1  # the C interface's -1 handle, as an unsigned id
IDS = {"stale": STALE, "minus_one": MINUS_ONE}


def _raises(kind, message=None):
    return ("raises", kind, message)


def _returns(value):
    return ("returns", value)


ROWS = [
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
    ("process empty", lambda: t.CognitivePipeline().process(""),
     _raises(t.TessivarError, "Invalid pipeline instance")),
    ("process oversized", lambda: t.CognitivePipeline().process(OVERSIZED),
     _raises(t.TessivarError, "Invalid pipeline instance")),
    ("process_with_pressure empty", lambda: t.CognitivePipeline().process_with_pressure("", 0, 0),
     _raises(t.TessivarError, "Invalid pipeline instance")),
    ("process_safe empty", lambda: t.CognitivePipeline().process_safe("", 2**40),
     _raises(t.TessivarError, "Invalid pipeline instance")),
    # A text over the word limit is refused before the slot is touched; the
    # dictionary reports the refusal, not the slot's previous result.
    ("process over word limit, no result yet",
     lambda: t.CognitivePipeline().process(OVER_WORD_LIMIT)["decision"], _returns(-5)),
    ("process over word limit after a result",
     lambda: _pipeline_with_result().process(OVER_WORD_LIMIT)["decision"], _returns(-5)),
    ("process unencodable", lambda: t.CognitivePipeline().process(UNENCODABLE),
     _raises(UnicodeEncodeError)),
    ("process None", lambda: t.CognitivePipeline().process(None), _raises(TypeError)),
    # Objectives the C interface refuses.
    ("objective empty", lambda: t.CognitivePipeline(objective=""),
     _raises(t.TessivarError, "Failed to create pipeline \u2014 objective is empty")),
    ("objective 1025 bytes", lambda: t.CognitivePipeline(objective="x" * 1025),
     _raises(t.TessivarError, "Failed to create pipeline \u2014 objective is 1025 UTF-8 bytes (max 1024)")),
    ("objective unencodable", lambda: t.CognitivePipeline(objective=UNENCODABLE),
     _raises(UnicodeEncodeError)),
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
    ("dal_level 256", lambda: t.CognitivePipeline(dal_level=256), _raises(OverflowError)),
    ("use_detection_gate 1", lambda: t.CognitivePipeline(use_detection_gate=1), _raises(TypeError)),
    ("memory_depth 2**64", lambda: t.CognitivePipeline(memory_depth=2**64), _raises(OverflowError)),
    ("process_with_pressure entropy 2**16",
     lambda: t.CognitivePipeline().process_with_pressure("x", 2**16, 0), _raises(OverflowError)),
    ("process_with_pressure pressure -1",
     lambda: t.CognitivePipeline().process_with_pressure("x", 0, -1), _raises(OverflowError)),
    ("process_safe ceiling 2**64", lambda: t.CognitivePipeline().process_safe("x", 2**64),
     _raises(OverflowError)),
    ("from_code 2**31", lambda: t.SafetyDecision.from_code(2**31), _raises(OverflowError)),
    ("from_percentage 256", lambda: t.PressureLevel.from_percentage(256), _raises(OverflowError)),
    ("from_u8 object", lambda: t.DesignAssuranceLevel.from_u8(Opaque()), _raises(TypeError)),
    ("from_raw_u64 2**64", lambda: t.PySynapse.from_raw_u64(2**64), _raises(OverflowError)),
    ("set_oov_ratio 256", lambda: t.PySynapse.from_raw_u128(0).set_oov_ratio(256),
     _raises(OverflowError)),
    ("set_detection_flags None", lambda: t.PySynapse.from_raw_u128(0).set_detection_flags(None),
     _raises(TypeError)),
]

# Every reader on a stale id and on the -1 handle.
for label, bad in IDS.items():
    ROWS += [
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
        ROWS.append((f"get_{name} {label}", lambda bad=bad, name=name: getattr(t, f"get_{name}")(bad),
                     _raises(t.TessivarError, f"get_{name} failed for instance {bad}: code 1")))


@pytest.mark.parametrize("call,expected", [(c, e) for _, c, e in ROWS], ids=[r[0] for r in ROWS])
def test_bad_input(call, expected):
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
