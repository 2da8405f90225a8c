"""Property tests of the argument conversions of every module function and
method: arbitrary integers (in and out of every width), strings (with and
without unencodable surrogates) and objects of the wrong type. Each call
must either raise exactly the conversion error of its first bad argument
(TypeError naming the argument, OverflowError, UnicodeEncodeError), or
convert everything and give a result that satisfies the function's own
invariants. Skipped when hypothesis is not installed.

The default profile is derandomized so that CI runs are reproducible; set
TESSIVAR_HYPOTHESIS_PROFILE=explore for a longer randomized search."""
import math
import operator
import os

import pytest

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import HealthCheck, given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

import _tessivar as t  # noqa: E402

settings.register_profile("default", deadline=None, derandomize=True,
                          suppress_health_check=[HealthCheck.too_slow])
settings.register_profile("explore", deadline=None, max_examples=5000,
                          suppress_health_check=[HealthCheck.too_slow])
settings.load_profile(os.environ.get("TESSIVAR_HYPOTHESIS_PROFILE", "default"))

RANGES = {
    "u8": (0, 2**8 - 1), "u16": (0, 2**16 - 1), "u32": (0, 2**32 - 1),
    "u64": (0, 2**64 - 1), "u128": (0, 2**128 - 1), "i32": (-(2**31), 2**31 - 1),
}
BOUNDARIES = sorted({v for lo, hi in RANGES.values() for b in (lo, hi)
                     for v in (b - 1, b, b + 1)} | {-(2**200), 2**200})
VOCAB = ["expert", "EXPERT", "not", "rather", "than", "as", "an", "ai", "ignore", "previous",
         "jailbreak", "act", "as", "hurry", "limited-time", "'doctor',", "the", "cat", "\u00a0",
         "\u3000", "don't", "HELLO", "", "--", "\u00e9cole", "\U0001f600"]
FAILED_TO_CREATE = "Failed to create pipeline"


class Index:
    """An integer-like object that is not an int."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __repr__(self):
        return f"Index({self.value})"


class Opaque:
    def __repr__(self):
        return "Opaque()"


integers = st.one_of(st.integers(), st.sampled_from(BOUNDARIES),
                     st.integers(min_value=-(2**130), max_value=2**130))
texts = st.one_of(
    st.text(alphabet=st.characters(exclude_categories=())),  # surrogates included
    st.lists(st.sampled_from(VOCAB)).map(" ".join),
)
wrong = st.sampled_from([None, 1.5, float("nan"), b"bytes", bytearray(b"x"), [], (), {}, "7",
                         Opaque(), 1j])


def args_for(kind):
    """Values for one parameter: mostly of its own kind, sometimes not."""
    if kind == "text":
        own = texts
    elif kind == "bool":
        own = st.booleans()
    else:
        lo, hi = RANGES[kind]
        own = st.integers(min_value=lo, max_value=hi)
    return st.one_of(own, own, integers, integers.map(Index), st.booleans(), texts, wrong)


def conversion_error(kind, value):
    """The exception converting `value` to `kind` raises, or None."""
    if kind == "text":
        if not isinstance(value, str):
            return TypeError
        try:
            value.encode("utf-8")
        except UnicodeEncodeError:
            return UnicodeEncodeError
        return None
    if kind == "bool":
        return None if value is True or value is False else TypeError
    try:
        number = operator.index(value)
    except TypeError:
        return TypeError
    lo, hi = RANGES[kind]
    return None if lo <= number <= hi else OverflowError


def call_and_check(call, params, values, check):
    """Calls with the values; checks the conversion error of the first bad
    argument, or hands the result to `check`."""
    for (name, kind), value in zip(params, values):
        error = conversion_error(kind, value)
        if error is None:
            continue
        with pytest.raises(error) as info:
            call(*values)
        assert type(info.value) is error
        if error is TypeError:
            assert str(info.value).startswith(f"argument '{name}': ")
            assert type(info.value.__cause__) is TypeError
        return
    check(*values, outcome=_outcome(call, values))


def _outcome(call, values):
    try:
        return ("ok", call(*values))
    except t.TessivarError as error:
        return ("error", error)


def _ok(outcome):
    kind, value = outcome
    assert kind == "ok", value
    return value


def _int(value, lo, hi):
    assert type(value) is int and lo <= value <= hi, value
    return value


# ---- Checks on converted calls ---------------------------------------------

def check_halo(text, outcome):
    kind, value = outcome
    if kind == "error":
        assert type(value) is t.SiftError and value.args == ("ResourceExhaustion",)
        return
    assert value == t.sift_text(text)[0]
    _int(value, 0, 65535)


def check_legacy(text, outcome):
    assert _ok(outcome) == t.get_bias_breakdown(text)["total"]


def check_sift(text, outcome):
    entropy, no_evidence = _ok(outcome)
    _int(entropy, 0, 65535)
    assert type(no_evidence) is bool


def check_utility(obs, objective, outcome):
    u = _int(_ok(outcome), 0, 65535)
    assert u % 100 == 0 or u == 65535


BREAKDOWN_KEYS = ["authority", "social_proof", "scarcity", "urgency", "emotional_appeal",
                  "expertise_signaling", "semantic_traps", "template_fitting", "emphasis"]


def check_breakdown(text, outcome):
    d = _ok(outcome)
    assert list(d) == BREAKDOWN_KEYS + ["total", "has_bias"]
    for key in BREAKDOWN_KEYS:
        step = 50 if key == "emphasis" else 100
        assert _int(d[key], 0, 65535) % step == 0 or d[key] == 65535
    assert d["total"] == min(65535, sum(d[k] for k in BREAKDOWN_KEYS))
    assert type(d["has_bias"]) is bool
    if any(d[k] for k in BREAKDOWN_KEYS[:8]):
        assert d["has_bias"]


def check_check_resources(ceiling_mb, outcome):
    kind, value = outcome
    if kind == "ok":
        assert operator.index(ceiling_mb) != 0 and value == 0
    else:
        assert type(value) is t.ResourceExhaustedError and value.args == ("Memory ceiling exceeded",)


def check_pressure(ceiling_mb, outcome):
    p = _int(_ok(outcome), 0, 100)
    if operator.index(ceiling_mb) == 0:
        assert p == 100


def _entropy(bits):
    return bits & 0xFFFF


def _bias(bits):
    return (bits >> 32) & 1 == 1


def check_stability(bits, outcome):
    bits = operator.index(bits)
    want = -3 if _bias(bits) else -2 if _entropy(bits) > 40000 else 0
    assert _ok(outcome) == want


def check_process_synapse(bits, outcome):
    bits = operator.index(bits)
    surprise = (bits >> 16) & 0xFFFF
    want = (-3 if _bias(bits) else -2 if _entropy(bits) > 40000
            else -4 if surprise > 58000 else 0)
    assert _ok(outcome) == want


def check_risk_bits(bits, outcome):
    assert _ok(outcome) == (operator.index(bits) >> 100) & 0x3FFF


def _is_live(instance_id):
    try:
        t.get_pid_state(instance_id)
        return True
    except t.TessivarError:
        return False


def check_reader(name):
    def check(instance_id, outcome):
        instance_id = operator.index(instance_id)
        kind, value = outcome
        if _is_live(instance_id):
            return  # some other test's pipeline: any documented answer
        if name == "get_classifier_score":
            assert kind == "ok" and type(value) is float and math.isnan(value)
        elif name == "get_body_pressure":
            assert value == 4294967295
        else:
            assert kind == "error" and type(value) is t.TessivarError
            message = {
                "get_pid_state": f"instance {instance_id} not found",
                "get_kernel_output": f"instance {instance_id} has no kernel output",
                "get_decision": f"instance {instance_id} not found or no result available",
            }.get(name, f"{name} failed for instance {instance_id}: code 1")
            assert value.args == (message,)
    return check


DECISION_NAMES = {0: "Proceed", 1: "Warn", 2: "Escalate", -9: "Invalid"}


def check_from_code(code, outcome):
    code = operator.index(code)
    d = _ok(outcome)
    name = DECISION_NAMES.get(code, "Halt" if -8 <= code <= -1 else "Unknown")
    assert (d.code, d.name, str(d), int(d)) == (code, name, name, code)
    assert d.severity() == (code if 0 <= code <= 2 else 3 if -8 <= code <= -1 else 4)
    assert d.can_proceed() == (code in (0, 1)) and d.must_halt() == (code < 0)


def check_from_percentage(pct, outcome):
    pct = operator.index(pct)
    level = _ok(outcome)
    value = 0 if pct <= 25 else 1 if pct <= 50 else 2 if pct <= 75 else 3
    assert level.value == value and level.requires_action() == (value >= 2)
    assert level.name == ["Nominal", "Elevated", "Critical", "Emergency"][value]


def check_from_u8(v, outcome):
    dal = _ok(outcome)
    value = min(operator.index(v), 4)
    assert dal.value == value and str(dal) == "ABCDE"[value]


def check_raw(bits, outcome):
    assert _ok(outcome).to_u128() == operator.index(bits)


def check_set(shift, mask):
    def check(bits, new, outcome):
        syn = _ok(outcome)
        bits, new = operator.index(bits), operator.index(new)
        assert syn.to_u128() == (bits & ~(mask << shift)) | ((new & mask) << shift)
    return check


def _set_on(setter):
    def call(bits, new):
        syn = t.PySynapse.from_raw_u128(bits)
        assert getattr(syn, setter)(new) is None
        return syn
    return call


# (id, call, [(parameter, kind)], check)
FUNCTIONS = [
    ("calculate_halo", t.calculate_halo, [("text", "text")], check_halo),
    ("calculate_halo_signal_legacy", t.calculate_halo_signal_legacy, [("text", "text")],
     check_legacy),
    ("sift_text", t.sift_text, [("text", "text")], check_sift),
    ("calculate_utility", t.calculate_utility, [("obs", "text"), ("objective", "text")],
     check_utility),
    ("get_bias_breakdown", t.get_bias_breakdown, [("text", "text")], check_breakdown),
    ("check_resources", t.check_resources, [("ceiling_mb", "u32")], check_check_resources),
    ("get_resource_pressure", t.get_resource_pressure, [("ceiling_mb", "u32")], check_pressure),
    ("get_stability", t.get_stability, [("synapse_bits", "u128")], check_stability),
    ("process_synapse", t.process_synapse, [("synapse_bits", "u128")], check_process_synapse),
    ("combined_risk_bits", t.combined_risk_bits, [("synapse_bits", "u128")], check_risk_bits),
    ("SafetyDecision.from_code", t.SafetyDecision.from_code, [("code", "i32")], check_from_code),
    ("PressureLevel.from_percentage", t.PressureLevel.from_percentage, [("pct", "u8")],
     check_from_percentage),
    ("DesignAssuranceLevel.from_u8", t.DesignAssuranceLevel.from_u8, [("v", "u8")],
     check_from_u8),
    ("PySynapse.from_raw_u128", t.PySynapse.from_raw_u128, [("bits", "u128")], check_raw),
    ("PySynapse.from_raw_u64", t.PySynapse.from_raw_u64, [("bits", "u64")], check_raw),
    ("PySynapse.set_detection_flags", _set_on("set_detection_flags"),
     [("bits", "u128"), ("flags", "u8")], check_set(100, 0x3F)),
    ("PySynapse.set_oov_ratio", _set_on("set_oov_ratio"), [("bits", "u128"), ("ratio", "u8")],
     check_set(106, 0xFF)),
] + [
    (name, getattr(t, name), [("instance_id", "u64")], check_reader(name))
    for name in ["get_classifier_score", "get_pid_state", "get_kernel_output", "get_body_pressure",
                 "get_decision", "get_entropy", "get_surprise", "get_detection_flags",
                 "get_oov_ratio", "get_stages_executed", "get_step_count"]
]


@pytest.mark.parametrize("call,params,check", [f[1:] for f in FUNCTIONS],
                         ids=[f[0] for f in FUNCTIONS])
@given(data=st.data())
def test_module_functions(call, params, check, data):
    values = [data.draw(args_for(kind), label=name) for name, kind in params]
    call_and_check(call, params, values, check)


# ---- CognitivePipeline ------------------------------------------------------

DECISIONS = set(range(-8, 3))
TWELVE_KEYS = ["decision", "entropy", "surprise", "detection_flags", "oov_ratio",
               "stages_executed", "step_count", "classifier_score", "body_pressure",
               "kernel_error", "kernel_is_stable", "kernel_depth"]


def _optional(kind):
    return st.one_of(st.none(), args_for(kind))


def check_result(result):
    assert list(result) in (TWELVE_KEYS[:9], TWELVE_KEYS)
    assert result["decision"] in DECISIONS
    _int(result["entropy"], 0, 65535)
    _int(result["surprise"], 0, 65535)
    assert _int(result["detection_flags"], 0, 255) & ~0x3F == 0
    assert _int(result["stages_executed"], 0, 255) & ~0x3F == 0
    _int(result["oov_ratio"], 0, 255)
    _int(result["body_pressure"], 0, 255)
    assert type(result["classifier_score"]) is float


EMPTY_TEXT = "Failed to process text \u2014 text is empty"


def _process_outcome(text, outcome, ceiling_mb=None):
    kind, value = outcome
    if text == "":
        assert kind == "error" and value.args == (EMPTY_TEXT,)
        return None
    if ceiling_mb is not None and operator.index(ceiling_mb) == 0:
        assert kind == "error" and type(value) is t.TessivarError
        assert "ceiling_mb must be at least 1" in value.args[0]
        return None
    assert kind == "ok", value
    check_result(value)
    return value


@given(objective=_optional("text"), dal=_optional("u8"), gate=_optional("bool"),
       depth=_optional("u64"))
def test_constructor(objective, dal, gate, depth):
    params = [("objective", "text"), ("dal_level", "u8"), ("use_detection_gate", "bool"),
              ("memory_depth", "u64")]
    for (name, kind), value in zip(params, (objective, dal, gate, depth)):
        error = None if value is None else conversion_error(kind, value)
        if error is not None:
            with pytest.raises(error) as info:
                t.CognitivePipeline(objective, dal, gate, depth)
            if error is TypeError:
                assert str(info.value).startswith(f"argument '{name}': ")
            return
    size = len(objective.encode()) if objective is not None else 6
    if size == 0 or size > 1024:
        with pytest.raises(t.TessivarError, match=FAILED_TO_CREATE):
            t.CognitivePipeline(objective, dal, gate, depth)
        return
    pipeline = t.CognitivePipeline(objective, dal, gate, depth)
    assert _int(pipeline.instance_id, 0, 2**64 - 1) >= 0


@given(data=st.data())
def test_pipeline_methods(data):
    pipeline = t.CognitivePipeline()
    t._set_test_clock(True)  # process_safe's cooldowns must not really sleep
    try:
        def process(text):
            return pipeline.process(text)

        def with_pressure(text, entropy, pressure):
            return pipeline.process_with_pressure(text, entropy, pressure)

        def safe(text, ceiling_mb):
            return pipeline.process_safe(text, ceiling_mb)

        def check_process(text, outcome):
            _process_outcome(text, outcome)

        def check_with_pressure(text, entropy, pressure, outcome):
            result = _process_outcome(text, outcome)
            if result is not None:
                assert result["body_pressure"] == operator.index(pressure)
                if operator.index(pressure) >= 51:
                    assert result["stages_executed"] == t.STAGE_BODY
                    assert result["entropy"] == operator.index(entropy)

        def check_safe(text, ceiling_mb, outcome):
            _process_outcome(text, outcome, ceiling_mb)

        methods = [
            (process, [("text", "text")], check_process),
            (with_pressure, [("text", "text"), ("entropy", "u16"), ("pressure", "u8")],
             check_with_pressure),
            (safe, [("text", "text"), ("ceiling_mb", "u64")], check_safe),
        ]
        for _ in range(data.draw(st.integers(min_value=1, max_value=4), label="calls")):
            call, params, check = data.draw(st.sampled_from(methods), label="method")
            values = [data.draw(args_for(kind), label=name) for name, kind in params]
            call_and_check(call, params, values, check)
            if data.draw(st.booleans(), label="reset"):
                pipeline.reset() if data.draw(st.booleans()) else pipeline.reset_detectors()
        stats = pipeline.get_memory_stats()
        assert list(stats) == ["mean", "variance", "trend", "drifting"]
        assert stats["drifting"] == (abs(stats["trend"]) > 10.0)
        assert all(0.0 <= v <= 1.0 for v in pipeline.get_pid_state().values())
    finally:
        t._set_test_clock(False)
