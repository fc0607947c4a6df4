"""Web middlewares: one trace per request, for WSGI, ASGI and Django applications.

    from quor.middleware import QuorMiddleware, QuorASGIMiddleware
    application = QuorMiddleware(application)          # WSGI
    app = QuorASGIMiddleware(app)                      # ASGI (Starlette, FastAPI, ...)
    MIDDLEWARE = ["quor.middleware.QuorDjangoMiddleware", ...]   # Django settings

A request is recorded in steps, each on the thread that runs it: the call of the application, then
(WSGI) each chunk of a streamed body and its close, or (ASGI) each step of the request's own
coroutine. Between steps no thread is hooked for the request, so a thread never stays profiled after
its step, whoever closes the body and wherever; a step leaves the thread's profile function exactly
as it found it. The trace is saved once, when the request ends: the application returned a complete
body, or the body was closed, or (never closed) it was released. Threads and tasks the application
starts are not followed: a global hook would mix concurrent requests, so "threading" is off here.

Beside each trace the request's line (with its query string), its response's status code and its
duration are stored, which `quor traces list` shows.

A request that arrives on a thread where a quor trace is already recording (`quor run`, an enclosing
`quor.trace()`) joins that trace instead, as every trace started inside another does.

This module is on the stack while requests are recorded, so its frames never appear in a trace.
"""

from __future__ import annotations

import os
import time
import weakref
from collections.abc import Awaitable, Callable, Iterable, Iterator, MutableMapping
from typing import Any

from quor import db
from quor.config import Settings, load_settings
from quor.profiler import Profiler, _RecordedSteps, _Recording

WSGIApplication = Callable[[dict[str, Any], Callable[..., Any]], Iterable[bytes]]
ASGIApplication = Callable[
    [MutableMapping[str, Any], Callable[[], Awaitable[Any]], Callable[[Any], Awaitable[None]]],
    Awaitable[None],
]


class _Request(_Recording):
    """A request's recording, which also notes how the request ended."""

    def __init__(self, settings: Settings, source: str, query: str = "") -> None:
        super().__init__(Profiler.from_settings(settings, source=source))
        self.request_line = source + (f"?{query}" if query else "")
        self.status: str | None = None  # the response's status code, once it is known
        self.started = time.perf_counter()
        self._noted = False

    def finish(self) -> None:
        duration = time.perf_counter() - self.started
        super().finish()
        if self._noted or self.joined is not None:  # a joined request is part of another trace
            return
        self._noted = True
        try:
            outcome = db.Outcome(self.request_line, self.status, duration)
            db.set_outcome(
                self.profiler.db_path,
                self.trace_id,
                outcome,
                timeout=self.profiler.config.get("sqlite_busy_timeout", 60),
            )
        except Exception:
            pass  # the trace itself could not be saved: `finish` has said so


class _RecordedBody:
    """A streamed body: each chunk is produced under the request's recording, on the thread that
    asks for it. The trace is saved when the body is closed, from any thread; a body that is never
    closed (a caller that only joins the chunks) is saved when it is released, at the latest when
    the interpreter exits."""

    def __init__(self, body: Iterable[bytes], recording: _Request) -> None:
        self.body = body
        self.recording = recording
        self.iterator: Iterator[bytes] | None = None
        self._finish = weakref.finalize(self, recording.finish)

    def __iter__(self) -> Iterator[bytes]:
        return self

    def __next__(self) -> bytes:
        return self.recording.run(self._next)

    def _next(self) -> bytes:
        if self.iterator is None:
            self.iterator = iter(self.body)
        return next(self.iterator)

    def close(self) -> None:
        try:
            close = getattr(self.body, "close", None)
            if close is not None:
                self.recording.run(close)
        finally:
            self._finish()


class _ApplicationWrapper:
    """Holds the wrapped application and the settings its requests are recorded with: those of
    pyproject.toml, then `settings`, then `db` and the other keyword arguments."""

    def __init__(
        self,
        application: Any,
        *,
        db: str | os.PathLike[str] | None = None,
        settings: Settings | None = None,
        **options: Any,
    ) -> None:
        self.application = application
        overrides = dict(options)
        if db is not None:
            overrides["db"] = db
        if settings is None:
            settings = load_settings(overrides=overrides)
        elif overrides:
            settings = settings.replace(overrides)
        self.settings = settings.replace({"threading": False})
        # A store that cannot take the traces fails the application's start, not every request.
        from quor import db as store

        store.prepare_store(self.settings.db, self.settings.busy_timeout)


class QuorMiddleware(_ApplicationWrapper):
    """Wraps a WSGI application so that every request it serves is stored as one trace whose
    source is "wsgi METHOD PATH"; the request's trace id is in environ["quor.trace_id"]."""

    application: WSGIApplication

    def __call__(self, environ: dict[str, Any], start_response: Callable[..., Any]) -> Iterable[bytes]:
        method = str(environ.get("REQUEST_METHOD", "GET"))
        path = str(environ.get("SCRIPT_NAME", "")) + str(environ.get("PATH_INFO", "")) or "/"
        recording = _Request(self.settings, f"wsgi {method} {path}", str(environ.get("QUERY_STRING", "")))
        environ["quor.trace_id"] = recording.trace_id

        def start_and_note_status(status: str, headers: Any, *exc_info: Any) -> Any:
            recording.status = str(status).split(" ", 1)[0]
            return start_response(status, headers, *exc_info)

        try:
            result: Iterable[bytes] = recording.run(self.application, environ, start_and_note_status)
        except BaseException:
            recording.status = recording.status or "error"
            recording.finish()
            raise
        file_wrapper = environ.get("wsgi.file_wrapper")
        if isinstance(result, (list, tuple)) or (
            isinstance(file_wrapper, type) and isinstance(result, file_wrapper)
        ):
            # The body is complete already, or a file the server sends itself: end the trace now
            # and hand back the very object, so servers still see its length or its file.
            recording.finish()
            return result
        return _RecordedBody(result, recording)


class QuorASGIMiddleware(_ApplicationWrapper):
    """Wraps an ASGI application so that every HTTP request it serves is stored as one trace whose
    source is "asgi METHOD PATH"; the request's trace id is in scope["quor.trace_id"]. Other
    connections (lifespan, websockets) pass through unrecorded.

    Concurrent requests share the event loop's thread; each trace holds only what runs in its own
    request's task (the application's coroutine, the awaits it makes on that task), never another
    request's steps. Work the request hands to other tasks or to a thread pool is not recorded."""

    application: ASGIApplication

    async def __call__(
        self,
        scope: MutableMapping[str, Any],
        receive: Callable[[], Awaitable[Any]],
        send: Callable[[Any], Awaitable[None]],
    ) -> None:
        if scope.get("type") != "http":
            await self.application(scope, receive, send)
            return
        path = str(scope.get("root_path", "")) + str(scope.get("path", "")) or "/"
        query = bytes(scope.get("query_string") or b"").decode("latin-1")
        recording = _Request(self.settings, f"asgi {scope.get('method', 'GET')} {path}", query)
        scope = {**scope, "quor.trace_id": recording.trace_id}

        async def send_and_note_status(message: Any) -> None:
            if isinstance(message, dict) and message.get("type") == "http.response.start":
                recording.status = str(message.get("status"))
            await send(message)

        try:
            awaitable = recording.run(self.application, scope, receive, send_and_note_status)
            await _RecordedSteps(awaitable.__await__(), recording)
        finally:
            recording.finish()


class QuorDjangoMiddleware(_ApplicationWrapper):
    """Django middleware: every request is stored as one trace whose source is
    "django METHOD PATH"; `request.quor_trace_id` holds its trace id. List it first in MIDDLEWARE
    so that the other middlewares are recorded too. Settings come from pyproject.toml and the
    optional Django setting QUOR (a dict such as {"db": "traces/web.sqlite"})."""

    sync_capable = True
    async_capable = False

    def __init__(self, get_response: Callable[[Any], Any]) -> None:
        from django.conf import settings as django_settings

        super().__init__(get_response, **dict(getattr(django_settings, "QUOR", None) or {}))

    def __call__(self, request: Any) -> Any:
        query = str(request.META.get("QUERY_STRING", ""))
        recording = _Request(self.settings, f"django {request.method} {request.path}", query)
        request.quor_trace_id = recording.trace_id
        try:
            response = recording.run(self.application, request)  # the rest of Django's chain
        except BaseException:
            recording.status = "error"
            recording.finish()
            raise
        recording.status = str(getattr(response, "status_code", "")) or None
        if getattr(response, "streaming", False) and not getattr(response, "is_async", False):
            # Produced while the server sends it; Django closes it with the response.
            response.streaming_content = _RecordedBody(response.streaming_content, recording)
        else:
            recording.finish()
        return response
