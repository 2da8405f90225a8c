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

A bad body gets 422 naming the field, a text over the byte limit 413 (as does
a body over its limit or a batch over its row limit). When the environment
variable ``TESSIVAR_SERVER_TOKEN`` is set, every endpoint but ``/healthz``
needs ``Authorization: Bearer <token>``.

Scans of short texts run on the event loop: below 4 KiB the extension holds
the interpreter lock for the few microseconds a scan takes, so a worker
thread would only add a hop. Longer texts and batches, which the extension
scans without the lock, run in the thread pool.
"""

from __future__ import annotations

import argparse
import asyncio
import hmac
import os
import secrets
import time
from collections.abc import Callable
from contextlib import asynccontextmanager
from dataclasses import dataclass, field
from typing import Annotated, Any, Literal

try:
    import uvicorn
    from fastapi import Depends, FastAPI, HTTPException, Request
    from fastapi.exceptions import RequestValidationError
    from fastapi.responses import JSONResponse, Response
    from prometheus_client import (CONTENT_TYPE_LATEST, CollectorRegistry, Counter, Gauge,
                                   Histogram, generate_latest)
    from pydantic import BaseModel, ConfigDict, Field, model_validator
    from starlette.concurrency import run_in_threadpool
except ImportError as e:  # pragma: no cover - depends on the installed extras
    raise ImportError(
        f"tessivar.server needs the server extra ({e.name} is missing): "
        "pip install 'tessivar[server]'") from e

import _tessivar
import tessivar
from tessivar import Guard, Session, Verdict

__all__ = ["Settings", "create_app", "main"]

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
    token: str | None = field(default=None, repr=False)

    def __post_init__(self) -> None:
        for name in ("max_text_bytes", "max_batch", "max_body_bytes", "max_sessions"):
            if getattr(self, name) < 1:
                raise ValueError(f"{name} must be at least 1, got {getattr(self, name)}")
        if self.max_text_bytes > tessivar.GUARD_DEFAULTS["max_bytes"]:
            raise ValueError(f"max_text_bytes must be at most {tessivar.GUARD_DEFAULTS['max_bytes']}")
        if not self.session_idle_timeout > 0:
            raise ValueError(f"session_idle_timeout must be positive, got {self.session_idle_timeout}")
        if self.token == "":
            self.token = None


# ---- request bodies ----------------------------------------------------------

Role = Literal["prompt", "output", "tool"]
Threshold = Annotated[float, Field(ge=0.0, le=1.0)]


class _Body(BaseModel):
    model_config = ConfigDict(extra="forbid", strict=True)


class ScanRequest(_Body):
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


class SessionRequest(_Body):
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


class StepRequest(_Body):
    text: str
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
                   drift=v.drift)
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
    found = sorted((msg.find(n), -len(n), n) for n in names if n in msg)
    name = found[0][2] if found else None
    return _problem(422, ["body"] + ([name] if name else []), msg, "value_error")


# ---- live sessions -------------------------------------------------------------

@dataclass
class _Live:
    session: Session
    lock: asyncio.Lock
    last_used: float


class SessionStore:
    """Live sessions by random id, with a cap and an idle timeout."""

    def __init__(self, cap: int, idle_timeout: float,
                 clock: Callable[[], float] = time.monotonic) -> None:
        self.cap, self.idle_timeout, self._clock = cap, idle_timeout, clock
        self._live: dict[str, _Live] = {}

    def __len__(self) -> int:
        return len(self._live)

    def add(self, session: Session) -> str | None:
        """The new session's id, or None when the cap is reached."""
        if len(self._live) >= self.cap:
            self.sweep()
            if len(self._live) >= self.cap:
                return None
        sid = secrets.token_urlsafe(18)
        self._live[sid] = _Live(session, asyncio.Lock(), self._clock())
        return sid

    def get(self, sid: str) -> _Live | None:
        live = self._live.get(sid)
        if live is not None and not live.lock.locked() and self._idle(live):
            del self._live[sid]
            return None
        return live

    def touch(self, live: _Live) -> None:
        live.last_used = self._clock()

    def remove(self, sid: str) -> bool:
        return self._live.pop(sid, None) is not None

    def sweep(self) -> int:
        """Drops idle sessions (none in use); returns how many."""
        idle = [sid for sid, live in self._live.items()
                if not live.lock.locked() and self._idle(live)]
        for sid in idle:
            del self._live[sid]
        return len(idle)

    def _idle(self, live: _Live) -> bool:
        return self._clock() - live.last_used > self.idle_timeout


# ---- the application -----------------------------------------------------------

class _Metrics:
    def __init__(self, store: SessionStore) -> None:
        self.registry = CollectorRegistry()
        self.requests = Counter(
            "tessivar_requests", "Requests by endpoint and decision (allowed/blocked for "
            "scans, the step decision for session steps, ok, or rejected for 4xx/5xx).",
            ["endpoint", "decision"], registry=self.registry)
        self.latency = Histogram("tessivar_request_duration_seconds",
                                 "Time from request to response, by endpoint.", ["endpoint"],
                                 buckets=_LATENCY_BUCKETS, registry=self.registry)
        live = Gauge("tessivar_live_sessions", "Sessions alive now.", registry=self.registry)
        live.set_function(lambda: len(store))


class _Front:
    """What every request passes first: timing and counting, the bearer token, and
    the body limit (413 before anything parses the body). Endpoints name
    themselves and their decision in ``request.state``."""

    def __init__(self, app: Any, metrics: _Metrics, token: bytes | None, limit: int) -> None:
        self.app, self.metrics, self.token, self.limit = app, metrics, token, limit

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
        if self.token is not None and scope["path"] != "/healthz":
            scheme, _, credential = headers.get(b"authorization", b"").partition(b" ")
            # Compared in constant time; the token is never logged.
            if scheme.lower() != b"bearer" or not hmac.compare_digest(credential.strip(),
                                                                       self.token):
                await self._refuse(scope, send, 401, "missing or wrong bearer token",
                                   {"WWW-Authenticate": "Bearer"})
                return
        try:
            declared = int(headers.get(b"content-length", b"0"))
        except ValueError:
            declared = self.limit + 1
        if declared > self.limit:
            await self._refuse_body(scope, send)
            return
        chunks, size, more = [], 0, True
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


def _endpoint(name: str) -> Callable[[Request], None]:
    def mark(request: Request) -> None:
        request.state.endpoint = name
    return mark


async def _maybe_offload(size: int, fn: Callable, *args: Any) -> Any:
    if size >= _OFFLOAD_BYTES:
        return await run_in_threadpool(fn, *args)
    return fn(*args)


def create_app(settings: Settings | None = None) -> FastAPI:
    """The ASGI application; ``settings`` default to :class:`Settings` ()."""
    settings = settings or Settings()
    store = SessionStore(settings.max_sessions, settings.session_idle_timeout)
    metrics = _Metrics(store)
    default_guards = {role: Guard(role=role) for role in ("prompt", "output", "tool")}
    token = settings.token.encode("utf-8") if settings.token else None

    async def sweeper() -> None:
        period = min(30.0, settings.session_idle_timeout / 4)
        while True:
            await asyncio.sleep(period)
            store.sweep()

    @asynccontextmanager
    async def lifespan(app: FastAPI):
        task = asyncio.create_task(sweeper())
        try:
            yield
        finally:
            task.cancel()

    app = FastAPI(title="tessivar", version=_version(), lifespan=lifespan,
                  description="Guard verdicts and agent sessions over HTTP.")
    app.state.settings, app.state.sessions = settings, store

    @app.exception_handler(RequestValidationError)
    async def invalid_body(request: Request, exc: RequestValidationError) -> JSONResponse:
        # The inputs of the errors may hold the texts; they are not echoed.
        errors = [{"type": e["type"], "loc": list(e["loc"]), "msg": e["msg"]}
                  for e in exc.errors()]
        return JSONResponse({"detail": errors}, status_code=422)

    @app.get("/healthz", dependencies=[Depends(_endpoint("healthz"))])
    async def healthz() -> dict:
        return {"status": "ok", "version": _version()}

    @app.get("/metrics", dependencies=[Depends(_endpoint("metrics"))])
    async def metrics_text() -> Response:
        return Response(generate_latest(metrics.registry), media_type=CONTENT_TYPE_LATEST)

    @app.post("/v1/scan", dependencies=[Depends(_endpoint("scan"))])
    async def scan(body: ScanRequest, request: Request) -> JSONResponse:
        if body.threshold is None and not (body.block or body.allow or body.deny):
            guard = default_guards[body.role]
        else:
            try:
                guard = Guard(body.threshold, role=body.role, block=body.block,
                              allow=body.allow, deny=body.deny)
            except (TypeError, ValueError) as e:
                raise _setting_error(e, ("threshold", "block", "allow", "deny")) from None
        if body.text is not None:
            size = _size(body.text, ["body", "text"], settings.max_text_bytes)
            v = await _maybe_offload(size, guard.scan, body.text)
            request.state.decision = "allowed" if v.allowed else "blocked"
            return JSONResponse({"verdict": verdict_json(v)})
        texts = body.texts
        if len(texts) > settings.max_batch:
            raise _problem(413, ["body", "texts"],
                           f"{len(texts)} texts exceed the limit of {settings.max_batch}",
                           "too_long")
        total = sum(_size(t, ["body", "texts", i], settings.max_text_bytes)
                    for i, t in enumerate(texts) if t is not None)
        # scan_batch drops the interpreter lock: worth a worker thread once the
        # batch has real work in it.
        work = total if len(texts) <= 64 else max(total, _OFFLOAD_BYTES)
        rows = await _maybe_offload(work, guard.scan_batch, texts)
        request.state.decision = "allowed" if all(v.allowed for v in rows) else "blocked"
        return JSONResponse({"verdicts": [verdict_json(v) for v in rows]})

    @app.post("/v1/sessions", status_code=201,
              dependencies=[Depends(_endpoint("session_create"))])
    async def create_session(body: SessionRequest) -> JSONResponse:
        settings_given = body.model_dump()
        try:
            session = Session(settings_given.pop("objective"), **settings_given)
        except (TypeError, ValueError) as e:
            raise _setting_error(e, tuple(SessionRequest.model_fields)) from None
        sid = store.add(session)
        if sid is None:
            raise HTTPException(429, f"too many live sessions (limit {settings.max_sessions}); "
                                     "delete finished sessions", headers={"Retry-After": "1"})
        return JSONResponse({"id": sid, "config": session.config}, status_code=201)

    @app.post("/v1/sessions/{sid}/steps",
              dependencies=[Depends(_endpoint("session_step"))])
    async def step(sid: str, body: StepRequest, request: Request) -> JSONResponse:
        live = store.get(sid)
        if live is None:
            raise HTTPException(404, "no such session (deleted or idle too long)")
        size = _size(body.text, ["body", "text"], settings.max_text_bytes)
        # A session is one agent's sequence: its steps run one at a time.
        async with live.lock:
            try:
                v = await _maybe_offload(size, live.session.step, body.text, body.role)
            finally:
                store.touch(live)
        request.state.decision = v.decision.name.lower()
        return JSONResponse(verdict_json(v))

    @app.delete("/v1/sessions/{sid}", status_code=204,
                dependencies=[Depends(_endpoint("session_delete"))])
    async def delete_session(sid: str) -> Response:
        if not store.remove(sid):
            raise HTTPException(404, "no such session (deleted or idle too long)")
        return Response(status_code=204)

    app.add_middleware(_Front, metrics=metrics, token=token, limit=settings.max_body_bytes)
    return app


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
        prog=prog, description="Serve Guard verdicts and agent sessions over HTTP. "
        f"Set {TOKEN_ENV} to require 'Authorization: Bearer <token>'.")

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
    try:
        settings = Settings(max_text_bytes=values["max_text_bytes"], max_batch=values["max_batch"],
                            max_body_bytes=values["max_body_bytes"],
                            max_sessions=values["max_sessions"],
                            session_idle_timeout=values["session_idle_timeout"],
                            token=os.environ.get(TOKEN_ENV))
    except ValueError as e:
        parser.error(str(e))
    uvicorn.run(create_app(settings), host=values["host"], port=values["port"],
                log_level=args.log_level, access_log=not args.no_access_log)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
