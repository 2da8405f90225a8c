"""tessivar: runtime guardrails for programs that drive large language models.

This package re-exports everything the native ``_tessivar`` module publishes
(its 24 functions, 5 exceptions, 5 classes and 15 constants, listed in
``_tessivar.__all__``) and adds a bridge from the library's diagnostic events
to the standard :mod:`logging` module, which is off until the host calls
:func:`enable_logging`.
"""

from __future__ import annotations

import atexit
import logging

import _tessivar
from _tessivar import *  # noqa: F401,F403

__all__ = [*_tessivar.__all__, "enable_logging", "disable_logging"]

# The library emits every event at its warning level (2).
_LEVELS = {2: logging.WARNING}
_exit_hook_registered = False


def _forward(level: int, target: str, message: str) -> None:
    logging.getLogger(target).log(_LEVELS.get(level, logging.WARNING), message)


def enable_logging() -> None:
    """Forward the library's diagnostic events to :mod:`logging`.

    Each event goes to ``logging.getLogger(target)`` at WARNING level, where
    target is the event's source, for example ``"tessivar::body"`` for the
    resource readers, ``"tessivar::c_abi"`` for the pipeline arena and
    ``"tessivar::cognitive_memory"`` for the global working memory. Events may
    come from any thread. Until this is called, events are discarded.
    """
    global _exit_hook_registered
    _tessivar._set_log_handler(_forward)
    if not _exit_hook_registered:
        # Stop forwarding before the interpreter tears logging down.
        atexit.register(disable_logging)
        _exit_hook_registered = True


def disable_logging() -> None:
    """Stop forwarding the library's diagnostic events; they are discarded again."""
    _tessivar._set_log_handler(None)
