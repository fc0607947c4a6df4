"""Export of a trace as Chrome trace-event JSON, which Perfetto and chrome://tracing open.

One track per thread (named by thread metadata events), one complete ("X") event per call with
its arguments, return value and source position, an instant event per plugin event, and calls
left by an exception marked (`"exception": "raised"`, drawn red). Times are microseconds from
the start of the trace. A child never starts before its parent or its previous sibling, and a
parent lasts at least until its last child ended, so the tracks nest exactly as the call tree
does even if the wall clock stepped back while recording.

The export streams: records are read one at a time and each call is written when it returns,
so memory holds one stored document and the calls still open. Calls are written to a scratch
file as they end (children before parents) and copied out in reverse, which puts every parent
before its children, as viewers expect.
"""

from __future__ import annotations

import json
import math
import os
import tempfile
from collections.abc import Callable, Iterable, Iterator
from dataclasses import dataclass, field
from json.encoder import encode_basestring
from typing import IO, Any

from quor.document import (
    CALL,
    CURRENT_COMMIT_SHA,
    FRAME,
    MAIN_THREAD_ID,
    MODULE_CODE,
    SUBTYPE,
    VERSION,
)
from quor.viewer import (
    EXCEPTION_TYPE,
    F_ARGUMENTS,
    F_CO_NAME,
    F_EVENT,
    F_FRAME_ID,
    F_NATIVE_ID,
    F_PATH,
    F_QUALNAME,
    F_RAW,
    F_RETURNED,
    F_THREAD,
    F_TIMESTAMP,
    F_TYPE,
    Document,
    Fields,
    TraceHead,
    decode_record,
    exception_text,
    format_value,
    iter_field_batches,
    read_head,
    thread_key,
)

PROCESS_ID = 1
VALUE_LIMIT = 200
_SYNTHETIC_TIDS = 1_000_000_000  # for threads without a native id


@dataclass
class _Open:
    fields: Fields  # the call record's
    start: float
    cursor: float  # where the next child may start


class _Span:
    """A call's complete ("X") event, written as its JSON line by `line`."""

    __slots__ = ("tid", "name", "start", "duration", "call", "ret", "exception")

    def __init__(self, tid: int, name: str, start: float, duration: float, call: Fields, ret: Fields | None):
        self.tid, self.name, self.start, self.duration = tid, name, start, duration
        self.call, self.ret = call, ret
        self.exception: str | None = None  # what left the frame, from its exception record

    @property
    def frame_id(self) -> str:
        frame_id = self.call[F_FRAME_ID]
        return frame_id if isinstance(frame_id, str) else ""

    def line(self) -> str:
        # The keys in the order json writes the event as a dict: ph, pid, tid, name, cat, ts,
        # dur, args (path, frame_id, arguments, return or unfinished, exception), cname.
        call, ret = self.call, self.ret
        parts = [
            f'{{"ph":"X","pid":{PROCESS_ID},"tid":{_number(self.tid)},"name":{_text(self.name)}'
            f',"cat":"call","ts":{_number(self.start)},"dur":{_number(self.duration)}'
            f',"args":{{"path":{_text(str(call[F_PATH] or ""))},"frame_id":{_text(self.frame_id)}'
        ]
        arguments = None if call[F_CO_NAME] == MODULE_CODE else call[F_ARGUMENTS]
        if arguments is not None:
            parts.append(',"arguments":' + arguments)
        parts.append(',"unfinished":true' if ret is None else ',"return":' + _text(ret[F_RETURNED]))
        if self.exception is not None:
            parts.append(',"exception":' + _text(self.exception) + '},"cname":"terrible"}')
        else:
            parts.append("}}")
        return "".join(parts)


@dataclass
class _Thread:
    tid: int
    open: list[_Open] = field(default_factory=list)
    cursor: float = 0.0
    latest: float = 0.0
    pending: _Span | None = None  # the call written last, until its exception record is known


# One encoder for every event (json.dumps with options builds a new one per call).
_ENCODER = json.JSONEncoder(ensure_ascii=False, separators=(",", ":"))
_CHUNK = 1 << 17  # characters of events gathered before they are written together
_text = encode_basestring  # a str as JSON, as _ENCODER writes it


def _number(value: Any) -> str:
    """A number as JSON, as _ENCODER writes it."""
    if type(value) is int or (type(value) is float and math.isfinite(value)):
        return repr(value)
    return _ENCODER.encode(value)


def _micros(value: Any, origin: float) -> float | None:
    if type(value) is not float and (not isinstance(value, int) or isinstance(value, bool)):
        return None
    return max(round((value - origin) * 1e6, 3), 0.0)


def _return_args(ret: Fields) -> dict[str, Any]:
    """The arguments of the event of a return whose call was not recorded."""
    frame_id = ret[F_FRAME_ID]
    return {
        "path": str(ret[F_PATH] or ""),
        "frame_id": frame_id if isinstance(frame_id, str) else "",
        "return": ret[F_RETURNED],
    }


def _name(fields: Fields) -> str:
    return str(fields[F_QUALNAME] or fields[F_CO_NAME] or "?")


class _Writer:
    """Turns one thread's records (their fields, with the texts of arguments and values) into
    trace events, written as lines to `sink`."""

    def __init__(self, sink: Callable[[str], None], origin: float) -> None:
        self.sink = sink
        self.origin = origin
        self.threads: dict[tuple[Any, ...], _Thread] = {}
        self.synthetic = iter(range(_SYNTHETIC_TIDS, 2 * _SYNTHETIC_TIDS))
        self.names: list[tuple[int, str]] = []
        self.last: tuple[Any, Any, _Thread | None] = (None, None, None)

    def thread(self, fields: Fields) -> _Thread:
        # A thread's records come in long runs: the last record's thread is kept at hand.
        native_id, name, last = self.last
        if last is not None and fields[F_NATIVE_ID] == native_id and fields[F_THREAD] == name:
            return last
        native_id, name = fields[F_NATIVE_ID], fields[F_THREAD]
        key = thread_key(native_id, name)
        thread = self.threads.get(key)
        if thread is None:
            # A native id reused by a later thread (another name) gets a track of its own.
            taken = any(tid == native_id for tid, _ in self.names)
            tid = native_id if isinstance(native_id, int) and not taken else next(self.synthetic)
            thread = self.threads[key] = _Thread(tid)
            self.names.append((tid, str(name or "?")))
        self.last = (native_id, name, thread)
        return thread

    def add(self, fields: Fields) -> None:
        thread = self.thread(fields)
        ts = _micros(fields[F_TIMESTAMP], self.origin)
        if ts is not None and ts > thread.latest:
            thread.latest = ts
        kind = fields[F_TYPE]
        if kind == EXCEPTION_TYPE:
            pending = thread.pending
            if pending is not None and pending.frame_id == fields[F_FRAME_ID]:
                pending.exception = exception_text(decode_record(fields[F_RAW]))
            self.flush(thread)
            return
        if thread.pending is not None:
            self.flush(thread)
        if kind != FRAME:
            self.instant(thread, ts, str(kind), "plugin", self.plugin_args(decode_record(fields[F_RAW])))
        elif fields[F_EVENT] == CALL:
            lower = thread.open[-1].cursor if thread.open else thread.cursor
            start = max(ts if ts is not None else lower, lower)
            thread.open.append(_Open(fields, start, start))
        else:
            self.close(thread, fields, ts)

    @staticmethod
    def plugin_args(record: dict[str, Any]) -> dict[str, Any]:
        from quor.viewer import Event

        event = Event(record)
        args = {key: format_value(value, VALUE_LIMIT) for key, value in event.details.items()}
        if isinstance(record.get(SUBTYPE), str):
            args[SUBTYPE] = record[SUBTYPE]
        return args

    def instant(
        self, thread: _Thread, ts: float | None, name: str, category: str, args: dict[str, Any]
    ) -> None:
        lower = thread.open[-1].cursor if thread.open else thread.cursor
        at = max(ts if ts is not None else lower, lower)
        self.sink(
            _ENCODER.encode(
                {
                    "ph": "i",
                    "s": "t",
                    "pid": PROCESS_ID,
                    "tid": thread.tid,
                    "name": name,
                    "cat": category,
                    "ts": at,
                    "args": args,
                }
            )
        )
        if thread.open:
            thread.open[-1].cursor = at
        else:
            thread.cursor = at

    def close(self, thread: _Thread, fields: Fields, ts: float | None) -> None:
        frame_id = fields[F_FRAME_ID]
        opened = thread.open
        if opened and frame_id is not None and opened[-1].fields[F_FRAME_ID] == frame_id:
            depth: int | None = len(opened) - 1
        else:
            depth = next(
                (
                    index
                    for index in range(len(opened) - 1, -1, -1)
                    if frame_id is not None and opened[index].fields[F_FRAME_ID] == frame_id
                ),
                None,
            )
        if depth is None:  # a return whose call was not recorded has no span
            self.instant(thread, ts, f"{_name(fields)} (return)", "return", _return_args(fields))
            return
        while len(opened) > depth + 1:  # calls left without a recorded return end here
            self.end(thread, opened[-1].cursor, None)
        thread.pending = self.end(thread, ts, fields)

    def end(self, thread: _Thread, ts: float | None, ret: Fields | None) -> _Span:
        entry = thread.open.pop()
        end = max(ts if ts is not None else entry.cursor, entry.cursor, entry.start)
        span = _Span(
            thread.tid, _name(entry.fields), entry.start, round(end - entry.start, 3), entry.fields, ret
        )
        if thread.open:
            thread.open[-1].cursor = end
        else:
            thread.cursor = end
        if ret is None:
            self.sink(span.line())
        return span

    def flush(self, thread: _Thread) -> None:
        if thread.pending is not None:
            self.sink(thread.pending.line())
            thread.pending = None

    def finish(self) -> None:
        for thread in self.threads.values():
            self.flush(thread)
            while thread.open:
                self.end(thread, max(thread.latest, thread.open[-1].cursor), None)


def _lines_backwards(file: IO[bytes], block: int = 1 << 20) -> Iterator[bytes]:
    """The lines of a file, last first, reading a block at a time."""
    file.seek(0, os.SEEK_END)
    position = file.tell()
    rest = b""
    while position > 0:
        size = min(block, position)
        position -= size
        file.seek(position)
        chunk = file.read(size) + rest
        lines = chunk.split(b"\n")
        rest = lines[0]
        yield from (line for line in reversed(lines[1:]) if line)
    if rest:
        yield rest


def _start_time(documents: Iterable[Document]) -> float:
    # The first document's start time, without holding that document during the export.
    for document in documents:
        return read_head(document).started_at or 0.0
    return 0.0


def write_chrome_trace(
    open_documents: Callable[[], Iterable[Document]],
    trace_id: str,
    output: str | os.PathLike[str],
    *,
    replace: bool = True,
    native: bool = True,
) -> int:
    """Write the trace as Chrome JSON to `output`; returns the number of trace events written.
    `open_documents` gives the trace's documents afresh each time it is called (the first one
    is read once ahead for the start time). Without `replace`, an existing file (or a link of
    that name) raises FileExistsError. Records are read as their fields with the texts of their
    arguments and values (`viewer.iter_fields`); with `native` false, each is decoded whole and
    formatted in Python (the same file, slower)."""
    origin = _start_time(open_documents())
    head = TraceHead()
    with tempfile.TemporaryFile() as scratch, open(output, "w" if replace else "x", encoding="utf-8") as out:
        # Events are encoded as lines and written a chunk at a time, not one write per event.
        pending: list[str] = []
        count = pending_size = 0

        def sink(line: str) -> None:
            nonlocal pending_size
            pending.append(line)
            pending_size += len(line)
            if pending_size >= _CHUNK:
                flush()

        def flush() -> None:
            nonlocal count, pending_size
            count += len(pending)
            pending.append("")
            scratch.write("\n".join(pending).encode("utf-8"))
            pending.clear()
            pending_size = 0

        writer = _Writer(sink, origin)
        add = writer.add
        for batch in iter_field_batches(open_documents(), head, native=native, limit=VALUE_LIMIT):
            for fields in batch:
                add(fields)
        writer.finish()
        if pending:
            flush()
        out.write('{"traceEvents":[')
        metadata: list[dict[str, Any]] = [
            {
                "ph": "M",
                "pid": PROCESS_ID,
                "tid": 0,
                "name": "process_name",
                "args": {"name": f"quor {trace_id}"},
            }
        ]
        main_thread_id = head.values.get(MAIN_THREAD_ID)
        ordered = sorted(writer.names, key=lambda item: item[0] != main_thread_id)
        for index, (tid, name) in enumerate(ordered):
            metadata.append(
                {"ph": "M", "pid": PROCESS_ID, "tid": tid, "name": "thread_name", "args": {"name": name}}
            )
            metadata.append(
                {
                    "ph": "M",
                    "pid": PROCESS_ID,
                    "tid": tid,
                    "name": "thread_sort_index",
                    "args": {"sort_index": index},
                }
            )
        out.write(
            ",".join(json.dumps(event, ensure_ascii=False, separators=(",", ":")) for event in metadata)
        )
        chunk: list[bytes] = []
        chunk_size = 0
        for line in _lines_backwards(scratch, _CHUNK):
            chunk.append(line)
            chunk_size += len(line)
            if chunk_size >= _CHUNK:
                out.write("," + b",".join(chunk).decode("utf-8"))
                chunk.clear()
                chunk_size = 0
        if chunk:
            out.write("," + b",".join(chunk).decode("utf-8"))
        meta = head.meta
        other = {
            "trace_id": trace_id,
            "source": head.source or "",
            "command_line_args": " ".join(head.command_line_args),
            "commit": head.text(CURRENT_COMMIT_SHA) or "",
            "quor_version": meta.get(VERSION) if isinstance(meta.get(VERSION), str) else "",
        }
        out.write('],"displayTimeUnit":"ms","otherData":' + json.dumps(other, ensure_ascii=False) + "}")
    return count + len(metadata)
