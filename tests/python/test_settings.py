"""The settings of Guard and Session are declared once, in the core, and
published as _tessivar.SETTINGS. Every other place that spells them out (the
classes' signatures, the type stubs, the service's request models, the
defaults the package publishes) is checked against that declaration here, and
the declared bounds are what the classes enforce."""

import ast
import inspect
import pathlib

import pytest

import _tessivar
import tessivar
from tessivar import Guard, Session

ROOT = pathlib.Path(__file__).resolve().parents[2]
SETTINGS = _tessivar.SETTINGS
CLASSES = {"guard": Guard, "session": Session}

# How each declared type is written in a stub annotation.
STUB_TYPES = {
    "float": "float | None",
    "int": "int | None",
    "str": "str | None",
    "phrases": "Iterable[str]",
    "categories": "Iterable[str]",
    "role": "Literal['prompt', 'output', 'tool']",
}
# The same in the service's request models (pydantic, strict).
SERVICE_TYPES = {
    "float": "Threshold | None",  # the one float a request takes is the threshold
    "int": "int | None",
    "str": "str | None",
    "phrases": "list[str]",
    "categories": "list[str]",
    "role": "Role",
}


def declared(owner):
    return [s for s in SETTINGS if s["owner"] == owner]


def test_declaration_is_well_formed():
    assert {s["owner"] for s in SETTINGS} == {"guard", "session"}
    for s in SETTINGS:
        assert set(s) == {"owner", "name", "type", "default", "min", "max", "doc"}
        assert s["type"] in STUB_TYPES and s["doc"].strip()
        if s["type"] in ("int", "float"):
            assert s["min"] <= s["max"]
            assert s["default"] is None or s["min"] <= s["default"] <= s["max"]
        else:
            assert s["min"] is None and s["max"] is None
    for owner in CLASSES:
        names = [s["name"] for s in declared(owner)]
        assert len(names) == len(set(names))


def _stub_params(path, cls):
    tree = ast.parse((ROOT / path).read_text())
    for node in ast.walk(tree):
        if isinstance(node, ast.ClassDef) and node.name == cls:
            init = next(n for n in node.body if isinstance(n, ast.FunctionDef) and n.name == "__init__")
            args = init.args.args[1:] + init.args.kwonlyargs
            return {a.arg: ast.unparse(a.annotation) for a in args}
    raise AssertionError(f"{cls} not in {path}")


def _model_fields(path, cls):
    tree = ast.parse((ROOT / path).read_text())
    for node in ast.walk(tree):
        if isinstance(node, ast.ClassDef) and node.name == cls:
            return {n.target.id: ast.unparse(n.annotation) for n in node.body
                    if isinstance(n, ast.AnnAssign)}
    raise AssertionError(f"{cls} not in {path}")


@pytest.mark.parametrize("owner", CLASSES)
def test_classes_and_stubs_take_exactly_the_declared_settings(owner):
    cls = CLASSES[owner]
    want = {s["name"]: s for s in declared(owner)}
    params = inspect.signature(cls.__init__).parameters
    assert set(params) - {"self"} == set(want)
    stub = _stub_params("python/tessivar/__init__.pyi", cls.__name__)
    assert set(stub) == set(want)
    for name, s in want.items():
        assert stub[name] == STUB_TYPES[s["type"]], name
        default = params[name].default
        assert default is None or default == s["default"] or (default == () and s["default"] == ())


@pytest.mark.parametrize("owner, model, service_only, not_per_request", [
    # A scan request names its role and policy; the longest text is the
    # service's own limit (--max-text-bytes), not a request's.
    ("guard", "ScanRequest", {"text", "texts"}, {"max_bytes"}),
    ("session", "SessionRequest", set(), set()),
])
def test_service_request_models_follow_the_declaration(owner, model, service_only,
                                                        not_per_request):
    fields = _model_fields("python/tessivar/server.py", model)
    want = {s["name"]: s for s in declared(owner) if s["name"] not in not_per_request}
    assert set(fields) - service_only == set(want)
    for name, s in want.items():
        expected = SERVICE_TYPES[s["type"]]
        if s["type"] == "float" and name != "threshold":
            expected = "float | None"
        assert fields[name] == expected, name


def test_published_defaults_follow_the_declaration():
    d = tessivar.GUARD_DEFAULTS
    by_name = {(s["owner"], s["name"]): s for s in SETTINGS}
    assert by_name["guard", "max_bytes"]["default"] == d["max_bytes"]
    assert by_name["guard", "role"]["default"] == "prompt"
    for name in ("drift_threshold", "drift_patience", "max_repetitions", "decay_threshold",
                 "min_confidence", "escalate_entropy", "halt_entropy", "max_depth"):
        got = by_name["session", name]["default"]
        assert got == pytest.approx(d[f"session_{name}"]) if got is not None else \
            d[f"session_{name}"] is None
    config = Session().config
    for s in declared("session"):
        if s["name"] in config and s["default"] is not None:
            assert config[s["name"]] == pytest.approx(s["default"]), s["name"]


def _bounds_cases():
    for s in SETTINGS:
        if s["type"] == "int":
            yield s["owner"], s["name"], s["min"] - 1 if s["min"] > 0 else -1
            yield s["owner"], s["name"], s["max"] + 1
        elif s["type"] == "float":
            yield s["owner"], s["name"], s["min"] - 0.5
            yield s["owner"], s["name"], s["max"] + 1e-9


@pytest.mark.parametrize("owner, name, value", list(_bounds_cases()))
def test_values_outside_the_declared_bounds_are_refused(owner, name, value):
    with pytest.raises(ValueError, match=name):
        CLASSES[owner](**{name: value})


@pytest.mark.parametrize("owner", CLASSES)
def test_values_at_the_declared_bounds_are_taken(owner):
    for s in declared(owner):
        if s["type"] not in ("int", "float"):
            continue
        for value in (s["min"], s["max"]):
            if s["name"] in ("warn_entropy", "escalate_entropy", "halt_entropy"):
                continue  # the three must stay ordered; checked by the pipeline's rules
            CLASSES[owner](**{s["name"]: value})


def test_release_gil_threshold_is_the_services():
    pytest.importorskip("fastapi")
    from tessivar import server  # noqa: PLC0415 - needs the server extra
    assert server._OFFLOAD_BYTES == _tessivar.RELEASE_GIL_MIN_BYTES
