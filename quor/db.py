"""SQLite storage of trace documents.

One row in `traces` per trace id and one row in `documents` per document the extension handed
over, so a second save of the same trace id adds to the trace and never replaces what it holds.
A long trace arrives as many documents (the extension streams its records in pieces); readers
join them. Every query is parameterised; trace ids come from users on the command line.

Writing: each process keeps one connection per store, in write-ahead-log mode with
synchronous=NORMAL. A document is committed in one transaction, so a process killed at any point
of a save leaves either the whole document or none of it, and the next reader recovers the log.
Documents are stored zstd-compressed (the `encoding` column says how; rows of earlier versions
have none and hold plain MessagePack).
"""

from __future__ import annotations

import atexit
import errno
import fcntl
import io
import os
import resource
import sqlite3
import threading
import time
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import msgpack
import zstandard

from quor.document import FRAMES_OF_INTEREST, META, SOURCE, TIMESTAMP, TYPE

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
    encoding TEXT,
    PRIMARY KEY (trace_id, seq)
);
"""
# Written into the file header of every store, so that quor never writes into another program's
# SQLite file ("quor" in ASCII).
APPLICATION_ID = 0x71756F72
QUOR_TABLES = {"traces", "documents"}
# Level 1 is the fastest and already shrinks documents about twentyfold: their keys and much of
# their text repeat from record to record.
COMPRESSION_LEVEL = 1
ZSTD = "zstd"


class DatabaseError(Exception):
    """The trace database is missing, unreadable or not a trace database."""


class IncompleteTrace(Exception):
    """Part of a trace could not be saved; the message is the cause."""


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
            marker.write_text(
                "# Created by quor: trace databases are not for version control.\n*\n", encoding="utf-8"
            )
        except OSError:
            pass  # a read-only directory fails later, where the user is told


def _check_quor_store(connection: sqlite3.Connection, path: Path) -> bool:
    """True for a store of quor's (or an empty file); DatabaseError for any other SQLite file.
    False: the store is new or was written before quor marked its stores."""
    application_id = connection.execute("PRAGMA application_id").fetchone()[0]
    if application_id == APPLICATION_ID:
        return True
    tables = {
        row[0]
        for row in connection.execute("SELECT name FROM sqlite_master WHERE type = 'table'")
        if not str(row[0]).startswith("sqlite_")
    }
    if application_id != 0 or not tables <= QUOR_TABLES:
        raise DatabaseError(f"{path} is not a trace database (it belongs to another program)")
    return False


def connect(db_path: str | os.PathLike[str], timeout: float = 60) -> sqlite3.Connection:
    """Open (and create, with its parent directory, on first use) the trace database for writing.

    Raises DatabaseError for an SQLite file that is not a quor store, sqlite3.Error or OSError
    when the store cannot be created or written."""
    path = Path(db_path)
    path.parent.mkdir(parents=True, exist_ok=True)
    _ignore_in_git(path.parent)
    connection = sqlite3.connect(path, timeout=timeout, isolation_level=None, check_same_thread=False)
    try:
        connection.execute("PRAGMA foreign_keys = ON")
        marked = _check_quor_store(connection, path)
        if connection.execute("PRAGMA journal_mode = WAL").fetchone()[0].lower() != "wal":
            raise sqlite3.OperationalError("the store cannot use a write-ahead log here")
        # A commit reaches the log before it returns; the log reaches the file at checkpoints.
        # A crash of the process loses nothing committed, a crash of the machine at most the
        # last commits, never the store's consistency.
        connection.execute("PRAGMA synchronous = NORMAL")
        if not marked:
            connection.execute("BEGIN IMMEDIATE")
            try:
                _check_quor_store(connection, path)  # another process may have raced us here
                # Statement by statement: executescript would commit the transaction first.
                for statement in SCHEMA.split(";"):
                    if statement.strip():
                        connection.execute(statement)
                _upgrade(connection)
                connection.execute(f"PRAGMA application_id = {APPLICATION_ID}")
                connection.execute("COMMIT")
            finally:
                if connection.in_transaction:
                    connection.execute("ROLLBACK")
    except BaseException:
        connection.close()
        raise
    return connection


def _upgrade(connection: sqlite3.Connection) -> None:
    """Bring a database written by an earlier quor up to the current schema."""
    columns = {row[1] for row in connection.execute("PRAGMA table_info(traces)")}
    for column, kind in (
        ("started_at", "REAL"),
        ("label", "TEXT"),
        ("outcome", "TEXT"),
        ("duration", "REAL"),
    ):
        if column not in columns:
            connection.execute(f"ALTER TABLE traces ADD COLUMN {column} {kind}")
    columns = {row[1] for row in connection.execute("PRAGMA table_info(documents)")}
    if "encoding" not in columns:
        connection.execute("ALTER TABLE documents ADD COLUMN encoding TEXT")


def _test_outcome(record: Any) -> Outcome | None:
    """The outcome a test-end marker carries (see quor.pytest_plugin)."""
    if not isinstance(record, dict) or record.get(TYPE) != "end_test":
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
        # Read through a file object that shares the document's memory, in small pieces: feeding
        # the unpacker would copy the whole document.
        unpacker = msgpack.Unpacker(
            io.BytesIO(document), raw=False, strict_map_key=False, max_buffer_size=1 << 26
        )
        source: str | None = None
        started_at: float | None = None
        outcome: Outcome | None = None
        for _ in range(unpacker.read_map_header()):
            key = unpacker.unpack()
            if key == META:
                meta = unpacker.unpack()
                value = meta.get(SOURCE) if isinstance(meta, dict) else None
                source = value if isinstance(value, str) else None
            elif key == TIMESTAMP:
                value = unpacker.unpack()
                started_at = float(value) if isinstance(value, (int, float)) else None
            elif key == FRAMES_OF_INTEREST:
                count = unpacker.read_array_header()
                for _ in range(count - 1):
                    unpacker.skip()
                outcome = _test_outcome(unpacker.unpack()) if count else None
            else:
                unpacker.skip()
        return source, started_at, outcome
    except Exception:
        return None, None, None


class _Store:
    """This process's connection to one store, shared by its threads one save at a time."""

    def __init__(self, connection: sqlite3.Connection, timeout: float, path: str) -> None:
        self.connection = connection
        self.timeout = timeout
        self.lock = threading.Lock()
        # Saves of several processes (a server's workers) take turns through a lock on the file
        # itself: SQLite's own wait for a busy database sleeps 1, 2, 5, 10 ms and more between
        # tries, which under a steady stream of saves costs more than the saves. The descriptor
        # stays open with the store: closing any descriptor of the file would drop the locks
        # SQLite holds on it.
        self.turn_fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)

    def take_turn(self, timeout: float) -> bool:
        """Wait (without SQLite's long sleeps) until no other quor process is saving; False when
        `timeout` passed first, and SQLite's own wait decides."""
        try:
            fcntl.flock(self.turn_fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return True
        except BlockingIOError:
            pass
        deadline = time.monotonic() + timeout
        pause = 0.0001
        while time.monotonic() < deadline:
            time.sleep(pause)
            pause = min(pause * 1.1, 0.005)
            try:
                fcntl.flock(self.turn_fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return True
            except BlockingIOError:
                pass
        return False

    def end_turn(self) -> None:
        fcntl.flock(self.turn_fd, fcntl.LOCK_UN)


_stores: dict[str, _Store] = {}
_stores_lock = threading.Lock()
# Saves under way, so that the interpreter's exit waits for them (a server's worker threads are
# daemons: without the wait, a trace being saved at shutdown would be cut off).
_saves_in_progress = 0
_saves_done = threading.Condition(threading.Lock())
# Connections inherited through fork(): SQLite forbids using them in the child, and closing
# them there could release locks the parent holds. Kept, never touched.
_inherited: list[_Store] = []


class _SavingHere(threading.local):
    depth = 0
    deferred: list[Callable[[], None]]

    def __init__(self) -> None:
        self.deferred = []


_saving_here = _SavingHere()


def defer_until_saved(callback: Callable[[], None]) -> bool:
    """When this thread is inside a save (a signal handler that interrupted it, say), run
    `callback` once the save is done and return True; otherwise return False."""
    if _saving_here.depth == 0:
        return False
    _saving_here.deferred.append(callback)
    return True


def describe_error(error: BaseException, db_path: str | os.PathLike[str] | None = None) -> str:
    """The cause of a failed store operation in one line, as the user can act on it. SQLite's
    own words are kept; where they hide the cause (a write cut short by the file size limit is
    a bare "disk I/O error", a read-only file system "unable to open database file"), the cause
    found is added."""
    if isinstance(error, OSError) and error.strerror:
        return f"{error.strerror}: {error.filename}" if error.filename else error.strerror
    lines = str(error).strip().splitlines()
    text = lines[0] if lines else type(error).__name__
    code = getattr(error, "sqlite_errorname", "")
    if code.startswith(("SQLITE_IOERR", "SQLITE_FULL")):
        limit = resource.getrlimit(resource.RLIMIT_FSIZE)[0]
        if limit != resource.RLIM_INFINITY:
            text += f" (the file size limit of this process is {limit} bytes)"
    elif code.startswith(("SQLITE_CANTOPEN", "SQLITE_READONLY")) and db_path is not None:
        directory = Path(db_path).absolute().parent
        try:
            if os.statvfs(directory).f_flag & os.ST_RDONLY:
                text += f" (read-only file system: {directory})"
            elif not os.access(directory, os.W_OK):
                text += f" (no permission to write in {directory})"
        except OSError:
            pass
    return text


# The first failure of a save, by trace id, until the host asks (a trace saved in pieces can
# lose one in the middle of its run); a few only, for hosts that never ask.
_failed_saves: dict[str, str] = {}
_FAILURES_KEPT = 64


def take_save_failure(trace_id: str) -> str | None:
    """The cause of the first failed save of `trace_id` since the last call, if one failed."""
    return _failed_saves.pop(trace_id, None)


def _remember_failure(trace_id: str, error: BaseException, db_path: str | os.PathLike[str]) -> None:
    if trace_id not in _failed_saves:
        if len(_failed_saves) >= _FAILURES_KEPT:
            del _failed_saves[next(iter(_failed_saves))]
        _failed_saves[trace_id] = describe_error(error, db_path)


def _forget_inherited_stores() -> None:
    global _stores_lock, _saves_done, _saves_in_progress
    _inherited.extend(_stores.values())
    _stores.clear()
    _stores_lock = threading.Lock()
    _saves_done = threading.Condition(threading.Lock())
    _saves_in_progress = 0


os.register_at_fork(after_in_child=_forget_inherited_stores)


def _store(db_path: str | os.PathLike[str], timeout: float) -> _Store:
    key = os.path.abspath(db_path)
    with _stores_lock:
        store = _stores.get(key)
        if store is None:
            connection = connect(key, timeout)
            try:
                store = _stores[key] = _Store(connection, timeout, key)
            except BaseException:
                connection.close()
                raise
    return store


_per_thread = threading.local()


def _compressor() -> zstandard.ZstdCompressor:
    """This thread's compressor: making one costs more than compressing a small document, and
    one must not be used by two threads at once."""
    compressor = getattr(_per_thread, "compressor", None)
    if compressor is None:
        compressor = _per_thread.compressor = zstandard.ZstdCompressor(level=COMPRESSION_LEVEL)
    return compressor


def prepare_store(db_path: str | os.PathLike[str], timeout: float = 60) -> None:
    """Open (creating it if needed) the store and make sure this process can write to it, so a
    program or test session is not run for a trace that could never be saved.

    Raises DatabaseError for a file that is not a quor store, sqlite3.Error or OSError for one
    that cannot be written. A store that another process is writing to right now counts as
    writable. A store that does not exist yet is not created here (a program that never gets to
    run leaves no empty store behind): its directory is checked instead."""
    path = Path(db_path)
    if not path.exists():
        ancestor = path.absolute().parent
        while not ancestor.exists():
            ancestor = ancestor.parent
        if not ancestor.is_dir():
            raise NotADirectoryError(errno.ENOTDIR, os.strerror(errno.ENOTDIR), str(ancestor))
        if not os.access(ancestor, os.W_OK | os.X_OK):
            raise PermissionError(errno.EACCES, os.strerror(errno.EACCES), str(ancestor))
        return
    store = _store(db_path, timeout)
    with store.lock:
        connection = store.connection
        connection.execute("PRAGMA busy_timeout = 0")
        store.timeout = 0
        try:
            connection.execute("BEGIN IMMEDIATE")
        except sqlite3.OperationalError as error:
            if getattr(error, "sqlite_errorname", "") != "SQLITE_BUSY":
                raise
        finally:
            if connection.in_transaction:
                connection.execute("ROLLBACK")


def save_trace_in_sqlite(
    db_path: str | os.PathLike[str], trace_id: str, *, timeout: float, msgpack: bytes, retry: bool = False
) -> None:
    """Store one trace document under `trace_id`, after any documents already stored for it.

    `retry` says that a save of this very document was interrupted, perhaps after its commit:
    it is stored only if the trace's last document is not this one already (compression is
    deterministic, and no two documents of a trace hold the same records).

    A failure raises the store's own error (sqlite3.Error: "database or disk is full",
    "database is locked", "attempt to write a readonly database"; OSError; DatabaseError for a
    file that is not a quor store) and stores nothing of the document."""
    global _saves_in_progress
    with _saves_done:
        _saves_in_progress += 1
    _saving_here.depth += 1
    try:
        document = bytes(msgpack)
        now = time.time()
        compressed = _compressor().compress(document)
        store = _store(db_path, timeout)
        with store.lock:
            connection = store.connection
            if store.timeout != timeout:
                connection.execute(f"PRAGMA busy_timeout = {int(timeout * 1000)}")
                store.timeout = timeout
            # The header is read only where it says something new: a trace's first document
            # (its source and start), and a document with a test's end (its outcome). Reading it
            # means skipping every record before it, and a streamed trace has many documents.
            source: str | None = None
            started_at: float | None = None
            outcome: Outcome | None = None
            is_new = connection.execute("SELECT 1 FROM traces WHERE id = ?", (trace_id,)).fetchone() is None
            if is_new or b"end_test" in document:
                source, started_at, outcome = _document_header(document)
            del document
            took_turn = store.take_turn(timeout)
            try:
                connection.execute("BEGIN IMMEDIATE")
                if retry and _last_document(connection, trace_id) == compressed:
                    connection.execute("COMMIT")
                    return
                connection.execute(
                    "INSERT OR IGNORE INTO traces (id, created_at, started_at, source) VALUES (?, ?, ?, ?)",
                    (trace_id, now, started_at, source),
                )
                connection.execute(
                    "INSERT INTO documents (trace_id, seq, saved_at, msgpack, encoding) VALUES (?, "
                    "(SELECT COALESCE(MAX(seq), -1) + 1 FROM documents WHERE trace_id = ?), ?, ?, ?)",
                    (trace_id, trace_id, now, compressed, ZSTD),
                )
                if outcome is not None:
                    _set_outcome(connection, trace_id, outcome)
                connection.execute("COMMIT")
            finally:
                if connection.in_transaction:
                    # The error already raised is the cause; a failing rollback would only hide it.
                    try:
                        connection.execute("ROLLBACK")
                    except sqlite3.Error:
                        pass
                if took_turn:
                    store.end_turn()
    except Exception as error:
        _remember_failure(trace_id, error, db_path)
        raise
    finally:
        _saving_here.depth -= 1
        with _saves_done:
            _saves_in_progress -= 1
            _saves_done.notify_all()
        if _saving_here.depth == 0 and _saving_here.deferred:
            deferred, _saving_here.deferred = _saving_here.deferred, []
            for callback in deferred:
                callback()


def _last_document(connection: sqlite3.Connection, trace_id: str) -> bytes | None:
    row = connection.execute(
        "SELECT msgpack FROM documents WHERE trace_id = ? ORDER BY seq DESC LIMIT 1", (trace_id,)
    ).fetchone()
    return None if row is None else bytes(row[0])


@atexit.register
def _finish_saves_at_exit(wait_seconds: float = 60) -> None:
    """Wait for saves of other threads still under way, then close every kept connection (which
    folds the write-ahead log back into the store)."""
    deadline = time.monotonic() + wait_seconds
    with _saves_done:
        while _saves_in_progress > 0 and time.monotonic() < deadline:
            _saves_done.wait(deadline - time.monotonic())
    with _stores_lock:
        stores = list(_stores.values())
        _stores.clear()
    for store in stores:
        if store.lock.acquire(timeout=max(deadline - time.monotonic(), 0)):
            store.connection.close()
            store.lock.release()


def open_existing(
    db_path: str | os.PathLike[str], *, writable: bool = False, timeout: float = 60
) -> sqlite3.Connection:
    """Open a trace database that must already exist; never creates a file.

    Opened for writing when the file allows it, even to read: a process killed during a save
    leaves a write-ahead log (or, from earlier versions, a rollback journal) that only a writer
    may recover. Raises DatabaseError with a message for the user when the file is missing or is
    not a trace database."""
    path = Path(db_path)
    if not path.is_file():
        raise DatabaseError(f"no trace database at {path}")
    modes = ["rw"] if writable or os.access(path, os.W_OK) else []
    if not writable:
        # On read-only media nothing can change the file, and SQLite may read it as immutable
        # (a store in write-ahead-log mode cannot be opened read-only there otherwise).
        modes += ["ro", "ro&immutable=1"]
    connection: sqlite3.Connection | None = None
    for mode in modes:
        uri = f"{path.absolute().as_uri()}?mode={mode}"
        try:
            connection = sqlite3.connect(uri, uri=True, timeout=timeout, isolation_level=None)
            connection.execute("PRAGMA foreign_keys = ON")
            tables = {
                row[0] for row in connection.execute("SELECT name FROM sqlite_master WHERE type = 'table'")
            }
            break
        except sqlite3.Error as error:
            if connection is not None:
                connection.close()
                connection = None
            if mode == modes[-1]:
                raise DatabaseError(f"{path} is not a readable trace database: {error}") from None
    assert connection is not None
    try:
        if not QUOR_TABLES <= tables:
            raise DatabaseError(f"{path} is not a trace database (it has no traces table)")
        _check_quor_store(connection, path)
    except (DatabaseError, sqlite3.Error) as error:
        connection.close()
        raise error if isinstance(error, DatabaseError) else DatabaseError(f"{path}: {error}") from None
    return connection


def _decoded(blob: bytes, encoding: str | None) -> bytes:
    if encoding is None:
        return bytes(blob)
    if encoding == ZSTD:
        return zstandard.ZstdDecompressor().decompress(blob)
    raise DatabaseError(f"a document is stored in an encoding this quor does not know: {encoding!r}")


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
        "UPDATE traces SET label = COALESCE(?, label), outcome = "
        "COALESCE(?, outcome), duration = COALESCE(?, duration) "
        "WHERE id = ?",
        (outcome.label, outcome.outcome, outcome.duration, trace_id),
    )


def set_outcome(
    db_path: str | os.PathLike[str], trace_id: str, outcome: Outcome, *, timeout: float = 60
) -> None:
    """Record how a stored trace's work ended (a request's status, say)."""
    store = _store(db_path, timeout)
    with store.lock:
        took_turn = store.take_turn(timeout)
        try:
            _set_outcome(store.connection, trace_id, outcome)
        finally:
            if took_turn:
                store.end_turn()


def _like_pattern(text: str) -> str:
    escaped = text.replace("\\", "\\\\").replace("%", "\\%").replace("_", "\\_")
    return f"%{escaped}%"


def list_traces(
    db_path: str | os.PathLike[str], *, last: int | None = None, grep: str | None = None
) -> list[TraceSummary]:
    """Stored traces, oldest first: all of them, or the `last` ones; with `grep`, only those
    whose id, source, label or outcome contains the text (case-insensitive)."""
    where = ""
    parameters: tuple[str, ...] = ()
    order = "COALESCE(t.started_at, t.created_at) {0}, t.created_at {0}, t.id {0}"
    # A database written by an earlier quor, opened read-only, may lack the newer columns.
    columns = {row[1] for row in _read(db_path, "PRAGMA table_info(traces)")}
    newer = ", ".join(f"t.{name}" if name in columns else "NULL" for name in ("label", "outcome", "duration"))
    if grep:
        where = " WHERE " + " OR ".join(
            f"COALESCE(t.{column}, '') LIKE ? ESCAPE '\\'"
            for column in ("id", "source", "label", "outcome")
            if column in columns
        )
        parameters = (_like_pattern(grep),) * where.count("?")
    query = (
        "SELECT t.id, t.created_at, t.started_at, t.source, "
        "COALESCE(SUM(LENGTH(d.msgpack)), 0), COUNT(d.seq), "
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
            db_path,
            "SELECT id FROM traces WHERE substr(id, 1, ?) = ? ORDER BY id LIMIT 6",
            (len(candidate), candidate),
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
    """The documents stored for `trace_id`, in the order they were saved, one at a time and
    decompressed: a reader holds one document in memory, not the whole trace."""
    for blob, encoding in _stored_documents(db_path, trace_id):
        try:
            document = _decoded(blob, encoding)
        except zstandard.ZstdError as error:
            raise DatabaseError(f"{db_path} is not a readable trace database: {error}") from None
        yield document


def iter_document_streams(db_path: str | os.PathLike[str], trace_id: str) -> Iterator[DocumentStream]:
    """Like `iter_documents`, but each document is a stream read as it is decompressed: a reader
    holds one stored (compressed) document and the part it is reading, not the document whole."""
    for blob, encoding in _stored_documents(db_path, trace_id):
        yield DocumentStream(blob, encoding, db_path)


class DocumentStream:
    """One stored document, decompressed as it is read (`read` is all a MessagePack reader needs)."""

    def __init__(self, blob: bytes, encoding: str | None, db_path: str | os.PathLike[str]) -> None:
        self._db_path = db_path
        if encoding is None:
            self._reader: Any = io.BytesIO(blob)
        elif encoding == ZSTD:
            self._reader = zstandard.ZstdDecompressor().stream_reader(blob, read_size=_STREAM_READ)
        else:
            raise DatabaseError(f"a document is stored in an encoding this quor does not know: {encoding!r}")

    def read(self, size: int = -1) -> bytes:
        try:
            data: bytes = self._reader.read(size)
            return data
        except zstandard.ZstdError as error:
            raise DatabaseError(f"{self._db_path} is not a readable trace database: {error}") from None


_STREAM_READ = 1 << 18


def _stored_documents(db_path: str | os.PathLike[str], trace_id: str) -> Iterator[tuple[bytes, str | None]]:
    """Each stored document of `trace_id` as it is stored (maybe compressed) and its encoding."""
    connection = open_existing(db_path)
    try:
        sequence_numbers = [
            row[0]
            for row in connection.execute(
                "SELECT seq FROM documents WHERE trace_id = ? ORDER BY seq", (trace_id,)
            )
        ]
        for seq in sequence_numbers:
            row = connection.execute(
                "SELECT msgpack, encoding FROM documents WHERE trace_id = ? AND seq = ?", (trace_id, seq)
            ).fetchone()
            if row is not None:
                yield row[0], row[1]
    except (sqlite3.Error, zstandard.ZstdError) as error:
        raise DatabaseError(f"{db_path} is not a readable trace database: {error}") from None
    finally:
        connection.close()


def stored_size(db_path: str | os.PathLike[str], trace_id: str) -> int:
    """The bytes stored for a trace, without reading them."""
    rows = _read(
        db_path, "SELECT COALESCE(SUM(LENGTH(msgpack)), 0) FROM documents WHERE trace_id = ?", (trace_id,)
    )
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


def _delete_where(
    db_path: str | os.PathLike[str], condition: str, parameters: tuple[Any, ...], timeout: float
) -> int:
    """Delete the traces matching `condition`, then give the space back to the file system."""
    connection = open_existing(db_path, writable=True, timeout=timeout)
    try:
        connection.execute("BEGIN IMMEDIATE")
        try:
            ids = [
                row[0] for row in connection.execute(f"SELECT id FROM traces WHERE {condition}", parameters)
            ]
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
    db_path: str | os.PathLike[str],
    *,
    keep: int | None = None,
    older_than: float | None = None,
    timeout: float = 60,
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
