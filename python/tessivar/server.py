"""A small HTTP service around Guard and Session (the ``server`` extra).

Run it with ``python -m tessivar.server [--host 127.0.0.1] [--port 8080]``.

Endpoints (JSON in, JSON out; the OpenAPI description is at ``/openapi.json``):

- ``POST /v1/scan``: ``{"text": ..., "role": ...}`` or ``{"texts": [...]}``
  (``null`` rows are "no text"), with optional policy overrides
  ``threshold``, ``block``, ``allow``, ``deny``; answers ``{"verdict": ...}``
  or ``{"verdicts": [...]}`` with the verdict's field names.
- ``POST /v1/sessions`` (the settings of :class:`tessivar.Session`) answers
  201 ``{"id": ..., "config": ...}``; ``POST /v1/sessions/{id}/steps``
  (``{"text": ..., "role": "output"}``) answers a verdict with the decision;
  ``DELETE /v1/sessions/{id}`` answers 204. Sessions idle for longer than the
  idle timeout are dropped; past the cap of live sessions a new one gets 429.
- ``GET /healthz`` and ``GET /metrics`` (Prometheus text format).
- ``GET /``: the playground, a page to scan a text or replay a session's
  steps and see the verdicts; ``/docs`` and ``/redoc``: the API documentation.
  Both are served from the installed package, with no outside requests.

A reason's ``start`` and ``end`` count code points (characters), as indices
into the JSON string ``text`` do; its ``weight`` is its contribution to the
risk, 0 to 1.

With ``--policy FILE`` (a policy file, see :mod:`tessivar.policy`) the
file's settings are the defaults of every request: a scan request's role
defaults to the policy's, and the settings a request gives replace the
policy's for that request; a new session takes the ``[session]`` settings.

Sessions live in a store chosen with ``--store``: ``memory`` (this process,
the default), ``sqlite:PATH`` (one SQLite file; survives restarts) or
``redis://HOST:PORT/DB`` (shared by every worker and host); see
``tessivar._stores``. ``--workers N`` runs N processes and needs a shared
store. A store that cannot be reached answers 503 with ``Retry-After``.

Every error answers ``{"detail": [{"type": ..., "loc": [...], "msg": ...}]}``.
A bad body gets 422 naming the field (a body that is not JSON, nests too
deep or repeats a key included), a text over the byte limit 413 (as does a
body over its limit, a batch over its row limit, or a session holding more
than ``max_session_bytes`` of objective, allow and deny). When the
environment variable ``TESSIVAR_SERVER_TOKEN`` is set, every endpoint but
``/healthz`` needs ``Authorization: Bearer <token>``; the pages (which hold no
data) and the OpenAPI document stay open, and the playground sends the token
it is given.

Slow clients: a request's headers must arrive within ``header_timeout``
seconds (else the connection is closed) and its body within
``body_timeout`` (else 408); above ``max_connections`` open connections or
running requests uvicorn answers 503. Session ids are replaced by ``-`` in
the access log.

Scans of short texts run on the event loop: below 4 KiB the extension holds
the interpreter lock for the few microseconds a scan takes, so a worker
thread would only add a hop. Longer texts and batches, which the extension
scans without the lock, run in the thread pool.
"""

from __future__ import annotations

import argparse
import asyncio
import functools
import hmac
import json
import logging
import os
import re
import secrets
import time
from collections.abc import Callable
from contextlib import asynccontextmanager
from dataclasses import dataclass, field, fields
from typing import Annotated, Any, Literal

try:
    import uvicorn
    from fastapi import Depends, FastAPI, HTTPException, Request
    from fastapi.exceptions import RequestValidationError
    from fastapi.responses import JSONResponse, Response
    from fastapi.routing import APIRoute
    from fastapi_offline import FastAPIOffline
    from prometheus_client import (CONTENT_TYPE_LATEST, CollectorRegistry, Counter, Gauge,
                                   Histogram, generate_latest)
    from pydantic import (AfterValidator, BaseModel, ConfigDict, Field, ValidationInfo,
                          field_validator, model_validator)
    from starlette.concurrency import run_in_threadpool
    from starlette.exceptions import HTTPException as StarletteHTTPException
    from uvicorn.protocols.http.h11_impl import H11Protocol
except ImportError as e:  # pragma: no cover - depends on the installed extras
    raise ImportError(
        f"tessivar.server needs the server extra ({e.name} is missing): "
        "pip install 'tessivar[server]'") from e

import _tessivar
import tessivar
from tessivar import Session, Verdict
from tessivar._stores import (SessionStore, StoreUnavailable, check_store, is_shared, open_store,
                              run_inline)
from tessivar.policy import Policy, PolicyError, load_policy

from ._pages import add_bearer_scheme, add_pages, is_public
from ._server_models import (PROBLEMS, STORE_DOWN, HealthOut, ProblemOut, ScanManyOut,
                             ScanOneOut, SessionOut, StepVerdictOut)

__all__ = ["Settings", "create_app", "server_config", "main"]

TOKEN_ENV = "TESSIVAR_SERVER_TOKEN"
# Texts from this size on are scanned without the interpreter lock, so they
# are worth a worker thread.
_OFFLOAD_BYTES = _tessivar.RELEASE_GIL_MIN_BYTES
_LATENCY_BUCKETS = (0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0, 2.5)


@dataclass
class Settings:
    """Limits of the service; each has a command-line flag and an environment variable."""

    max_text_bytes: int = 1 << 20
    max_batch: int = 1000
    max_body_bytes: int = 8 << 20
    max_sessions: int = 1000
    session_idle_timeout: float = 900.0
    #: UTF-8 bytes a session may hold in its objective, allow and deny
    #: phrases together (the response echoes the objective).
    max_session_bytes: int = 64 << 10
    #: Seconds a client has to send a request's headers, and its body.
    header_timeout: float = 10.0
    body_timeout: float = 30.0
    #: Open connections and running requests above which a request gets 503.
    max_connections: int = 256
    token: str | None = field(default=None, repr=False)
    # The defaults of every request (a policy file's settings).
    policy: Policy = field(default_factory=Policy)
    store: str = "memory"

    def __post_init__(self) -> None:
        for name in ("max_text_bytes", "max_batch", "max_body_bytes", "max_sessions",
                     "max_session_bytes", "max_connections"):
            if getattr(self, name) < 1:
                raise ValueError(f"{name} must be at least 1, got {getattr(self, name)}")
        if self.max_text_bytes > tessivar.GUARD_DEFAULTS["max_bytes"]:
            raise ValueError(f"max_text_bytes must be at most {tessivar.GUARD_DEFAULTS['max_bytes']}")
        for name in ("session_idle_timeout", "header_timeout", "body_timeout"):
            if not getattr(self, name) > 0:
                raise ValueError(f"{name} must be positive, got {getattr(self, name)}")
        if self.token == "":
            self.token = None
        check_store(self.store)


# ---- request bodies ----------------------------------------------------------

Role = Literal["prompt", "output", "tool"]
Threshold = Annotated[float, Field(ge=0.0, le=1.0)]
# Phrases in one allow or deny list, and category names in one block list.
_MAX_PHRASES = 1000
_MAX_BLOCK = 64


def _encodable(text: str) -> str:
    # Refused here, so that the error names the field that holds it.
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        raise ValueError("text is not valid Unicode (lone surrogate)") from None
    return text


Text = Annotated[str, AfterValidator(_encodable)]


class _Body(BaseModel):
    model_config = ConfigDict(extra="forbid", strict=True)


def _declared_bounds(owner: str) -> dict[str, tuple[Any, Any]]:
    return {s["name"]: (s["min"], s["max"]) for s in _tessivar.SETTINGS
            if s["owner"] == owner and s["type"] in ("int", "float")}


class _Settings(_Body):
    """A request that carries settings of Guard or Session: the declared
    bounds (the core's, in ``_tessivar.SETTINGS``) are checked here, so that
    a value out of range is a 422 on its field rather than a failure later,
    and so are the texts and the sizes of the phrase lists."""

    @field_validator("*", mode="after")
    @classmethod
    def _in_bounds(cls, value: Any, info: ValidationInfo) -> Any:
        name = info.field_name
        bounds = _BOUNDS["session" if cls.__name__ == "SessionRequest" else "guard"].get(name)
        if bounds is not None and value is not None and not bounds[0] <= value <= bounds[1]:
            raise ValueError(f"{name} must be in [{bounds[0]}, {bounds[1]}], got {value}")
        if name in ("allow", "deny", "block"):
            most = _MAX_BLOCK if name == "block" else _MAX_PHRASES
            if len(value) > most:
                raise ValueError(f"{name} holds {len(value)} entries; at most {most}")
            for i, text in enumerate(value):
                try:
                    text.encode("utf-8")
                except UnicodeEncodeError:
                    raise ValueError(f"{name}[{i}] is not valid Unicode (lone surrogate)") \
                        from None
        if name == "objective" and value is not None:
            _encodable(value)
        return value


_BOUNDS = {"guard": _declared_bounds("guard"), "session": _declared_bounds("session")}


class ScanRequest(_Settings):
    """One text (``text``) or many (``texts``), with optional policy overrides."""

    text: str | None = None
    texts: list[str | None] | None = None
    role: Role = "prompt"
    threshold: Threshold | None = None
    block: list[str] = []
    allow: list[str] = []
    deny: list[str] = []

    @model_validator(mode="after")
    def _one_of_text_and_texts(self) -> ScanRequest:
        if (self.text is None) == (self.texts is None):
            raise ValueError("give exactly one of 'text' and 'texts'")
        return self


class SessionRequest(_Settings):
    """The settings of :class:`tessivar.Session`; omitted ones take the defaults."""

    objective: str | None = None
    threshold: Threshold | None = None
    block: list[str] = []
    allow: list[str] = []
    deny: list[str] = []
    max_bytes: int | None = None
    max_depth: int | None = None
    max_repetitions: int | None = None
    decay_threshold: int | None = None
    drift_threshold: float | None = None
    drift_patience: int | None = None
    min_confidence: float | None = None
    warn_entropy: int | None = None
    escalate_entropy: int | None = None
    halt_entropy: int | None = None
    dal: int | None = None
    halt_hold: str | None = None


class StepRequest(_Body):
    text: Text
    role: Role = "output"


# ---- verdicts as JSON ---------------------------------------------------------

def verdict_json(v: Verdict) -> dict[str, Any]:
    """A verdict as a JSON object with the verdict's field names."""
    out: dict[str, Any] = {
        "allowed": v.allowed,
        "risk": v.risk,
        "status": v.status,
        "reasons": [{"kind": r.kind, "category": r.category, "start": r.start, "end": r.end,
                     "weight": r.weight, "blocking": r.blocking, "text": r.text}
                    for r in v.reasons],
        "reasons_total": v.reasons_total,
        "signals": v.signals,
    }
    if v.decision is not None:
        out.update(decision=v.decision.name, decision_code=v.decision_code,
                   can_proceed=v.decision.can_proceed, escalation_reason=v.escalation_reason,
                   message=v.message, cooldown_ms=v.cooldown_ms, flags=v.flags, step=v.step,
                   drift=v.drift, held=v.held, halted_step=v.halted_step)
    return out


def _problem(status: int, loc: list[Any], msg: str, kind: str) -> HTTPException:
    # The same shape as FastAPI's own validation errors.
    return HTTPException(status, [{"type": kind, "loc": loc, "msg": msg}])


def _size(text: str, loc: list[Any], limit: int) -> int:
    try:
        size = len(text.encode("utf-8"))
    except UnicodeEncodeError:
        raise _problem(422, loc, "text is not valid Unicode (lone surrogate)",
                       "unicode_error") from None
    if size > limit:
        raise _problem(413, loc, f"text of {size} bytes exceeds the limit of {limit} bytes",
                       "too_long")
    return size


def _setting_error(e: Exception, names: tuple[str, ...]) -> HTTPException:
    """A Guard or Session refusal, which names the setting, as a 422 on that field."""
    msg = str(e)
    # Whole words only: "allowed" in a message does not name "allow".
    found = sorted((m.start(), -len(n), n) for n in names
                   if (m := re.search(rf"(?<![\w]){re.escape(n)}(?![\w])", msg)))
    name = found[0][2] if found else None
    return _problem(422, ["body"] + ([name] if name else []), msg, "value_error")


def _session_size(body: SessionRequest, limit: int) -> None:
    """413 on the field whose text takes the session past ``limit`` UTF-8 bytes."""
    total = 0
    fields = [(["body", "objective"], body.objective)] if body.objective is not None else []
    fields += [(["body", name, i], p) for name in ("allow", "deny")
               for i, p in enumerate(getattr(body, name))]
    for loc, text in fields:
        total += len(text.encode("utf-8"))
        if total > limit:
            raise _problem(413, loc, f"objective, allow and deny exceed the session limit of "
                                     f"{limit} bytes", "too_long")


# ---- request parsing: one error shape ------------------------------------------------

_STATUS_TYPES = {400: "bad_request", 401: "unauthorized", 404: "not_found",
                 405: "method_not_allowed", 408: "timeout", 413: "too_long",
                 429: "too_many_sessions", 503: "unavailable"}


def _error_body(status: int, detail: Any) -> dict[str, Any]:
    """Every error as ``{"detail": [{"type", "loc", "msg"}]}``."""
    if isinstance(detail, list):
        return {"detail": detail}
    return {"detail": [{"type": _STATUS_TYPES.get(status, "error"), "loc": [],
                        "msg": str(detail)}]}


class _BodyError(Exception):
    def __init__(self, loc: list[Any], msg: str) -> None:
        super().__init__(msg)
        self.loc = loc


def _strict_object(pairs: list[tuple[str, Any]]) -> dict[str, Any]:
    out: dict[str, Any] = {}
    for key, value in pairs:
        if key in out:
            raise _BodyError(["body", key], f"duplicate key {key!r}")
        out[key] = value
    return out


# Deepest nesting of arrays and objects a body may have (a request needs 3).
MAX_JSON_DEPTH = 32


def _too_deep(value: Any) -> bool:
    """Whether `value` nests arrays and objects deeper than MAX_JSON_DEPTH
    (walked with a stack: the parser of one Python version takes nesting
    that another refuses with RecursionError, and the answer must not
    depend on which one runs)."""
    stack = [(value, 1)]
    while stack:
        v, depth = stack.pop()
        if isinstance(v, dict):
            v = list(v.values())
        elif not isinstance(v, list):
            continue
        if depth > MAX_JSON_DEPTH:
            return True
        stack.extend((x, depth + 1) for x in v if isinstance(x, (dict, list)))
    return False


def _strict_json(raw: bytes) -> Any:
    """The body as JSON, refusing what json.loads lets through or fails on
    badly: duplicate keys (the last would silently win) and nesting deeper
    than MAX_JSON_DEPTH."""
    try:
        value = json.loads(raw, object_pairs_hook=_strict_object)
    except json.JSONDecodeError as e:
        raise _BodyError(["body"], f"invalid JSON: {e.msg} at position {e.pos}") from None
    except UnicodeDecodeError:
        raise _BodyError(["body"], "invalid JSON: not UTF-8") from None
    except RecursionError:
        raise _BodyError(["body"], "invalid JSON: nested too deep") from None
    if _too_deep(value):
        raise _BodyError(["body"], "invalid JSON: nested too deep")
    return value


class _StrictRequest(Request):
    async def json(self) -> Any:
        if not hasattr(self, "_json"):
            try:
                self._json = _strict_json(await self.body())
            except _BodyError as e:
                raise HTTPException(422, [{"type": "json_invalid", "loc": e.loc,
                                           "msg": str(e)}]) from None
        return self._json


class _StrictRoute(APIRoute):
    """Routes whose JSON bodies are parsed by :func:`_strict_json`."""

    def get_route_handler(self) -> Callable:
        handler = super().get_route_handler()

        async def strict(request: Request) -> Response:
            return await handler(_StrictRequest(request.scope, request.receive))
        return strict


# ---- the application -----------------------------------------------------------

class _Metrics:
    def __init__(self, store: SessionStore) -> None:
        self.registry = CollectorRegistry()
        self.requests = Counter(
            "tessivar_requests", "Requests by endpoint and decision (allowed/blocked for "
            "scans, the step decision for session steps, ok, or rejected for 4xx/5xx).",
            ["endpoint", "decision"], registry=self.registry)
        self.store_errors = Counter("tessivar_store_unavailable",
                                    "Requests answered 503 because the session store failed.",
                                    registry=self.registry)
        self.latency = Histogram("tessivar_request_duration_seconds",
                                 "Time from request to response, by endpoint.", ["endpoint"],
                                 buckets=_LATENCY_BUCKETS, registry=self.registry)
        live = Gauge("tessivar_live_sessions", "Sessions alive now.", registry=self.registry)
        live.set_function(store.live)


class _Front:
    """What every request passes first: timing and counting, the bearer token, and
    the body limit (413 before anything parses the body). Endpoints name
    themselves and their decision in ``request.state``."""

    def __init__(self, app: Any, metrics: _Metrics, token: bytes | None, limit: int,
                 body_timeout: float) -> None:
        self.app, self.metrics, self.token, self.limit = app, metrics, token, limit
        self.body_timeout = body_timeout

    async def __call__(self, scope: dict, receive: Callable, send: Callable) -> None:
        if scope["type"] != "http":
            await self.app(scope, receive, send)
            return
        start = time.perf_counter()
        status = 500

        async def send_status(message: dict) -> None:
            nonlocal status
            if message["type"] == "http.response.start":
                status = message["status"]
            await send(message)

        state = scope.setdefault("state", {})
        try:
            await self._handle(scope, receive, send_status)
        finally:
            endpoint = state.get("endpoint", "other")
            decision = "rejected" if status >= 400 else state.get("decision", "ok")
            self.metrics.requests.labels(endpoint, decision).inc()
            self.metrics.latency.labels(endpoint).observe(time.perf_counter() - start)

    async def _handle(self, scope: dict, receive: Callable, send: Callable) -> None:
        headers = dict(scope["headers"])
        if self.token is not None and not is_public(scope["path"]):
            scheme, _, credential = headers.get(b"authorization", b"").partition(b" ")
            # Compared in constant time; the token is never logged.
            if scheme.lower() != b"bearer" or not hmac.compare_digest(credential.strip(),
                                                                       self.token):
                await self._refuse(scope, send, 401, [{
                    "type": "unauthorized", "loc": ["header", "authorization"],
                    "msg": "missing or wrong bearer token"}], {"WWW-Authenticate": "Bearer"})
                return
        try:
            declared = int(headers.get(b"content-length", b"0"))
        except ValueError:
            declared = self.limit + 1
        if declared > self.limit:
            await self._refuse_body(scope, send)
            return
        chunks, size, more = [], 0, True
        try:
            async with asyncio.timeout(self.body_timeout):
                while more:
                    message = await receive()
                    if message["type"] != "http.request":
                        break  # the client went away; the app sees that in its turn
                    chunk = message.get("body", b"")
                    size += len(chunk)
                    if size > self.limit:
                        await self._refuse_body(scope, send)
                        return
                    chunks.append(chunk)
                    more = message.get("more_body", False)
        except TimeoutError:
            # A client that trickles its body holds a connection and a task.
            await self._refuse(scope, send, 408, [{
                "type": "timeout", "loc": ["body"],
                "msg": f"request body not received within {self.body_timeout:g} s"}],
                {"Connection": "close"})
            return
        body, replayed = b"".join(chunks), False

        async def replay() -> dict:
            nonlocal replayed
            if not replayed:
                replayed = True
                return {"type": "http.request", "body": body, "more_body": False}
            return await receive()

        await self.app(scope, replay, send)

    async def _refuse_body(self, scope: dict, send: Callable) -> None:
        await self._refuse(scope, send, 413, [{
            "type": "too_long", "loc": ["body"],
            "msg": f"request body exceeds the limit of {self.limit} bytes"}])

    @staticmethod
    async def _refuse(scope: dict, send: Callable, status: int, detail: Any,
                      headers: dict[str, str] | None = None) -> None:
        response = JSONResponse({"detail": detail}, status_code=status, headers=headers)
        await response(scope, None, send)


def _endpoint(name: str) -> Callable[[Request], Any]:
    # A coroutine: FastAPI runs a plain function dependency in the thread
    # pool, a hop that cost more than the scan itself.
    async def mark(request: Request) -> None:
        request.state.endpoint = name
    return mark


async def _maybe_offload(size: int, fn: Callable, *args: Any) -> Any:
    if size >= _OFFLOAD_BYTES:
        return await run_in_threadpool(fn, *args)
    return fn(*args)


def create_app(settings: Settings | None = None) -> FastAPI:
    """The ASGI application; ``settings`` default to :class:`Settings` ()."""
    settings = settings or Settings()
    store = open_store(settings.store, settings.max_sessions, settings.session_idle_timeout)
    metrics = _Metrics(store)
    policy = settings.policy
    default_guards = {role: policy.make_guard(role) for role in ("prompt", "output", "tool")}
    token = settings.token.encode("utf-8") if settings.token else None

    async def sweeper() -> None:
        period = min(30.0, settings.session_idle_timeout / 4)
        while True:
            await asyncio.sleep(period)
            try:
                await store.sweep()
            except StoreUnavailable:
                pass  # the next sweep tries again

    @asynccontextmanager
    async def lifespan(app: FastAPI):
        task = asyncio.create_task(sweeper())
        try:
            yield
        finally:
            task.cancel()
            await store.close()

    # FastAPIOffline serves /docs and /redoc from assets in its package.
    app = FastAPIOffline(title="tessivar", version=_version(), lifespan=lifespan,
                         description="Guard verdicts and agent sessions over HTTP.")
    app.router.route_class = _StrictRoute
    app.state.settings, app.state.sessions = settings, store
    _redact_session_ids(logging.getLogger("uvicorn.access"))

    @app.exception_handler(StarletteHTTPException)
    async def http_error(request: Request, exc: StarletteHTTPException) -> JSONResponse:
        # Ours and the framework's (404 for an unknown path, 405, a body the
        # framework could not parse): the same shape as a validation error.
        return JSONResponse(_error_body(exc.status_code, exc.detail),
                            status_code=exc.status_code, headers=exc.headers)

    @app.exception_handler(RequestValidationError)
    async def invalid_body(request: Request, exc: RequestValidationError) -> JSONResponse:
        # The inputs of the errors may hold the texts; they are not echoed.
        errors = [{"type": e["type"], "loc": list(e["loc"]), "msg": e["msg"]}
                  for e in exc.errors()]
        return JSONResponse({"detail": errors}, status_code=422)

    @app.exception_handler(StoreUnavailable)
    async def store_unavailable(request: Request, exc: StoreUnavailable) -> JSONResponse:
        # Never a verdict the store did not record: the client retries.
        metrics.store_errors.inc()
        return JSONResponse(_error_body(503, str(exc)), status_code=503,
                            headers={"Retry-After": "1"})

    @app.get("/healthz", dependencies=[Depends(_endpoint("healthz"))], response_model=HealthOut)
    async def healthz() -> dict:
        return {"status": "ok", "version": _version()}

    @app.get("/metrics", dependencies=[Depends(_endpoint("metrics"))])
    async def metrics_text() -> Response:
        return Response(generate_latest(metrics.registry), media_type=CONTENT_TYPE_LATEST)

    @app.post("/v1/scan", dependencies=[Depends(_endpoint("scan"))],
              response_model=ScanOneOut | ScanManyOut, responses=PROBLEMS)
    async def scan(body: ScanRequest, request: Request) -> JSONResponse:
        role = body.role if "role" in body.model_fields_set else policy.role
        # The settings the request gives replace the policy's.
        given = {k: getattr(body, k) for k in ("threshold", "block", "allow", "deny")
                 if k in body.model_fields_set and getattr(body, k) is not None}
        if not given:
            guard = default_guards[role]
        else:
            try:
                guard = policy.make_guard(role, **given)
            except (TypeError, ValueError) as e:
                raise _setting_error(e, ("threshold", "block", "allow", "deny")) from None
        # A policy may scan shorter texts than the service takes.
        limit = min(settings.max_text_bytes, guard.max_bytes)
        if body.text is not None:
            size = _size(body.text, ["body", "text"], limit)
            v = await _maybe_offload(size, guard.scan, body.text)
            request.state.decision = "allowed" if v.allowed else "blocked"
            return JSONResponse({"verdict": verdict_json(v)})
        texts = body.texts
        if len(texts) > settings.max_batch:
            raise _problem(413, ["body", "texts"],
                           f"{len(texts)} texts exceed the limit of {settings.max_batch}",
                           "too_long")
        total = sum(_size(t, ["body", "texts", i], limit)
                    for i, t in enumerate(texts) if t is not None)
        # scan_batch drops the interpreter lock: worth a worker thread once the
        # batch has real work in it.
        work = total if len(texts) <= 64 else max(total, _OFFLOAD_BYTES)
        rows = await _maybe_offload(work, guard.scan_batch, texts)
        request.state.decision = "allowed" if all(v.allowed for v in rows) else "blocked"
        return JSONResponse({"verdicts": [verdict_json(v) for v in rows]})

    @app.post("/v1/sessions", status_code=201,
              dependencies=[Depends(_endpoint("session_create"))], response_model=SessionOut,
              responses={**PROBLEMS, **STORE_DOWN,
                         429: {"model": ProblemOut, "description": "Too many live sessions."}})
    async def create_session(body: SessionRequest) -> JSONResponse:
        _session_size(body, settings.max_session_bytes)
        settings_given = {k: v for k, v in body.model_dump().items()
                          if k in body.model_fields_set}
        try:
            session = policy.make_session(**settings_given)
        except (TypeError, ValueError, OverflowError) as e:
            raise _setting_error(e, tuple(SessionRequest.model_fields)) from None
        sid = await store.add(session)
        if sid is None:
            raise HTTPException(429, [{
                "type": "too_many_sessions", "loc": [],
                "msg": f"too many live sessions (limit {settings.max_sessions}); "
                       "delete finished sessions"}], headers={"Retry-After": "1"})
        return JSONResponse({"id": sid, "config": session.config}, status_code=201)

    @app.post("/v1/sessions/{sid}/steps",
              dependencies=[Depends(_endpoint("session_step"))], response_model=StepVerdictOut,
              responses={**PROBLEMS, **STORE_DOWN,
                         404: {"model": ProblemOut, "description": "No such session."}})
    async def step(sid: str, body: StepRequest, request: Request) -> JSONResponse:
        size = _size(body.text, ["body", "text"], settings.max_text_bytes)
        # Loaded, stepped and saved as one unit under the store's own lock.
        run = run_in_threadpool if size >= _OFFLOAD_BYTES else run_inline
        v = await store.apply(sid, lambda s: s.step(body.text, body.role), run)
        if v is None:
            raise _no_session()
        request.state.decision = v.decision.name.lower()
        return JSONResponse(verdict_json(v))

    @app.delete("/v1/sessions/{sid}", status_code=204,
                dependencies=[Depends(_endpoint("session_delete"))],
                responses={401: PROBLEMS[401], **STORE_DOWN,
                           404: {"model": ProblemOut, "description": "No such session."}})
    async def delete_session(sid: str) -> Response:
        if not await store.remove(sid):
            raise _no_session()
        return Response(status_code=204)

    add_pages(app, {role: guard.threshold for role, guard in default_guards.items()})
    add_bearer_scheme(app)
    app.add_middleware(_Front, metrics=metrics, token=token, limit=settings.max_body_bytes,
                       body_timeout=settings.body_timeout)
    return app


def _no_session() -> HTTPException:
    return _problem(404, ["path", "id"], "no such session (deleted or idle too long)",
                    "not_found")


_SESSION_PATH = re.compile(r"(/v1/sessions/)[^/?\s]+")


class _SessionIdFilter(logging.Filter):
    """Keeps session ids, the only credential of a session, out of the access
    log: ``/v1/sessions/<id>/steps`` is logged as ``/v1/sessions/-/steps``."""

    def filter(self, record: logging.LogRecord) -> bool:
        if isinstance(record.args, tuple):
            record.args = tuple(_SESSION_PATH.sub(r"\1-", a) if isinstance(a, str) else a
                                for a in record.args)
        elif isinstance(record.msg, str):
            record.msg = _SESSION_PATH.sub(r"\1-", record.msg)
        return True


def _redact_session_ids(logger: logging.Logger) -> None:
    if not any(isinstance(f, _SessionIdFilter) for f in logger.filters):
        logger.addFilter(_SessionIdFilter())


class _DeadlineProtocol(H11Protocol):
    """uvicorn's h11 protocol with a deadline for each request's headers:
    a connection whose next request has not begun ``header_timeout`` seconds
    after it opened (or after the last response) is closed, however slowly
    the client keeps sending."""

    header_timeout: float = 10.0

    def connection_made(self, transport: asyncio.Transport) -> None:  # type: ignore[override]
        super().connection_made(transport)
        self._arm_header_deadline()

    def on_response_complete(self) -> None:
        super().on_response_complete()
        self._arm_header_deadline()

    def connection_lost(self, exc: Exception | None) -> None:
        timer = getattr(self, "_header_timer", None)
        if timer is not None:
            timer.cancel()
        super().connection_lost(exc)

    def _arm_header_deadline(self) -> None:
        old = getattr(self, "_header_timer", None)
        if old is not None:
            old.cancel()
        waiting_after = self.cycle

        def expire() -> None:
            if self.cycle is waiting_after and not self.transport.is_closing():
                self.transport.close()
        self._header_timer = self.loop.call_later(self.header_timeout, expire)


def _protocol(header_timeout: float) -> type[H11Protocol]:
    """The deadline protocol with ``header_timeout`` seconds."""
    return type("_DeadlineProtocol", (_DeadlineProtocol,), {"header_timeout": header_timeout})


class _WorkerProtocol(_DeadlineProtocol):
    """The protocol of the ``--workers N`` processes, which uvicorn starts
    with its configuration pickled (so a class defined at module level): the
    deadline is the one in the settings the workers share."""

    @property  # type: ignore[override]
    def header_timeout(self) -> float:
        return _worker_header_timeout()


@functools.cache
def _worker_header_timeout() -> float:
    return float(json.loads(os.environ[_SETTINGS_ENV])["header_timeout"])


def server_config(settings: Settings, host: str = "127.0.0.1", port: int = 8080,
                  log_level: str = "info", access_log: bool = True) -> uvicorn.Config:
    """The uvicorn configuration :func:`main` serves with: the h11 protocol
    with the header deadline, and the connection cap."""
    return uvicorn.Config(create_app(settings), host=host, port=port, log_level=log_level,
                          access_log=access_log, http=_protocol(settings.header_timeout),
                          limit_concurrency=settings.max_connections)


def _version() -> str:
    try:
        from importlib.metadata import version
        return version("tessivar")
    except Exception:  # a build tree, not an installed distribution
        return "unknown"


# ---- command line ---------------------------------------------------------------

def build_parser(prog: str = "python -m tessivar.server") -> argparse.ArgumentParser:
    d = Settings()
    p = argparse.ArgumentParser(
        prog=prog, description="Serve Guard verdicts and agent sessions over HTTP, with a "
        "playground page at / and the API documentation at /docs. "
        f"Set {TOKEN_ENV} to require 'Authorization: Bearer <token>' on the API.")

    def flag(name: str, env: str, kind: type, default: Any, help: str) -> None:
        p.add_argument(name, type=kind, default=None, metavar=kind.__name__.upper(),
                       help=f"{help} (env {env}; default {default})")
        envs[name.lstrip("-").replace("-", "_")] = (env, kind, default)

    envs: dict[str, tuple[str, type, Any]] = {}
    flag("--host", "TESSIVAR_SERVER_HOST", str, "127.0.0.1", "address to bind")
    flag("--port", "TESSIVAR_SERVER_PORT", int, 8080, "port to bind")
    flag("--max-text-bytes", "TESSIVAR_SERVER_MAX_TEXT_BYTES", int, d.max_text_bytes,
         "longest text, in UTF-8 bytes (413 above)")
    flag("--max-batch", "TESSIVAR_SERVER_MAX_BATCH", int, d.max_batch, "most texts in one scan")
    flag("--max-body-bytes", "TESSIVAR_SERVER_MAX_BODY_BYTES", int, d.max_body_bytes,
         "largest request body")
    flag("--max-sessions", "TESSIVAR_SERVER_MAX_SESSIONS", int, d.max_sessions,
         "cap on live sessions (429 above)")
    flag("--session-idle-timeout", "TESSIVAR_SERVER_SESSION_IDLE_TIMEOUT", float,
         d.session_idle_timeout, "seconds after which an unused session is dropped")
    flag("--store", "TESSIVAR_SERVER_STORE", str, d.store,
         "where sessions live: memory, sqlite:PATH or redis://HOST:PORT/DB")
    flag("--workers", "TESSIVAR_SERVER_WORKERS", int, 1,
         "worker processes (more than 1 needs a sqlite or redis store)")
    flag("--max-session-bytes", "TESSIVAR_SERVER_MAX_SESSION_BYTES", int, d.max_session_bytes,
         "UTF-8 bytes of objective, allow and deny one session may hold (413 above)")
    flag("--header-timeout", "TESSIVAR_SERVER_HEADER_TIMEOUT", float, d.header_timeout,
         "seconds a client has to send a request's headers (the connection is closed after)")
    flag("--body-timeout", "TESSIVAR_SERVER_BODY_TIMEOUT", float, d.body_timeout,
         "seconds a client has to send a request's body (408 after)")
    flag("--max-connections", "TESSIVAR_SERVER_MAX_CONNECTIONS", int, d.max_connections,
         "open connections or running requests above which a request gets 503")
    p.add_argument("--policy", metavar="FILE", default=None,
                   help="a policy file (TOML) whose settings are the defaults of every "
                        "request (env TESSIVAR_SERVER_POLICY)")
    p.add_argument("--log-level", default="info",
                   choices=("critical", "error", "warning", "info", "debug"))
    p.add_argument("--no-access-log", action="store_true", help="do not log each request")
    p.set_defaults(_envs=envs)
    return p


def main(argv: list[str] | None = None, prog: str = "python -m tessivar.server") -> int:
    """Runs the service until interrupted; the ``tessivar serve`` command calls this."""
    parser = build_parser(prog)
    args = parser.parse_args(argv)
    values: dict[str, Any] = {}
    for name, (env, kind, default) in args._envs.items():
        value = getattr(args, name)
        if value is None:
            raw = os.environ.get(env)
            try:
                value = default if raw in (None, "") else kind(raw)
            except ValueError:
                parser.error(f"{env}={raw!r} is not a valid {kind.__name__}")
        values[name] = value
    policy_file = args.policy or os.environ.get("TESSIVAR_SERVER_POLICY") or None
    try:
        policy = load_policy(policy_file) if policy_file else Policy()
    except PolicyError as e:
        parser.error(str(e))
    try:
        settings = Settings(max_text_bytes=values["max_text_bytes"], max_batch=values["max_batch"],
                            max_body_bytes=values["max_body_bytes"],
                            max_sessions=values["max_sessions"],
                            session_idle_timeout=values["session_idle_timeout"],
                            max_session_bytes=values["max_session_bytes"],
                            header_timeout=values["header_timeout"],
                            body_timeout=values["body_timeout"],
                            max_connections=values["max_connections"],
                            token=os.environ.get(TOKEN_ENV), store=values["store"],
                            policy=policy)
    except ValueError as e:
        parser.error(str(e))
    workers = values["workers"]
    if workers < 1:
        parser.error(f"--workers must be at least 1, got {workers}")
    if workers > 1 and not is_shared(settings.store):
        parser.error(f"--workers {workers} needs a shared session store (--store sqlite:PATH or "
                     "redis://HOST:PORT/DB): with the memory store each worker process keeps its "
                     "own sessions, so a session's steps would reach workers that do not know it")
    if workers == 1:
        uvicorn.Server(server_config(settings, values["host"], values["port"], args.log_level,
                                     not args.no_access_log)).run()
        return 0
    # Worker processes build their app from the settings in the environment
    # (the token stays in its own variable); their protocol reads its header
    # deadline from there too.
    os.environ[_SETTINGS_ENV] = json.dumps(
        {f.name: getattr(settings, f.name) for f in fields(settings)
         if f.name not in ("token", "policy")}
        | {"policy_file": os.path.abspath(policy_file) if policy_file else None})
    uvicorn.run("tessivar.server:_worker_app", factory=True, workers=workers,
                host=values["host"], port=values["port"], log_level=args.log_level,
                access_log=not args.no_access_log, http=_WorkerProtocol,
                limit_concurrency=settings.max_connections)
    return 0


_SETTINGS_ENV = "_TESSIVAR_SERVER_SETTINGS"


def _worker_app() -> FastAPI:
    """The app of one worker process of ``--workers N``."""
    given = json.loads(os.environ[_SETTINGS_ENV])
    policy_file = given.pop("policy_file")
    policy = load_policy(policy_file) if policy_file else Policy()
    settings = Settings(**given, token=os.environ.get(TOKEN_ENV), policy=policy)
    return create_app(settings)


if __name__ == "__main__":
    raise SystemExit(main())
