"""SafetyDecision, PressureLevel, DesignAssuranceLevel and PySynapse, and the exact
exception of each bad argument."""
import re

import pytest

import _tessivar as t
from conftest import Opaque, check_bad_input
from conftest import expect_raises as _raises

# code -> (name, severity, can_proceed, must_halt)
DECISIONS = {
    0: ("Proceed", 0, True, False),
    1: ("Warn", 1, True, False),
    2: ("Escalate", 2, False, False),
    3: ("Unknown", 4, False, False),
    -1: ("Halt", 3, False, True),
    -3: ("Halt", 3, False, True),
    -8: ("Halt", 3, False, True),
    -9: ("Invalid", 4, False, True),
    -10: ("Unknown", 4, False, True),
    2**31 - 1: ("Unknown", 4, False, False),
    -(2**31): ("Unknown", 4, False, True),
}


@pytest.mark.parametrize("code,expected", DECISIONS.items())
def test_safety_decision(code, expected):
    name, severity, can_proceed, must_halt = expected
    d = t.SafetyDecision.from_code(code)
    assert (d.code, d.name, d.severity(), d.can_proceed(), d.must_halt()) == (
        code, name, severity, can_proceed, must_halt)
    assert (int(d), str(d), repr(d)) == (code, name, f"SafetyDecision({code}: {name})")


def test_safety_decisions_compare_and_hash_by_code():
    d = t.SafetyDecision.from_code
    assert d(2) == d(2) and not d(2) != d(2)
    assert d(2) != d(1) and d(-1) != d(-3)
    assert len({d(c) for c in (0, 0, -1, -1, -9, 7)}) == 4
    assert hash(d(-1)) == hash(d(-1)) == hash(-1)
    # Only decisions: an int with the same code is another kind of object.
    assert d(0) != 0 and d(0) != "Proceed"


def test_other_values_compare_by_identity_only():
    assert t.PressureLevel.from_percentage(9) != t.PressureLevel.from_percentage(9)
    assert t.PySynapse.from_raw_u128(5) != t.PySynapse.from_raw_u128(5)


def test_read_only_properties():
    d = t.SafetyDecision.from_code(1)
    with pytest.raises(AttributeError):
        d.code = 2
    with pytest.raises(AttributeError):
        t.PressureLevel.from_percentage(1).value = 3


# pct -> (name, value)
PRESSURE = {0: ("Nominal", 0), 25: ("Nominal", 0), 26: ("Elevated", 1), 50: ("Elevated", 1),
            51: ("Critical", 2), 75: ("Critical", 2), 76: ("Emergency", 3),
            100: ("Emergency", 3), 255: ("Emergency", 3)}


@pytest.mark.parametrize("pct,expected", PRESSURE.items())
def test_pressure_level(pct, expected):
    name, value = expected
    level = t.PressureLevel.from_percentage(pct)
    assert (level.name, level.value, level.requires_action()) == (name, value, value >= 2)
    assert str(level) == repr(level) == f"PressureLevel({value}: {name})"


@pytest.mark.parametrize("v,value,letter", [(0, 0, "A"), (1, 1, "B"), (2, 2, "C"), (3, 3, "D"),
                                            (4, 4, "E"), (5, 4, "E"), (200, 4, "E")])
def test_design_assurance_level(v, value, letter):
    dal = t.DesignAssuranceLevel.from_u8(v)
    assert (dal.value, str(dal)) == (value, letter)
    assert re.fullmatch(r"<_tessivar\.DesignAssuranceLevel object at 0x[0-9a-f]+>", repr(dal))


def _bits(entropy=0, surprise=0, bias=0, depth=0, anchor=0, flags=0, oov=0, reserved=0):
    return (entropy | surprise << 16 | bias << 32 | reserved << 33 | depth << 61 | anchor << 69
            | flags << 100 | oov << 106)


SYNAPSES = [
    # bits, (entropy, surprise, bias, depth, anchor, flags, oov)
    (0, (0, 0, False, 0, 0, 0, 0)),
    (_bits(400, 7, 0, 129, 0x7FFFFFFF, 0x15, 200), (400, 7, False, 129, 0x7FFFFFFF, 0x15, 200)),
    (2**128 - 1, (65535, 65535, True, 255, 0x7FFFFFFF, 63, 255)),
]


@pytest.mark.parametrize("bits,fields", SYNAPSES)
def test_synapse_accessors(bits, fields):
    s = t.PySynapse.from_raw_u128(bits)
    assert (s.raw_entropy(), s.raw_surprise(), s.has_bias(), s.cascade_depth(), s.anchor_hash(),
            s.detection_flags(), s.oov_ratio()) == fields
    assert s.to_u128() == bits
    assert s.combined_risk_bits() == fields[6] << 6 | fields[5] == t.combined_risk_bits(bits)


def test_synapse_from_raw_u64_leaves_the_upper_half_zero():
    s = t.PySynapse.from_raw_u64(2**64 - 1)
    assert s.to_u128() == 2**64 - 1
    assert (s.raw_entropy(), s.raw_surprise(), s.has_bias(), s.cascade_depth(), s.anchor_hash(),
            s.detection_flags(), s.oov_ratio()) == (65535, 65535, True, 7, 0, 0, 0)


def test_synapse_setters_touch_only_their_field():
    bits = _bits(entropy=1234, anchor=99, reserved=1) | 1 << 127
    s = t.PySynapse.from_raw_u128(bits)
    assert s.set_oov_ratio(255) is None
    assert (s.oov_ratio(), s.detection_flags(), s.combined_risk_bits()) == (255, 0, 255 << 6)
    s.set_detection_flags(0xFF)  # bits 6 and 7 are dropped
    assert (s.detection_flags(), s.oov_ratio(), s.combined_risk_bits()) == (63, 255, 0x3FFF)
    assert s.raw_entropy() == 1234
    assert s.to_u128() == bits | 0x3FFF << 100
    s.set_oov_ratio(0)
    s.set_detection_flags(0)
    assert s.to_u128() == bits


@pytest.mark.parametrize("bits,text", [
    (0, "Synapse(entropy=0, surprise=0, bias=false, flags=0x00, oov=0)"),
    (_bits(41000, 65535, 1, flags=5, oov=9),
     "Synapse(entropy=41000, surprise=65535, bias=true, flags=0x05, oov=9)"),
    (_bits(flags=63, oov=255), "Synapse(entropy=0, surprise=0, bias=false, flags=0x3f, oov=255)"),
])
def test_synapse_text(bits, text):
    s = t.PySynapse.from_raw_u128(bits)
    assert repr(s) == str(s) == text


@pytest.mark.parametrize("bits,error,message", [
    (41000, t.CognitiveInstabilityError, "entropy exceeds pressure threshold"),
    (_bits(bias=1), t.BiasHaloDetectedError, "bias detected"),
    (_bits(41000, bias=1), t.BiasHaloDetectedError, "bias detected"),
])
def test_synapse_validate_raises(bits, error, message):
    with pytest.raises(error) as info:
        t.PySynapse.from_raw_u128(bits).validate()
    assert type(info.value) is error and info.value.args == (message,)


@pytest.mark.parametrize("bits", [0, 400, 40000, _bits(40000, 65535, depth=255, flags=63)])
def test_synapse_validate_accepts(bits):
    assert t.PySynapse.from_raw_u128(bits).validate() is None


# ---- Bad input: the exact exception of each bad argument -------------------

BAD_INPUT = [
    ("from_code 2**31", lambda: t.SafetyDecision.from_code(2**31), _raises(OverflowError)),
    ("from_percentage 256", lambda: t.PressureLevel.from_percentage(256), _raises(OverflowError)),
    ("from_u8 object", lambda: t.DesignAssuranceLevel.from_u8(Opaque()), _raises(TypeError)),
    ("from_raw_u64 2**64", lambda: t.PySynapse.from_raw_u64(2**64), _raises(OverflowError)),
    ("set_oov_ratio 256", lambda: t.PySynapse.from_raw_u128(0).set_oov_ratio(256),
     _raises(OverflowError)),
    ("set_detection_flags None", lambda: t.PySynapse.from_raw_u128(0).set_detection_flags(None),
     _raises(TypeError)),
]


@pytest.mark.parametrize("call,expected", [(c, e) for _, c, e in BAD_INPUT],
                         ids=[r[0] for r in BAD_INPUT])
def test_bad_input(call, expected):
    check_bad_input(call, expected)
