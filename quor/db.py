"""SQLite storage of trace documents.

One row in `traces` per trace id and one row in `documents` per document the extension handed
over, so a second save of the same trace id adds to the trace and never replaces what it holds.
"""

from __future__ import annotations

import os
import sqlite3
import time
from dataclasses import dataclass
from pathlib import Path

SCHEMA = """
CREATE TABLE IF NOT EXISTS traces (
    id TEXT PRIMARY KEY,
    created_at REAL NOT NULL,
    source TEXT
);
CREATE TABLE IF NOT EXISTS documents (
    trace_id TEXT NOT NULL REFERENCES traces(id) ON DELETE CASCADE,
    seq INTEGER NOT NULL,
    saved_at REAL NOT NULL,
    msgpack BLOB NOT NULL,
    PRIMARY KEY (trace_id, seq)
);
"""


@dataclass(frozen=True)
class TraceSummary:
    id: str
    created_at: float
    source: str | None
    size: int
    documents: int


def connect(db_path: str | os.PathLike[str], timeout: float = 60) -> sqlite3.Connection:
    """Open (and create, with its parent directory, on first use) the trace database."""
    path = Path(db_path)
    path.parent.mkdir(parents=True, exist_ok=True)
    connection = sqlite3.connect(path, timeout=timeout, isolation_level=None)
    connection.execute("PRAGMA foreign_keys = ON")
    connection.executescript(SCHEMA)
    return connection


def _document_source(document: bytes) -> str | None:
    import msgpack

    try:
        meta = msgpack.unpackb(document, raw=False, strict_map_key=False).get("meta") or {}
        source = meta.get("source")
        return source if isinstance(source, str) else None
    except Exception:
        return None


def save_trace_in_sqlite(
    db_path: str | os.PathLike[str], trace_id: str, *, timeout: float, msgpack: bytes
) -> None:
    """Store one trace document under `trace_id`, after any documents already stored for it."""
    now = time.time()
    connection = connect(db_path, timeout)
    try:
        connection.execute("BEGIN IMMEDIATE")
        try:
            connection.execute(
                "INSERT OR IGNORE INTO traces (id, created_at, source) VALUES (?, ?, ?)",
                (trace_id, now, _document_source(bytes(msgpack))),
            )
            connection.execute(
                "INSERT INTO documents (trace_id, seq, saved_at, msgpack) VALUES (?, "
                "(SELECT COALESCE(MAX(seq), -1) + 1 FROM documents WHERE trace_id = ?), ?, ?)",
                (trace_id, trace_id, now, bytes(msgpack)),
            )
            connection.execute("COMMIT")
        except BaseException:
            connection.execute("ROLLBACK")
            raise
    finally:
        connection.close()


def list_traces(db_path: str | os.PathLike[str]) -> list[TraceSummary]:
    """Every stored trace, oldest first."""
    connection = connect(db_path)
    try:
        rows = connection.execute(
            "SELECT t.id, t.created_at, t.source, COALESCE(SUM(LENGTH(d.msgpack)), 0), COUNT(d.seq) "
            "FROM traces t LEFT JOIN documents d ON d.trace_id = t.id "
            "GROUP BY t.id ORDER BY t.created_at, t.id"
        ).fetchall()
    finally:
        connection.close()
    return [TraceSummary(*row) for row in rows]


def load_documents(db_path: str | os.PathLike[str], trace_id: str) -> list[bytes]:
    """The documents stored for `trace_id`, in the order they were saved."""
    connection = connect(db_path)
    try:
        rows = connection.execute(
            "SELECT msgpack FROM documents WHERE trace_id = ? ORDER BY seq", (trace_id,)
        ).fetchall()
    finally:
        connection.close()
    return [bytes(row[0]) for row in rows]
