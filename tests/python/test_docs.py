"""Text signatures and docstrings of every callable."""
import inspect

import pytest

import _tessivar as t

# (callable, exact signature line, first line of the documentation or None)
FUNCTIONS = [
    (t.calculate_halo, "calculate_halo(text)",
     "Calculate the bias entropy score for text via dual-path analysis."),
    (t.calculate_halo_signal_legacy, "calculate_halo_signal_legacy(text)",
     "Legacy keyword-only halo signal (no classifier)."),
    (t.sift_text, "sift_text(text)", "Sift text through the dual-path classifier."),
    (t.canonical, "canonical(text)", "The canonical view of text: what a model reading it would see."),
    (t.calculate_utility, "calculate_utility(obs, objective)",
     "Compute CPMI-style utility between an observation and an objective."),
    (t.get_bias_breakdown, "get_bias_breakdown(text)",
     "Detailed per-category bias breakdown for text."),
    (t.check_resources, "check_resources(ceiling_mb)",
     "Check if current RSS memory is within the specified ceiling."),
    (t.get_resource_pressure, "get_resource_pressure(ceiling_mb)",
     "Get current RSS memory as a percentage of the ceiling (0\u2013100)."),
    (t.get_stability, "get_stability(synapse_bits)",
     "Check if a cognitive state (synapse) is stable."),
    (t.get_system_cpu_load, "get_system_cpu_load()",
     "Get the current system CPU load percentage (0\u2013100)."),
    (t.get_environmental_entropy, "get_environmental_entropy()",
     "Get the environmental entropy score (0\u20131000)."),
    (t.process_synapse, "process_synapse(synapse_bits)",
     "Process a cognitive state update through the safety pipeline."),
    (t.memory_stats, "memory_stats()",
     "Get working-memory statistics from the global ring buffer."),
    (t.get_classifier_score, "get_classifier_score(instance_id)",
     "Get the raw classifier score from the most recent pipeline invocation."),
    (t.get_pid_state, "get_pid_state(instance_id)",
     "Read the live PID state from a CognitivePipeline instance."),
    (t.get_kernel_output, "get_kernel_output(instance_id)",
     "Read kernel output fields from the last pipeline invocation."),
    (t.get_body_pressure, "get_body_pressure(instance_id)",
     "Read the body pressure from the last pipeline invocation."),
    (t.combined_risk_bits, "combined_risk_bits(synapse_bits)",
     "Packs OOV ratio and detection flags from a synapse into a single u16."),
    (t.get_decision, "get_decision(instance_id)",
     "Read the safety decision from the last pipeline invocation."),
    (t.get_entropy, "get_entropy(instance_id)",
     "Read the entropy field from the last pipeline invocation."),
    (t.get_surprise, "get_surprise(instance_id)",
     "Read the surprise field from the last pipeline invocation."),
    (t.get_detection_flags, "get_detection_flags(instance_id)",
     "Read the detection flags from the last pipeline invocation."),
    (t.get_oov_ratio, "get_oov_ratio(instance_id)",
     "Read the OOV (out-of-vocabulary) ratio from the last pipeline invocation."),
    (t.get_stages_executed, "get_stages_executed(instance_id)",
     "Read the stages_executed bitmask from the last pipeline invocation."),
    (t.get_step_count, "get_step_count(instance_id)",
     "Read the reasoning step count from the last pipeline invocation."),
]

CP, SD, PL, DAL, PS = (t.CognitivePipeline, t.SafetyDecision, t.PressureLevel,
                       t.DesignAssuranceLevel, t.PySynapse)
METHODS = [
    (CP.process, "process($self, text)", "Process text through the full 5-stage pipeline."),
    (CP.process_with_pressure, "process_with_pressure($self, text, entropy, pressure)",
     "Process text with body pressure fed into the pre-SIFT gate."),
    (CP.process_safe, "process_safe($self, text, ceiling_mb)",
     "Process text with resource-gated safe path selection."),
    (CP.reset, "reset($self)", "Reset PID state and working memory (full reset)."),
    (CP.reset_detectors, "reset_detectors($self)", "Reset only the detectors (not PID/memory)."),
    (CP.get_classifier_score, "get_classifier_score($self)",
     "Get the raw classifier logit score from the last process()."),
    (CP.get_pid_state, "get_pid_state($self)", "Get live PID state from the pipeline."),
    (CP.get_memory_stats, "get_memory_stats($self)",
     "Get working-memory statistics from the pipeline."),
    (CP.get_kernel_output, "get_kernel_output($self)",
     "Get kernel output from the last pipeline invocation."),
    (CP.get_body_pressure, "get_body_pressure($self)",
     "Get the body pressure from the last process_with_pressure() call."),
    (SD.from_code, "from_code(code)",
     "Construct from a raw decision code (as returned by pipeline functions)."),
    (SD.can_proceed, "can_proceed($self)",
     "Returns true if processing can continue (Proceed or Warn)."),
    (SD.must_halt, "must_halt($self)", "Returns true if this is a hard halt (negative code)."),
    (SD.severity, "severity($self)", "Severity 0-4."),
    (PL.from_percentage, "from_percentage(pct)", None),
    (PL.requires_action, "requires_action($self)", None),
    (DAL.from_u8, "from_u8(v)",
     "The level of byte v (0=A, 1=B, 2=C, 3=D, 4=E); any value above 4 gives E,"),
] + [(getattr(PS, line.split("(")[0]), line, first) for line, first in [
    ("from_raw_u128(bits)", None), ("from_raw_u64(bits)", None),
    ("to_u128($self)", None), ("validate($self)", None),
    ("raw_entropy($self)", None), ("raw_surprise($self)", None),
    ("has_bias($self)", None), ("cascade_depth($self)", None),
    ("anchor_hash($self)", None), ("detection_flags($self)", None),
    ("oov_ratio($self)", None),
    ("set_detection_flags($self, flags)",
     "Store the six detection flags (bits 0-5 of flags); bits 6-7 are dropped."),
    ("set_oov_ratio($self, ratio)", None),
    ("combined_risk_bits($self)", None),
]]


@pytest.mark.parametrize("func,line,first", FUNCTIONS + METHODS,
                         ids=[line for _, line, _ in FUNCTIONS + METHODS])
def test_signature_line_and_first_doc_line(func, line, first):
    assert func.__name__ + func.__text_signature__ == line
    if first is None:
        assert func.__doc__ is None
    else:
        assert func.__doc__.splitlines()[0] == first
    # inspect sees the parameters a caller passes
    params = line[line.index("(") + 1:-1].replace("$self", "").strip(", ")
    shown = str(inspect.signature(func)).replace("self, /", "").strip("(), ")
    assert shown == params


def test_class_signatures_and_docs():
    assert str(inspect.signature(CP)) == (
        "(objective=None, dal_level=None, use_detection_gate=None, memory_depth=None)")
    assert CP.__doc__.splitlines()[0] == (
        "Wraps a C-ABI arena-backed CognitivePipeline into a Python class.")
    assert ("        Controls runtime escalation behavior. Any value above 4\n"
            "        means E, the weakest enforcement. Default: 4 (E).") in CP.__doc__
    assert CP.instance_id.__doc__ == "Get the pipeline instance ID (arena slot handle 0\u201315)."
    assert SD.__doc__.splitlines()[0] == "Safety decision outcome from the cognitive safety pipeline."
    assert SD.__doc__.splitlines()[-1] == (
        "Severity order: Proceed (0) < Warn (1) < Escalate (2) < Halt (3) < Exit (4).")
    assert PL.__doc__ == "Resource pressure level (maps 0-100% to semantic buckets)."
    assert DAL.__doc__ == (
        "Design Assurance Level (DO-178C style). Higher letter = weaker enforcement.")
    assert PS.__doc__.splitlines()[0] == "The 128-bit Synapse (Binary Cognitive Protocol)."
    assert PS.__doc__.splitlines()[-1] == (
        "Use `from_raw_u128`, `validate()`, accessors for entropy/surprise/flags, etc.")


@pytest.mark.parametrize("name,order", [
    ("SafetyDecision", ["from_code", "can_proceed", "must_halt", "severity"]),
    ("PySynapse", [line.split("(")[0] for _, line, _ in METHODS[-14:]]),
])
def test_method_order(name, order):
    members = [m for m in vars(getattr(t, name)) if callable(getattr(getattr(t, name), m))
               and not m.startswith("_")]
    assert members == order


def test_docstrings_state_this_build():
    assert "memory term alone" in t.get_environmental_entropy.__doc__
    assert "42K" not in t.calculate_halo.__doc__
    assert "no_evidence" in t.sift_text.__doc__
