"""Requests per second and latency of the service: POST /v1/scan, and session
steps per session store.

Starts ``python -m tessivar.server`` on a free loopback port (or uses --url),
then runs --concurrency clients (asyncio + httpx, keep-alive connections) for
--seconds after a short warm-up, and prints req/s and p50/p90/p99 latency.
The client runs on the same machine and takes CPU from the server: the
figures are a floor for what the server alone could do.

    nice -n 10 python bench/server_bench.py --seconds 20 --concurrency 8
    nice -n 10 python bench/server_bench.py --workers 2            # scans, 2 workers
    nice -n 10 python bench/server_bench.py --steps --store sqlite:/tmp/s.db
    nice -n 10 python bench/server_bench.py --matrix --seconds 10  # the docs/benchmarks.md table

``--steps``: each client creates its own session and steps it with 200-byte
tool texts (one agent per client). ``--matrix`` runs steps for every store
(memory, sqlite in a temporary directory, redis with a redis-server started
here when one is installed) at 1, 4 and 8 clients, then scans with 1 and 2
workers, and prints a Markdown table.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

import httpx

TEXT = ("Quarterly figures are attached; revenue rose four percent and margins held. "
        "Please review the summary before the meeting on Thursday and send comments to "
        "the finance team by noon, with any questions!!")[:200]
assert len(TEXT.encode()) == 200
STEP_TEXTS = [TEXT, TEXT[::-1], TEXT.upper(), TEXT.lower()]


async def run(url: str, concurrency: int, seconds: float, warmup: float,
              steps: bool = False) -> dict:
    latencies: list[float] = []
    errors = 0
    limits = httpx.Limits(max_connections=concurrency, max_keepalive_connections=concurrency)
    async with httpx.AsyncClient(base_url=url, limits=limits, timeout=30) as client:
        sessions: list[str] = []
        if steps:
            for _ in range(concurrency):
                r = await client.post("/v1/sessions", json={})
                r.raise_for_status()
                sessions.append(r.json()["id"])

        async def worker(k: int, until: float, record: bool) -> None:
            nonlocal errors
            i = 0
            while time.perf_counter() < until:
                t0 = time.perf_counter()
                if steps:
                    # Varied texts: the stuck detector escalates a repeated
                    # text, never halts, so every step counts.
                    r = await client.post(f"/v1/sessions/{sessions[k]}/steps",
                                          json={"text": STEP_TEXTS[i % 4], "role": "tool"})
                else:
                    r = await client.post("/v1/scan", json={"text": TEXT, "role": "tool"})
                i += 1
                dt = time.perf_counter() - t0
                if r.status_code != 200:
                    errors += 1
                elif record:
                    latencies.append(dt)

        warm_until = time.perf_counter() + warmup
        await asyncio.gather(*(worker(k, warm_until, False) for k in range(concurrency)))
        start = time.perf_counter()
        until = start + seconds
        await asyncio.gather(*(worker(k, until, True) for k in range(concurrency)))
        elapsed = time.perf_counter() - start
    latencies.sort()
    q = statistics.quantiles(latencies, n=100)
    return {"requests": len(latencies), "errors": errors, "rps": len(latencies) / elapsed,
            "p50": q[49] * 1e3, "p90": q[89] * 1e3, "p99": q[98] * 1e3,
            "max": latencies[-1] * 1e3}


def app_cpu_per_request(n: int = 3000) -> dict:
    """CPU seconds the application spends per POST /v1/scan, called in this
    process through ASGI without a socket or an HTTP parser: a figure that a
    busy machine does not move much (process CPU time, not wall time)."""
    from tessivar.server import create_app

    app = create_app()
    body = json.dumps({"text": TEXT, "role": "tool"}).encode()
    scope = {"type": "http", "asgi": {"version": "3.0"}, "http_version": "1.1",
             "method": "POST", "scheme": "http", "path": "/v1/scan", "raw_path": b"/v1/scan",
             "query_string": b"", "root_path": "", "client": ("127.0.0.1", 1),
             "server": ("127.0.0.1", 80),
             "headers": [(b"content-type", b"application/json"),
                         (b"content-length", str(len(body)).encode())]}

    async def one() -> None:
        messages = [{"type": "http.request", "body": body, "more_body": False}]
        status = []

        async def receive() -> dict:
            return messages.pop() if messages else {"type": "http.disconnect"}

        async def send(m: dict) -> None:
            if m["type"] == "http.response.start":
                status.append(m["status"])
        await app(dict(scope), receive, send)
        assert status == [200], status

    async def many(k: int) -> float:
        for _ in range(200):
            await one()
        t0 = time.process_time()
        for _ in range(k):
            await one()
        return (time.process_time() - t0) / k

    cpu = asyncio.run(many(n))
    return {"cpu_us": cpu * 1e6, "requests": n}


def store_cpu_per_step(spec: str, n: int = 2000) -> dict:
    """CPU time of this process per session step through a store (load, step,
    save), without HTTP: the store's own cost plus the step's, steadier than
    wall time on a busy machine. For redis the server's own CPU is not
    counted; the wall time per step is given beside it."""
    from tessivar import Session
    from tessivar._stores import open_store

    async def go() -> dict:
        store = open_store(spec, 100000, 3600.0)
        try:
            sid = await store.add(Session())
            for i in range(100):
                await store.apply(sid, lambda s, i=i: s.step(STEP_TEXTS[i % 4], "tool"))
            t0, w0 = time.process_time(), time.perf_counter()
            for i in range(n):
                await store.apply(sid, lambda s, i=i: s.step(STEP_TEXTS[i % 4], "tool"))
            return {"cpu_us": (time.process_time() - t0) / n * 1e6,
                    "wall_us": (time.perf_counter() - w0) / n * 1e6}
        finally:
            await store.close()
    return asyncio.run(go())


def report(what: str, concurrency: int, seconds: float, r: dict) -> None:
    print(f"{what}, {len(TEXT.encode())}-byte text, concurrency {concurrency}, "
          f"{seconds:g} s on {os.cpu_count()} CPUs")
    print(f"requests {r['requests']}  errors {r['errors']}  req/s {r['rps']:.0f}")
    print(f"latency ms  p50 {r['p50']:.2f}  p90 {r['p90']:.2f}  p99 {r['p99']:.2f}  "
          f"max {r['max']:.2f}")


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_server(*args: str) -> tuple[subprocess.Popen, str]:
    port = free_port()
    url = f"http://127.0.0.1:{port}"
    proc = subprocess.Popen([sys.executable, "-m", "tessivar.server", "--port", str(port),
                             "--log-level", "warning", "--no-access-log", "--max-sessions",
                             "100000", *args])
    for _ in range(1200):
        try:
            httpx.get(url + "/healthz", timeout=1)
            break
        except httpx.TransportError:
            time.sleep(0.1)
    if "--workers" in args:
        time.sleep(5)  # let every worker finish importing
    return proc, url


def stop(proc: subprocess.Popen) -> None:
    proc.terminate()
    try:
        proc.wait(30)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def start_redis(directory: str) -> tuple[subprocess.Popen, str] | None:
    exe = shutil.which("redis-server")
    if exe is None:
        return None
    port = free_port()
    proc = subprocess.Popen([exe, "--port", str(port), "--bind", "127.0.0.1", "--dir", directory,
                             "--save", "", "--appendonly", "no"], stdout=subprocess.DEVNULL)
    for _ in range(300):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            time.sleep(0.1)
    return proc, f"redis://127.0.0.1:{port}/0"


def matrix(seconds: float, warmup: float, json_path: str | None = None) -> None:
    rows = []
    load_start = os.getloadavg()
    with tempfile.TemporaryDirectory() as tmp:
        redis = start_redis(tmp)
        stores = [("memory", "memory"), ("sqlite", f"sqlite:{tmp}/sessions.db")]
        if redis is not None:
            stores.append(("redis", redis[1]))
        try:
            for name, spec in stores:
                for clients in (1, 4, 8):
                    proc, url = start_server("--store", spec)
                    try:
                        r = asyncio.run(run(url, clients, seconds, warmup, steps=True))
                    finally:
                        stop(proc)
                    rows.append((f"steps, {name} store", 1, clients, r))
                    print(rows[-1][0], clients, f"{r['rps']:.0f}/s", flush=True)
            for workers in (1, 2):
                args = ("--workers", str(workers), "--store", stores[1][1]) if workers > 1 else ()
                proc, url = start_server(*args)
                try:
                    r = asyncio.run(run(url, 8, seconds, warmup))
                finally:
                    stop(proc)
                rows.append(("POST /v1/scan", workers, 8, r))
                print(rows[-1][0], workers, f"{r['rps']:.0f}/s", flush=True)
        finally:
            if redis is not None:
                stop(redis[0])
    app = app_cpu_per_request()
    with tempfile.TemporaryDirectory() as tmp:
        redis = start_redis(tmp)
        specs = [("memory", "memory"), ("sqlite", f"sqlite:{tmp}/cpu.db")]
        if redis is not None:
            specs.append(("redis", redis[1]))
        try:
            per_step = {name: store_cpu_per_step(spec) for name, spec in specs}
        finally:
            if redis is not None:
                stop(redis[0])
    load_end = os.getloadavg()
    if json_path:
        with open(json_path, "w") as f:
            json.dump({"seconds": seconds, "warmup": warmup, "cpus": os.cpu_count(),
                       "load_start": load_start, "load_end": load_end,
                       "app_cpu_us_per_scan": app["cpu_us"], "store_step_us": per_step,
                       "rows": [{"what": w, "workers": k, "clients": c, **r}
                                for w, k, c, r in rows]}, f, indent=1)
    print(f"\n{seconds:g} s per row after {warmup:g} s warm-up, {os.cpu_count()} CPUs, load "
          f"average {load_start[0]:.1f} at the start and {load_end[0]:.1f} at the end\n")
    print("| what | workers | clients | req/s | p50 ms | p99 ms | errors |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    for what, workers, clients, r in rows:
        print(f"| {what} | {workers} | {clients} | {r['rps']:.0f} | {r['p50']:.2f} | "
              f"{r['p99']:.2f} | {r['errors']} |")
    print(f"\nThe application's CPU per POST /v1/scan, in-process through ASGI (no socket, "
          f"no HTTP parsing): {app['cpu_us']:.0f} µs, at most {1e6 / app['cpu_us']:.0f} "
          f"requests/s per core for the application alone.")
    for name, r in per_step.items():
        print(f"A step through the {name} store, in-process without HTTP: {r['cpu_us']:.0f} µs "
              f"CPU, {r['wall_us']:.0f} µs wall.")


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--url", help="a running server (default: start one)")
    p.add_argument("--concurrency", type=int, default=8)
    p.add_argument("--seconds", type=float, default=20.0)
    p.add_argument("--warmup", type=float, default=2.0)
    p.add_argument("--steps", action="store_true", help="session steps instead of scans")
    p.add_argument("--store", default="memory", help="the server's --store")
    p.add_argument("--workers", type=int, default=1, help="the server's --workers")
    p.add_argument("--matrix", action="store_true", help="every store and worker count")
    p.add_argument("--json", help="with --matrix: also write the rows to this file")
    args = p.parse_args()
    if args.matrix:
        matrix(args.seconds, args.warmup, args.json)
        return 0
    proc = None
    url = args.url
    if url is None:
        extra = ("--workers", str(args.workers)) if args.workers > 1 else ()
        proc, url = start_server("--store", args.store, *extra)
    try:
        r = asyncio.run(run(url, args.concurrency, args.seconds, args.warmup, args.steps))
        report("session steps" if args.steps else "POST /v1/scan", args.concurrency,
               args.seconds, r)
    finally:
        if proc is not None:
            stop(proc)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
