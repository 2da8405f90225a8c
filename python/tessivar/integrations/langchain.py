"""LangChain adapters (the ``langchain`` extra: langchain-core).

- :class:`GuardRunnable` passes its input through when the guard allows every
  text in it, so it goes before a model to guard the input of a chain and
  after it to guard the output::

      chain = GuardRunnable(Guard(role="prompt")) | model | GuardRunnable(
          Guard(role="output"), where="output")

- :class:`GuardedChain` wraps a whole chain: it checks the input first and
  does not run the chain when the input is blocked, then checks the output.
  With ``on_block="return"`` it is the way to get the violation back as the
  result (a :class:`GuardRunnable` that returns one in the middle of a chain
  hands it to the next step)::

      guarded = GuardedChain(prompt | model, on_block="return")

- :class:`GuardCallbackHandler` scans what tools return (``on_tool_end``):
  pass it in ``config={"callbacks": [handler]}``.

Text is taken from str values; messages (their text content, text inside
nested content blocks such as ``tool_result``, and the arguments of an
``AIMessage``'s tool calls; system messages are the developer's and are not
scanned); documents (``page_content``; metadata is not scanned); prompt
values; pydantic models (their fields); and lists, tuples and dicts of these
(the retrieval shape ``{"context": [Document, ...], "question": ...}``
included). ``None``, numbers and booleans hold no text. Any other type
(bytes, sets, generators, objects) is refused with a ``TypeError``, since
passing it unscanned would let its text around the guard. Images and other
non-text blocks are not scanned. Each text is scanned on its own; the first
blocked one raises :class:`~tessivar.integrations.GuardrailViolation`, or is
returned when the runnable is built with ``on_block="return"``.
"""

from __future__ import annotations

from collections.abc import Iterator
from typing import Any

from pydantic import BaseModel

try:
    from langchain_core.callbacks import BaseCallbackHandler
    from langchain_core.documents import Document
    from langchain_core.messages import AIMessage, BaseMessage
    from langchain_core.prompt_values import PromptValue
    from langchain_core.runnables import Runnable, RunnableConfig
except ImportError as e:  # pragma: no cover - depends on the installed extras
    raise ImportError(f"tessivar.integrations.langchain needs langchain-core ({e.name} is "
                      "missing): pip install 'tessivar[langchain]'") from e

from tessivar import Guard

from . import GuardrailViolation, _check_on_block

__all__ = ["GuardRunnable", "GuardedChain", "GuardCallbackHandler", "GuardrailViolation", "texts_of"]


def _blocks(content: Any, where: str) -> Iterator[tuple[str, str]]:
    # Content blocks: strings, {"type": "text", "text": ...}, and blocks that
    # nest content of their own ({"type": "tool_result", "content": [...]}).
    if isinstance(content, str):
        yield content, where
    elif isinstance(content, (list, tuple)):
        for block in content:
            yield from _blocks(block, where)
    elif isinstance(content, dict):
        if isinstance(content.get("text"), str):
            yield content["text"], where
        if "content" in content:
            yield from _blocks(content["content"], where)


def texts_of(value: Any, where: str) -> Iterator[tuple[str, str]]:
    """The ``(text, where)`` pairs a guard scans in ``value``; ``TypeError``
    for a value of a type it cannot read."""
    if isinstance(value, str):
        yield value, where
    elif value is None or isinstance(value, (bool, int, float)):
        return
    elif isinstance(value, PromptValue):
        yield from texts_of(value.to_messages(), where)
    elif isinstance(value, Document):
        yield value.page_content, where
    elif isinstance(value, BaseMessage):
        if value.type == "system":
            return
        yield from _blocks(value.content, where)
        if isinstance(value, AIMessage):
            for i, call in enumerate(value.tool_calls):
                yield from texts_of(call.get("args"), f"{where}.tool_calls[{i}]")
            for i, call in enumerate(value.invalid_tool_calls):
                yield from texts_of(call.get("args"), f"{where}.invalid_tool_calls[{i}]")
    elif isinstance(value, (list, tuple)):
        for i, item in enumerate(value):
            yield from texts_of(item, f"{where}[{i}]")
    elif isinstance(value, dict):
        for key, item in value.items():
            yield from texts_of(item, f"{where}[{key!r}]")
    elif isinstance(value, BaseModel):
        yield from texts_of(value.model_dump(), where)
    else:
        raise TypeError(f"tessivar cannot scan a {type(value).__name__} (at {where}); give "
                        f"str, messages, documents, prompt values, pydantic models, or lists "
                        f"and dicts of these")


class GuardRunnable(Runnable[Any, Any]):
    """A runnable that passes its input through when ``guard`` allows its texts.

    ``GuardRunnable(guard=None, *, where="input", on_block="raise")``:
    ``guard`` defaults to ``Guard(role="prompt")`` for ``where="input"`` and
    ``Guard(role="output")`` otherwise; ``where`` names the checked value in
    the violation; ``on_block="return"`` returns the
    :class:`~tessivar.integrations.GuardrailViolation` as the runnable's output
    instead of raising it.
    """

    def __init__(self, guard: Guard | None = None, *, where: str = "input",
                 on_block: str = "raise") -> None:
        _check_on_block(on_block)
        if guard is not None and not isinstance(guard, Guard):
            raise TypeError(f"guard must be a tessivar.Guard, not {type(guard).__name__}")
        self.guard = guard or Guard(role="prompt" if where == "input" else "output")
        self.where, self.on_block = where, on_block

    def _verdict(self, input: Any) -> Any:
        for text, where in texts_of(input, self.where):
            v = self.guard.scan(text)
            if not v.allowed:
                violation = GuardrailViolation(v, text, where)
                if self.on_block == "raise":
                    raise violation
                return violation
        return input

    def invoke(self, input: Any, config: RunnableConfig | None = None, **kwargs: Any) -> Any:
        return self._call_with_config(self._verdict, input, config, run_type="parser")

    async def ainvoke(self, input: Any, config: RunnableConfig | None = None,
                      **kwargs: Any) -> Any:
        # Scans take microseconds and hold the interpreter lock below 4 KiB,
        # so they run in place rather than in a worker thread.
        return self.invoke(input, config, **kwargs)


class GuardedChain(Runnable[Any, Any]):
    """``runnable`` between an input and an output check.

    ``GuardedChain(runnable, *, input_guard=None, output_guard=None,
    on_block="raise")``: the guards default as in :class:`GuardRunnable`. A
    blocked input stops before ``runnable`` runs.
    """

    def __init__(self, runnable: Runnable, *, input_guard: Guard | None = None,
                 output_guard: Guard | None = None, on_block: str = "raise") -> None:
        self.runnable = runnable
        self.input_check = GuardRunnable(input_guard, where="input", on_block=on_block)
        self.output_check = GuardRunnable(output_guard, where="output", on_block=on_block)

    def invoke(self, input: Any, config: RunnableConfig | None = None, **kwargs: Any) -> Any:
        checked = self.input_check.invoke(input, config)
        if isinstance(checked, GuardrailViolation):
            return checked
        return self.output_check.invoke(self.runnable.invoke(input, config, **kwargs), config)

    async def ainvoke(self, input: Any, config: RunnableConfig | None = None,
                      **kwargs: Any) -> Any:
        checked = self.input_check.invoke(input, config)
        if isinstance(checked, GuardrailViolation):
            return checked
        output = await self.runnable.ainvoke(input, config, **kwargs)
        return self.output_check.invoke(output, config)


class GuardCallbackHandler(BaseCallbackHandler):
    """Scans every tool result (``on_tool_end``) with ``guard``.

    ``GuardCallbackHandler(guard=None, *, on_block="raise")``: ``guard``
    defaults to ``Guard(role="tool")``. With ``on_block="raise"`` a blocked
    result raises :class:`~tessivar.integrations.GuardrailViolation` out of
    the tool call (``where`` is ``"tool <name>"``); with ``"record"`` the
    violation is appended to ``violations`` and the run goes on.
    """

    raise_error = True  # let LangChain propagate the violation instead of logging it

    def __init__(self, guard: Guard | None = None, *, on_block: str = "raise") -> None:
        _check_on_block(on_block, ("raise", "record"))
        if guard is not None and not isinstance(guard, Guard):
            raise TypeError(f"guard must be a tessivar.Guard, not {type(guard).__name__}")
        self.guard = guard or Guard(role="tool")
        self.on_block = on_block
        self.violations: list[GuardrailViolation] = []

    def on_tool_end(self, output: Any, **kwargs: Any) -> None:
        name = kwargs.get("name") or "result"
        try:
            found = list(texts_of(output, f"tool {name}"))
        except TypeError:  # a tool may return anything: its text form is scanned
            found = []
        if not found and output is not None:
            found = [(str(output), f"tool {name}")]
        for text, where in found:
            v = self.guard.scan(text)
            if not v.allowed:
                violation = GuardrailViolation(v, text, where)
                if self.on_block == "raise":
                    raise violation
                self.violations.append(violation)
