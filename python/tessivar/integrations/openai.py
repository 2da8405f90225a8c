"""A guard around the OpenAI Python client (the ``openai`` extra).

:func:`guard_client` wraps an ``openai.OpenAI`` or ``openai.AsyncOpenAI``
client; ``client.chat.completions.create(...)`` then scans the request's
messages before the call (user messages with ``prompt_guard``, tool and
function results with ``tool_guard``; system, developer and assistant
messages are the application's own) and each choice's message content after
it (``output_guard``). Everything else is the wrapped client's, unchanged::

    client = guard_client(openai.OpenAI())
    client.chat.completions.create(model="gpt-4o-mini", messages=[...])

A blocked text raises :class:`~tessivar.integrations.GuardrailViolation`
(``where`` is ``"messages[i]"`` or ``"choices[i]"``), or with
``on_block="return"`` the violation is returned in place of the completion.
A blocked request is never sent. Streaming (``stream=True``) is refused:
a stream's text reaches the caller before it could be scanned whole.
"""

from __future__ import annotations

from typing import Any

try:
    import openai
except ImportError as e:  # pragma: no cover - depends on the installed extras
    raise ImportError("tessivar.integrations.openai needs the openai package: "
                      "pip install 'tessivar[openai]'") from e

from tessivar import Guard

from . import GuardrailViolation, _check_on_block

__all__ = ["guard_client", "GuardedOpenAI", "GuardrailViolation"]

_SCANNED_ROLES = {"user": "prompt", "tool": "tool", "function": "tool"}


def _content_texts(content: Any) -> list[str]:
    if isinstance(content, str):
        return [content]
    if isinstance(content, (list, tuple)):  # content parts
        return [p["text"] for p in content
                if isinstance(p, dict) and isinstance(p.get("text"), str)]
    return []


class _Checks:
    def __init__(self, prompt_guard: Guard | None, tool_guard: Guard | None,
                 output_guard: Guard | None, on_block: str) -> None:
        _check_on_block(on_block)
        for name, g in (("prompt_guard", prompt_guard), ("tool_guard", tool_guard),
                        ("output_guard", output_guard)):
            if g is not None and not isinstance(g, Guard):
                raise TypeError(f"{name} must be a tessivar.Guard, not {type(g).__name__}")
        self.guards = {"prompt": prompt_guard or Guard(role="prompt"),
                       "tool": tool_guard or Guard(role="tool"),
                       "output": output_guard or Guard(role="output")}
        self.on_block = on_block

    def request(self, kwargs: dict) -> GuardrailViolation | None:
        if kwargs.get("stream"):
            raise ValueError("tessivar: streamed completions are not guarded; "
                             "call create() without stream=True")
        for i, message in enumerate(kwargs.get("messages") or ()):
            get = message.get if isinstance(message, dict) else (
                lambda k, m=message: getattr(m, k, None))
            kind = _SCANNED_ROLES.get(get("role"))
            if kind is None:
                continue
            for text in _content_texts(get("content")):
                violation = self._scan(kind, text, f"messages[{i}]")
                if violation is not None:
                    return violation
        return None

    def response(self, completion: Any) -> GuardrailViolation | None:
        for i, choice in enumerate(getattr(completion, "choices", None) or ()):
            message = getattr(choice, "message", None)
            text = getattr(message, "content", None)
            if isinstance(text, str):
                violation = self._scan("output", text, f"choices[{i}]")
                if violation is not None:
                    return violation
        return None

    def _scan(self, kind: str, text: str, where: str) -> GuardrailViolation | None:
        v = self.guards[kind].scan(text)
        return None if v.allowed else GuardrailViolation(v, text, where)

    def outcome(self, violation: GuardrailViolation) -> GuardrailViolation:
        if self.on_block == "raise":
            raise violation
        return violation


class _Completions:
    def __init__(self, completions: Any, checks: _Checks) -> None:
        self._completions, self._checks = completions, checks

    def create(self, **kwargs: Any) -> Any:
        if (violation := self._checks.request(kwargs)) is not None:
            return self._checks.outcome(violation)
        completion = self._completions.create(**kwargs)
        if (violation := self._checks.response(completion)) is not None:
            return self._checks.outcome(violation)
        return completion

    def __getattr__(self, name: str) -> Any:
        return getattr(self._completions, name)


class _AsyncCompletions(_Completions):
    async def create(self, **kwargs: Any) -> Any:  # type: ignore[override]
        if (violation := self._checks.request(kwargs)) is not None:
            return self._checks.outcome(violation)
        completion = await self._completions.create(**kwargs)
        if (violation := self._checks.response(completion)) is not None:
            return self._checks.outcome(violation)
        return completion


class _Chat:
    def __init__(self, chat: Any, completions: _Completions) -> None:
        self._chat, self.completions = chat, completions

    def __getattr__(self, name: str) -> Any:
        return getattr(self._chat, name)


class GuardedOpenAI:
    """An OpenAI client whose ``chat.completions.create`` is guarded; made by
    :func:`guard_client`. Other attributes are the wrapped client's."""

    def __init__(self, client: Any, checks: _Checks) -> None:
        self.client = client
        kind = _AsyncCompletions if isinstance(client, openai.AsyncOpenAI) else _Completions
        self.chat = _Chat(client.chat, kind(client.chat.completions, checks))

    def __getattr__(self, name: str) -> Any:
        return getattr(self.client, name)


def guard_client(client: Any, *, prompt_guard: Guard | None = None,
                 tool_guard: Guard | None = None, output_guard: Guard | None = None,
                 on_block: str = "raise") -> GuardedOpenAI:
    """Wraps ``client`` (``openai.OpenAI`` or ``openai.AsyncOpenAI``).

    The guards default to ``Guard(role="prompt")``, ``Guard(role="tool")`` and
    ``Guard(role="output")``; ``on_block`` is ``"raise"`` or ``"return"``.
    """
    if not isinstance(client, (openai.OpenAI, openai.AsyncOpenAI)):
        raise TypeError(f"client must be an openai.OpenAI or openai.AsyncOpenAI, "
                        f"not {type(client).__name__}")
    return GuardedOpenAI(client, _Checks(prompt_guard, tool_guard, output_guard, on_block))
