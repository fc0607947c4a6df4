"""WSGI middleware: one trace per request.

    from quor.middleware import QuorMiddleware
    application = QuorMiddleware(application)

Each request is recorded on the thread that handles it, from the call of the application until
its response body has been produced, and saved as one trace whose source is "wsgi METHOD PATH",
with the request line, the response's status code and the request's duration beside it (what
`quor traces list` shows).
The response is passed on untouched. Threads the application starts are not followed: a global
thread hook would mix concurrent requests, so "threading" is always off here.

This module is on the stack while requests are recorded, so its frames never appear in a trace.
"""

from __future__ import annotations

import logging
import os
import time
from collections.abc import Callable, Iterable, Iterator
from typing import Any

from quor import db
from quor.config import Settings, load_settings
from quor.profiler import Profiler

logger = logging.getLogger("quor")

WSGIApplication = Callable[[dict[str, Any], Callable[..., Any]], Iterable[bytes]]


class QuorMiddleware:
    """Wraps a WSGI application so that every request it serves is stored as one trace."""

    def __init__(
        self,
        application: WSGIApplication,
        *,
        db: str | os.PathLike[str] | None = None,
        settings: Settings | None = None,
        **options: Any,
    ) -> None:
        overrides = dict(options)
        if db is not None:
            overrides["db"] = db
        if settings is None:
            settings = load_settings(overrides=overrides)
        elif overrides:
            settings = settings.replace(overrides)
        self.application = application
        self.settings = settings.replace({"threading": False})

    def __call__(self, environ: dict[str, Any], start_response: Callable[..., Any]) -> Iterable[bytes]:
        method = str(environ.get("REQUEST_METHOD", "GET"))
        path = str(environ.get("SCRIPT_NAME", "")) + str(environ.get("PATH_INFO", "")) or "/"
        query = str(environ.get("QUERY_STRING", ""))
        request = _Request(f"{method} {path}" + (f"?{query}" if query else ""), time.perf_counter())
        profiler = Profiler.from_settings(self.settings, source=f"wsgi {method} {path}")
        environ["quor.trace_id"] = profiler.trace_id

        def record_status(status: str, headers: Any, *exc_info: Any) -> Any:
            request.status = str(status).split(" ", 1)[0]
            return start_response(status, headers, *exc_info)

        profiler.start()
        try:
            result = self.application(environ, record_status)
        except BaseException:
            request.status = request.status or "error"
            _finish(profiler, request)
            raise
        if isinstance(result, (list, tuple)):
            # The body is complete already: end the trace now and hand back the very object,
            # so servers still see its length.
            _finish(profiler, request)
            return result
        return _TracedBody(result, profiler, request)


class _Request:
    def __init__(self, line: str, started: float) -> None:
        self.line = line
        self.started = started
        self.status: str | None = None


class _TracedBody:
    """A streamed response body: iterated under the request's profiler, which ends (and saves)
    when the server closes the body."""

    def __init__(self, body: Iterable[bytes], profiler: Profiler, request: _Request) -> None:
        self.body = body
        self.profiler = profiler
        self.request = request
        self.iterator: Iterator[bytes] | None = None

    def __iter__(self) -> Iterator[bytes]:
        return self

    def __next__(self) -> bytes:
        if self.iterator is None:
            self.iterator = iter(self.body)
        return next(self.iterator)

    def close(self) -> None:
        try:
            close = getattr(self.body, "close", None)
            if close is not None:
                close()
        finally:
            _finish(self.profiler, self.request)


def _finish(profiler: Profiler, request: _Request) -> None:
    """Stop and save, then note the request's outcome; a failure is logged, never raised into
    the application's response."""
    duration = time.perf_counter() - request.started
    own_trace = profiler.joined is None  # a request traced inside another trace is part of that one
    try:
        profiler.stop()
        if own_trace:
            timeout = profiler.config.get("sqlite_busy_timeout", 60)
            db.set_outcome(profiler.db_path, profiler.trace_id, db.Outcome(request.line, request.status, duration), timeout=timeout)
    except Exception:
        logger.warning("quor: could not save the trace of this request to %s", profiler.db_path, exc_info=True)
