"""The SQLite store: created on first use, waits for a locked database, keeps every document of
a trace in order, and finds, lists and deletes traces by id or unique prefix."""

from __future__ import annotations

import sqlite3
import threading
import time

import msgpack
import pytest
from conftest import run_python, sqlite_connection

from quor import db


def document(source: str = "tests", timestamp: float = 100.0, records: int = 0) -> bytes:
    return msgpack.packb(
        {
            "command_line_args": [],
            "current_commit_sha": None,
            "frames": {},
            "frames_of_interest": [{"type": "frame", "n": n} for n in range(records)],
            "main_thread_id": 1,
            "meta": {"version": "0", "source": source, "use_frame_boundaries": True},
            "timestamp": timestamp,
            "trace_id": "trc_X",
        }
    )


def test_first_save_creates_the_database_and_its_parent_directories(tmp_path):
    path = tmp_path / "a" / "b" / "traces.sqlite"
    db.save_trace_in_sqlite(path, "trc_1", timeout=5, msgpack=document())
    assert path.is_file()
    [summary] = db.list_traces(path)
    assert (summary.id, summary.source, summary.started_at, summary.documents) == ("trc_1", "tests", 100.0, 1)


def test_a_database_of_an_earlier_schema_is_upgraded_on_first_save(tmp_path):
    path = tmp_path / "old.sqlite"
    with sqlite_connection(path) as connection:
        connection.executescript(
            "CREATE TABLE traces (id TEXT PRIMARY KEY, created_at REAL NOT NULL, source TEXT);"
            "CREATE TABLE documents (trace_id TEXT NOT NULL REFERENCES traces(id) ON DELETE CASCADE,"
            " seq INTEGER NOT NULL, saved_at REAL NOT NULL, msgpack BLOB NOT NULL,"
            " PRIMARY KEY (trace_id, seq));"
            "INSERT INTO traces VALUES ('trc_old', 1.0, 'old');"
        )
        connection.execute("INSERT INTO documents VALUES ('trc_old', 0, 1.0, ?)", (document(records=3),))
    connection.close()
    db.save_trace_in_sqlite(path, "trc_new", timeout=5, msgpack=document())
    assert {(s.id, s.started_at) for s in db.list_traces(path)} == {("trc_old", None), ("trc_new", 100.0)}
    # Rows written before documents were compressed read back as they were stored.
    assert db.load_documents(path, "trc_old") == [document(records=3)]
    assert db.load_documents(path, "trc_new") == [document()]


def test_documents_of_one_trace_are_all_kept_in_saving_order(tmp_path):
    path = tmp_path / "t.sqlite"
    first, second = document(records=1), document(records=2)
    db.save_trace_in_sqlite(path, "trc_1", timeout=5, msgpack=first)
    db.save_trace_in_sqlite(path, "trc_2", timeout=5, msgpack=document())
    db.save_trace_in_sqlite(path, "trc_1", timeout=5, msgpack=second)
    assert db.load_documents(path, "trc_1") == [first, second]
    summary = {s.id: s for s in db.list_traces(path)}["trc_1"]
    with sqlite_connection(path) as connection:
        stored_size = connection.execute(
            "SELECT SUM(LENGTH(msgpack)) FROM documents WHERE trace_id = 'trc_1'"
        ).fetchone()[0]
    connection.close()
    # The size listed is what the trace takes on disk: compressed.
    assert (summary.documents, summary.size) == (2, stored_size)


def test_a_save_waits_for_a_locked_database_up_to_its_busy_timeout(tmp_path):
    path = tmp_path / "t.sqlite"
    db.save_trace_in_sqlite(path, "trc_0", timeout=5, msgpack=document())
    holder = sqlite3.connect(path, isolation_level=None)
    holder.execute("BEGIN IMMEDIATE")
    with pytest.raises(sqlite3.OperationalError, match="locked"):
        db.save_trace_in_sqlite(path, "trc_1", timeout=0, msgpack=document())
    holder.close()  # a connection belongs to its thread: hold the lock again from a helper thread
    locked = threading.Event()

    def hold_lock():
        connection = sqlite3.connect(path, isolation_level=None)
        connection.execute("BEGIN IMMEDIATE")
        locked.set()
        time.sleep(0.3)
        connection.execute("COMMIT")
        connection.close()

    releaser = threading.Thread(target=hold_lock)
    releaser.start()
    assert locked.wait(10)
    started = time.monotonic()
    db.save_trace_in_sqlite(path, "trc_1", timeout=10, msgpack=document())
    assert time.monotonic() - started >= 0.2
    releaser.join()
    assert [s.id for s in db.list_traces(path)] == ["trc_0", "trc_1"]


def test_a_document_that_is_not_a_trace_is_stored_without_a_source(tmp_path):
    db.save_trace_in_sqlite(tmp_path / "t.sqlite", "trc_1", timeout=5, msgpack=b"\xc1garbage")
    [summary] = db.list_traces(tmp_path / "t.sqlite")
    assert (summary.source, summary.started_at) == (None, None)


@pytest.fixture
def three_traces(tmp_path):
    path = tmp_path / "t.sqlite"
    for trace_id in ("trc_01AAA", "trc_01ABB", "trc_02CCC"):
        db.save_trace_in_sqlite(path, trace_id, timeout=5, msgpack=document(source=trace_id))
    return path


@pytest.mark.parametrize(
    "text, expected",
    [
        ("trc_01AAA", "trc_01AAA"),
        ("trc_01AA", "trc_01AAA"),
        ("01ab", "trc_01ABB"),
        ("02", "trc_02CCC"),
        ("trc_02ccc", "trc_02CCC"),
    ],
)
def test_a_unique_prefix_resolves_to_its_trace(three_traces, text, expected):
    assert db.resolve_trace_id(three_traces, text) == expected


@pytest.mark.parametrize(
    "text, message",
    [
        ("trc_01A", "matches several traces: trc_01AAA, trc_01ABB"),
        ("01", "several"),
        ("trc_03", "no trace matches"),
        ("", "empty"),
        ("%", "no trace matches"),
        ("_", "no trace matches"),
        ("trc_01AAA' OR '1'='1", "no trace matches"),
    ],
)
def test_an_ambiguous_or_unknown_prefix_is_refused(three_traces, text, message):
    with pytest.raises(db.TraceNotFound, match=message.replace("(", r"\(")):
        db.resolve_trace_id(three_traces, text)


def test_delete_removes_the_trace_and_its_documents(three_traces):
    assert db.delete_trace(three_traces, "trc_01ABB") is True
    assert db.delete_trace(three_traces, "trc_01ABB") is False
    assert [s.id for s in db.list_traces(three_traces)] == ["trc_01AAA", "trc_02CCC"]
    with sqlite_connection(three_traces) as connection:
        assert connection.execute(
            "SELECT COUNT(*) FROM documents WHERE trace_id = 'trc_01ABB'"
        ).fetchone() == (0,)


def test_latest_is_the_last_saved(three_traces):
    assert db.latest_trace_id(three_traces) == "trc_02CCC"


@pytest.mark.parametrize(
    "reader", [db.list_traces, lambda p: db.load_documents(p, "x"), lambda p: db.delete_trace(p, "x")]
)
def test_readers_never_create_a_database(tmp_path, reader):
    with pytest.raises(db.DatabaseError, match="no trace database"):
        reader(tmp_path / "missing.sqlite")
    assert not (tmp_path / "missing.sqlite").exists()


def test_an_sqlite_file_of_another_program_is_refused(tmp_path):
    path = tmp_path / "other.sqlite"
    with sqlite_connection(path) as connection:
        connection.execute("CREATE TABLE notes (body TEXT)")
    with pytest.raises(db.DatabaseError, match="not a trace database"):
        db.list_traces(path)


def test_saves_under_way_in_other_threads_finish_before_the_interpreter_exits(tmp_path):
    # A server's worker threads are daemons: the interpreter's exit must not cut their saves off.
    result = run_python(
        """
        import threading, time
        import quor.db

        started = threading.Event()
        read_header = quor.db._document_header

        def slow_header(document):
            started.set()
            time.sleep(0.5)
            return read_header(document)

        quor.db._document_header = slow_header
        threading.Thread(target=quor.db.save_trace_in_sqlite, args=("t.sqlite", "trc_1"),
                         kwargs={"timeout": 5, "msgpack": b"\\x80"}, daemon=True).start()
        started.wait(10)
        """,
        cwd=tmp_path,
    )
    assert result.returncode == 0, result.stderr
    assert [s.id for s in db.list_traces(tmp_path / "t.sqlite")] == ["trc_1"]


def test_a_save_refuses_a_file_that_is_not_a_quor_store(tmp_path):
    path = tmp_path / "other.sqlite"
    with sqlite_connection(path) as connection:
        connection.execute("CREATE TABLE notes (body TEXT)")
    connection.close()
    with pytest.raises(db.DatabaseError, match="not a trace database"):
        db.save_trace_in_sqlite(path, "trc_1", timeout=5, msgpack=document())
    with sqlite_connection(path) as connection:
        assert [row[0] for row in connection.execute("SELECT name FROM sqlite_master")] == ["notes"]
    connection.close()
