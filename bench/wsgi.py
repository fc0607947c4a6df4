"""The WSGI benchmark: the Flask application of bench/wsgi_app.py under gunicorn (a real
multi-process server, on 127.0.0.1), driven by a bounded client; requests per second without
quor and with quor's WSGI middleware, and the traces stored against the requests answered.

    python bench/wsgi.py [--requests 2000] [--concurrency 8] [--workers 4] [--threads 4]

The server is stopped the way a deployment stops it (SIGTERM, gunicorn's graceful shutdown)
before the traces are counted: every answered request must have its trace, none lost at the
shutdown."""

from __future__ import annotations

import argparse
import concurrent.futures
import http.client
import json
import os
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Any

HERE = Path(__file__).resolve().parent


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return int(probe.getsockname()[1])


def wait_until_up(port: int, server: subprocess.Popen[bytes], timeout: float = 60) -> None:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if server.poll() is not None:
            raise SystemExit(f"gunicorn ended at start with status {server.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.1)
    raise SystemExit("gunicorn did not start listening in time")


def drive(port: int, requests: int, concurrency: int) -> tuple[float, int]:
    """`requests` GETs over `concurrency` client threads, each on its own keep-alive connection;
    returns (seconds, responses with status 200)."""

    def client(share: int, offset: int) -> int:
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        ok = 0
        for number in range(offset, offset + share):
            path = "/items" if number % 10 == 0 else f"/items/sku{number % 200:03d}"
            connection.request("GET", path)
            response = connection.getresponse()
            response.read()
            ok += response.status == 200
        connection.close()
        return ok

    shares = [
        requests // concurrency + (1 if index < requests % concurrency else 0) for index in range(concurrency)
    ]
    offsets = [sum(shares[:index]) for index in range(concurrency)]
    started = time.perf_counter()
    with concurrent.futures.ThreadPoolExecutor(concurrency) as pool:
        answered = sum(pool.map(client, shares, offsets))
    return time.perf_counter() - started, answered


def serve_and_drive(arguments: argparse.Namespace, db: str | None) -> dict[str, Any]:
    port = free_port()
    environment = {**os.environ, "PYTHONPATH": str(HERE)}
    environment.pop("QUOR_BENCH_DB", None)
    if db is not None:
        environment["QUOR_BENCH_DB"] = db
    command = [
        sys.executable,
        "-m",
        "gunicorn",
        "--workers",
        str(arguments.workers),
        "--threads",
        str(arguments.threads),
        "--bind",
        f"127.0.0.1:{port}",
        "--log-level",
        "warning",
        "wsgi_app:application",
    ]
    server = subprocess.Popen(command, cwd=HERE, env=environment)
    try:
        wait_until_up(port, server)
        drive(port, min(200, arguments.requests), arguments.concurrency)  # warm every worker up
        seconds, answered = drive(port, arguments.requests, arguments.concurrency)
    finally:
        server.send_signal(signal.SIGTERM)
        server.wait(timeout=120)
    result: dict[str, Any] = {
        "requests": arguments.requests,
        "answered": answered,
        "seconds": seconds,
        "requests_per_second": arguments.requests / seconds,
    }
    if db is not None:
        with sqlite3.connect(db) as connection:
            result["traces"] = connection.execute("SELECT COUNT(*) FROM traces").fetchone()[0]
        connection.close()
    return result


def main(argv: list[str] | None = None) -> dict[str, Any]:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--requests", type=int, default=2000)
    parser.add_argument("--concurrency", type=int, default=8)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--rounds", type=int, default=3, help="plain and traced runs, alternated")
    parser.add_argument("--output", type=Path, default=None, help="also write the result as JSON")
    arguments = parser.parse_args(argv)
    plain: list[dict[str, Any]] = []
    traced: list[dict[str, Any]] = []
    with tempfile.TemporaryDirectory() as directory:
        for round_number in range(arguments.rounds):
            plain.append(serve_and_drive(arguments, None))
            traced.append(serve_and_drive(arguments, f"{directory}/traces-{round_number}.sqlite"))
    best_plain = max(run["requests_per_second"] for run in plain)
    best_traced = max(run["requests_per_second"] for run in traced)
    # Warm-up requests are traced too: every answered request, warm-up included, has its trace.
    warm_up = min(200, arguments.requests)
    lost = sum(run["requests"] + warm_up - run["traces"] for run in traced)
    report = {
        "plain": plain,
        "traced": traced,
        "plain_requests_per_second": best_plain,
        "traced_requests_per_second": best_traced,
        "traced_share_of_plain": best_traced / best_plain,
        "traces_lost": lost,
        "workers": arguments.workers,
        "threads": arguments.threads,
        "concurrency": arguments.concurrency,
    }
    print(
        f"WSGI (Flask under gunicorn, {arguments.workers} workers x {arguments.threads} threads, "
        f"{arguments.concurrency} clients, {arguments.requests} requests, best of {arguments.rounds}): "
        f"plain {best_plain:,.0f} req/s, with quor's middleware {best_traced:,.0f} req/s "
        f"({best_traced / best_plain:.0%} of plain); traces lost: {lost}"
    )
    if arguments.output is not None:
        arguments.output.parent.mkdir(parents=True, exist_ok=True)
        arguments.output.write_text(json.dumps(report, indent=2) + "\n")
    return report


if __name__ == "__main__":
    main()
