"""SQLite storage of trace documents.

One row in `traces` per trace id and one row in `documents` per document the extension handed
over, so a second save of the same trace id adds to the trace and never replaces what it holds.
Every query is parameterised; trace ids come from users on the command line.
"""

from __future__ import annotations

import os
import sqlite3
import time
from dataclasses import dataclass
from pathlib import Path
from collections.abc import Iterator
from typing import Any

import msgpack

SCHEMA = """
CREATE TABLE IF NOT EXISTS traces (
    id TEXT PRIMARY KEY,
    created_at REAL NOT NULL,
    started_at REAL,
    source TEXT,
    label TEXT,
    outcome TEXT,
    duration REAL
);
CREATE TABLE IF NOT EXISTS documents (
    trace_id TEXT NOT NULL REFERENCES traces(id) ON DELETE CASCADE,
    seq INTEGER NOT NULL,
    saved_at REAL NOT NULL,
    msgpack BLOB NOT NULL,
    PRIMARY KEY (trace_id, seq)
);
"""


class DatabaseError(Exception):
    """The trace database is missing, unreadable or not a trace database."""


class TraceNotFound(LookupError):
    """No stored trace matches the id (or id prefix) given."""


@dataclass(frozen=True)
class TraceSummary:
    id: str
    created_at: float
    started_at: float | None
    source: str | None
    size: int
    documents: int
    label: str | None = None  # what was traced: a test's node id, a request line
    outcome: str | None = None  # how it ended: passed/failed/skipped, an HTTP status
    duration: float | None = None  # seconds


@dataclass(frozen=True)
class Outcome:
    """How a traced unit of work ended, as `traces list` shows it."""

    label: str | None = None
    outcome: str | None = None
    duration: float | None = None


def _ignore_in_git(directory: Path) -> None:
    """quor's own directory (.quor, the default) keeps version control out of it, as tools'
    cache directories do; a directory the user chose is left as it is."""
    if directory.name != ".quor":
        return
    marker = directory / ".gitignore"
    if not marker.exists():
        try:
            marker.write_text("# Created by quor: trace databases are not for version control.\n*\n", encoding="utf-8")
        except OSError:
            pass  # a read-only directory fails later, where the user is told


def connect(db_path: str | os.PathLike[str], timeout: float = 60) -> sqlite3.Connection:
    """Open (and create, with its parent directory, on first use) the trace database."""
    path = Path(db_path)
    path.parent.mkdir(parents=True, exist_ok=True)
    _ignore_in_git(path.parent)
    connection = sqlite3.connect(path, timeout=timeout, isolation_level=None)
    try:
        connection.execute("PRAGMA foreign_keys = ON")
        connection.executescript(SCHEMA)
        _upgrade(connection)
    except BaseException:
        connection.close()
        raise
    return connection


def _upgrade(connection: sqlite3.Connection) -> None:
    """Bring a database written by an earlier quor up to the current schema."""
    columns = {row[1] for row in connection.execute("PRAGMA table_info(traces)")}
    for column, kind in (("started_at", "REAL"), ("label", "TEXT"), ("outcome", "TEXT"), ("duration", "REAL")):
        if column not in columns:
            connection.execute(f"ALTER TABLE traces ADD COLUMN {column} {kind}")


def open_existing(db_path: str | os.PathLike[str], *, writable: bool = False, timeout: float = 60) -> sqlite3.Connection:
    """Open a trace database that must already exist; never creates a file.

    Raises DatabaseError with a message for the user when the file is missing or is not a
    trace database."""
    path = Path(db_path)
    if not path.is_file():
        raise DatabaseError(f"no trace database at {path}")
    uri = f"{path.absolute().as_uri()}?mode={'rw' if writable else 'ro'}"
    try:
        connection = sqlite3.connect(uri, uri=True, timeout=timeout, isolation_level=None)
    except sqlite3.Error as error:
        raise DatabaseError(f"cannot open {path}: {error}") from None
    try:
        connection.execute("PRAGMA foreign_keys = ON")
        tables = {row[0] for row in connection.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
    except sqlite3.Error as error:
        connection.close()
        raise DatabaseError(f"{path} is not a readable trace database: {error}") from None
    if not {"traces", "documents"} <= tables:
        connection.close()
        raise DatabaseError(f"{path} is not a trace database (it has no traces table)")
    return connection


def _test_outcome(record: Any) -> Outcome | None:
    """The outcome a test-end marker carries (see quor.pytest_plugin)."""
    if not isinstance(record, dict) or record.get("type") != "end_test":
        return None
    test_id, outcome, duration = record.get("test_id"), record.get("outcome"), record.get("duration")
    return Outcome(
        test_id if isinstance(test_id, str) else None,
        outcome if isinstance(outcome, str) else None,
        float(duration) if isinstance(duration, (int, float)) and not isinstance(duration, bool) else None,
    )


def _document_header(document: bytes) -> tuple[str | None, float | None, Outcome | None]:
    """The source and start time written in a trace document, and the outcome of the test it
    holds (its end marker is the main thread's last record), read without decoding the other
    records (a document can hold millions of them)."""
    try:
        unpacker = msgpack.Unpacker(raw=False, strict_map_key=False, max_buffer_size=max(len(document), 1))
        unpacker.feed(document)
        source: str | None = None
        started_at: float | None = None
        outcome: Outcome | None = None
        for _ in range(unpacker.read_map_header()):
            key = unpacker.unpack()
            if key == "meta":
                meta = unpacker.unpack()
                value = meta.get("source") if isinstance(meta, dict) else None
                source = value if isinstance(value, str) else None
            elif key == "timestamp":
                value = unpacker.unpack()
                started_at = float(value) if isinstance(value, (int, float)) else None
            elif key == "frames_of_interest":
                count = unpacker.read_array_header()
                for _ in range(count - 1):
                    unpacker.skip()
                outcome = _test_outcome(unpacker.unpack()) if count else None
            else:
                unpacker.skip()
        return source, started_at, outcome
    except Exception:
        return None, None, None


def save_trace_in_sqlite(
    db_path: str | os.PathLike[str], trace_id: str, *, timeout: float, msgpack: bytes
) -> None:
    """Store one trace document under `trace_id`, after any documents already stored for it."""
    document = bytes(msgpack)
    now = time.time()
    source, started_at, outcome = _document_header(document)
    connection = connect(db_path, timeout)
    try:
        connection.execute("BEGIN IMMEDIATE")
        try:
            connection.execute(
                "INSERT OR IGNORE INTO traces (id, created_at, started_at, source) VALUES (?, ?, ?, ?)",
                (trace_id, now, started_at, source),
            )
            connection.execute(
                "INSERT INTO documents (trace_id, seq, saved_at, msgpack) VALUES (?, "
                "(SELECT COALESCE(MAX(seq), -1) + 1 FROM documents WHERE trace_id = ?), ?, ?)",
                (trace_id, trace_id, now, document),
            )
            if outcome is not None:
                _set_outcome(connection, trace_id, outcome)
            connection.execute("COMMIT")
        except BaseException:
            connection.execute("ROLLBACK")
            raise
    finally:
        connection.close()


def _read(db_path: str | os.PathLike[str], query: str, parameters: tuple[Any, ...] = ()) -> list[Any]:
    connection = open_existing(db_path)
    try:
        return connection.execute(query, parameters).fetchall()
    except sqlite3.Error as error:
        raise DatabaseError(f"{db_path} is not a readable trace database: {error}") from None
    finally:
        connection.close()


def _set_outcome(connection: sqlite3.Connection, trace_id: str, outcome: Outcome) -> None:
    connection.execute(
        "UPDATE traces SET label = COALESCE(?, label), outcome = COALESCE(?, outcome), duration = COALESCE(?, duration) "
        "WHERE id = ?",
        (outcome.label, outcome.outcome, outcome.duration, trace_id),
    )


def set_outcome(db_path: str | os.PathLike[str], trace_id: str, outcome: Outcome, *, timeout: float = 60) -> None:
    """Record how a stored trace's work ended (a request's status, say)."""
    connection = connect(db_path, timeout)
    try:
        _set_outcome(connection, trace_id, outcome)
    finally:
        connection.close()


def _like_pattern(text: str) -> str:
    escaped = text.replace("\\", "\\\\").replace("%", "\\%").replace("_", "\\_")
    return f"%{escaped}%"


def list_traces(db_path: str | os.PathLike[str], *, last: int | None = None, grep: str | None = None) -> list[TraceSummary]:
    """Stored traces, oldest first: all of them, or the `last` ones; with `grep`, only those
    whose id, source, label or outcome contains the text (case-insensitive)."""
    where, parameters = "", ()
    order = "COALESCE(t.started_at, t.created_at) {0}, t.created_at {0}, t.id {0}"
    # A database written by an earlier quor, opened read-only, may lack the newer columns.
    columns = {row[1] for row in _read(db_path, "PRAGMA table_info(traces)")}
    newer = ", ".join(f"t.{name}" if name in columns else "NULL" for name in ("label", "outcome", "duration"))
    if grep:
        where = " WHERE " + " OR ".join(
            f"COALESCE(t.{column}, '') LIKE ? ESCAPE '\\'" for column in ("id", "source", "label", "outcome") if column in columns
        )
        parameters = (_like_pattern(grep),) * where.count("?")
    query = (
        "SELECT t.id, t.created_at, t.started_at, t.source, COALESCE(SUM(LENGTH(d.msgpack)), 0), COUNT(d.seq), "
        f"{newer} "
        f"FROM traces t LEFT JOIN documents d ON d.trace_id = t.id{where} GROUP BY t.id "
    )
    if last is not None:
        rows = _read(db_path, query + f"ORDER BY {order.format('DESC')} LIMIT ?", (*parameters, last))
        rows.reverse()
    else:
        rows = _read(db_path, query + f"ORDER BY {order.format('ASC')}", parameters)
    return [TraceSummary(*row) for row in rows]


def resolve_trace_id(db_path: str | os.PathLike[str], text: str) -> str:
    """The full id of the one trace whose id starts with `text` (with or without the "trc_"
    prefix). Raises TraceNotFound when none or several match."""
    if not text:
        raise TraceNotFound("an empty trace id matches every trace")
    # Ids are "trc_" and an upper-case ULID: the ULID part alone, in any case, is accepted too.
    body = text[4:] if text.startswith("trc_") else text
    candidates = dict.fromkeys(([text] if text.startswith("trc_") else []) + ["trc_" + body.upper()])
    for candidate in candidates:
        rows = _read(
            db_path, "SELECT id FROM traces WHERE substr(id, 1, ?) = ? ORDER BY id LIMIT 6", (len(candidate), candidate)
        )
        matches = [str(row[0]) for row in rows]
        if len(matches) == 1:
            return matches[0]
        if len(matches) > 1:
            shown = ", ".join(matches[:5]) + (", ..." if len(matches) > 5 else "")
            raise TraceNotFound(f"{text!r} matches several traces: {shown}")
    raise TraceNotFound(f"no trace matches {text!r} in {db_path}")


def latest_trace_id(db_path: str | os.PathLike[str]) -> str:
    """The id of the most recently saved trace; TraceNotFound for an empty database."""
    rows = _read(db_path, "SELECT id FROM traces ORDER BY created_at DESC, id DESC LIMIT 1")
    if not rows:
        raise TraceNotFound(f"no traces in {db_path}")
    return str(rows[0][0])


def iter_documents(db_path: str | os.PathLike[str], trace_id: str) -> Iterator[bytes]:
    """The documents stored for `trace_id`, in the order they were saved, one at a time: a reader
    holds one document in memory, not the whole trace."""
    connection = open_existing(db_path)
    try:
        sequence_numbers = [
            row[0]
            for row in connection.execute("SELECT seq FROM documents WHERE trace_id = ? ORDER BY seq", (trace_id,))
        ]
        for seq in sequence_numbers:
            row = connection.execute(
                "SELECT msgpack FROM documents WHERE trace_id = ? AND seq = ?", (trace_id, seq)
            ).fetchone()
            if row is not None:
                yield bytes(row[0])
    except sqlite3.Error as error:
        raise DatabaseError(f"{db_path} is not a readable trace database: {error}") from None
    finally:
        connection.close()


def stored_size(db_path: str | os.PathLike[str], trace_id: str) -> int:
    """The bytes stored for a trace, without reading them."""
    rows = _read(db_path, "SELECT COALESCE(SUM(LENGTH(msgpack)), 0) FROM documents WHERE trace_id = ?", (trace_id,))
    return int(rows[0][0])


def load_documents(db_path: str | os.PathLike[str], trace_id: str) -> list[bytes]:
    """The documents stored for `trace_id`, in the order they were saved."""
    return list(iter_documents(db_path, trace_id))


def delete_trace(db_path: str | os.PathLike[str], trace_id: str, *, timeout: float = 60) -> bool:
    """Remove a trace and its documents; False when there was no such trace."""
    connection = open_existing(db_path, writable=True, timeout=timeout)
    try:
        connection.execute("BEGIN IMMEDIATE")
        try:
            connection.execute("DELETE FROM documents WHERE trace_id = ?", (trace_id,))
            deleted = connection.execute("DELETE FROM traces WHERE id = ?", (trace_id,)).rowcount
            connection.execute("COMMIT")
        except BaseException:
            connection.execute("ROLLBACK")
            raise
        return deleted > 0
    except sqlite3.Error as error:
        raise DatabaseError(f"cannot delete from {db_path}: {error}") from None
    finally:
        connection.close()


def _delete_where(db_path: str | os.PathLike[str], condition: str, parameters: tuple[Any, ...], timeout: float) -> int:
    """Delete the traces matching `condition`, then give the space back to the file system."""
    connection = open_existing(db_path, writable=True, timeout=timeout)
    try:
        connection.execute("BEGIN IMMEDIATE")
        try:
            ids = [row[0] for row in connection.execute(f"SELECT id FROM traces WHERE {condition}", parameters)]
            for trace_id in ids:
                connection.execute("DELETE FROM documents WHERE trace_id = ?", (trace_id,))
                connection.execute("DELETE FROM traces WHERE id = ?", (trace_id,))
            connection.execute("COMMIT")
        except BaseException:
            connection.execute("ROLLBACK")
            raise
        if ids:
            connection.execute("VACUUM")
        return len(ids)
    except sqlite3.Error as error:
        raise DatabaseError(f"cannot delete from {db_path}: {error}") from None
    finally:
        connection.close()


def prune_traces(
    db_path: str | os.PathLike[str], *, keep: int | None = None, older_than: float | None = None, timeout: float = 60
) -> int:
    """Delete all but the `keep` newest traces and/or those saved more than `older_than`
    seconds ago; returns how many were deleted."""
    conditions: list[str] = []
    parameters: list[Any] = []
    if keep is not None:
        conditions.append("id NOT IN (SELECT id FROM traces ORDER BY created_at DESC, id DESC LIMIT ?)")
        parameters.append(keep)
    if older_than is not None:
        conditions.append("created_at < ?")
        parameters.append(time.time() - older_than)
    if not conditions:
        return 0
    return _delete_where(db_path, " OR ".join(conditions), tuple(parameters), timeout)


def clear_traces(db_path: str | os.PathLike[str], *, timeout: float = 60) -> int:
    """Delete every trace of a database (nothing when there is no database yet)."""
    if not Path(db_path).is_file():
        return 0
    return _delete_where(db_path, "1", (), timeout)
