"""The bridge from the library's warning events to the logging module."""
import logging
import re

import pytest

import _tessivar
import tessivar


@pytest.fixture
def bridge():
    tessivar.enable_logging()
    yield
    tessivar.disable_logging()


@pytest.mark.parametrize("from_thread", [False, True], ids=["caller", "native-thread"])
def test_events_reach_the_target_logger(bridge, caplog, from_thread):
    with caplog.at_level(logging.WARNING):
        _tessivar._emit_test_event("tessivar::body", "reading failed \u2014 retrying", from_thread)
    assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records] == [
        ("tessivar::body", logging.WARNING, "reading failed \u2014 retrying")]


def test_events_are_discarded_when_off(caplog):
    tessivar.disable_logging()
    with caplog.at_level(logging.DEBUG):
        _tessivar._emit_test_event("tessivar::c_abi", "dropped", False)
    assert caplog.records == []


def test_failing_handler_is_reported_as_unraisable(monkeypatch):
    seen = []
    monkeypatch.setattr("sys.unraisablehook", seen.append)

    def broken(level, target, message):
        raise ValueError(message)

    _tessivar._set_log_handler(broken)
    try:
        _tessivar._emit_test_event("tessivar::body", "boom", True)
    finally:
        _tessivar._set_log_handler(None)
    assert [type(u.exc_value) for u in seen] == [ValueError]


def test_handler_must_be_callable():
    with pytest.raises(TypeError, match=re.escape("argument 'handler': must be callable or None")):
        _tessivar._set_log_handler(5)


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize("from_thread", [False, True], ids=["caller", "native-thread"])
def test_interrupt_and_exit_from_a_handler_are_raised(exc, from_thread):
    # The event comes from inside a library call that cannot fail; the
    # exception is raised in the main thread right after it returns.
    def handler(level, target, message):
        raise exc(message)

    _tessivar._set_log_handler(handler)
    try:
        with pytest.raises(exc, match="stop"):
            _tessivar._emit_test_event("tessivar::body", "stop", from_thread)
            for _ in range(1000):  # bytecode boundaries where it is raised
                pass
    finally:
        _tessivar._set_log_handler(None)


def test_handler_from_a_subinterpreter_is_refused(run_python):
    # A subinterpreter's handler would be called in the main interpreter, and
    # after the subinterpreter is gone, on freed objects.
    out = run_python(
        "import _tessivar\n"
        "try:\n"
        "    import _testcapi\n"
        "except ImportError:\n"
        "    print('skip'); raise SystemExit\n"
        "code = ('import _tessivar\\n'\n"
        "        'try:\\n'\n"
        "        '    _tessivar._set_log_handler(print)\\n'\n"
        "        'except RuntimeError as e:\\n'\n"
        "        '    assert \"main interpreter\" in str(e)\\n'\n"
        "        'else:\\n'\n"
        "        '    raise AssertionError(\"accepted\")\\n')\n"
        "print(_testcapi.run_in_subinterp(code))\n"
        "_tessivar._emit_test_event('tessivar::body', 'after', False)\n"
        "print('alive')\n")
    if out.split() == ["skip"]:
        pytest.skip("no _testcapi")
    assert out.split() == ["0", "alive"]
