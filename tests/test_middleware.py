"""The middlewares with real HTTP requests to real servers on 127.0.0.1: the WSGI middleware on
the standard library's wsgiref server and on waitress with Flask, the ASGI middleware with
Starlette on uvicorn, the Django middleware on waitress. One trace per request, saved when the
request ends, named by method and path; responses untouched; no thread left profiled."""

from __future__ import annotations

import concurrent.futures
import json
import subprocess
import sys
import textwrap
import time
import urllib.error
import urllib.request
from pathlib import Path

import msgpack
import pytest
from conftest import sqlite_connection, stored_bytes

from quor import _quor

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
        if path == "/file":
            start_response("200 OK", [("Content-Type", "text/plain")])
            return environ["wsgi.file_wrapper"](open(__file__, "rb"))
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

WAITRESS_SERVER = """
    import sys
    import waitress

    import app
    from quor.middleware import QuorMiddleware

    db = sys.argv[1]
    application = app.application if db == "plain" else QuorMiddleware(app.application, db=db)
    server = waitress.create_server(application, host="127.0.0.1", port=0, threads=2)
    print(server.effective_port, flush=True)
    server.run()
"""


@pytest.fixture
def serve(tmp_path):
    """Start a server script (by default the wsgiref one) that prints its port; stopped after the test."""
    (tmp_path / "app.py").write_text(textwrap.dedent(APP))
    processes = []

    def start(db: str, server: str = SERVER) -> str:
        script = tmp_path / f"server{len(processes)}.py"
        script.write_text(textwrap.dedent(server))
        process = subprocess.Popen(
            [sys.executable, script.name, db],
            cwd=tmp_path,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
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


def wait_for_traces(db: Path, count: int, module: str = "app.py") -> dict[str, tuple[str, list[dict]]]:
    """Stored traces (source, frame records of `module`) once `count` of them exist."""
    deadline = time.monotonic() + 10
    while True:
        if db.exists():
            with sqlite_connection(db) as connection:
                rows = connection.execute(
                    "SELECT t.id, t.source, d.msgpack, d.encoding FROM traces t"
                    " JOIN documents d ON d.trace_id = t.id ORDER BY t.created_at, d.seq"
                ).fetchall()
            if len({row[0] for row in rows}) >= count or time.monotonic() > deadline:
                break
        elif time.monotonic() > deadline:
            return {}
        time.sleep(0.05)
    traces: dict[str, tuple[str, list[dict]]] = {}
    for trace_id, source, blob, encoding in rows:
        document = msgpack.unpackb(stored_bytes(blob, encoding), raw=False, strict_map_key=False)
        records = [
            r
            for r in document["frames_of_interest"]
            if r.get("type") == "frame" and r["path"].startswith(module)
        ]
        traces.setdefault(trace_id, (source, []))[1].extend(records)
    return traces


def by_source(traces: dict[str, tuple[str, list[dict]]]) -> dict[str, list[list[dict]]]:
    """Records of each trace, grouped by source: a streamed body's trace is saved when the server
    closes it, possibly after the client has sent its next request."""
    grouped: dict[str, list[list[dict]]] = {}
    for source, records in traces.values():
        grouped.setdefault(source, []).append(records)
    return grouped


def names(records: list[dict]) -> list[tuple[str, str]]:
    return [(r["event"], r["co_name"]) for r in records]


def without_date(headers: dict[str, str]) -> dict[str, str]:
    return {key: value for key, value in headers.items() if key != "Date"}


@pytest.mark.parametrize("server", [SERVER, WAITRESS_SERVER], ids=["wsgiref", "waitress"])
def test_each_request_is_one_trace_and_the_response_is_unchanged(serve, tmp_path, server):
    plain, traced = serve("plain", server), serve(str(tmp_path / "t.sqlite"), server)
    # A file wrapper's body must reach the server as is: waitress sends it with its length.
    for path in ("/ada", "/stream", "/boom", "/file"):
        expected, got = fetch(plain + path), fetch(traced + path)
        assert (got[0], without_date(got[1]), got[2]) == (expected[0], without_date(expected[1]), expected[2])
    assert fetch(traced + "/ada")[2] == b"hello ada"

    traces = by_source(wait_for_traces(tmp_path / "t.sqlite", 5))
    assert {source: len(found) for source, found in traces.items()} == {
        "wsgi GET /ada": 2,
        "wsgi GET /stream": 1,
        "wsgi GET /boom": 1,
        "wsgi GET /file": 1,
    }
    for records in traces["wsgi GET /ada"]:
        assert names(records) == [
            ("call", "application"),
            ("call", "greet"),
            ("return", "greet"),
            ("return", "application"),
        ]
        assert records[2]["arg"] == "hello ada"
    # The streamed body is produced while the server iterates it, still inside the request's trace.
    [stream] = traces["wsgi GET /stream"]
    assert [r["arg"] for r in stream if r["co_name"] == "chunk" and r["event"] == "return"] == [
        b"part0;",
        b"part1;",
        b"part2;",
    ]
    assert names(traces["wsgi GET /boom"][0]) == [("call", "application"), ("return", "application")]


def test_concurrent_requests_keep_their_own_traces(serve, tmp_path):
    traced = serve(str(tmp_path / "t.sqlite"))
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        bodies = list(pool.map(lambda name: fetch(f"{traced}/slow/{name}")[2], ["a", "b", "c", "d"]))
    assert bodies == [b"hello a", b"hello b", b"hello c", b"hello d"]
    traces = wait_for_traces(tmp_path / "t.sqlite", 4)
    assert sorted(source for source, _ in traces.values()) == [f"wsgi GET /slow/{name}" for name in "abcd"]
    for source, records in traces.values():
        name = source.rsplit("/", 1)[1]
        assert [r["arg"] for r in records if r["co_name"] == "greet" and r["event"] == "return"] == [
            f"hello {name}"
        ]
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


# Streamed bodies that the caller does not close as a server would. Each scenario runs in a fresh
# interpreter: one streamed request handled the scenario's way, then a plain one on the same thread.
DRIVER = """
    import concurrent.futures, json, sys
    from wsgiref.util import setup_testing_defaults

    import app
    from quor.middleware import QuorMiddleware

    middleware = QuorMiddleware(app.application, db="t.sqlite")
    pool = concurrent.futures.ThreadPoolExecutor(1)

    def request(path):
        environ = {"PATH_INFO": path}
        setup_testing_defaults(environ)
        return middleware(environ, lambda status, headers: None)

    def never_closed():
        return b"".join(request("/stream"))

    def closed_on_another_thread():
        body = request("/stream")
        data = b"".join(body)
        pool.submit(body.close).result()
        return data

    def served_on_another_thread():
        body = request("/stream")
        return pool.submit(lambda: b"".join(body) + (body.close() or b"")).result()

    def released_half_read():
        return next(request("/stream"))

    # The program's own profile function, if it has one, is what each request hands back.
    seen = []
    def own(frame, event, arg):
        seen.append((event, frame.f_code.co_name))
    if sys.argv[2] != "own":
        own = None
    sys.setprofile(own)
    streamed = globals()[sys.argv[1]]()
    after_streamed = sys.getprofile() is own
    plain = b"".join(request("/ada"))
    after_plain = sys.getprofile() is own
    app.greet("after the requests")
    sys.setprofile(None)
    greets = seen.count(("call", "greet"))
    print(json.dumps([streamed.decode(), plain.decode(), after_streamed, after_plain, greets]))
"""


@pytest.mark.parametrize(
    ("scenario", "chunks", "profile"),
    [
        ("never_closed", 3, "none"),
        ("closed_on_another_thread", 3, "none"),
        ("served_on_another_thread", 3, "none"),
        ("released_half_read", 1, "none"),
        ("closed_on_another_thread", 3, "own"),
    ],
)
def test_a_streamed_body_however_it_ends_gives_its_trace_and_leaves_no_thread_profiled(
    tmp_path, scenario, chunks, profile
):
    (tmp_path / "app.py").write_text(textwrap.dedent(APP))
    (tmp_path / "driver.py").write_text(textwrap.dedent(DRIVER))
    result = subprocess.run(
        [sys.executable, "driver.py", scenario, profile],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    expected_body = "".join(f"part{number};" for number in range(chunks))
    # The program's own profile function is back after each request and sees the program's calls
    # after them (one greet), none of those quor recorded during the requests through the profile
    # hook; through the monitoring API it is never taken over and sees the request's greet too.
    greets = (2 if _quor._monitoring_backend() else 1) if profile == "own" else 0
    assert json.loads(result.stdout) == [expected_body, "hello ada", True, True, greets]

    traces = list(wait_for_traces(tmp_path / "t.sqlite", 2).values())
    assert [source for source, _ in traces] == ["wsgi GET /stream", "wsgi GET /ada"]
    assert [r["arg"] for r in traces[0][1] if r["co_name"] == "chunk" and r["event"] == "return"] == [
        f"part{n};".encode() for n in range(chunks)
    ]
    assert names(traces[1][1]) == [
        ("call", "application"),
        ("call", "greet"),
        ("return", "greet"),
        ("return", "application"),
    ]


FLASK_SERVER = """
    import sys
    import flask, waitress

    from quor.middleware import QuorMiddleware

    def greet(name):
        return f"hello {name}"

    def chunk(number):
        return f"part{number};"

    app = flask.Flask(__name__)

    @app.route("/hello/<name>")
    def hello(name):
        return greet(name)

    @app.route("/stream")
    def stream():
        return flask.Response(chunk(number) for number in range(3))

    app.wsgi_app = QuorMiddleware(app.wsgi_app, db=sys.argv[1])
    server = waitress.create_server(app, host="127.0.0.1", port=0, threads=2)
    print(server.effective_port, flush=True)
    server.run()
"""

STARLETTE_SERVER = """
    import asyncio, contextlib, socket, sys
    import uvicorn
    from starlette.applications import Starlette
    from starlette.responses import PlainTextResponse
    from starlette.routing import Route

    from quor.middleware import QuorASGIMiddleware

    def greet(name):
        return f"hello {name}"

    def finish(text):
        return text + "!"

    async def slow(request):
        text = greet(request.path_params["name"])
        await asyncio.sleep(0.2)  # the other requests run their steps meanwhile
        return PlainTextResponse(finish(text), headers={"X-Trace": request.scope["quor.trace_id"]})

    async def idle(request):
        # Runs on the event loop outside any request's step: no profile function may be left there.
        seen = []
        asyncio.get_running_loop().call_soon(lambda: seen.append(repr(sys.getprofile())))
        await asyncio.sleep(0.05)
        return PlainTextResponse(seen[0])

    @contextlib.asynccontextmanager
    async def lifespan(app):
        yield

    routes = [Route("/slow/{name}", slow), Route("/idle", idle)]
    app = QuorASGIMiddleware(Starlette(routes=routes, lifespan=lifespan), db=sys.argv[1])
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen()  # requests sent before uvicorn is up wait in the backlog
    print(listener.getsockname()[1], flush=True)
    uvicorn.Server(uvicorn.Config(app, lifespan="on", log_level="warning")).run(sockets=[listener])
"""

DJANGO_SERVER = """
    import sys
    from django.conf import settings

    settings.configure(
        DEBUG=False,
        SECRET_KEY="test only",
        ALLOWED_HOSTS=["127.0.0.1"],
        ROOT_URLCONF=__name__,
        MIDDLEWARE=["quor.middleware.QuorDjangoMiddleware"],
        QUOR={"db": sys.argv[1]},
    )

    import django, waitress
    from django.core.wsgi import get_wsgi_application
    from django.http import HttpResponse, StreamingHttpResponse
    from django.urls import path

    def greet(name):
        return f"hello {name}"

    def chunk(number):
        return f"part{number};"

    def hello(request, name):
        return HttpResponse(greet(name))

    def stream(request):
        return StreamingHttpResponse(chunk(number) for number in range(3))

    urlpatterns = [path("hello/<name>", hello), path("stream", stream)]
    django.setup()
    server = waitress.create_server(get_wsgi_application(), host="127.0.0.1", port=0, threads=2)
    print(server.effective_port, flush=True)
    server.run()
"""


@pytest.mark.parametrize(
    ("server", "module", "source"),
    [(FLASK_SERVER, "server0.py", "wsgi"), (DJANGO_SERVER, "server0.py", "django")],
    ids=["flask-waitress", "django-waitress"],
)
def test_wsgi_frameworks_on_a_real_server(serve, tmp_path, server, module, source):
    traced = serve(str(tmp_path / "t.sqlite"), server)
    for _ in range(2):  # the second round shows no request joins a trace left over by the first
        assert fetch(traced + "/hello/ada")[2] == b"hello ada"
        assert fetch(traced + "/stream")[2] == b"part0;part1;part2;"
    traces = by_source(wait_for_traces(tmp_path / "t.sqlite", 4, module))
    assert sorted(traces) == [f"{source} GET /hello/ada", f"{source} GET /stream"]
    for hello, stream in zip(
        traces[f"{source} GET /hello/ada"], traces[f"{source} GET /stream"], strict=True
    ):
        assert [r["arg"] for r in hello if r["co_name"] == "greet" and r["event"] == "return"] == [
            "hello ada"
        ]
        assert [r["arg"] for r in stream if r["co_name"] == "chunk" and r["event"] == "return"] == [
            "part0;",
            "part1;",
            "part2;",
        ]


def test_asgi_interleaved_requests_keep_their_own_traces(serve, tmp_path):
    traced = serve(str(tmp_path / "t.sqlite"), STARLETTE_SERVER)
    names_sent = ["a", "b", "c", "d"]
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        responses = list(pool.map(lambda name: fetch(f"{traced}/slow/{name}"), names_sent))
    assert [body for _, _, body in responses] == [f"hello {name}!".encode() for name in names_sent]
    assert fetch(traced + "/idle")[2] == b"None"

    traces = wait_for_traces(tmp_path / "t.sqlite", 5, "server0.py")
    by_source = {source: (trace_id, records) for trace_id, (source, records) in traces.items()}
    assert sorted(by_source) == ["asgi GET /idle"] + [f"asgi GET /slow/{name}" for name in names_sent]
    for (_, headers, _), name in zip(responses, names_sent):
        trace_id, records = by_source[f"asgi GET /slow/{name}"]
        assert {key.lower(): value for key, value in headers.items()}["x-trace"] == trace_id
        # Only this request's own steps: its endpoint entered and resumed once, its own values.
        assert [(r["event"], r["co_name"]) for r in records] == [
            ("call", "slow"),
            ("call", "greet"),
            ("return", "greet"),
            ("return", "slow"),
            ("call", "slow"),
            ("call", "finish"),
            ("return", "finish"),
            ("return", "slow"),
        ]
        assert [
            r["arg"] for r in records if r["co_name"] in ("greet", "finish") and r["event"] == "return"
        ] == [f"hello {name}", f"hello {name}!"]
    # The loop callback ran outside every request's steps, so no trace holds it.
    assert all(r["co_name"] != "<lambda>" for _, records in traces.values() for r in records)


def test_a_hostile_request_path_is_printed_escaped(serve, tmp_path):
    traced = serve(str(tmp_path / "t.sqlite"))
    fetch(traced + "/%1b]0;OWNED%07%1b[2Jhello")
    wait_for_traces(tmp_path / "t.sqlite", 1)
    listing = subprocess.run(
        [sys.executable, "-m", "quor", "traces", "list", "--db", "t.sqlite"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert "wsgi GET /\\x1b]0;OWNED\\x07\\x1b[2Jhello" in listing.stdout
    assert "\x1b" not in listing.stdout and "\x07" not in listing.stdout


def status_app(status: str, streamed: bool = False, fail: bool = False):
    def app(environ, start_response):
        if fail:
            raise RuntimeError("broken handler")
        start_response(status, [("Content-Type", "text/plain")])
        body = [b"a", b"b"]
        return iter(body) if streamed else body

    return app


@pytest.mark.parametrize(
    "app, outcome",
    [
        (status_app("200 OK"), "200"),
        (status_app("404 Not Found", streamed=True), "404"),
        (status_app("200 OK", fail=True), "error"),
    ],
)
def test_list_shows_the_request_line_status_and_duration(tmp_path, app, outcome):
    from quor import db
    from quor.middleware import QuorMiddleware

    wrapped = QuorMiddleware(app, db=tmp_path / "t.sqlite")
    environ = {"REQUEST_METHOD": "GET", "PATH_INFO": "/orders/7", "QUERY_STRING": "page=2"}
    try:
        body = wrapped(environ, lambda status, headers, *rest: None)
        b"".join(body)
        getattr(body, "close", lambda: None)()
    except RuntimeError:
        pass
    [summary] = db.list_traces(tmp_path / "t.sqlite")
    assert (summary.source, summary.label, summary.outcome) == (
        "wsgi GET /orders/7",
        "wsgi GET /orders/7?page=2",
        outcome,
    )
    assert summary.duration is not None and 0 < summary.duration < 60
