"""WSGI middleware: one trace per request.

    from quor.middleware import QuorMiddleware
    application = QuorMiddleware(application)

Each request is recorded on the thread that handles it, from the call of the application until
its response body has been produced, and saved as one trace whose source is "wsgi METHOD PATH".
The response is passed on untouched. Threads the application starts are not followed: a global
thread hook would mix concurrent requests, so "threading" is always off here.

This module is on the stack while requests are recorded, so its frames never appear in a trace.
"""

from __future__ import annotations

import logging
import os
from collections.abc import Callable, Iterable, Iterator
from typing import Any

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
        # A store that cannot take the traces fails the application's start, not every request.
        from quor import db

        db.prepare_store(self.settings.db, self.settings.busy_timeout)

    def __call__(self, environ: dict[str, Any], start_response: Callable[..., Any]) -> Iterable[bytes]:
        method = str(environ.get("REQUEST_METHOD", "GET"))
        path = str(environ.get("SCRIPT_NAME", "")) + str(environ.get("PATH_INFO", "")) or "/"
        profiler = Profiler.from_settings(self.settings, source=f"wsgi {method} {path}")
        environ["quor.trace_id"] = profiler.trace_id
        profiler.start()
        try:
            result = self.application(environ, start_response)
        except BaseException:
            _finish(profiler)
            raise
        if isinstance(result, (list, tuple)):
            # The body is complete already: end the trace now and hand back the very object,
            # so servers still see its length.
            _finish(profiler)
            return result
        return _TracedBody(result, profiler)


class _TracedBody:
    """A streamed response body: iterated under the request's profiler, which ends (and saves)
    when the server closes the body."""

    def __init__(self, body: Iterable[bytes], profiler: Profiler) -> None:
        self.body = body
        self.profiler = profiler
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
            _finish(self.profiler)


def _finish(profiler: Profiler) -> None:
    """Stop and save; a failed save is logged, never raised into the application's response."""
    try:
        profiler.stop()
    except Exception:
        logger.warning("quor: could not save the trace of this request to %s", profiler.db_path, exc_info=True)
