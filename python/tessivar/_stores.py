"""Where the service keeps its sessions: in the process, in SQLite, or in Redis.

Every store offers the same five operations (:class:`SessionStore`) with the
same rules: a session idle for longer than ``idle_timeout`` seconds is gone;
past ``cap`` live sessions a new one is refused; each step loads the session,
steps it and saves it as one unit under the store's own concurrency control,
so that two requests (in one worker or in many) never apply steps to one
session out of order or lose one. A store it cannot reach raises
:class:`StoreUnavailable`, never a guess.

- :class:`MemoryStore` keeps live ``Session`` objects in this process, one
  ``asyncio.Lock`` per session. Sessions end with the process.
- :class:`SqliteStore` keeps each session's bytes (``Session.to_bytes``) in a
  single SQLite file in WAL mode; a step is one ``BEGIN IMMEDIATE``
  transaction (SQLite's write lock serialises writers across processes).
  Idle sessions are swept by time of last use. Committed steps survive a
  crash of the process (``synchronous=NORMAL``: a power loss may roll back
  the last ones).
- :class:`RedisStore` keeps them in Redis (``redis`` package): the state under
  ``tessivar:session:<id>`` with a TTL of the idle timeout, refreshed by each
  step, and the ids in the sorted set ``tessivar:sessions`` by time of last
  use (for the cap). A step is a compare-and-set: ``WATCH`` the key, load,
  step, ``MULTI``/``EXEC`` the new state; a concurrent change makes ``EXEC``
  fail and the step is taken again from the new state.
"""

from __future__ import annotations

import asyncio
import os
import random
import secrets
import sqlite3
import threading
import time
from collections.abc import Awaitable, Callable
from dataclasses import dataclass
from typing import Any, Protocol, TypeVar

from tessivar import Session

__all__ = ["SessionStore", "StoreUnavailable", "MemoryStore", "SqliteStore", "RedisStore",
           "open_store"]

T = TypeVar("T")
# Runs a step function: directly, or in a worker thread for long texts.
Runner = Callable[[Callable[[], T]], Awaitable[T]]


async def run_inline(fn: Callable[[], T]) -> T:
    return fn()


class StoreUnavailable(Exception):
    """The store could not be reached or did not answer in time; retry later."""


def new_id() -> str:
    return secrets.token_urlsafe(18)


class SessionStore(Protocol):
    cap: int
    idle_timeout: float

    async def add(self, session: Session) -> str | None:
        """Stores a new session; its id, or None when ``cap`` sessions are live."""

    async def apply(self, sid: str, fn: Callable[[Session], T], run: Runner = run_inline) -> T | None:
        """``fn(session)`` on the stored session, its new state saved before
        returning; None when there is no such session (or it idled out)."""

    async def remove(self, sid: str) -> bool:
        """Deletes a session; False when there was none."""

    async def sweep(self) -> int:
        """Drops idle sessions; returns how many."""

    def live(self) -> int:
        """Live sessions, as of the last operation that counted them."""

    async def close(self) -> None: ...


# ---- memory ----------------------------------------------------------------------

@dataclass
class _Live:
    session: Session
    lock: asyncio.Lock
    last_used: float


class MemoryStore:
    """Live sessions in this process, by random id."""

    def __init__(self, cap: int, idle_timeout: float,
                 clock: Callable[[], float] = time.monotonic) -> None:
        self.cap, self.idle_timeout, self._clock = cap, idle_timeout, clock
        self._live: dict[str, _Live] = {}

    def __len__(self) -> int:
        return len(self._live)

    def live(self) -> int:
        return len(self._live)

    async def add(self, session: Session) -> str | None:
        if len(self._live) >= self.cap:
            await self.sweep()
            if len(self._live) >= self.cap:
                return None
        sid = new_id()
        self._live[sid] = _Live(session, asyncio.Lock(), self._clock())
        return sid

    async def apply(self, sid: str, fn: Callable[[Session], T], run: Runner = run_inline) -> T | None:
        live = self._live.get(sid)
        if live is None:
            return None
        if not live.lock.locked() and self._idle(live):
            del self._live[sid]
            return None
        # A session is one agent's sequence: its steps run one at a time.
        async with live.lock:
            if self._live.get(sid) is not live:
                return None  # deleted while this step waited
            try:
                return await run(lambda: fn(live.session))
            finally:
                live.last_used = self._clock()

    async def remove(self, sid: str) -> bool:
        return self._live.pop(sid, None) is not None

    async def sweep(self) -> int:
        idle = [sid for sid, live in self._live.items()
                if not live.lock.locked() and self._idle(live)]
        for sid in idle:
            del self._live[sid]
        return len(idle)

    async def close(self) -> None:
        self._live.clear()

    def _idle(self, live: _Live) -> bool:
        return self._clock() - live.last_used > self.idle_timeout


# ---- SQLite ------------------------------------------------------------------------

_SCHEMA = (
    "CREATE TABLE IF NOT EXISTS tessivar_sessions "
    "(id TEXT PRIMARY KEY, state BLOB NOT NULL, last_used REAL NOT NULL)",
    "CREATE INDEX IF NOT EXISTS tessivar_sessions_last_used ON tessivar_sessions (last_used)",
)


class SqliteStore:
    """Sessions as bytes in one SQLite file (WAL mode), shared by every
    process that opens the same path. Calls run in worker threads, each with
    its own connection."""

    def __init__(self, path: str, cap: int, idle_timeout: float, busy_timeout: float = 10.0,
                 clock: Callable[[], float] = time.time) -> None:
        self.path, self.cap, self.idle_timeout = path, cap, idle_timeout
        self._busy_ms = int(busy_timeout * 1000)
        self._clock = clock
        self._local = threading.local()
        self._count = 0
        self._connections: list[sqlite3.Connection] = []
        self._guard = threading.Lock()
        with self._tx() as db:
            for statement in _SCHEMA:
                db.execute(statement)
            self._count = db.execute("SELECT count(*) FROM tessivar_sessions").fetchone()[0]

    def live(self) -> int:
        return self._count

    def _connect(self) -> sqlite3.Connection:
        db = getattr(self._local, "db", None)
        if db is None:
            # Autocommit mode: transactions are opened explicitly below.
            db = sqlite3.connect(self.path, timeout=self._busy_ms / 1000, isolation_level=None,
                                 check_same_thread=False)
            db.execute(f"PRAGMA busy_timeout = {self._busy_ms}")
            db.execute("PRAGMA journal_mode = WAL")
            db.execute("PRAGMA synchronous = NORMAL")
            self._local.db = db
            with self._guard:
                self._connections.append(db)
        return db

    class _Tx:
        def __init__(self, store: SqliteStore) -> None:
            self.store = store

        def __enter__(self) -> sqlite3.Connection:
            try:
                self.db = self.store._connect()
                # The write lock from the start: load-step-save is one unit.
                self.db.execute("BEGIN IMMEDIATE")
            except sqlite3.Error as e:
                raise StoreUnavailable(f"session store (sqlite) unavailable: {e}") from e
            return self.db

        def __exit__(self, kind: Any, exc: Any, tb: Any) -> bool:
            try:
                self.db.execute("COMMIT" if kind is None else "ROLLBACK")
            except sqlite3.Error as e:
                if kind is None:
                    raise StoreUnavailable(f"session store (sqlite) unavailable: {e}") from e
            if isinstance(exc, sqlite3.Error):
                raise StoreUnavailable(f"session store (sqlite) unavailable: {exc}") from exc
            return False

    def _tx(self) -> SqliteStore._Tx:
        return SqliteStore._Tx(self)

    async def add(self, session: Session) -> str | None:
        state = session.to_bytes()

        def work() -> str | None:
            with self._tx() as db:
                now = self._clock()
                db.execute("DELETE FROM tessivar_sessions WHERE last_used < ?",
                           (now - self.idle_timeout,))
                count = db.execute("SELECT count(*) FROM tessivar_sessions").fetchone()[0]
                self._count = count
                if count >= self.cap:
                    return None
                sid = new_id()
                db.execute("INSERT INTO tessivar_sessions VALUES (?, ?, ?)", (sid, state, now))
                self._count = count + 1
                return sid
        return await asyncio.to_thread(work)

    async def apply(self, sid: str, fn: Callable[[Session], T], run: Runner = run_inline) -> T | None:
        def work() -> T | None:
            with self._tx() as db:
                now = self._clock()
                row = db.execute("SELECT state, last_used FROM tessivar_sessions WHERE id = ?",
                                 (sid,)).fetchone()
                if row is None:
                    return None
                if now - row[1] > self.idle_timeout:
                    db.execute("DELETE FROM tessivar_sessions WHERE id = ?", (sid,))
                    return None
                session = Session.from_bytes(row[0])
                result = fn(session)
                db.execute("UPDATE tessivar_sessions SET state = ?, last_used = ? WHERE id = ?",
                           (session.to_bytes(), now, sid))
                return result
        return await asyncio.to_thread(work)

    async def remove(self, sid: str) -> bool:
        def work() -> bool:
            with self._tx() as db:
                return db.execute("DELETE FROM tessivar_sessions WHERE id = ?",
                                  (sid,)).rowcount > 0
        return await asyncio.to_thread(work)

    async def sweep(self) -> int:
        def work() -> int:
            with self._tx() as db:
                gone = db.execute("DELETE FROM tessivar_sessions WHERE last_used < ?",
                                  (self._clock() - self.idle_timeout,)).rowcount
                self._count = db.execute("SELECT count(*) FROM tessivar_sessions").fetchone()[0]
                return gone
        return await asyncio.to_thread(work)

    async def close(self) -> None:
        with self._guard:
            for db in self._connections:
                db.close()
            self._connections.clear()


# ---- Redis -------------------------------------------------------------------------

# Creation under the cap, atomically: drop ids idle longer than the timeout
# from the index, refuse at the cap, else store the state with its TTL.
_ADD = """
redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', ARGV[1])
if redis.call('ZCARD', KEYS[1]) >= tonumber(ARGV[2]) then return -1 end
redis.call('SET', KEYS[2], ARGV[5], 'PX', ARGV[4])
redis.call('ZADD', KEYS[1], ARGV[3], ARGV[6])
return redis.call('ZCARD', KEYS[1])
"""
_INDEX = "tessivar:sessions"
_PREFIX = "tessivar:session:"
_RETRIES = 64


class RedisStore:
    """Sessions as bytes in Redis, shared by every worker and host that uses
    the same database."""

    def __init__(self, url: str, cap: int, idle_timeout: float, timeout: float = 5.0) -> None:
        try:
            import redis.asyncio as aioredis
            from redis.exceptions import RedisError, WatchError
        except ImportError as e:  # pragma: no cover - depends on the installed extras
            raise ImportError("the redis store needs the redis package: "
                              "pip install 'tessivar[server]'") from e
        self.url, self.cap, self.idle_timeout = url, cap, idle_timeout
        self._ttl_ms = max(1, int(idle_timeout * 1000))
        self._redis = aioredis.Redis.from_url(url, socket_timeout=timeout,
                                              socket_connect_timeout=timeout)
        self._errors: tuple[type[BaseException], ...] = (RedisError, OSError)
        self._watch_error = WatchError
        self._add_script = self._redis.register_script(_ADD)
        self._count = 0

    def live(self) -> int:
        return self._count

    def _unavailable(self, e: BaseException) -> StoreUnavailable:
        return StoreUnavailable(f"session store (redis) unavailable: {type(e).__name__}: {e}")

    async def add(self, session: Session) -> str | None:
        sid = new_id()
        now = time.time()
        try:
            count = await self._add_script(
                keys=[_INDEX, _PREFIX + sid],
                args=[now - self.idle_timeout, self.cap, now, self._ttl_ms, session.to_bytes(), sid])
        except self._errors as e:
            raise self._unavailable(e) from e
        if count < 0:
            return None
        self._count = count
        return sid

    async def apply(self, sid: str, fn: Callable[[Session], T], run: Runner = run_inline) -> T | None:
        key = _PREFIX + sid
        try:
            async with self._redis.pipeline(transaction=True) as pipe:
                for attempt in range(_RETRIES):
                    try:
                        await pipe.watch(key)
                        state = await pipe.get(key)
                        if state is None:
                            await pipe.unwatch()
                            await self._redis.zrem(_INDEX, sid)
                            return None
                        session = Session.from_bytes(state)
                        result = await run(lambda: fn(session))
                        pipe.multi()
                        pipe.set(key, session.to_bytes(), px=self._ttl_ms)
                        pipe.zadd(_INDEX, {sid: time.time()})
                        await pipe.execute()
                        return result
                    except self._watch_error:
                        # Another step of this session committed first: take
                        # this one again from the new state.
                        await asyncio.sleep(random.uniform(0, 0.002 * min(attempt + 1, 10)))
                        continue
        except self._errors as e:
            raise self._unavailable(e) from e
        raise StoreUnavailable(f"session {sid[:6]}...: too many concurrent steps; retry")

    async def remove(self, sid: str) -> bool:
        try:
            async with self._redis.pipeline(transaction=True) as pipe:
                pipe.delete(_PREFIX + sid)
                pipe.zrem(_INDEX, sid)
                deleted, _ = await pipe.execute()
        except self._errors as e:
            raise self._unavailable(e) from e
        return deleted > 0

    async def sweep(self) -> int:
        # The keys expire by themselves; the index follows them.
        try:
            async with self._redis.pipeline(transaction=True) as pipe:
                pipe.zremrangebyscore(_INDEX, "-inf", time.time() - self.idle_timeout)
                pipe.zcard(_INDEX)
                gone, self._count = await pipe.execute()
        except self._errors as e:
            raise self._unavailable(e) from e
        return gone

    async def close(self) -> None:
        await self._redis.aclose()


# ---- choosing one ------------------------------------------------------------------

STORE_FORMS = "memory, sqlite:PATH or redis://HOST:PORT/DB"


def check_store(spec: str) -> str:
    """``spec`` if it names a store (raises ValueError otherwise)."""
    if spec == "memory" or (spec.startswith("sqlite:") and len(spec) > len("sqlite:")) \
            or spec.startswith(("redis://", "rediss://", "unix://")):
        return spec
    raise ValueError(f"store must be {STORE_FORMS}, not {spec!r}")


def is_shared(spec: str) -> bool:
    """Whether several processes can use the store at once."""
    return check_store(spec) != "memory"


def open_store(spec: str, cap: int, idle_timeout: float) -> SessionStore:
    """The store ``spec`` names: ``memory``, ``sqlite:PATH`` or ``redis://HOST:PORT/DB``."""
    check_store(spec)
    if spec == "memory":
        return MemoryStore(cap, idle_timeout)
    if spec.startswith("sqlite:"):
        path = spec[len("sqlite:"):]
        if path != ":memory:":
            os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
        return SqliteStore(path, cap, idle_timeout)
    return RedisStore(spec, cap, idle_timeout)
