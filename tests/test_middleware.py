"""The WSGI middleware on the standard library's wsgiref server, with real HTTP requests: one
trace per request, saved when the request ends, named by method and path; responses untouched."""

from __future__ import annotations

import concurrent.futures
import sqlite3
import subprocess
import sys
import textwrap
import time
import urllib.error
import urllib.request
from pathlib import Path

import msgpack
import pytest
from conftest import stored_bytes

APP = """
    import threading

    def greet(name):
        return f"hello {name}"

    def chunk(number):
        return f"part{number};".encode()

    def slow(name):
        threading.Event().wait(0.2)
        return greet(name)

    def application(environ, start_response):
        path = environ["PATH_INFO"]
        if path == "/boom":
            raise RuntimeError("boom")
        if path == "/id":
            start_response("200 OK", [("Content-Type", "text/plain")])
            return [environ.get("quor.trace_id", "none").encode()]
        if path == "/stream":
            start_response("200 OK", [("Content-Type", "text/plain")])
            return (chunk(number) for number in range(3))
        text = slow(path[6:]) if path.startswith("/slow/") else greet(path.strip("/"))
        start_response("201 Created", [("Content-Type", "text/plain"), ("X-App", "yes")])
        return [text.encode()]
"""

SERVER = """
    import socketserver, sys
    from wsgiref.simple_server import WSGIServer, make_server

    import app
    from quor.middleware import QuorMiddleware

    class ThreadingServer(socketserver.ThreadingMixIn, WSGIServer):
        daemon_threads = True

    db = sys.argv[1]
    application = app.application if db == "plain" else QuorMiddleware(app.application, db=db)
    server = make_server("127.0.0.1", 0, application, server_class=ThreadingServer)
    print(server.server_port, flush=True)
    server.serve_forever()
"""


@pytest.fixture
def serve(tmp_path):
    (tmp_path / "app.py").write_text(textwrap.dedent(APP))
    (tmp_path / "server.py").write_text(textwrap.dedent(SERVER))
    processes = []

    def start(db: str) -> str:
        process = subprocess.Popen([sys.executable, "server.py", db], cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        processes.append(process)
        port = process.stdout.readline().strip()
        assert port, process.stderr.read()
        return f"http://127.0.0.1:{port}"

    yield start
    for process in processes:
        process.terminate()
        process.communicate(timeout=10)


def fetch(url: str) -> tuple[int, dict[str, str], bytes]:
    try:
        with urllib.request.urlopen(url, timeout=10) as response:
            return response.status, dict(response.headers), response.read()
    except urllib.error.HTTPError as error:
        return error.code, dict(error.headers), error.read()


def wait_for_traces(db: Path, count: int) -> dict[str, tuple[str, list[dict]]]:
    """Stored traces (source, frame records of the app) once `count` of them exist."""
    deadline = time.monotonic() + 10
    while True:
        if db.exists():
            with sqlite3.connect(db) as connection:
                rows = connection.execute("SELECT t.id, t.source, d.msgpack, d.encoding FROM traces t JOIN documents d ON d.trace_id = t.id ORDER BY t.created_at, d.seq").fetchall()
            if len({row[0] for row in rows}) >= count or time.monotonic() > deadline:
                break
        elif time.monotonic() > deadline:
            return {}
        time.sleep(0.05)
    traces: dict[str, tuple[str, list[dict]]] = {}
    for trace_id, source, blob, encoding in rows:
        document = msgpack.unpackb(stored_bytes(blob, encoding), raw=False, strict_map_key=False)
        records = [r for r in document["frames_of_interest"] if r.get("type") == "frame" and r["path"].startswith("app.py")]
        traces.setdefault(trace_id, (source, []))[1].extend(records)
    return traces


def names(records: list[dict]) -> list[tuple[str, str]]:
    return [(r["event"], r["co_name"]) for r in records]


def without_date(headers: dict[str, str]) -> dict[str, str]:
    return {key: value for key, value in headers.items() if key != "Date"}


def test_each_request_is_one_trace_and_the_response_is_unchanged(serve, tmp_path):
    plain, traced = serve("plain"), serve(str(tmp_path / "t.sqlite"))
    for path in ("/ada", "/stream", "/boom"):
        expected, got = fetch(plain + path), fetch(traced + path)
        assert (got[0], without_date(got[1]), got[2]) == (expected[0], without_date(expected[1]), expected[2])
    assert fetch(traced + "/ada")[2] == b"hello ada"

    traces = list(wait_for_traces(tmp_path / "t.sqlite", 4).values())
    assert [source for source, _ in traces] == ["wsgi GET /ada", "wsgi GET /stream", "wsgi GET /boom", "wsgi GET /ada"]
    assert names(traces[0][1]) == [("call", "application"), ("call", "greet"), ("return", "greet"), ("return", "application")]
    greet_return = traces[0][1][2]
    assert greet_return["arg"] == "hello ada"
    # The streamed body is produced while the server iterates it, still inside the request's trace.
    assert [r["arg"] for r in traces[1][1] if r["co_name"] == "chunk" and r["event"] == "return"] == [b"part0;", b"part1;", b"part2;"]
    assert names(traces[2][1]) == [("call", "application"), ("return", "application")]


def test_concurrent_requests_keep_their_own_traces(serve, tmp_path):
    traced = serve(str(tmp_path / "t.sqlite"))
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        bodies = list(pool.map(lambda name: fetch(f"{traced}/slow/{name}")[2], ["a", "b", "c", "d"]))
    assert bodies == [b"hello a", b"hello b", b"hello c", b"hello d"]
    traces = wait_for_traces(tmp_path / "t.sqlite", 4)
    assert sorted(source for source, _ in traces.values()) == [f"wsgi GET /slow/{name}" for name in "abcd"]
    for source, records in traces.values():
        name = source.rsplit("/", 1)[1]
        assert [r["arg"] for r in records if r["co_name"] == "greet" and r["event"] == "return"] == [f"hello {name}"]
        assert len({r["thread_native_id"] for r in records}) == 1


def test_a_failed_save_does_not_change_the_response(serve, tmp_path):
    traced = serve(str(tmp_path / "blocker" / "t.sqlite"))
    (tmp_path / "blocker").write_text("a file where the database directory should be")
    status, headers, body = fetch(traced + "/ada")
    assert (status, headers["X-App"], body) == (201, "yes", b"hello ada")


def test_the_application_can_read_its_request_trace_id(serve, tmp_path):
    traced = serve(str(tmp_path / "t.sqlite"))
    trace_id = fetch(traced + "/id")[2].decode()
    assert list(wait_for_traces(tmp_path / "t.sqlite", 1)) == [trace_id]
