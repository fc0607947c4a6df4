"""pytest integration: `pytest --quor` stores one trace per test.

The whole session is profiled in one-trace-per-test mode. Two hooks of `QuorTestTracer` are the
test markers: the extension turns the call of `pytest_runtest_logstart` into a "start_test" event
and that of `pytest_runtest_logfinish` into an "end_test" event (see `quor.plugins`), each carrying
the test's node id as "test_id". pytest calls them around each test's set-up, call and tear-down,
so a test's trace holds exactly those, including threads the test starts; the end marker saves it.
Whatever runs between two tests (collection, the reporting of results) is dropped. The end marker
also carries the test's outcome and duration, which `quor traces list` shows.

Settings come from `[tool.quor]` of the rootdir's pyproject.toml (db, include, ignore,
lightweight_repr, busy_timeout, plugins); `--quor-db` overrides the database. A trace that cannot
be saved is reported in the terminal summary.
"""

from __future__ import annotations

import logging
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import pytest

from quor import _quor
from quor.config import DEFAULT_DB_PATH, ConfigError, Settings, load_settings
from quor.profiler import HostProfiler, announce_takeover
from quor.utils import make_trace_id


def pytest_addoption(parser: pytest.Parser) -> None:
    group = parser.getgroup("quor")
    group.addoption("--quor", action="store_true", default=False, help="store a quor trace of every test")
    group.addoption(
        "--quor-db",
        metavar="PATH",
        default=None,
        help=(
            "SQLite database the traces go to (default: [tool.quor] "
            f"db, or {DEFAULT_DB_PATH} under the rootdir)"
        ),
    )
    group.addoption(
        "--quor-clear",
        action="store_true",
        default=False,
        help="delete the database's stored traces before the run",
    )


def pytest_configure(config: pytest.Config) -> None:
    if not config.getoption("quor"):
        return
    notes: list[str] = []
    try:
        settings = load_settings(config.rootpath, warn=notes.append, search_parents=False)
    except ConfigError as error:
        raise pytest.UsageError(f"quor: configuration: {error}") from None
    chosen = config.getoption("quor_db")
    if chosen:
        db_path = Path(config.invocation_params.dir, chosen)
    else:
        db_path = settings.db if settings.db.is_absolute() else config.rootpath / settings.db
    db_path = db_path.resolve()
    from quor import db

    if config.getoption("quor_clear"):
        db.clear_traces(db_path)
    # A store that cannot take the traces is found out before the session runs, not after.
    try:
        db.prepare_store(db_path)
    except (db.DatabaseError, db.sqlite3.Error, OSError) as error:
        raise pytest.UsageError(
            f"quor: cannot store traces in {db_path}: {db.describe_error(error, db_path)}"
        ) from None
    config.pluginmanager.register(QuorTestTracer(db_path, settings, notes), "quor-test-tracer")


@dataclass
class Outcome:
    """A test's result over its set-up, call and tear-down, as the end marker carries it."""

    outcome: str = "passed"
    duration: float = 0.0
    error: str | None = None

    def add(self, report: pytest.TestReport) -> None:
        self.duration += report.duration
        if report.failed:
            # An error in set-up or tear-down fails the test as well.
            self.outcome = "failed"
            crash = getattr(report.longrepr, "reprcrash", None)
            message = getattr(crash, "message", None)
            if self.error is None and isinstance(message, str):
                self.error = message.splitlines()[0] if message else None
        elif report.skipped and self.outcome == "passed":
            self.outcome = "skipped"


class _SaveFailures(logging.Handler):
    """Collects the warnings of traces the extension could not save (it logs them on "quor")."""

    def __init__(self) -> None:
        super().__init__(logging.WARNING)
        self.messages: list[str] = []

    def emit(self, record: logging.LogRecord) -> None:
        error = record.exc_info[1] if record.exc_info else None
        self.messages.append(f"{type(error).__name__}: {error}" if error is not None else record.getMessage())


def _session_host(db_path: Path, settings: Settings) -> HostProfiler:
    # Threads a test starts belong to its trace. The unittest markers stay off: pytest runs
    # unittest test cases inside its own markers, and nested markers would split a test.
    config = {**settings.profiler_config(), "threading": True, "builtin_plugins": ["pytest"]}
    host = HostProfiler(
        config, db_path=str(db_path), source="pytest", one_trace_per_test=True, trace_id=make_trace_id()
    )
    host.native_profiler = None
    return host


class QuorTestTracer:
    """Profiles the session from its start to its end; registered only with `--quor`."""

    def __init__(
        self, db_path: Path, settings: Settings | None = None, notes: list[str] | None = None
    ) -> None:
        self.db_path = db_path
        self.settings = settings or Settings()
        self.notes = notes or []
        self.host: HostProfiler | None = None
        self.running_test: str | None = None
        # Read by the end marker's `process` (quor.utils.pytest_test_id) through this object.
        self.outcomes: dict[str, Outcome] = {}
        self.save_failures = _SaveFailures()

    @pytest.hookimpl(tryfirst=True)
    def pytest_sessionstart(self, session: pytest.Session) -> None:
        self.host = _session_host(self.db_path, self.settings)
        announce_takeover(self.host.trace_id)
        logging.getLogger("quor").addHandler(self.save_failures)
        _quor.register_profiler(self.host)

    @pytest.hookimpl(tryfirst=True)
    def pytest_runtest_logstart(self, nodeid: str, location: tuple[str, int | None, str]) -> None:
        # The call itself is the start marker; tryfirst puts it before every other plugin's work.
        self.running_test = nodeid
        self.outcomes[nodeid] = Outcome()

    def pytest_runtest_logreport(self, report: pytest.TestReport) -> None:
        outcome = self.outcomes.get(report.nodeid)
        if outcome is not None:
            outcome.add(report)

    @pytest.hookimpl(trylast=True)
    def pytest_runtest_logfinish(self, nodeid: str, location: tuple[str, int | None, str]) -> None:
        # The call itself is the end marker, and saves the test's trace.
        self.running_test = None
        self.outcomes.pop(nodeid, None)

    def pytest_terminal_summary(self, terminalreporter: Any) -> None:
        failures = self.save_failures.messages
        if not failures and not self.notes:
            return
        terminalreporter.section("quor")
        for note in self.notes:
            terminalreporter.write_line(f"quor: {note}")
        if failures:
            count = len(failures)
            terminalreporter.write_line(
                f"quor: {count} trace{'s' if count != 1 else ''} could not be saved to {self.db_path}:",
                red=True,
            )
            for message in dict.fromkeys(failures):
                terminalreporter.write_line(f"  {message}")

    @pytest.hookimpl(trylast=True)
    def pytest_sessionfinish(self, session: pytest.Session, exitstatus: int) -> None:
        self.stop()

    def pytest_unconfigure(self, config: pytest.Config) -> None:
        self.stop()  # in case the session never finished

    def stop(self) -> None:
        host, self.host = self.host, None
        if host is None:
            return
        logging.getLogger("quor").removeHandler(self.save_failures)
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
