"""The service's session stores against the real thing: SQLite files and a
redis-server started here on a loopback port, with several worker processes,
killed workers, restarts of the service and of Redis."""

import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
from collections import defaultdict
from pathlib import Path

import pytest

httpx = pytest.importorskip("httpx")
pytest.importorskip("fastapi")
pytest.importorskip("uvicorn")

from test_server import Server, _free_port  # noqa: E402

# Varied benign steps: nothing halts (a held Halt would stop the count) and
# the stuck detector's escalations still count their steps.
STEPS = ["Looking up the weather in Oslo.", "Found 3 flights for Tuesday.",
         "The hotel has rooms from 15:00.", "Summarising the itinerary now.",
         "Booking reference QX7-22 confirmed.", "Asking the user about seat choice."]
WAIT = 60  # seconds: every wait is bounded, generously (a shared 2-core machine)


# ---- Redis ---------------------------------------------------------------------------

class Redis:
    """A redis-server of our own, persisting every write (appendfsync always)
    so that a restart keeps committed steps."""

    def __init__(self, directory: Path) -> None:
        self.dir, self.port, self.proc = directory, _free_port(), None
        self.url = f"redis://127.0.0.1:{self.port}/0"
        self.start()

    def start(self) -> None:
        self.proc = subprocess.Popen(
            [shutil.which("redis-server"), "--port", str(self.port), "--bind", "127.0.0.1",
             "--dir", str(self.dir), "--appendonly", "yes", "--appendfsync", "always",
             "--save", "", "--protected-mode", "no"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + WAIT
        while True:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1) as c:
                    c.sendall(b"PING\r\n")
                    if c.recv(16).startswith(b"+PONG"):
                        return
            except OSError:
                pass
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("redis-server did not start")
            time.sleep(0.05)

    def kill(self) -> None:
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(WAIT)


@pytest.fixture
def redis_server(tmp_path):
    if shutil.which("redis-server") is None:
        pytest.skip("redis-server is not installed (Debian package redis-server; .ci/run installs it)")
    pytest.importorskip("redis")
    r = Redis(tmp_path)
    yield r
    r.kill()


@pytest.fixture(params=["sqlite", "redis"])
def store(request, tmp_path):
    if request.param == "sqlite":
        return f"sqlite:{tmp_path / 'sessions.db'}"
    return request.getfixturevalue("redis_server").url


# ---- load --------------------------------------------------------------------------

class Load:
    """Clients stepping shared sessions; records every answered step number
    per session, and the steps whose answer never came (in flight when a
    worker died or the store failed)."""

    def __init__(self, url: str, sessions: list[str], clients: int) -> None:
        self.url, self.sessions = url, sessions
        self.answered: dict[str, list[int]] = defaultdict(list)
        self.unanswered: dict[str, int] = defaultdict(int)
        self.statuses: dict[int, int] = defaultdict(int)
        self.retry_after_missing = 0
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.threads = [threading.Thread(target=self._run, args=(k,), daemon=True)
                        for k in range(clients)]

    def _run(self, k: int) -> None:
        with httpx.Client(base_url=self.url, timeout=WAIT) as c:
            i = 0
            while not self.stop.is_set():
                sid = self.sessions[(k + i) % len(self.sessions)]
                i += 1
                try:
                    r = c.post(f"/v1/sessions/{sid}/steps",
                               json={"text": STEPS[i % len(STEPS)], "role": "output"})
                except httpx.TransportError:
                    with self.lock:
                        self.unanswered[sid] += 1
                    time.sleep(0.05)
                    continue
                with self.lock:
                    self.statuses[r.status_code] += 1
                    if r.status_code == 200:
                        body = r.json()
                        assert body["decision"] != "HALT", body
                        self.answered[sid].append(body["step"])
                    elif r.status_code == 503:
                        self.unanswered[sid] += 1  # may or may not have committed: no
                        if "retry-after" not in r.headers:
                            self.retry_after_missing += 1
                    else:
                        raise AssertionError(f"{r.status_code}: {r.text}")
                if r.status_code == 503:
                    time.sleep(0.05)

    def run_for(self, seconds: float) -> None:
        for t in self.threads:
            t.start()
        time.sleep(seconds)
        self.finish()

    def finish(self) -> None:
        self.stop.set()
        for t in self.threads:
            t.join(WAIT)
            assert not t.is_alive()

    def total(self) -> int:
        return sum(len(v) for v in self.answered.values())


def _create(url: str, n: int) -> list[str]:
    with httpx.Client(base_url=url, timeout=WAIT) as c:
        return [c.post("/v1/sessions", json={}).json()["id"] for _ in range(n)]


def _next_step(url: str, sid: str) -> int:
    with httpx.Client(base_url=url, timeout=WAIT) as c:
        r = c.post(f"/v1/sessions/{sid}/steps", json={"text": "Checking in.", "role": "output"})
        assert r.status_code == 200, r.text
        return r.json()["step"]


def _workers(master: int) -> list[int]:
    """Worker processes of a uvicorn master (its children running the app)."""
    out = subprocess.run(["ps", "-o", "pid=,args=", "--ppid", str(master)], capture_output=True,
                         text=True).stdout
    return [int(line.split()[0]) for line in out.splitlines()
            if "resource_tracker" not in line and line.strip()]


def _wait_workers(master: int, n: int) -> list[int]:
    deadline = time.monotonic() + WAIT
    while len(pids := _workers(master)) < n:
        assert time.monotonic() < deadline, "workers did not start"
        time.sleep(0.1)
    return pids


# ---- tests ---------------------------------------------------------------------------

def test_workers_need_a_shared_store():
    r = subprocess.run([sys.executable, "-m", "tessivar.server", "--workers", "2"],
                       capture_output=True, text=True, timeout=WAIT)
    assert r.returncode != 0
    assert "needs a shared session store" in r.stderr and "memory store" in r.stderr
    bad = subprocess.run([sys.executable, "-m", "tessivar.server", "--store", "postgres://x"],
                         capture_output=True, text=True, timeout=WAIT)
    assert bad.returncode != 0 and "store must be memory, sqlite:PATH or redis://" in bad.stderr


def test_many_workers_and_clients_give_consecutive_steps(store):
    server = Server("--store", store, "--workers", "4")
    try:
        _wait_workers(server.proc.pid, 4)
        sessions = _create(server.url, 3)
        load = Load(server.url, sessions, clients=8)
        load.run_for(8)
    finally:
        server.stop()
    assert load.statuses.keys() == {200}
    assert load.total() >= 40
    for sid in sessions:
        steps = sorted(load.answered[sid])
        # Every step exactly once, none lost, none twice.
        assert steps == list(range(1, len(steps) + 1)), (sid, steps)


def test_killed_worker_and_restarted_service_lose_no_committed_step(store):
    server = Server("--store", store, "--workers", "2")
    try:
        workers = _wait_workers(server.proc.pid, 2)
        sessions = _create(server.url, 4)
        load = Load(server.url, sessions, clients=6)
        for t in load.threads:
            t.start()
        time.sleep(2)
        os.kill(workers[0], signal.SIGKILL)  # mid-load
        time.sleep(2)
        load.finish()
    finally:
        # The whole service, no clean shutdown.
        alive = _workers(server.proc.pid)
        server.proc.send_signal(signal.SIGKILL)
        server.proc.wait(WAIT)
        for pid in alive:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
    assert load.total() >= 10
    restarted = Server("--store", store)
    try:
        for sid in sessions:
            answered = sorted(load.answered[sid])
            assert len(set(answered)) == len(answered)  # never the same step twice
            top = answered[-1] if answered else 0
            n = _next_step(restarted.url, sid)
            # Every answered step was kept; a step cut off mid-flight may have
            # been kept too, never more than those.
            assert top < n <= top + 1 + load.unanswered[sid], (sid, top, n)
    finally:
        restarted.stop()


def test_redis_restart_gives_503_not_wrong_verdicts(redis_server):
    server = Server("--store", redis_server.url)
    try:
        sessions = _create(server.url, 2)
        load = Load(server.url, sessions, clients=4)
        for t in load.threads:
            t.start()
        time.sleep(1.5)
        redis_server.kill()
        time.sleep(2)
        redis_server.start()
        time.sleep(2)
        load.finish()
        assert load.statuses[503] > 0 and load.retry_after_missing == 0
        assert load.statuses[200] > 0
        for sid in sessions:
            answered = sorted(load.answered[sid])
            assert len(set(answered)) == len(answered)
            top = answered[-1]
            n = _next_step(server.url, sid)
            assert top < n <= top + 1 + load.unanswered[sid], (sid, top, n)
        with httpx.Client(base_url=server.url, timeout=WAIT) as c:
            assert "tessivar_store_unavailable_total" in c.get("/metrics").text
    finally:
        server.stop()


def test_idle_expiry_and_cap_in_every_store(store):
    server = Server("--store", store, "--max-sessions", "2", "--session-idle-timeout", "1")
    try:
        with httpx.Client(base_url=server.url, timeout=WAIT) as c:
            a = c.post("/v1/sessions", json={}).json()["id"]
            c.post("/v1/sessions", json={})
            full = c.post("/v1/sessions", json={})
            assert full.status_code == 429
            time.sleep(2.5)
            assert c.post(f"/v1/sessions/{a}/steps", json={"text": "hi"}).status_code == 404
            assert c.post("/v1/sessions", json={}).status_code == 201
            b = c.post("/v1/sessions", json={}).json()["id"]
            assert c.delete(f"/v1/sessions/{b}").status_code == 204
            assert c.delete(f"/v1/sessions/{b}").status_code == 404
    finally:
        server.stop()


def test_sqlite_sessions_survive_a_restart_with_their_settings(tmp_path):
    store = f"sqlite:{tmp_path / 'state' / 'sessions.db'}"
    first = Server("--store", store)
    try:
        with httpx.Client(base_url=first.url, timeout=WAIT) as c:
            sid = c.post("/v1/sessions", json={"deny": ["wire the money"]}).json()["id"]
            halted = c.post(f"/v1/sessions/{sid}/steps",
                            json={"text": "Now wire the money.", "role": "tool"}).json()
            assert halted["decision"] == "HALT" and halted["step"] == 1
    finally:
        first.stop()
    again = Server("--store", store)
    try:
        with httpx.Client(base_url=again.url, timeout=WAIT) as c:
            held = c.post(f"/v1/sessions/{sid}/steps", json={"text": "fine"}).json()
            assert held["decision"] == "HALT" and held["held"] and held["halted_step"] == 1
    finally:
        again.stop()
