"""A guard around the OpenAI Python client (the ``openai`` extra).

:func:`guard_client` returns a guarded copy of an ``openai.OpenAI`` or
``openai.AsyncOpenAI`` client. The guard sits where every call of the client
leaves it (its ``request`` method), so every way of calling reaches it:
``chat.completions.create`` and ``parse``, ``responses.create``,
``completions.create``, ``with_raw_response``, ``with_streaming_response``,
``with_options(...)`` (which copies the guarded client) and ``extra_body``::

    client = guard_client(openai.OpenAI())
    client.chat.completions.create(model="gpt-4o-mini", messages=[...])

Before a request is sent, the text the model will read is scanned: user
messages (and a ``responses`` input given as a string, and a legacy
completion's prompt) with ``prompt_guard``; tool and function results with
``tool_guard``; of multi-part content, the text parts. System, developer and
assistant messages and ``instructions`` are the application's own and are not
scanned; nor are images, audio and files. A blocked request is never sent.

Each reply is scanned with ``output_guard``: message text and refusals, and
the arguments of tool calls. A streamed reply (``stream=True``) is scanned
as it arrives, window by window: the chunks of a window are handed on only
after the window passed, and a blocked window ends the stream (the
connection is closed). Of a raw response, ``parse()`` is scanned; the raw
HTTP body is the caller's.

Calls that carry conversation text this wrapper cannot read (assistants,
threads, conversations, batches) are refused with a ``ValueError``; the
realtime (WebSocket) API does not pass through ``request`` and is not
guarded.

A blocked text raises :class:`~tessivar.integrations.GuardrailViolation`
(``where`` names it: ``"messages[1].content[0]"``, ``"input[0]"``,
``"choices[0].tool_calls[1]"``, ``"output[2]"``, ...), or with
``on_block="return"`` the violation is returned in place of what the call
returns (a stream ends, with the violation in its ``violation``
attribute).
"""

from __future__ import annotations

from collections.abc import Iterator, Mapping
from typing import Any

try:
    import openai
except ImportError as e:  # pragma: no cover - depends on the installed extras
    raise ImportError("tessivar.integrations.openai needs the openai package: "
                      "pip install 'tessivar[openai]'") from e

from tessivar import Guard

from . import GuardrailViolation, _check_on_block

__all__ = ["guard_client", "GuardedOpenAI", "GuardedStream", "GuardrailViolation"]

_SCANNED_ROLES = {"user": "prompt", "tool": "tool", "function": "tool"}
# Text-bearing content parts; images, audio and files are not scanned.
_TEXT_PARTS = {"text", "input_text"}
# Calls that carry conversation text to a model in a form not read here.
_REFUSED_PATHS = ("/assistants", "/threads", "/conversations", "/batches", "/realtime")
# Streamed text is scanned in windows of about this many characters, each
# with this much of the text before it, so that a phrase across two windows
# is seen whole.
STREAM_WINDOW = 1024
STREAM_OVERLAP = 256


def _get(obj: Any, key: str) -> Any:
    if isinstance(obj, Mapping):
        return obj.get(key)
    return getattr(obj, key, None)


def _parts(content: Any, where: str) -> Iterator[tuple[str, str]]:
    """The text of a message's content, as (where, text): a string, or the
    text parts of a list of content parts."""
    if isinstance(content, str):
        yield where, content
    elif isinstance(content, (list, tuple)):
        for j, part in enumerate(content):
            if isinstance(part, str):
                yield f"{where}.content[{j}]", part
            elif _get(part, "type") in _TEXT_PARTS and isinstance(_get(part, "text"), str):
                yield f"{where}.content[{j}]", _get(part, "text")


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

    # ---- requests

    def request_texts(self, path: str, body: Mapping) -> Iterator[tuple[str, str, str]]:
        """(guard kind, where, text) of everything a request gives the model to read."""
        if any(path == p or path.startswith(p + "/") for p in _REFUSED_PATHS):
            raise ValueError(f"tessivar: calls to {path} are not guarded (their conversation "
                             f"text is not read by this wrapper); use the unguarded client "
                             f"deliberately if you must")
        messages = body.get("messages")
        if messages is not None:
            for i, message in enumerate(messages):
                kind = _SCANNED_ROLES.get(_get(message, "role"))
                if kind is not None:
                    for where, text in _parts(_get(message, "content"), f"messages[{i}]"):
                        yield kind, where, text
        inputs = body.get("input") if path.startswith("/responses") else None
        if isinstance(inputs, str):
            yield "prompt", "input", inputs
        elif isinstance(inputs, (list, tuple)):
            for i, item in enumerate(inputs):
                kind = _SCANNED_ROLES.get(_get(item, "role"))
                if kind is not None:
                    yield from ((kind, w, t) for w, t in _parts(_get(item, "content"),
                                                                 f"input[{i}]"))
                elif _get(item, "type") in ("function_call_output", "custom_tool_call_output"):
                    yield from (("tool", w, t) for w, t in _parts(_get(item, "output"),
                                                                   f"input[{i}]"))
        prompt = body.get("prompt") if path == "/completions" else None
        if isinstance(prompt, str):
            yield "prompt", "prompt", prompt
        elif prompt is not None:
            if not (isinstance(prompt, list) and all(isinstance(p, str) for p in prompt)):
                raise ValueError("tessivar: a prompt of token ids is not scanned; "
                                 "give the prompt as text")
            yield from (("prompt", f"prompt[{i}]", p) for i, p in enumerate(prompt))

    def request(self, path: str, body: Mapping) -> GuardrailViolation | None:
        for kind, where, text in self.request_texts(path, body):
            if (violation := self.scan(kind, text, where)) is not None:
                return violation
        return None

    # ---- replies

    def reply_texts(self, reply: Any) -> Iterator[tuple[str, str]]:
        """(where, text) of what a reply gives the caller: message text and
        refusals, tool-call arguments, output text."""
        for i, choice in enumerate(_get(reply, "choices") or ()):
            if isinstance(_get(choice, "text"), str):  # a legacy completion
                yield f"choices[{i}]", _get(choice, "text")
            message = _get(choice, "message")
            if message is None:
                continue
            yield from _parts(_get(message, "content"), f"choices[{i}]")
            if isinstance(_get(message, "refusal"), str):
                yield f"choices[{i}].refusal", _get(message, "refusal")
            for j, call in enumerate(_get(message, "tool_calls") or ()):
                yield from self._call_texts(call, f"choices[{i}].tool_calls[{j}]")
        if _get(reply, "object") == "response":
            for i, item in enumerate(_get(reply, "output") or ()):
                kind = _get(item, "type")
                if kind == "message":
                    for j, part in enumerate(_get(item, "content") or ()):
                        for key in ("text", "refusal"):
                            if isinstance(_get(part, key), str):
                                yield f"output[{i}].content[{j}]", _get(part, key)
                elif kind == "function_call" and isinstance(_get(item, "arguments"), str):
                    yield f"output[{i}]", _get(item, "arguments")
                elif kind == "custom_tool_call" and isinstance(_get(item, "input"), str):
                    yield f"output[{i}]", _get(item, "input")

    @staticmethod
    def _call_texts(call: Any, where: str) -> Iterator[tuple[str, str]]:
        for holder, key in ((_get(call, "function"), "arguments"), (_get(call, "custom"), "input")):
            if holder is not None and isinstance(_get(holder, key), str):
                yield where, _get(holder, key)

    def reply(self, reply: Any) -> GuardrailViolation | None:
        for where, text in self.reply_texts(reply):
            if (violation := self.scan("output", text, where)) is not None:
                return violation
        return None

    def scan(self, kind: str, text: str, where: str) -> GuardrailViolation | None:
        v = self.guards[kind].scan(text)
        return None if v.allowed else GuardrailViolation(v, text, where)

    def outcome(self, violation: GuardrailViolation) -> GuardrailViolation:
        if self.on_block == "raise":
            raise violation
        return violation


# ---- streams ------------------------------------------------------------------------

def _chunk_texts(chunk: Any) -> Iterator[tuple[str, str]]:
    """(stream key, text piece) of one streamed chunk or event."""
    for choice in _get(chunk, "choices") or ():
        i = _get(choice, "index") or 0
        if isinstance(_get(choice, "text"), str):
            yield f"choices[{i}]", _get(choice, "text")
        delta = _get(choice, "delta")
        if delta is None:
            continue
        for key in ("content", "refusal"):
            if isinstance(_get(delta, key), str):
                yield f"choices[{i}]", _get(delta, key)
        for call in _get(delta, "tool_calls") or ():
            j = _get(call, "index") or 0
            function = _get(call, "function")
            if function is not None and isinstance(_get(function, "arguments"), str):
                yield f"choices[{i}].tool_calls[{j}]", _get(function, "arguments")
    kind = _get(chunk, "type")
    if isinstance(kind, str) and kind.endswith(".delta") and isinstance(_get(chunk, "delta"), str):
        if kind.startswith(("response.output_text", "response.refusal",
                            "response.function_call_arguments",
                            "response.custom_tool_call_input")):
            yield f"output[{_get(chunk, 'output_index') or 0}]", _get(chunk, "delta")


class _Windows:
    """Streamed text per key, cut into windows for scanning."""

    def __init__(self, checks: _Checks) -> None:
        self.checks = checks
        self.pending: dict[str, str] = {}  # text not yet scanned
        self.tail: dict[str, str] = {}     # the end of the text already scanned

    def add(self, chunk: Any) -> GuardrailViolation | None:
        for key, piece in _chunk_texts(chunk):
            self.pending[key] = self.pending.get(key, "") + piece
            if len(self.pending[key]) >= STREAM_WINDOW:
                if (violation := self._scan(key)) is not None:
                    return violation
        return None

    def finish(self) -> GuardrailViolation | None:
        for key in list(self.pending):
            if (violation := self._scan(key)) is not None:
                return violation
        return None

    def _scan(self, key: str) -> GuardrailViolation | None:
        window = self.tail.get(key, "") + self.pending.pop(key, "")
        self.tail[key] = window[-STREAM_OVERLAP:]
        return self.checks.scan("output", window, f"stream {key}")


class GuardedStream:
    """A streamed reply, scanned as it arrives. Iterating it yields the
    wrapped stream's chunks once the window holding them passed; a blocked
    window closes the stream and raises :class:`GuardrailViolation` (with
    ``on_block="return"``, ends the iteration and sets ``violation``).
    Other attributes are the wrapped stream's."""

    def __init__(self, stream: Any, checks: _Checks) -> None:
        self._stream, self._checks = stream, checks
        self.violation: GuardrailViolation | None = None

    def _blocked(self, violation: GuardrailViolation) -> None:
        self.violation = violation
        self._stream.close()
        self._checks.outcome(violation)

    def __iter__(self) -> Iterator[Any]:
        windows, held = _Windows(self._checks), []
        for chunk in self._stream:
            held.append(chunk)
            if (violation := windows.add(chunk)) is not None:
                self._blocked(violation)
                return
            if not windows.pending:
                yield from held
                held.clear()
        if (violation := windows.finish()) is not None:
            self._blocked(violation)
            return
        yield from held

    def __enter__(self) -> GuardedStream:
        return self

    def __exit__(self, *exc: Any) -> None:
        self._stream.close()

    def __getattr__(self, name: str) -> Any:
        return getattr(self._stream, name)


class AsyncGuardedStream(GuardedStream):
    """:class:`GuardedStream` of an async client."""

    async def _ablocked(self, violation: GuardrailViolation) -> None:
        self.violation = violation
        await self._stream.close()
        self._checks.outcome(violation)

    async def __aiter__(self):  # type: ignore[override]
        windows, held = _Windows(self._checks), []
        async for chunk in self._stream:
            held.append(chunk)
            if (violation := windows.add(chunk)) is not None:
                await self._ablocked(violation)
                return
            if not windows.pending:
                for c in held:
                    yield c
                held.clear()
        if (violation := windows.finish()) is not None:
            await self._ablocked(violation)
            return
        for c in held:
            yield c

    async def __aenter__(self) -> AsyncGuardedStream:
        return self

    async def __aexit__(self, *exc: Any) -> None:
        await self._stream.close()


# ---- the client -----------------------------------------------------------------------

def _path(client: Any, options: Any) -> str:
    """The request's path below the client's base URL, e.g. "/chat/completions"."""
    url = str(options.url)
    base = str(client.base_url).rstrip("/")
    if url.startswith(base):
        url = url[len(base):]
    return "/" + url.split("?", 1)[0].strip("/")


def _body(options: Any) -> Mapping:
    # What the request sends: the body with extra_body merged over it, as the
    # client merges them.
    body = options.json_data if isinstance(options.json_data, Mapping) else {}
    extra = options.extra_json if isinstance(options.extra_json, Mapping) else {}
    return {**body, **extra}


class GuardedOpenAI:
    """The mixin of guarded clients made by :func:`guard_client`: a guarded
    client is an instance of the wrapped client's class too, and its copies
    (``with_options``) are guarded alike."""

    __slots__ = ()  # so that a client's class can be swapped for its guarded one
    _tessivar_checks: _Checks

    def _tessivar_reply(self, result: Any) -> Any:
        checks = self._tessivar_checks
        if isinstance(result, openai.AsyncStream):
            return AsyncGuardedStream(result, checks)
        if isinstance(result, openai.Stream):
            return GuardedStream(result, checks)
        parse = getattr(result, "parse", None)
        if callable(parse) and hasattr(result, "http_response"):  # a raw response
            return _guard_raw(result, self)
        if (violation := checks.reply(result)) is not None:
            return checks.outcome(violation)
        return result


def _guard_raw(raw: Any, client: GuardedOpenAI) -> Any:
    parse = raw.parse
    if isinstance(client, openai.AsyncOpenAI):
        async def aparse(*args: Any, **kwargs: Any) -> Any:
            return client._tessivar_reply(await parse(*args, **kwargs))
        raw.parse = aparse
    else:
        def sparse(*args: Any, **kwargs: Any) -> Any:
            return client._tessivar_reply(parse(*args, **kwargs))
        raw.parse = sparse
    return raw


def _guarded_request(base: type) -> Any:
    """The ``request`` of a guarded ``base`` client: the request is checked
    before it is sent and the reply after."""
    if issubclass(base, openai.AsyncOpenAI):
        async def arequest(self: Any, cast_to: Any, options: Any, **kwargs: Any) -> Any:
            checks = self._tessivar_checks
            if (violation := checks.request(_path(self, options), _body(options))) is not None:
                return checks.outcome(violation)
            return self._tessivar_reply(await base.request(self, cast_to, options, **kwargs))
        return arequest

    def request(self: Any, cast_to: Any, options: Any, **kwargs: Any) -> Any:
        checks = self._tessivar_checks
        if (violation := checks.request(_path(self, options), _body(options))) is not None:
            return checks.outcome(violation)
        return self._tessivar_reply(base.request(self, cast_to, options, **kwargs))
    return request


def guard_client(client: Any, *, prompt_guard: Guard | None = None,
                 tool_guard: Guard | None = None, output_guard: Guard | None = None,
                 on_block: str = "raise") -> Any:
    """A guarded copy of ``client`` (``openai.OpenAI`` or ``openai.AsyncOpenAI``).

    The guards default to ``Guard(role="prompt")``, ``Guard(role="tool")`` and
    ``Guard(role="output")``; ``on_block`` is ``"raise"`` or ``"return"``.
    ``client`` itself stays unguarded.
    """
    if not isinstance(client, (openai.OpenAI, openai.AsyncOpenAI)):
        raise TypeError(f"client must be an openai.OpenAI or openai.AsyncOpenAI, "
                        f"not {type(client).__name__}")
    checks = _Checks(prompt_guard, tool_guard, output_guard, on_block)
    base = type(client)
    if isinstance(client, GuardedOpenAI):  # guarding a guarded client: the new guards apply
        base = next(c for c in base.__mro__[1:] if not issubclass(c, GuardedOpenAI))
    # The wrapped client's class comes first, so that an instance of it can
    # become an instance of this one; the override sits in the class itself.
    guarded_type = type(f"Guarded{base.__name__}", (base, GuardedOpenAI),
                        {"request": _guarded_request(base), "_tessivar_checks": checks})
    guarded = client.with_options()
    guarded.__class__ = guarded_type
    return guarded
