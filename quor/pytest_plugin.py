"""pytest integration: `pytest --quor` stores one trace per test.

The whole session is profiled in one-trace-per-test mode. Two hooks of `QuorTestTracer` are the
test markers: the extension turns the call of `pytest_runtest_logstart` into a "start_test" event
and that of `pytest_runtest_logfinish` into an "end_test" event (see `quor.plugins`), each carrying
the test's node id as "test_id". pytest calls them around each test's set-up, call and tear-down,
so a test's trace holds exactly those, including threads the test starts; the end marker saves it.
Whatever runs between two tests (collection, the reporting of results) is dropped.
"""

from __future__ import annotations

from pathlib import Path
from typing import Any

import pytest

from quor import _quor
from quor.profiler import announce_takeover
from quor.utils import make_trace_id

DEFAULT_DB_PATH = Path(".quor") / "traces.sqlite"


def pytest_addoption(parser: pytest.Parser) -> None:
    group = parser.getgroup("quor")
    group.addoption("--quor", action="store_true", default=False, help="store a quor trace of every test")
    group.addoption(
        "--quor-db",
        metavar="PATH",
        default=None,
        help=f"SQLite database the traces go to (default: {DEFAULT_DB_PATH} under the rootdir)",
    )


def pytest_configure(config: pytest.Config) -> None:
    if not config.getoption("quor"):
        return
    chosen = config.getoption("quor_db")
    db_path = Path(config.invocation_params.dir, chosen) if chosen else config.rootpath / DEFAULT_DB_PATH
    config.pluginmanager.register(QuorTestTracer(db_path.resolve()), "quor-test-tracer")


class HostProfiler:
    """What the extension reads at registration (and keeps as `native_profiler`)."""

    def __init__(self, db_path: Path) -> None:
        # Threads a test starts belong to its trace. The unittest markers stay off: pytest runs
        # unittest test cases inside its own markers, and nested markers would split a test.
        self.config: dict[str, Any] = {"threading": True, "builtin_plugins": ["pytest"]}
        self.db_path = str(db_path)
        self.source = "pytest"
        self.one_trace_per_test = True
        self.trace_id = make_trace_id()
        self.native_profiler: Any = None

    def __call__(self, *args: Any) -> None:
        """The extension only requires the host profiler to be callable."""


class QuorTestTracer:
    """Profiles the session from its start to its end; registered only with `--quor`."""

    def __init__(self, db_path: Path) -> None:
        self.db_path = db_path
        self.host: HostProfiler | None = None
        self.running_test: str | None = None

    @pytest.hookimpl(tryfirst=True)
    def pytest_sessionstart(self, session: pytest.Session) -> None:
        self.host = HostProfiler(self.db_path)
        announce_takeover(self.host.trace_id)
        _quor.register_profiler(self.host)

    @pytest.hookimpl(tryfirst=True)
    def pytest_runtest_logstart(self, nodeid: str, location: tuple[str, int | None, str]) -> None:
        # The call itself is the start marker; tryfirst puts it before every other plugin's work.
        self.running_test = nodeid

    @pytest.hookimpl(trylast=True)
    def pytest_runtest_logfinish(self, nodeid: str, location: tuple[str, int | None, str]) -> None:
        # The call itself is the end marker, and saves the test's trace.
        self.running_test = None

    @pytest.hookimpl(trylast=True)
    def pytest_sessionfinish(self, session: pytest.Session, exitstatus: int) -> None:
        self.stop()

    def pytest_unconfigure(self, config: pytest.Config) -> None:
        self.stop()  # in case the session never finished

    def stop(self) -> None:
        host, self.host = self.host, None
        if host is None:
            return
        if host.native_profiler is None:
            return
        # The session's thread and the threading module get back what they had (a trace the
        # session runs inside of, say); threads drop the profiler at their next event.
        host.native_profiler.stop()
        # A test interrupted before its end marker (Ctrl-C) is saved as far as it got; what was
        # recorded after the last end marker belongs to no test and is dropped with the profiler.
        if self.running_test is not None:
            host.native_profiler.save_request_in_db()
        host.native_profiler = None
