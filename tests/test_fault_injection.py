"""Faults in everything the profiler depends on: the host serialisers, the trace database, the
logging machinery and `sys.argv`. Each fault gives the documented exception or warning, and the
traced program computes and prints exactly what it does without a profiler."""

from __future__ import annotations

import itertools
import json
import logging
import os
import sqlite3
import sys
import threading
from collections.abc import Callable
from pathlib import Path
from typing import Any

import pytest
from conftest import (
    HostProfiler,
    cpp_program,
    decode_document,
    frame_records,
    run_python,
    sqlite_connection,
    stored_bytes,
)

import quor.db
import quor.serialize
from quor import _quor
from quor.document import TYPE, all_records

WARNING_TEXT = "Unexpected exception in native code."


@pytest.fixture
def program(write_module):
    """The traced program: its printed output and results are compared with an unprofiled run."""
    return write_module(
        """
        def ingredient(name, amount):
            return f"{amount} g {name}"

        def recipe(log):
            notes = "knead, rest, fold; " * 400  # a trace larger than a database page
            for name, amount in [("flour", 500), ("water", 350), ("salt", 10)]:
                log.append(ingredient(name, amount))
            print("recipe ready")
            return len(log)

        def test_bake(log):
            return recipe(log)
        """,
        name="faulty_program",
    )


@pytest.fixture
def quor_warnings():
    """Records of the "quor" logger, without relying on the test runner's own capture."""
    records: list[logging.LogRecord] = []

    class Collect(logging.Handler):
        def emit(self, record: logging.LogRecord) -> None:
            records.append(record)

    handler = Collect()
    logger = logging.getLogger("quor")
    logger.addHandler(handler)
    yield records
    logger.removeHandler(handler)


@pytest.fixture
def unraisable(monkeypatch):
    seen: list[Any] = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    return seen


def run(program, capsys, host: HostProfiler | None = None) -> tuple[Any, list[str], str]:
    """Runs the program, under `host` when given; returns its result, its log and its output."""
    log: list[str] = []
    if host is not None:
        _quor.register_profiler(host)
    try:
        result = program.recipe(log)
    finally:
        _quor.register_noop_profiler()
    return result, log, capsys.readouterr().out


@pytest.fixture
def unprofiled(program, capsys):
    return run(program, capsys)


class TestSerialisers:
    @pytest.mark.parametrize(
        ("returned", "error"),
        [
            ("not bytes", TypeError),
            (None, TypeError),
            (12, TypeError),
            ([0x92, 256], OverflowError),
            ([0x92, -1], OverflowError),
            ([0x92, "x"], TypeError),
        ],
        ids=["str", "None", "int", "byte too large", "negative byte", "not an int"],
    )
    def test_garbage_from_the_serialiser_drops_the_event_with_a_warning(
        self, program, capsys, unprofiled, quor_warnings, monkeypatch, returned, error
    ):
        original = quor.serialize.dump_msgpack

        def garbage_for_salt(value: Any) -> Any:
            return returned if value == "10 g salt" else original(value)

        monkeypatch.setattr(quor.serialize, "dump_msgpack", garbage_for_salt)
        host = HostProfiler()

        assert run(program, capsys, host) == unprofiled
        records = frame_records(decode_document(host.native_profiler.build_trace()), path_part="faulty")
        ingredient_returns = [
            r["arg"] for r in records if r["co_name"] == "ingredient" and r["event"] == "return"
        ]
        assert ingredient_returns == ["500 g flour", "350 g water"]
        assert [type(r.exc_info[1]) for r in quor_warnings] == [error]
        assert quor_warnings[0].args[1:3] == ("ingredient", "return")

    def test_a_call_dropped_by_its_serialiser_still_gives_its_return_an_id(
        self, program, capsys, unprofiled, quor_warnings, monkeypatch
    ):
        """The call's record fails once its id was made, so it never joins the thread's stack of
        calls: its return still ends that call, under the id made for it."""
        original = quor.serialize.dump_msgpack
        refused: list[Any] = []

        def refuse_the_first_salt_locals(value: Any) -> Any:
            if isinstance(value, dict) and value.get("name") == "salt" and not refused:
                refused.append(value)
                raise ValueError("no salt")
            return original(value)

        monkeypatch.setattr(quor.serialize, "dump_msgpack", refuse_the_first_salt_locals)
        host = HostProfiler()

        assert run(program, capsys, host) == unprofiled
        records = frame_records(decode_document(host.native_profiler.build_trace()), path_part="faulty")
        ingredients = [(r["event"], r["arg"], r["frame_id"]) for r in records if r["co_name"] == "ingredient"]
        assert [(event, arg) for event, arg, _ in ingredients] == [
            ("call", None),
            ("return", "500 g flour"),
            ("call", None),
            ("return", "350 g water"),
            ("return", "10 g salt"),
        ]
        ids = [frame_id for _, _, frame_id in ingredients]
        assert ids[0] == ids[1] and ids[2] == ids[3]
        assert ids[4] is not None and ids[4] not in {ids[0], ids[2]}
        assert ids[4] not in {r["frame_id"] for r in records if r["event"] == "call"}
        assert [(r.args[1:3], type(r.exc_info[1])) for r in quor_warnings] == [
            (("ingredient", "call"), ValueError)
        ]

    def test_sequences_of_byte_values_are_accepted(
        self, program, capsys, unprofiled, quor_warnings, monkeypatch
    ):
        original = quor.serialize.dump_msgpack
        monkeypatch.setattr(quor.serialize, "dump_msgpack", lambda value: bytearray(original(value)))
        host = HostProfiler()

        assert run(program, capsys, host) == unprofiled
        records = frame_records(decode_document(host.native_profiler.build_trace()), path_part="faulty")
        assert len(records) == 8
        assert quor_warnings == []

    @pytest.mark.parametrize("lightweight", [False, True])
    def test_a_raising_serialiser(self, program, capsys, unprofiled, quor_warnings, monkeypatch, lightweight):
        def refuse(value: Any) -> bytes:
            raise MemoryError("serialiser gave up")

        monkeypatch.setattr(
            quor.serialize, "dump_msgpack_lightweight_repr" if lightweight else "dump_msgpack", refuse
        )
        host = HostProfiler({"lightweight_repr": lightweight})

        assert run(program, capsys, host) == unprofiled
        assert frame_records(decode_document(host.native_profiler.build_trace()), path_part="faulty") == []
        assert len(quor_warnings) == 8
        assert all(isinstance(r.exc_info[1], MemoryError) for r in quor_warnings)

    def test_a_serialiser_module_that_cannot_be_imported(
        self, program, capsys, unprofiled, quor_warnings, monkeypatch
    ):
        monkeypatch.setitem(sys.modules, "quor.serialize", None)
        host = HostProfiler()

        assert run(program, capsys, host) == unprofiled
        assert len(quor_warnings) == 8
        assert all(isinstance(r.exc_info[1], ImportError) for r in quor_warnings)


def lock_database(path: Path) -> sqlite3.Connection:
    """Another writer holding the database: every other writer waits for its busy timeout."""
    quor.db.connect(path).close()
    holder = sqlite3.connect(path, isolation_level=None)
    holder.execute("BEGIN EXCLUSIVE")
    return holder


def fill_database(monkeypatch) -> None:
    """A database that cannot grow by a single page: SQLite's own "database or disk is full"."""
    original = quor.db.connect

    def connect_full(db_path: Any, timeout: float = 60) -> sqlite3.Connection:
        connection = original(db_path, timeout)
        pages = connection.execute("PRAGMA page_count").fetchone()[0]
        connection.execute(f"PRAGMA max_page_count = {pages}")
        # Documents are stored compressed: fill what room the pages have left, so that no
        # document fits any more.
        connection.execute("INSERT INTO traces (id, created_at) VALUES ('trc_FILLER', 0)")
        for seq in itertools.count():
            try:
                connection.execute(
                    "INSERT INTO documents VALUES ('trc_FILLER', ?, 0, randomblob(64), NULL)", (seq,)
                )
            except sqlite3.OperationalError:
                break
        return connection

    monkeypatch.setattr(quor.db, "connect", connect_full)


def under_a_file(tmp_path: Path) -> str:
    """A database path whose parent directory is a regular file."""
    (tmp_path / "file").write_text("")
    return str(tmp_path / "file" / "traces.sqlite")


DATABASE_FAULTS: dict[str, Callable[[Path, Any], tuple[str, Any]]] = {
    # name -> (db_path, what to release afterwards)
    "disk full": lambda tmp_path, monkeypatch: (str(tmp_path / "full.sqlite"), fill_database(monkeypatch)),
    "read-only location": lambda tmp_path, monkeypatch: ("/proc/self/quor/traces.sqlite", None),
    "parent is a file": lambda tmp_path, monkeypatch: (under_a_file(tmp_path), None),
    "locked past the busy timeout": lambda tmp_path, monkeypatch: (
        str(tmp_path / "locked.sqlite"),
        lock_database(tmp_path / "locked.sqlite"),
    ),
}


class TestDatabase:
    @pytest.fixture(params=sorted(DATABASE_FAULTS))
    def failing_db_path(self, request, tmp_path, monkeypatch):
        db_path, holder = DATABASE_FAULTS[request.param](tmp_path, monkeypatch)
        yield db_path
        if holder is not None:
            holder.close()

    def test_save_request_raises_the_storage_error(self, program, capsys, unprofiled, failing_db_path):
        host = HostProfiler({"sqlite_busy_timeout": 0}, db_path=failing_db_path)

        assert run(program, capsys, host) == unprofiled
        with pytest.raises((sqlite3.Error, OSError)):
            host.native_profiler.save_request_in_db()
        # The failed document took the records with it; the next one starts empty.
        assert frame_records(decode_document(host.native_profiler.build_trace())) == []

    def test_a_failed_save_at_a_test_end_is_a_warning(
        self, program, capsys, quor_warnings, monkeypatch, failing_db_path
    ):
        monkeypatch.setattr(
            "quor.plugins.load_plugin_data",
            lambda config: [
                {
                    "co_names": ["test_bake"],
                    "path_fragment": "faulty_program",
                    "call_type": "start_test",
                    "return_type": "end_test",
                }
            ],
        )
        host = HostProfiler({"sqlite_busy_timeout": 0}, db_path=failing_db_path, one_trace_per_test=True)
        log: list[str] = []
        _quor.register_profiler(host)
        result = program.test_bake(log)
        _quor.register_noop_profiler()

        assert (result, len(log), capsys.readouterr().out) == (3, 3, "recipe ready\n")
        assert len(quor_warnings) == 1
        assert quor_warnings[0].args[1:3] == ("test_bake", "return")
        assert isinstance(quor_warnings[0].exc_info[1], (sqlite3.Error, OSError))

    def test_a_storage_module_that_cannot_be_imported(self, program, capsys, unprofiled, monkeypatch):
        monkeypatch.setitem(sys.modules, "quor.db", None)
        host = HostProfiler()

        assert run(program, capsys, host) == unprofiled
        with pytest.raises(ImportError):
            host.native_profiler.save_request_in_db()
        assert frame_records(decode_document(host.native_profiler.build_trace())) == []

    def test_a_working_database_still_stores_every_document(self, program, capsys, unprofiled, tmp_path):
        db_path = tmp_path / "traces.sqlite"
        host = HostProfiler(db_path=str(db_path))

        assert run(program, capsys, host) == unprofiled
        host.native_profiler.save_request_in_db()
        (document,) = quor.db.load_documents(db_path, host.trace_id)
        assert len(frame_records(decode_document(document), path_part="faulty")) == 8


class TestLogging:
    def test_a_raising_logging_filter_goes_to_the_unraisable_hook(
        self, program, capsys, unprofiled, monkeypatch, unraisable
    ):
        monkeypatch.setattr(quor.serialize, "dump_msgpack", lambda value: "not bytes")
        logger = logging.getLogger("quor")

        def refuse(record: logging.LogRecord) -> bool:
            raise RuntimeError("filter refuses")

        logger.addFilter(refuse)
        try:
            assert run(program, capsys, HostProfiler()) == unprofiled
        finally:
            logger.removeFilter(refuse)
        assert len(unraisable) == 8
        assert all(isinstance(hook.exc_value, RuntimeError) for hook in unraisable)

    @pytest.mark.parametrize("handles_its_error", [True, False])
    def test_a_raising_handler(self, program, capsys, unprofiled, monkeypatch, unraisable, handles_its_error):
        """A handler that follows the logging protocol reports its own failure (logging's
        handleError); one whose emit lets the error escape makes the warning call raise, and
        that goes to the unraisable hook. Either way the program never sees it."""
        monkeypatch.setattr(quor.serialize, "dump_msgpack", lambda value: "not bytes")
        emitted: list[str] = []
        handled: list[str] = []

        class Raising(logging.Handler):
            def emit(self, record: logging.LogRecord) -> None:
                emitted.append(record.getMessage())
                try:
                    raise OSError("handler broke")
                except OSError:
                    if not handles_its_error:
                        raise
                    self.handleError(record)

            def handleError(self, record: logging.LogRecord) -> None:
                handled.append(record.getMessage())

        handler = Raising()
        logger = logging.getLogger("quor")
        logger.addHandler(handler)
        try:
            assert run(program, capsys, HostProfiler()) == unprofiled
        finally:
            logger.removeHandler(handler)
        assert len(emitted) == 8 and all(WARNING_TEXT in text for text in emitted)
        if handles_its_error:
            assert (len(handled), unraisable) == (8, [])
        else:
            assert handled == [] and len(unraisable) == 8
            assert all(isinstance(hook.exc_value, OSError) for hook in unraisable)

    def test_a_logger_above_warning_prints_nothing(self, program, capsys, unprofiled, monkeypatch):
        monkeypatch.setattr(quor.serialize, "dump_msgpack", lambda value: "not bytes")
        monkeypatch.setattr(logging.getLogger("quor"), "level", logging.ERROR)

        result, log, out = run(program, capsys, HostProfiler())
        assert (result, log, out) == unprofiled
        assert capsys.readouterr().err == ""


class TestCommandLine:
    @pytest.mark.parametrize(
        "argv", ["script.py --flag", ["ok", 3], None], ids=["str", "non-str item", "None"]
    )
    def test_an_unusable_argv_keeps_the_records_buffered(
        self, program, capsys, unprofiled, monkeypatch, argv
    ):
        host = HostProfiler()
        assert run(program, capsys, host) == unprofiled

        monkeypatch.setattr(sys, "argv", argv)
        with pytest.raises(TypeError):
            host.native_profiler.build_trace()
        with pytest.raises(TypeError):
            host.native_profiler.save_request_in_db()
        monkeypatch.setattr(sys, "argv", ["restored"])

        document = decode_document(host.native_profiler.build_trace())
        assert document["command_line_args"] == ["restored"]
        assert len(frame_records(document, path_part="faulty")) == 8

    def test_an_unusable_argv_at_a_test_end_is_a_warning(self, program, capsys, quor_warnings, monkeypatch):
        monkeypatch.setattr(
            "quor.plugins.load_plugin_data",
            lambda config: [
                {
                    "co_names": ["test_bake"],
                    "path_fragment": "faulty_program",
                    "call_type": "start_test",
                    "return_type": "end_test",
                }
            ],
        )
        saved: list[bytes] = []
        monkeypatch.setattr(
            quor.db,
            "save_trace_in_sqlite",
            lambda db_path, trace_id, *, timeout, msgpack: saved.append(msgpack),
        )
        monkeypatch.setattr(sys, "argv", "replaced by a str")
        host = HostProfiler(one_trace_per_test=True)
        _quor.register_profiler(host)
        result = program.test_bake([])
        _quor.register_noop_profiler()
        monkeypatch.setattr(sys, "argv", ["restored"])

        assert (result, capsys.readouterr().out) == (3, "recipe ready\n")
        assert saved == []
        assert [type(r.exc_info[1]) for r in quor_warnings] == [TypeError]
        # The save failed before it took anything: the test's records are still there.
        records = frame_records(decode_document(host.native_profiler.build_trace()), path_part="faulty")
        assert [r["co_name"] for r in records if r["event"] == "call"] == ["test_bake", "recipe"] + [
            "ingredient"
        ] * 3


class TestThreadsUnderFaults:
    def test_a_raising_serialiser_in_threads(self, program, monkeypatch, quor_warnings, capsys):
        calls = 0

        def every_other(value: Any) -> bytes:
            nonlocal calls
            calls += 1
            if calls % 2:
                raise ValueError("odd call")
            return quor.serialize.msgpack.packb(None)

        monkeypatch.setattr(quor.serialize, "dump_msgpack", every_other)
        logs: list[list[str]] = [[] for _ in range(4)]
        host = HostProfiler({"threading": True})
        _quor.register_profiler(host)
        threads = [threading.Thread(target=program.recipe, args=(log,)) for log in logs]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        _quor.register_noop_profiler()
        threading.setprofile(None)  # type: ignore[arg-type]

        assert logs == [["500 g flour", "350 g water", "10 g salt"]] * 4
        assert capsys.readouterr().out == "recipe ready\n" * 4
        assert quor_warnings and all(isinstance(r.exc_info[1], ValueError) for r in quor_warnings)
        decode_document(host.native_profiler.build_trace())


class TestInterrupts:
    """A KeyboardInterrupt or SystemExit raised while the profiler runs host code on the program's
    behalf belongs to the program: it is raised there, at the event, and not reported."""

    @pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit])
    def test_an_interrupt_inside_the_serialiser_reaches_the_program(
        self, program, capsys, quor_warnings, monkeypatch, interrupt
    ):
        original = quor.serialize.dump_msgpack

        def interrupted_at_water(value: Any) -> bytes:
            if value == "350 g water":
                raise interrupt()
            return original(value)

        monkeypatch.setattr(quor.serialize, "dump_msgpack", interrupted_at_water)
        log: list[str] = []
        host = HostProfiler()
        _quor.register_profiler(host)
        try:
            with pytest.raises(interrupt):
                program.recipe(log)
        finally:
            _quor.register_noop_profiler()

        # Raised at the return of the second ingredient, as if the signal had come right there;
        # that return's record is dropped with its event, and the frame left by the interrupt
        # then makes no second return record (3.12 reports that exit as one more return).
        assert log == ["500 g flour"]
        assert quor_warnings == []
        assert capsys.readouterr().out == ""
        records = frame_records(decode_document(host.native_profiler.build_trace()), path_part="faulty")
        assert [(record["co_name"], record["event"], record["arg"]) for record in records] == [
            ("recipe", "call", None),
            ("ingredient", "call", None),
            ("ingredient", "return", "500 g flour"),
            ("ingredient", "call", None),
            ("recipe", "return", None),
        ]

    @pytest.mark.parametrize("point", ["before the save", "after the commit"])
    def test_an_interrupt_during_a_streamed_save_loses_no_record(
        self, write_module, tmp_path, quor_warnings, monkeypatch, point
    ):
        module = write_module(
            """
            def step(i):
                return i + 1

            def run(count):
                interrupts = 0
                for i in range(count):
                    try:
                        step(i)
                    except KeyboardInterrupt:
                        interrupts += 1
                return interrupts
            """,
            name="interrupted_save",
        )
        original = quor.db.save_trace_in_sqlite
        saves = itertools.count()

        def save_interrupted_once(*args: Any, **kwargs: Any) -> None:
            # The second save, as if the program's signal handler had raised there.
            interrupted = next(saves) == 1
            if interrupted and point == "before the save":
                raise KeyboardInterrupt
            original(*args, **kwargs)
            if interrupted:
                raise KeyboardInterrupt

        monkeypatch.setattr(quor.db, "save_trace_in_sqlite", save_interrupted_once)
        db_path = tmp_path / "trace.sqlite"
        host = HostProfiler({"flush_bytes": 4096}, db_path=str(db_path))
        _quor.register_profiler(host)
        try:
            interrupts = module.run(300)
        finally:
            _quor.register_noop_profiler()
        host.native_profiler.save_request_in_db()

        assert interrupts == 1
        assert quor_warnings == []
        with sqlite_connection(db_path) as connection:
            rows = connection.execute("SELECT msgpack, encoding FROM documents ORDER BY seq").fetchall()
        assert len(rows) > 3  # streamed in pieces, the interrupted one among the first
        records = [
            record
            for row in rows
            for record in frame_records(decode_document(stored_bytes(*row)), path_part="interrupted_save")
            if record["co_name"] == "step"
        ]
        events = [(record["frame_id"], record["event"]) for record in records]
        assert len(events) == len(set(events)) == 2 * 300

    def test_an_interrupt_inside_a_plugin_callable_reaches_the_program(
        self, program, quor_warnings, monkeypatch
    ):
        def interrupting_filter(frame, event, arg, context):
            raise KeyboardInterrupt

        monkeypatch.setattr(
            "quor.plugins.load_plugin_data",
            lambda config: [
                {
                    "co_names": ["ingredient"],
                    "path_fragment": "faulty_program",
                    "call_type": "c",
                    "return_type": "r",
                    "call": interrupting_filter,
                }
            ],
        )
        host = HostProfiler()
        log: list[str] = []
        _quor.register_profiler(host)
        try:
            with pytest.raises(KeyboardInterrupt):
                program.recipe(log)
        finally:
            _quor.register_noop_profiler()

        assert (log, quor_warnings) == ([], [])
        # Raised at the call of the first ingredient, which had been entered and recorded; both
        # frames are then left by the interrupt.
        records = frame_records(decode_document(host.native_profiler.build_trace()), path_part="faulty")
        assert [(r["co_name"], r["event"], r["arg"]) for r in records] == [
            ("recipe", "call", None),
            ("ingredient", "call", None),
            ("ingredient", "return", None),
            ("recipe", "return", None),
        ]

    @pytest.mark.parametrize(
        "monitoring",
        [
            False,
            pytest.param(True, marks=pytest.mark.skipif(sys.version_info < (3, 12), reason="from 3.12")),
        ],
        ids=["profile hook", "monitoring"],
    )
    @pytest.mark.parametrize("kind", ["frame", "plugin"])
    def test_a_function_interrupted_at_its_entry_ends_once_with_no_id_of_another_call(
        self, write_module, monkeypatch, monitoring, kind
    ):
        program = write_module(
            """
            import ctypes, signal
            from functools import partial

            def handle(request):
                return request * 2

            def interrupt(signum, frame):
                raise KeyboardInterrupt

            def serve(rounds):
                # The signal comes in C code that then enters handle() with no line run between:
                # the handler's exception is raised at handle's entry, which 3.11 and 3.13 report
                # as a return without a call, in a frame at the address of the last handle().
                previous = signal.signal(signal.SIGUSR1, interrupt)
                send = partial(getattr(ctypes.CDLL(None), "raise"), signal.SIGUSR1)
                interrupted = 0
                try:
                    for n in range(rounds):
                        handle(n)
                        try:
                            list(map(handle, iter(send, None)))
                        except KeyboardInterrupt:
                            interrupted += 1
                finally:
                    signal.signal(signal.SIGUSR1, previous)
                return interrupted
            """,
            name="interrupted_entry",
        )
        if kind == "plugin":
            monkeypatch.setattr(
                "quor.plugins.load_plugin_data",
                lambda config: [
                    {
                        "co_names": ["handle"],
                        "path_fragment": "interrupted_entry",
                        "call_type": "c",
                        "return_type": "r",
                    }
                ],
            )
        host = HostProfiler()
        rounds = 3
        before = _quor._monitoring_backend()
        _quor._use_monitoring(monitoring)
        try:
            _quor.register_profiler(host)
            try:
                assert program.serve(rounds) == rounds  # every interrupt reached the program
            finally:
                _quor.register_noop_profiler()
        finally:
            _quor._use_monitoring(before)

        document = decode_document(host.native_profiler.build_trace())
        if kind == "frame":
            records = [
                r for r in frame_records(document, path_part="interrupted") if r["co_name"] == "handle"
            ]
            events = [(r["frame_id"], r["event"]) for r in records]
        else:
            events = [
                (r["frame_id"], {"c": "call", "r": "return"}[r[TYPE]])
                for r in all_records(document)
                if r.get(TYPE) in ("c", "r")
            ]
        calls = [frame_id for frame_id, event in events if event == "call"]
        returns = [frame_id for frame_id, event in events if event == "return"]
        # Each entry ends once; each recorded call's id ends it once, no other return takes it.
        assert len(returns) == 2 * rounds and len(calls) >= rounds
        assert [frame_id for frame_id in returns if frame_id in calls] == calls

    @pytest.mark.parametrize("signal_name", ["SIGINT", "SIGTERM"])
    def test_a_signal_stops_a_busy_traced_program(self, tmp_path, signal_name):
        """Most of a busy traced program's time goes to the serialiser, where the signal's
        exception usually surfaces; the program must see it every time."""
        (tmp_path / "busy.py").write_text("def work(value):\n    return [value] * 3\n")
        script = f"""
import os, signal, sys, threading
sys.path.insert(0, {str(tmp_path)!r})
from quor import _quor
import busy

def terminate(signum, frame):
    raise SystemExit("terminated")

signal.signal(signal.SIGTERM, terminate)
# A runner that started us in the background may have left SIGINT ignored.
signal.signal(signal.SIGINT, signal.default_int_handler)

class Host:
    config = {{}}
    db_path = "unused.sqlite"
    one_trace_per_test = False
    trace_id = "trc_01HZZZZZZZZZZZZZZZZZZZZZZZ"
    source = "signals"
    def __call__(self):
        pass

for attempt in range(5):
    _quor.register_profiler(Host())
    threading.Timer(0.05, os.kill, (os.getpid(), signal.{signal_name})).start()
    try:
        while True:
            busy.work(attempt)
    except (KeyboardInterrupt, SystemExit) as stop:
        _quor.register_noop_profiler()
        print(type(stop).__name__)
"""
        result = run_python(script, cwd=tmp_path, timeout=30)
        expected = "KeyboardInterrupt" if signal_name == "SIGINT" else "SystemExit"
        assert (result.returncode, result.stdout.split()) == (0, [expected] * 5), result.stderr
        assert WARNING_TEXT not in result.stderr


INTERNAL_FAILURE_SCRIPT = """
import ctypes, json, sys
sys.path.insert(0, {directory!r})
import msgpack, quor, quor.plugins
import work

fail_allocations = ctypes.CDLL(None).quor_fail_allocations
fail_allocations.argtypes = (ctypes.c_size_t, ctypes.c_long)

def arm_at(frame, event, arg, context):
    # Runs under the plugin lock: the plugin step's next C++ allocation (the event type's text)
    # fails there.
    if event == "call" and frame.f_locals["n"] == {arm_at}:
        fail_allocations(0, 1)
    return True

if {in_plugin_step}:
    quor.plugins.load_plugin_data = lambda config: [
        {{"co_names": ["step"], "path_fragment": "work", "call": arm_at,
          "call_type": "a step started, named at length", "return_type": "a step ended, named at length"}}]

total = 0
with quor.capture() as profiler:
    for n in range({count}):
        if n == {arm_at} and not {in_plugin_step}:
            # The next large allocation, the record list's next doubling, fails under its lock.
            fail_allocations(64 * 1024, 1)
        total += work.step(n)
print(total)
document = msgpack.unpackb(profiler.document, strict_map_key=False)
returned = [r["arg"] for r in document["frames_of_interest"]
            if r.get("type") == "frame" and r["co_name"] == "step" and r["event"] == "return"]
with open({output!r}, "w") as output:
    json.dump(returned, output)
"""


@pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="the sanitizer's runtime replaces operator new itself and must come first in LD_PRELOAD",
)
@pytest.mark.parametrize("in_plugin_step", [False, True], ids=["record list growth", "plugin step"])
def test_an_internal_failure_is_reported_once_and_ends_recording_unseen(tmp_path, in_plugin_step):
    """A failed C++ allocation in the middle of an event (the record list that cannot double, as
    under an address-space limit; or inside the plugin step, which leaves the plugin lock broken):
    the program runs on and ends as without a profiler, one warning tells what happened, and the
    trace keeps what was recorded before."""
    library = cpp_program("failing_new")
    (tmp_path / "work.py").write_text("def step(n):\n    return n + 1\n")
    count, arm_at = 6000, 3000 if not in_plugin_step else 100
    script = INTERNAL_FAILURE_SCRIPT.format(
        directory=str(tmp_path),
        arm_at=arm_at,
        in_plugin_step=in_plugin_step,
        count=count,
        output=str(tmp_path / "returned.json"),
    )
    result = run_python(script, cwd=tmp_path, timeout=60, env={"LD_PRELOAD": str(library)})

    assert (result.returncode, result.stdout) == (0, f"{sum(range(1, count + 1))}\n"), result.stderr[-3000:]
    assert result.stderr.count("quor stopped recording after an internal error") == 1, result.stderr[-3000:]
    assert WARNING_TEXT not in result.stderr and "Exception ignored" not in result.stderr
    assert len(result.stderr) < 5000
    returned = json.loads((tmp_path / "returned.json").read_text())
    assert returned[:arm_at] == list(range(1, arm_at + 1))
