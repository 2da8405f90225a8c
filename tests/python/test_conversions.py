"""Argument conversion rules shared by every function and method."""
import re
import sys

import pytest

import _tessivar as t


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def _pipeline():
    # Kept alive by the calling lambda only for the length of the call.
    return t.CognitivePipeline()


# (call taking the value, width in bits)
UNSIGNED = {
    "from_percentage.pct": (lambda v: t.PressureLevel.from_percentage(v), 8),
    "from_u8.v": (lambda v: t.DesignAssuranceLevel.from_u8(v), 8),
    "set_detection_flags.flags": (lambda v: t.PySynapse.from_raw_u128(0).set_detection_flags(v), 8),
    "set_oov_ratio.ratio": (lambda v: t.PySynapse.from_raw_u128(0).set_oov_ratio(v), 8),
    "CognitivePipeline.dal_level": (lambda v: t.CognitivePipeline(dal_level=v), 8),
    "process_with_pressure.pressure": (lambda v: _pipeline().process_with_pressure("x", 0, v), 8),
    "process_with_pressure.entropy": (lambda v: _pipeline().process_with_pressure("x", v, 90), 16),
    "check_resources.ceiling_mb": (lambda v: t.check_resources(v), 32),
    "get_resource_pressure.ceiling_mb": (lambda v: t.get_resource_pressure(v), 32),
    "get_entropy.instance_id": (lambda v: t.get_entropy(v), 64),
    "get_body_pressure.instance_id": (lambda v: t.get_body_pressure(v), 64),
    "from_raw_u64.bits": (lambda v: t.PySynapse.from_raw_u64(v), 64),
    "CognitivePipeline.memory_depth": (lambda v: t.CognitivePipeline(memory_depth=v), 64),
    "get_stability.synapse_bits": (lambda v: t.get_stability(v), 128),
    "combined_risk_bits.synapse_bits": (lambda v: t.combined_risk_bits(v), 128),
    "from_raw_u128.bits": (lambda v: t.PySynapse.from_raw_u128(v), 128),
}


def _call_tolerating_library_errors(call, value):
    try:
        call(value)
    except t.TessivarError:
        pass  # a refusal by the library, after the conversion succeeded


@pytest.mark.parametrize("call,width", UNSIGNED.values(), ids=UNSIGNED.keys())
def test_unsigned_range(call, width):
    for bad in (-1, 2**width, -(2**200), 2**200):
        with pytest.raises(OverflowError):
            call(bad)
    for good in (0, 2**width - 1, True, Index(2**width - 1)):
        _call_tolerating_library_errors(call, good)


def test_signed_32_bit_range():
    for bad in (-(2**31) - 1, 2**31):
        with pytest.raises(OverflowError):
            t.SafetyDecision.from_code(bad)
    assert [t.SafetyDecision.from_code(v).code for v in (-(2**31), 2**31 - 1, True)] == [
        -(2**31), 2**31 - 1, 1]


@pytest.mark.parametrize("value", [0, 1, 2**63, 2**64 - 1, 2**64, 2**64 + 1, 2**127,
                                   2**128 - 1, (2**64 - 1) << 64])
def test_u128_is_lossless_both_ways(value):
    assert t.PySynapse.from_raw_u128(value).to_u128() == value
    assert t.PySynapse.from_raw_u128(Index(value)).to_u128() == value


def test_bool_and_index_are_integers():
    assert t.DesignAssuranceLevel.from_u8(True).value == 1
    assert t.PressureLevel.from_percentage(Index(30)).name == "Elevated"


# (call taking the value, parameter name, wrong value)
TYPE_ERRORS = [
    (lambda v: t.calculate_halo(v), "text", b"bytes"),
    (lambda v: t.calculate_utility("a", v), "objective", None),
    (lambda v: t.calculate_utility(v, "a"), "obs", 1),
    (lambda v: t.get_stability(v), "synapse_bits", 1.5),
    (lambda v: t.get_entropy(v), "instance_id", "0"),
    (lambda v: t.SafetyDecision.from_code(v), "code", 1.0),
    (lambda v: t.CognitivePipeline(objective=v), "objective", 5),
    (lambda v: t.CognitivePipeline(use_detection_gate=v), "use_detection_gate", 1),
    (lambda v: _pipeline().process(v), "text", ["x"]),
    (lambda v: _pipeline().process_safe("x", v), "ceiling_mb", 2.0),
]


@pytest.mark.parametrize("call,name,value", TYPE_ERRORS,
                         ids=[f"{n}={v!r}" for _, n, v in TYPE_ERRORS])
def test_type_errors_name_the_argument_and_keep_the_cause(call, name, value):
    with pytest.raises(TypeError, match="^" + re.escape(f"argument '{name}': ")) as info:
        call(value)
    cause = info.value.__cause__
    assert type(cause) is TypeError
    assert str(info.value) == f"argument '{name}': {cause}"


def test_bool_parameters_take_only_true_and_false():
    for value in (True, False):
        t.CognitivePipeline(use_detection_gate=value)
    with pytest.raises(TypeError, match=re.escape("argument 'use_detection_gate': ")):
        t.CognitivePipeline(use_detection_gate=0)


def test_text_accepts_str_subclasses():
    class Text(str):
        pass

    assert t.calculate_halo_signal_legacy(Text("HELLO")) == 50


@pytest.mark.parametrize("call", [
    lambda: t.calculate_halo("\udc80"),
    lambda: t.get_bias_breakdown("ok \ud800"),
    lambda: t.CognitivePipeline(objective="\udfff"),
    lambda: _pipeline().process("\udc80"),
])
def test_unencodable_text_raises_unicode_encode_error(call):
    with pytest.raises(UnicodeEncodeError):
        call()


@pytest.mark.parametrize("call", [
    lambda: t.calculate_halo(),
    lambda: t.calculate_halo("a", "b"),
    lambda: t.calculate_halo(txt="a"),
    lambda: t.memory_stats(1),
    lambda: t.PySynapse.from_raw_u128(0).validate(1),
    lambda: t.CognitivePipeline(None, None, None, None, None),
])
def test_arity_errors_are_type_errors(call):
    with pytest.raises(TypeError):
        call()


def test_keywords_are_accepted():
    assert t.calculate_utility(obs="cat", objective="cat") == 100
    assert t.SafetyDecision.from_code(code=2).name == "Escalate"


class Opaque:
    """An object that is neither text nor an integer."""


def test_no_reference_leaks_on_success_and_failure():
    text = "leak check " * 3
    bad = Opaque()
    synapse = t.PySynapse.from_raw_u128(1)
    before = (sys.getrefcount(text), sys.getrefcount(bad), sys.getrefcount(synapse))
    for _ in range(1000):
        t.calculate_halo(text)
        t.get_bias_breakdown(text)
        synapse.set_oov_ratio(3)
        for call in (lambda: t.get_stability(bad), lambda: t.calculate_halo(bad),
                     lambda: synapse.set_detection_flags(bad)):
            with pytest.raises(TypeError):
                call()
    assert (sys.getrefcount(text), sys.getrefcount(bad), sys.getrefcount(synapse)) == before
