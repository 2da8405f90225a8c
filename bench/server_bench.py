"""Requests per second and latency of POST /v1/scan with 200-byte texts.

Starts ``python -m tessivar.server`` on a free loopback port (or uses --url),
then runs --concurrency clients (asyncio + httpx, keep-alive connections) for
--seconds after a short warm-up, and prints req/s and p50/p90/p99 latency.
The client runs on the same machine and takes CPU from the server: the
figures are a floor for what the server alone could do.

    nice -n 10 python bench/server_bench.py --seconds 20 --concurrency 8
"""

from __future__ import annotations

import argparse
import asyncio
import os
import socket
import statistics
import subprocess
import sys
import time

import httpx

TEXT = ("Quarterly figures are attached; revenue rose four percent and margins held. "
        "Please review the summary before the meeting on Thursday and send comments to "
        "the finance team by noon, with any questions!!")[:200]
assert len(TEXT.encode()) == 200


async def run(url: str, concurrency: int, seconds: float, warmup: float) -> None:
    latencies: list[float] = []
    errors = 0
    body = {"text": TEXT, "role": "tool"}
    limits = httpx.Limits(max_connections=concurrency, max_keepalive_connections=concurrency)
    async with httpx.AsyncClient(base_url=url, limits=limits, timeout=30) as client:
        async def worker(until: float, record: bool) -> None:
            nonlocal errors
            while time.perf_counter() < until:
                t0 = time.perf_counter()
                r = await client.post("/v1/scan", json=body)
                dt = time.perf_counter() - t0
                if r.status_code != 200:
                    errors += 1
                elif record:
                    latencies.append(dt)

        warm_until = time.perf_counter() + warmup
        await asyncio.gather(*(worker(warm_until, False) for _ in range(concurrency)))
        start = time.perf_counter()
        until = start + seconds
        await asyncio.gather(*(worker(until, True) for _ in range(concurrency)))
        elapsed = time.perf_counter() - start
    latencies.sort()
    q = statistics.quantiles(latencies, n=100)
    print(f"POST /v1/scan, {len(TEXT.encode())}-byte text, concurrency {concurrency}, "
          f"{seconds:g} s on {os.cpu_count()} CPUs")
    print(f"requests {len(latencies)}  errors {errors}  req/s {len(latencies) / elapsed:.0f}")
    print(f"latency ms  p50 {q[49] * 1e3:.2f}  p90 {q[89] * 1e3:.2f}  p99 {q[98] * 1e3:.2f}  "
          f"max {latencies[-1] * 1e3:.2f}")


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--url", help="a running server (default: start one)")
    p.add_argument("--concurrency", type=int, default=8)
    p.add_argument("--seconds", type=float, default=20.0)
    p.add_argument("--warmup", type=float, default=2.0)
    args = p.parse_args()
    proc = None
    url = args.url
    if url is None:
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        url = f"http://127.0.0.1:{port}"
        proc = subprocess.Popen([sys.executable, "-m", "tessivar.server", "--port", str(port),
                                 "--log-level", "warning", "--no-access-log"])
        for _ in range(300):
            try:
                httpx.get(url + "/healthz", timeout=1)
                break
            except httpx.TransportError:
                time.sleep(0.1)
    try:
        asyncio.run(run(url, args.concurrency, args.seconds, args.warmup))
    finally:
        if proc is not None:
            proc.terminate()
            proc.wait()
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
