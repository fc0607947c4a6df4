"""The host profiler: the object the extension is registered with."""

from __future__ import annotations

import os
import threading
from pathlib import Path
from types import TracebackType
from typing import Any

from quor import _quor
from quor.utils import make_trace_id

DEFAULT_DB_PATH = Path(".quor") / "traces.sqlite"


class Profiler:
    """Carries the configuration the extension reads at registration and starts/stops tracing.

    Use it as a context manager: everything the current thread (and, with "threading" on, every
    thread started inside the block) runs is recorded; on exit the trace is saved to `db_path`.
    """

    def __init__(
        self,
        config: dict[str, Any] | None = None,
        *,
        db_path: str | os.PathLike[str] = DEFAULT_DB_PATH,
        source: str = "api",
        one_trace_per_test: bool = False,
        trace_id: str | None = None,
        save: bool = True,
    ) -> None:
        self.config: dict[str, Any] = dict(config or {})
        self.db_path = db_path
        self.source = source
        self.one_trace_per_test = one_trace_per_test
        self.trace_id = trace_id or make_trace_id()
        self.save = save
        self.native_profiler: Any = None

    def __call__(self, *args: Any, **kwargs: Any) -> None:
        """The extension only checks that a host profiler is callable."""

    def start(self) -> None:
        _quor.register_profiler(self)

    def stop(self) -> None:
        _quor.register_noop_profiler()
        if self.config.get("threading") is True:
            threading.setprofile(None)  # type: ignore[arg-type]
        if self.save and self.native_profiler is not None:
            self.native_profiler.save_request_in_db()

    def build_trace(self) -> bytes:
        return self.native_profiler.build_trace()

    def __enter__(self) -> Profiler:
        self.start()
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> None:
        self.stop()
