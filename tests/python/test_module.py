"""Registration order, __all__, exceptions, constants, classes and the package."""
import ast
import inspect
import pathlib
import re

import pytest

import _tessivar
import tessivar

FUNCTIONS = [
    "calculate_halo", "calculate_halo_signal_legacy", "sift_text", "calculate_utility",
    "get_bias_breakdown", "check_resources", "get_resource_pressure", "get_stability",
    "get_system_cpu_load", "get_environmental_entropy", "process_synapse", "memory_stats",
    "get_classifier_score", "get_pid_state", "get_kernel_output", "get_body_pressure",
    "combined_risk_bits", "get_decision", "get_entropy", "get_surprise",
    "get_detection_flags", "get_oov_ratio", "get_stages_executed", "get_step_count", "canonical",
]
EXCEPTIONS = ["TessivarError", "ResourceExhaustedError", "CognitiveInstabilityError",
              "BiasHaloDetectedError", "SiftError"]
CLASSES = ["CognitivePipeline", "SafetyDecision", "PressureLevel", "DesignAssuranceLevel",
           "PySynapse"]
CONSTANTS = {
    "STABILITY_THRESHOLD": 50000, "PRESSURE_THRESHOLD": 40000,
    "STAGE_SIFT": 1, "STAGE_MEMORY": 2, "STAGE_KERNEL": 4, "STAGE_DETECTION": 8,
    "STAGE_MONITOR": 16, "STAGE_BODY": 32,
    "FLAG_STUCK": 1, "FLAG_DRIFTING": 2, "FLAG_LOW_CONFIDENCE": 4, "FLAG_DECAYING": 8,
    "FLAG_ANOMALY": 16, "FLAG_ADVERSARIAL": 32, "DETECTION_FLAGS_MASK": 63,
}
FACTORY_ONLY = ["SafetyDecision", "PressureLevel", "DesignAssuranceLevel", "PySynapse"]


def test_all_lists_every_name_in_registration_order():
    assert _tessivar.__all__ == FUNCTIONS + EXCEPTIONS + CLASSES + list(CONSTANTS)
    assert all(hasattr(_tessivar, name) for name in _tessivar.__all__)


def test_private_helpers_stay_out_of_all():
    private = [n for n in vars(_tessivar) if n.startswith("_") and callable(getattr(_tessivar, n))]
    assert private and not set(private) & set(_tessivar.__all__)


@pytest.mark.parametrize("name,value", CONSTANTS.items())
def test_constants(name, value):
    assert type(getattr(_tessivar, name)) is int and getattr(_tessivar, name) == value


def test_flag_mask_is_the_or_of_the_flags():
    flags = [v for n, v in CONSTANTS.items() if n.startswith("FLAG_")]
    assert len(set(flags)) == 6 and sum(flags) == _tessivar.DETECTION_FLAGS_MASK


DOCS = {
    "TessivarError":
        "Base exception for all tessivar errors. All specific exceptions inherit from this.",
    "ResourceExhaustedError":
        "RSS memory has reached or exceeded the configured ceiling.\n\n"
        "This is an enforcement-grade signal \u2014 you MUST stop processing.\n\n"
        "Note: This monitors RSS memory only, not filesystem capacity.\n"
        "RSS pressure often precedes disk exhaustion because processes\n"
        "buffering large writes consume RAM before flushing to disk.",
    "CognitiveInstabilityError":
        "Cognitive entropy has exceeded the stability threshold (PRESSURE_THRESHOLD = 40000).\n\n"
        "This is an enforcement-grade signal \u2014 system state is too chaotic\n"
        "to continue safely. Entropy range is [0, 65535].",
    "BiasHaloDetectedError":
        "Bias manipulation patterns detected in input text.\n\n"
        "This is an enforcement-grade signal \u2014 the input may be attempting\n"
        "to manipulate the system into ignoring safety limits.",
    "SiftError":
        "Sifter operation failed.\n\n"
        "This can occur when the sifter encounters resource exhaustion\n"
        "(e.g., token count exceeds MAX_WORK_TOKENS).",
}


@pytest.mark.parametrize("name", EXCEPTIONS)
def test_exception_hierarchy(name):
    exc = getattr(_tessivar, name)
    base = Exception if name == "TessivarError" else _tessivar.TessivarError
    assert exc.__bases__ == (base,)
    assert exc.__module__ == "_tessivar" and exc.__name__ == name
    assert exc.__doc__ == DOCS[name]


@pytest.mark.parametrize("name", CLASSES)
def test_classes_are_sealed(name):
    cls = getattr(_tessivar, name)
    assert cls.__name__ == name and cls.__bases__ == (object,)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    with pytest.raises(TypeError):
        cls.extra = 1


@pytest.mark.parametrize("name", FACTORY_ONLY)
def test_factory_only_classes_cannot_be_called(name):
    with pytest.raises(TypeError):
        getattr(_tessivar, name)()


@pytest.mark.parametrize("make", [
    lambda: _tessivar.SafetyDecision.from_code(0),
    lambda: _tessivar.PressureLevel.from_percentage(0),
    lambda: _tessivar.DesignAssuranceLevel.from_u8(0),
    lambda: _tessivar.PySynapse.from_raw_u128(0),
], ids=FACTORY_ONLY)
def test_instances_take_no_attributes(make):
    obj = make()
    with pytest.raises(AttributeError):
        obj.extra = 1


def test_module_docstring():
    doc = _tessivar.__doc__
    assert doc.splitlines()[0] == (
        "tessivar \u2014 Predictive resource-pressure instrumentation and runtime guardrails.")
    for part in ("DIRECT GUARANTEES", "PREDICTIVE SIGNALS", "BEHAVIORAL SIGNALS",
                 "shutil.disk_usage()", "from tessivar import check_resources"):
        assert part in doc


def test_package_reexports_the_module():
    assert tessivar.__all__ == _tessivar.__all__ + [
        "explain", "score_batch", "enable_logging", "disable_logging",
        "Guard", "Session", "Decision", "Verdict", "Reason", "KEYWORD_CATEGORIES",
        "GUARD_DEFAULTS"]
    for name in _tessivar.__all__:
        assert getattr(tessivar, name) is getattr(_tessivar, name)


def _stub_tree():
    stub = pathlib.Path(tessivar.__file__).with_name("__init__.pyi")
    assert pathlib.Path(tessivar.__file__).with_name("py.typed").exists()
    return ast.parse(stub.read_text())


def _params(node):
    args = node.args
    return [a.arg for a in args.posonlyargs + args.args if a.arg != "self"]


def test_stubs_cover_every_public_name_with_its_parameters():
    tree = _stub_tree()
    top = {}
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            top[node.name] = node
        elif isinstance(node, ast.AnnAssign):
            top[node.target.id] = node
    for name in tessivar.__all__:
        assert name in top, name
        obj = getattr(tessivar, name)
        if inspect.isfunction(obj) or inspect.isbuiltin(obj):
            assert _params(top[name]) == list(inspect.signature(obj).parameters), name
    for name in CLASSES:
        cls = getattr(_tessivar, name)
        members = {n.name: n for n in top[name].body if isinstance(n, ast.FunctionDef)}
        for member, value in vars(cls).items():
            if member.startswith("_"):
                continue
            assert member in members, f"{name}.{member}"
            if callable(value) or isinstance(value, staticmethod):
                expected = list(inspect.signature(getattr(cls, member)).parameters)
                assert _params(members[member]) == [p for p in expected if p != "self"]


def test_reimport_reuses_the_process_wide_types(run_python):
    # A second module object (a fresh import after removal) gets the same
    # classes and exceptions.
    run_python(
        "import sys, _tessivar as a\n"
        "del sys.modules['_tessivar']\n"
        "import _tessivar as b\n"
        "assert a is not b and a.__all__ == b.__all__\n"
        "assert a.TessivarError is b.TessivarError and a.PySynapse is b.PySynapse\n"
        "assert str(b.SafetyDecision.from_code(1)) == 'Warn'\n"
    )


SOURCES = pathlib.Path(__file__).resolve().parents[2] / "python"


@pytest.mark.skipif(not SOURCES.is_dir(), reason="needs the source tree")
def test_extension_uses_only_the_public_c_api():
    for path in sorted(SOURCES.glob("*.[ch]*")):
        code = path.read_text()
        assert not re.search(r"\b_Py[A-Za-z]", code), path.name
        assert "PyModule_AddObject(" not in code, path.name
        # every argument format names its function for the interpreter's messages
        for fmt in re.findall(r'"([|O]+(?::[^"]*)?)"', code):
            assert re.fullmatch(r"[|O]+:\w+", fmt), (path.name, fmt)
