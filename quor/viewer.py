"""Reading stored traces back: the call tree of each thread, and its text form.

A trace is one or more documents saved under one trace id; their records are merged in saving
order. Per thread, calls and returns are matched by frame id the way the recorder keeps its own
stack: a return closes its call and every call still open above it; a return whose call was not
recorded stands alone.

Documents are read one record at a time (`iter_records`), so a reader holds one stored document
and the part of the tree it keeps, never every record at once: `show --depth N` keeps only the top
N levels, and runs of the same call one after another (`×20000 Vec.add`) are folded into one node
as they close.
"""

from __future__ import annotations

import datetime
import io
import itertools
import json
from collections.abc import Callable, Iterable, Iterator, Mapping
from dataclasses import dataclass, field
from typing import Any, Protocol

import msgpack

from quor._quor import scan_records as _scan_records
from quor._quor import skip_values as _skip_values
from quor.document import (
    ARG,
    CALL,
    CALL_FRAME_ID,
    CO_NAME,
    COMMAND_LINE_ARGS,
    CURRENT_COMMIT_SHA,
    CYCLE_MARKER,
    DEEP_MARKER,
    EVENT,
    EXCEPTION,
    EXCEPTION_ARGS,
    EXCEPTION_TYPE_NAME,
    FRAME,
    FRAME_ID,
    FRAMES,
    FRAMES_OF_INTEREST,
    ID,
    ITEMS,
    LENGTH,
    LOCALS,
    MAIN_THREAD_ID,
    META,
    MODULE_CODE,
    MORE_MARKER,
    PATH,
    QUALNAME,
    REPR,
    SOURCE,
    SUBTYPE,
    THREAD,
    THREAD_NATIVE_ID,
    TIMESTAMP,
    TYPE,
    TYPE_MARKER,
    USER_CODE_CALL_SITE,
    VALUE,
    VERSION,
)

# Keys every plugin event carries; the others are what the plugin added, shown with the event.
_PLUGIN_EVENT_KEYS = {FRAME_ID, TIMESTAMP, THREAD, THREAD_NATIVE_ID, USER_CODE_CALL_SITE, TYPE, SUBTYPE}

# The record beside a return record of a frame left by an exception.
EXCEPTION_TYPE = EXCEPTION


class TraceFormatError(ValueError):
    """A stored document that cannot be decoded."""


class Call:
    """One recorded call: its call record, its return record, and what happened in between.

    The records are kept as their fields (`iter_fields`) and decoded whole only when their
    values are asked for (`call`, `ret`, `arguments`...), which for a big trace is the few calls
    shown. `repeat` counts the calls folded into this one (consecutive siblings of the same
    function), `repeat_duration` their time together; `hidden` counts the calls below it that
    were not kept (deeper than the depth asked for)."""

    __slots__ = (
        "call_fields",
        "ret_fields",
        "children",
        "raised",
        "exception_fields",
        "resumed",
        "class_body",
        "parent",
        "repeat",
        "repeat_duration",
        "hidden",
        "keep_locals",
        "_call",
        "_ret",
    )

    def __init__(
        self,
        call_fields: Fields | None,
        ret_fields: Fields | None = None,
        *,
        resumed: bool = False,
        parent: Call | None = None,
        keep_locals: bool = True,
    ) -> None:
        self.call_fields = call_fields
        self.ret_fields = ret_fields
        self.children: list[Node] = []
        self.raised = False
        self.exception_fields: Fields | None = None  # the exception record's
        self.resumed = resumed
        self.class_body = False
        self.parent = parent  # the recorded caller
        self.repeat = 1
        self.repeat_duration: float | None = None
        self.hidden = 0
        self.keep_locals = keep_locals  # else the locals at the return are left out of `ret`
        self._call: dict[str, Any] | None = None
        self._ret: dict[str, Any] | None = None

    def __repr__(self) -> str:
        return f"Call({self.name!r}, repeat={self.repeat}, children={len(self.children)})"

    @property
    def call(self) -> dict[str, Any] | None:
        """The call record, decoded (a module body's namespace left out: it is no argument list)."""
        if self._call is None and self.call_fields is not None:
            record = decode_record(self.call_fields[F_RAW])
            if self.call_fields[F_CO_NAME] == MODULE_CODE:
                record[LOCALS] = None
            self._call = record
        return self._call

    @property
    def ret(self) -> dict[str, Any] | None:
        if self._ret is None and self.ret_fields is not None:
            record = decode_record(self.ret_fields[F_RAW])
            if not self.keep_locals:
                record.pop(LOCALS, None)
            self._ret = record
        return self._ret

    @property
    def exception(self) -> dict[str, Any] | None:
        """The exception record, decoded."""
        return None if self.exception_fields is None else decode_record(self.exception_fields[F_RAW])

    @property
    def fields(self) -> Fields:
        return self.call_fields if self.call_fields is not None else self.ret_fields or NO_FIELDS

    @property
    def record(self) -> dict[str, Any]:
        return self.call if self.call is not None else self.ret or {}

    @property
    def name(self) -> str:
        fields = self.fields
        return str(fields[F_QUALNAME] or fields[F_CO_NAME] or "?")

    @property
    def path(self) -> str:
        return str(self.fields[F_PATH] or "")

    @property
    def frame_id(self) -> str | None:
        frame_id = self.fields[F_FRAME_ID]
        return frame_id if isinstance(frame_id, str) else None

    @property
    def start(self) -> float | None:
        return None if self.call_fields is None else _seconds(self.call_fields[F_TIMESTAMP])

    @property
    def end(self) -> float | None:
        return None if self.ret_fields is None else _seconds(self.ret_fields[F_TIMESTAMP])

    @property
    def duration(self) -> float | None:
        if self.call_fields is None or self.ret_fields is None:
            return None
        start, end = self.call_fields[F_TIMESTAMP], self.ret_fields[F_TIMESTAMP]
        if type(start) is not float or type(end) is not float:
            start, end = _seconds(start), _seconds(end)
            if start is None or end is None:
                return None
        return end - start if end > start else 0.0

    @property
    def is_module(self) -> bool:
        return self.fields[F_CO_NAME] == MODULE_CODE

    @property
    def is_class_body(self) -> bool:
        """A class statement's body: its namespace at the end names the class."""
        if self.class_body:
            return True
        namespace = self.locals
        return isinstance(namespace, dict) and "__qualname__" in namespace and "__module__" in namespace

    @property
    def arguments(self) -> dict[Any, Any] | None:
        """The locals at the call, which are the function's arguments; None for module code,
        whose locals are the whole module namespace, and for resumptions, whose locals are the
        generator's state."""
        if (
            self.call_fields is None
            or self.is_module
            or self.resumed
            or self.call_fields[F_LOCAL_NAMES] is None
        ):
            return None
        value = (self.call or {}).get(LOCALS)
        return value if isinstance(value, dict) else None

    @property
    def locals(self) -> Any:
        """The locals when the frame was left (None when they were not kept)."""
        return None if self.ret is None else self.ret.get(LOCALS)

    @property
    def return_value(self) -> Any:
        return None if self.ret is None else self.ret.get(ARG)

    def same_function(self, other: Call) -> bool:
        mine, theirs = self.call_fields, other.call_fields
        return (
            mine is not None
            and theirs is not None
            and self.raised == other.raised
            and self.resumed == other.resumed
            and mine[F_PATH] == theirs[F_PATH]
            and (
                mine[F_QUALNAME] == theirs[F_QUALNAME]
                and mine[F_CO_NAME] == theirs[F_CO_NAME]
                or self.name == other.name
            )
        )


NO_FIELDS: Fields = (None,) * 14


def _seconds(value: Any) -> float | None:
    return float(value) if isinstance(value, (int, float)) and not isinstance(value, bool) else None


@dataclass
class Event:
    """A plugin event (such as a test's start or end), kept where it happened."""

    record: dict[str, Any]

    @property
    def type(self) -> str:
        return str(self.record.get(TYPE))

    @property
    def timestamp(self) -> float | None:
        return _timestamp(self.record)

    @property
    def details(self) -> dict[str, Any]:
        return {key: value for key, value in self.record.items() if key not in _PLUGIN_EVENT_KEYS}


Node = Call | Event


@dataclass
class ThreadTree:
    name: str
    native_id: int | None
    nodes: list[Node] = field(default_factory=list)
    records: int = 0

    def walk(self) -> Iterator[tuple[int, Node]]:
        """Every node with its depth, parents before children."""
        stack: list[tuple[int, Node]] = [(0, node) for node in reversed(self.nodes)]
        while stack:
            depth, node = stack.pop()
            yield depth, node
            if isinstance(node, Call):
                stack.extend((depth + 1, child) for child in reversed(node.children))


@dataclass
class TraceTree:
    trace_id: str
    source: str | None
    started_at: float | None
    command_line_args: list[str]
    commit: str | None
    version: str | None
    documents: int
    threads: list[ThreadTree]

    @property
    def records(self) -> int:
        return sum(thread.records for thread in self.threads)


def _timestamp(record: dict[str, Any] | None) -> float | None:
    value = None if record is None else record.get(TIMESTAMP)
    return float(value) if isinstance(value, (int, float)) and not isinstance(value, bool) else None


def decode_document(document: bytes) -> dict[str, Any]:
    try:
        value = msgpack.unpackb(document, raw=False, strict_map_key=False, unicode_errors="replace")
    except Exception as error:
        raise TraceFormatError(f"a stored document cannot be decoded: {error}") from None
    if not isinstance(value, dict) or not isinstance(value.get(FRAMES_OF_INTEREST), list):
        raise TraceFormatError("a stored document is not a trace document")
    return value


@dataclass
class TraceHead:
    """What a trace's first document says about the run, and how much was read."""

    values: dict[str, Any] = field(default_factory=dict)
    documents: int = 0
    records: int = 0

    def text(self, key: str) -> str | None:
        value = self.values.get(key)
        return value if isinstance(value, str) else None

    @property
    def meta(self) -> dict[str, Any]:
        meta = self.values.get(META)
        return meta if isinstance(meta, dict) else {}

    @property
    def source(self) -> str | None:
        value = self.meta.get(SOURCE)
        return value if isinstance(value, str) else None

    @property
    def started_at(self) -> float | None:
        return _timestamp(self.values)

    @property
    def command_line_args(self) -> list[str]:
        argv = self.values.get(COMMAND_LINE_ARGS)
        return [str(arg) for arg in argv] if isinstance(argv, list) else []


class Readable(Protocol):
    def read(self, size: int = -1, /) -> bytes: ...


Document = bytes | Readable  # a decoded document, or a stream of one (quor.db.DocumentStream)


def _unpacker(document: Document) -> msgpack.Unpacker:
    # Read a chunk at a time from the stream, or from the bytes in place (a BytesIO of bytes
    # shares them): the unpacker holds one chunk and the record it is reading.
    return msgpack.Unpacker(
        io.BytesIO(document) if isinstance(document, (bytes, bytearray, memoryview)) else document,
        raw=False,
        strict_map_key=False,
        unicode_errors="replace",
        max_buffer_size=2**31 - 1,
        read_size=_READ_SIZE,
    )


_READ_SIZE = 1 << 18


def iter_records(documents: Iterable[Document], head: TraceHead | None = None) -> Iterator[dict[str, Any]]:
    """Every record of a trace's documents, in saving order, decoded one at a time. The first
    document's other entries (command line, meta, start time...) go into `head`."""
    head = head if head is not None else TraceHead()
    for raw in documents:
        head.documents += 1
        first = head.documents == 1
        unpacker = _unpacker(raw)
        try:
            entries = unpacker.read_map_header()
            seen_records = False
            for _ in range(entries):
                key = unpacker.unpack()
                if key == FRAMES_OF_INTEREST:
                    seen_records = True
                    yield from _records(unpacker, head)
                elif key == FRAMES:
                    for _ in range(unpacker.read_map_header()):
                        unpacker.skip()
                        yield from _records(unpacker, head)
                elif first:
                    head.values[key] = unpacker.unpack()
                else:
                    unpacker.skip()
        except (msgpack.UnpackException, ValueError, TypeError) as error:
            raise TraceFormatError(f"a stored document cannot be decoded: {error}") from None
        if not seen_records:
            raise TraceFormatError("a stored document is not a trace document")


def _records(unpacker: msgpack.Unpacker, head: TraceHead) -> Iterator[dict[str, Any]]:
    """The records of the array the unpacker stands at. This runs for every record of traces of
    millions: the unpacker is iterated from C, without a method call per record."""
    count = unpacker.read_array_header()
    seen = 0
    for record in itertools.islice(unpacker, count):
        seen += 1
        if type(record) is dict:
            head.records += 1
            yield record
    if seen < count:  # the iteration ends quietly where the document does
        raise TraceFormatError("a stored document ends inside its records")


# The fields of a record the readers walk a trace by, positions in the tuples `iter_fields` gives:
# each the record's value at that key (None when absent), but CALLER: the caller's frame id from
# the call site, LOCAL_NAMES: the names of the locals (None when they are not a map), and RAW:
# the record's own bytes, for `decode_record` when its values are wanted; when a text limit is
# asked for (the export), ARGUMENTS: a call's locals as the JSON text of the object
# {str(name): format_value(value, limit)}, RETURNED: any other frame record's "arg" as
# format_value(value, limit).
(
    F_TYPE,
    F_EVENT,
    F_FRAME_ID,
    F_TIMESTAMP,
    F_QUALNAME,
    F_CO_NAME,
    F_PATH,
    F_THREAD,
    F_NATIVE_ID,
    F_CALLER,
    F_LOCAL_NAMES,
    F_RAW,
    F_ARGUMENTS,
    F_RETURNED,
) = range(14)

Fields = tuple[Any, ...]

# JSON as the export writes it.
_JSON = json.JSONEncoder(ensure_ascii=False, separators=(",", ":"))


def fields_of(record: dict[str, Any], raw: bytes | None, limit: int | None = None) -> Fields:
    """A decoded record's fields, as `quor._quor.scan_records` reads them from its bytes."""
    site = record.get(USER_CODE_CALL_SITE)
    namespace = record.get(LOCALS)
    arguments = returned = None
    if limit is not None and record.get(TYPE) == FRAME:
        if record.get(EVENT) != CALL:
            returned = format_value(record.get(ARG), limit)
        elif isinstance(namespace, dict):
            arguments = _JSON.encode(
                {str(key): format_value(value, limit) for key, value in namespace.items()}
            )
    return (
        record.get(TYPE),
        record.get(EVENT),
        record.get(FRAME_ID),
        record.get(TIMESTAMP),
        record.get(QUALNAME),
        record.get(CO_NAME),
        record.get(PATH),
        record.get(THREAD),
        record.get(THREAD_NATIVE_ID),
        site.get(CALL_FRAME_ID) if isinstance(site, dict) else None,
        tuple(namespace) if isinstance(namespace, dict) else None,
        raw,
        arguments,
        returned,
    )


def decode_record(raw: bytes) -> dict[str, Any]:
    """A record's bytes (F_RAW) decoded whole."""
    try:
        record = msgpack.unpackb(raw, raw=False, strict_map_key=False, unicode_errors="replace")
    except Exception as error:
        raise TraceFormatError(f"a stored document cannot be decoded: {error}") from None
    return record if type(record) is dict else {}


_BATCH = 2048  # records scanned per call, so that a document given as bytes is not listed whole


class _Source:
    """A document read a chunk at a time: `buffer[position:]` is what is read and not yet used."""

    def __init__(self, document: Document) -> None:
        self.stream: Readable | None = None
        self.buffer: bytes
        if isinstance(document, bytes):
            self.buffer = document
        elif isinstance(document, (bytearray, memoryview)):
            self.buffer = bytes(document)
        else:
            self.buffer, self.stream = b"", document
        self.position = 0

    def more(self) -> bool:
        """Read on after what is not yet used (at least as much again, so that a long value costs
        a few reads, not one per chunk); False at the end of the document."""
        if self.stream is None:
            return False
        rest = self.buffer[self.position :]
        chunk = self.stream.read(max(_READ_SIZE, len(rest)))
        if not chunk:
            self.stream = None
            return False
        self.buffer, self.position = rest + chunk, 0
        return True

    def header(self, kind: str) -> int:
        """The item count of the map or array that starts here."""
        small, tags = (0x80, (0xDE, 0xDF)) if kind == "map" else (0x90, (0xDC, 0xDD))
        while True:
            buffer, position = self.buffer, self.position
            if position < len(buffer):
                tag = buffer[position]
                if small <= tag <= small + 0x0F:
                    self.position += 1
                    return tag & 0x0F
                if tag not in tags:
                    raise TraceFormatError(f"a stored document cannot be decoded: expected a {kind}")
                size = 2 if tag == tags[0] else 4
                if position + 1 + size <= len(buffer):
                    self.position += 1 + size
                    return int.from_bytes(buffer[position + 1 : position + 1 + size], "big")
            if not self.more():
                raise TraceFormatError("a stored document cannot be decoded: it ends early")

    def skip(self, count: int = 1) -> None:
        while True:
            self.position, count = _skip_values(self.buffer, self.position, count)
            if not count:
                return
            if not self.more():
                raise TraceFormatError("a stored document cannot be decoded: it ends early")

    def value(self) -> Any:
        while True:
            end, left = _skip_values(self.buffer, self.position, 1)
            if not left:
                break
            if not self.more():  # keeps the value's start: the rest is read again whole
                raise TraceFormatError("a stored document cannot be decoded: it ends early")
        start, self.position = self.position, end
        return msgpack.unpackb(
            self.buffer[start:end], raw=False, strict_map_key=False, unicode_errors="replace"
        )

    def records(
        self, raw: bool, unusual: Callable[[bytes], Fields | None], limit: int | None
    ) -> Iterator[list[Fields]]:
        """The fields of the records of the array that starts here, a list at a time."""
        count = self.header("array")
        while count:
            wanted = min(count, _BATCH)
            items, self.position, passed = _scan_records(
                self.buffer, self.position, wanted, raw, unusual, limit
            )
            count -= passed
            if items:
                yield items
            if passed < wanted and not self.more():
                raise TraceFormatError("a stored document ends inside its records")


def iter_fields(
    documents: Iterable[Document], head: TraceHead | None = None, *, raw: bool = True, native: bool = True
) -> Iterator[Fields]:
    """The fields of every record of a trace's documents (see F_TYPE...), in saving order, read
    from each record's bytes without decoding its values; without `raw`, F_RAW is None. The first
    document's other entries go into `head`. With `native` false, each record is decoded whole
    and its fields taken from that (the same tuples, slower)."""
    return itertools.chain.from_iterable(iter_field_batches(documents, head, raw=raw, native=native))


def iter_field_batches(
    documents: Iterable[Document],
    head: TraceHead | None = None,
    *,
    raw: bool = True,
    native: bool = True,
    limit: int | None = None,
) -> Iterator[list[Fields]]:
    """`iter_fields` a list at a time (a loop over millions of records saves a step per record);
    `head.records` counts the records of the lists given so far. With a `limit`, F_ARGUMENTS and
    F_RETURNED hold texts of at most that many characters."""
    head = head if head is not None else TraceHead()
    if not native:
        for record in iter_records(documents, head):
            yield [fields_of(record, msgpack.packb(record) if raw else None, limit)]
        return

    def unusual(data: bytes) -> Fields | None:
        try:
            record = msgpack.unpackb(data, raw=False, strict_map_key=False, unicode_errors="replace")
        except Exception as error:
            raise TraceFormatError(f"a stored document cannot be decoded: {error}") from None
        return fields_of(record, data if raw else None, limit) if type(record) is dict else None

    for document in documents:
        head.documents += 1
        first = head.documents == 1
        source = _Source(document)
        seen_records = False
        try:
            for _ in range(source.header("map")):
                key = source.value()
                if key == FRAMES_OF_INTEREST:
                    seen_records = True
                    for items in source.records(raw, unusual, limit):
                        head.records += len(items)
                        yield items
                elif key == FRAMES:
                    for _ in range(source.header("map")):
                        source.skip()
                        for items in source.records(raw, unusual, limit):
                            head.records += len(items)
                            yield items
                elif first:
                    head.values[key] = source.value()
                else:
                    source.skip()
        except (msgpack.UnpackException, ValueError, TypeError) as error:
            if isinstance(error, TraceFormatError):
                raise
            raise TraceFormatError(f"a stored document cannot be decoded: {error}") from None
        if not seen_records:
            raise TraceFormatError("a stored document is not a trace document")


def has_records(documents: Iterable[Document]) -> bool:
    """Whether any of the documents holds a record, read from the array headers alone."""
    for raw in documents:
        unpacker = _unpacker(raw)
        try:
            for _ in range(unpacker.read_map_header()):
                key = unpacker.unpack()
                if key == FRAMES_OF_INTEREST:
                    if unpacker.read_array_header():
                        return True
                elif key == FRAMES:
                    for _ in range(unpacker.read_map_header()):
                        unpacker.skip()
                        if unpacker.read_array_header():
                            return True
                else:
                    unpacker.skip()
        except (msgpack.UnpackException, ValueError, TypeError) as error:
            raise TraceFormatError(f"a stored document cannot be decoded: {error}") from None
    return False


def read_head(document: Document) -> TraceHead:
    """The entries of a document other than its records, skipping those without decoding them."""
    head = TraceHead(documents=1)
    unpacker = _unpacker(document)
    try:
        for _ in range(unpacker.read_map_header()):
            key = unpacker.unpack()
            if key in (FRAMES, FRAMES_OF_INTEREST):
                unpacker.skip()
            else:
                head.values[key] = unpacker.unpack()
    except (msgpack.UnpackException, ValueError, TypeError) as error:
        raise TraceFormatError(f"a stored document cannot be decoded: {error}") from None
    return head


def thread_key(native_id: Any, name: Any) -> tuple[int | None, str]:
    """Which thread a record belongs to, from its F_NATIVE_ID and F_THREAD. The system reuses the
    native id of a thread that has ended; the recorder names each thread once, so a new name under
    an id seen before is another thread."""
    return (native_id if isinstance(native_id, int) else None, str(name or "?"))


class _ThreadBuilder:
    """Grows one thread's tree record by record."""

    def __init__(
        self,
        name: str,
        native_id: int | None,
        max_depth: int | None,
        fold: bool,
        keep_locals: bool,
        budget: list[int],
    ) -> None:
        self.tree = ThreadTree(name, native_id)
        self.budget = budget  # calls that may still be kept, shared by the threads
        self.open: list[Call] = []  # calls not yet returned, outermost first
        self.first_timestamp: float | None = None
        self.max_depth = max_depth
        self.fold = fold
        self.keep_locals = keep_locals
        # Calls not kept (too deep) are only counted: `hidden_open` are their frame ids still open.
        self.hidden_open: list[str | None] = []
        self.last_closed: Call | None = None
        # The line and local names of each function's first call seen, per file and function
        # (see is_resumption), and per path (with its line) whether it lies past that first line.
        self.starts: dict[tuple[str, Any], tuple[int, frozenset[str]]] = {}
        self.entries: dict[tuple[str, Any], tuple[bool, int, frozenset[str]]] = {}

    def siblings(self) -> list[Node]:
        return self.open[-1].children if self.open else self.tree.nodes

    def add(self, fields: Fields) -> None:
        self.tree.records += 1
        if self.first_timestamp is None:
            self.first_timestamp = _seconds(fields[F_TIMESTAMP])
        kind = fields[F_TYPE]
        hidden = self.hidden_open
        if hidden and kind == FRAME and self.last_closed is None:
            # Below the calls kept (most records of a deep trace), only frame ids are followed.
            frame_id = fields[F_FRAME_ID]
            if fields[F_EVENT] == CALL:
                hidden.append(frame_id)
                if self.open:
                    self.open[-1].hidden += 1
                return
            if frame_id is not None and hidden[-1] == frame_id:
                hidden.pop()
                return
        if kind == EXCEPTION_TYPE:
            # It follows the return record of the frame the exception left.
            if self.last_closed is not None and self.last_closed.frame_id == fields[F_FRAME_ID]:
                self.last_closed.raised = True
                self.last_closed.exception_fields = fields
            self.settle()
            return
        if self.last_closed is not None:
            self.settle()
        if kind != FRAME:
            if not self.hidden_open:
                self.siblings().append(Event(decode_record(fields[F_RAW])))
        elif fields[F_EVENT] == CALL:
            self.open_call(fields)
        else:
            self.close(fields)

    def settle(self) -> None:
        """Fold the call closed last into its previous sibling, now that it is known whether
        it raised."""
        call, self.last_closed = self.last_closed, None
        if call is not None and self.fold:
            self.fold_into_previous(call)

    def open_call(self, fields: Fields) -> None:
        if (
            self.hidden_open
            or (self.max_depth is not None and len(self.open) >= self.max_depth)
            or self.budget[0] <= 0
        ):
            self.hidden_open.append(fields[F_FRAME_ID])
            if self.open:
                self.open[-1].hidden += 1
            return
        call = Call(
            fields,
            resumed=self.is_resumption(fields),
            parent=self.caller(fields),
            keep_locals=self.keep_locals,
        )
        self.budget[0] -= 1
        (call.parent.children if call.parent is not None else self.tree.nodes).append(call)
        self.open.append(call)

    def caller(self, fields: Fields) -> Call | None:
        """The open call that the record's call site names: a thread that switches stacks
        (greenlets) interleaves their calls, so the innermost open call need not be the caller.
        Without one, the innermost open call (where a greenlet's first call was switched to)."""
        caller_id = fields[F_CALLER]
        if type(caller_id) is str:  # an open call's fields are its call record's
            for call in reversed(self.open):
                if call.call_fields[F_FRAME_ID] == caller_id:  # type: ignore[index]
                    return call
        return self.open[-1] if self.open else None

    @staticmethod
    def called_by(call: Call, ancestor: Call) -> bool:
        parent = call.parent
        while parent is not None and parent is not ancestor:
            parent = parent.parent
        return parent is ancestor

    def is_resumption(self, fields: Fields) -> bool:
        # A fresh call starts at the function's first line with only its arguments as locals; a
        # generator or coroutine resuming starts where it yielded, with its own variables bound.
        path = fields[F_PATH]
        if not isinstance(path, str):
            return False
        key = (path, fields[F_QUALNAME])
        first = self.entries.get(key)
        # A module body's namespace is no argument list: it counts as none.
        names = fields[F_LOCAL_NAMES] if fields[F_CO_NAME] != MODULE_CODE else None
        if first is None:
            where, _, line_text = path.rpartition(":")
            if not line_text.isdigit():
                return False
            line = int(line_text)
            first_names = frozenset(map(str, names)) if names is not None else frozenset()
            where_first = self.starts.get((where, fields[F_QUALNAME]))
            if where_first is None:
                self.starts[(where, fields[F_QUALNAME])] = (line, first_names)
                self.entries[key] = (False, line, first_names)
                return False
            first_line, first_names = where_first
            first = self.entries[key] = (line > first_line, first_line, first_names)
        if first[0]:
            return True
        if names is None or first[2].issuperset(names):
            return False
        return not first[2].issuperset(map(str, names))

    def close(self, fields: Fields) -> None:
        frame_id = fields[F_FRAME_ID]
        if self.hidden_open:
            if frame_id is not None and frame_id in self.hidden_open:
                del self.hidden_open[self.hidden_open.index(frame_id) :]
                return
            # A return of a kept call closes the hidden calls left open above it; any other
            # return belongs to the part not kept.
            if frame_id is None or not any(call.frame_id == frame_id for call in self.open):
                return
            self.hidden_open.clear()
        names = fields[F_LOCAL_NAMES]
        class_body = names is not None and "__qualname__" in names and "__module__" in names
        innermost = self.open[-1].call_fields if self.open else None
        if innermost is not None and type(frame_id) is str and innermost[F_FRAME_ID] == frame_id:
            # The usual return: of the innermost open call.
            call = self.open.pop()
            call.ret_fields = fields
            call.class_body = class_body
            self.last_closed = call
            return
        for depth in range(len(self.open) - 1, -1, -1):
            if frame_id is not None and self.open[depth].frame_id == frame_id:
                call = self.open[depth]
                call.ret_fields = fields
                call.class_body = class_body
                # It closes the calls it made that are still open (they left unrecorded), not
                # those of another stack.
                self.open[depth:] = [
                    other for other in self.open[depth + 1 :] if not self.called_by(other, call)
                ]
                self.last_closed = call
                return
        self.siblings().append(Call(None, fields, keep_locals=self.keep_locals))

    def fold_into_previous(self, call: Call) -> None:
        # Two calls in a row stay apart; from the third on, a run of the same call is one node.
        siblings = call.parent.children if call.parent is not None else self.tree.nodes
        if len(siblings) < 2 or siblings[-1] is not call:
            return
        previous = siblings[-2]
        if not isinstance(previous, Call) or previous.ret_fields is None or not previous.same_function(call):
            return
        first: Node | None
        if previous.repeat > 1:
            first = previous
        else:
            first = siblings[-3] if len(siblings) >= 3 else None
            if (
                not isinstance(first, Call)
                or first.repeat > 1
                or first.ret_fields is None
                or not first.same_function(call)
            ):
                return
            self.merge(first, previous)
            siblings.pop(-2)
        self.merge(first, call)
        siblings.pop()

    @staticmethod
    def merge(first: Call, other: Call) -> None:
        if first.repeat == 1:
            first.repeat_duration = first.duration or 0.0
        first.repeat_duration = (first.repeat_duration or 0.0) + (other.duration or 0.0)
        first.repeat += other.repeat
        first.hidden += other.hidden + _count_calls(other.children)


def _calls(nodes: list[Node]) -> Iterator[Call]:
    stack = list(nodes)
    while stack:
        node = stack.pop()
        if isinstance(node, Call):
            yield node
            stack.extend(node.children)


def build_tree(
    documents: Iterable[Document],
    trace_id: str,
    *,
    progress: Callable[[int], None] | None = None,
    max_depth: int | None = None,
    fold: bool = False,
    keep_locals: bool = True,
    max_calls: int | None = None,
    native: bool = True,
) -> TraceTree:
    """Decode a trace's documents (in saving order) into per-thread call trees; `progress` is
    told the number of records read so far, about every ten thousand records. Calls deeper than
    `max_depth` are only counted; with `fold`, consecutive calls of the same function become one
    node; without `keep_locals`, the locals at each return are dropped as they are read; past
    `max_calls` kept calls, later ones are only counted (as below `max_depth`). Records are read
    as their fields, and decoded whole only for the calls shown; with `native` false, every
    record is decoded whole (the plain MessagePack reading, slower)."""
    builders: dict[tuple[Any, ...], _ThreadBuilder] = {}
    budget = [max_calls if max_calls is not None else 1 << 62]
    head = TraceHead()
    # A thread's records come in long runs: the builder of the last record's thread is kept at hand.
    last: tuple[Any, Any, _ThreadBuilder | None] = (None, None, None)
    reported = 0
    for batch in iter_field_batches(documents, head, native=native):
        for fields in batch:
            native_id = fields[F_NATIVE_ID]
            name = fields[F_THREAD]
            known = last[2]
            if known is not None and native_id == last[0] and name == last[1]:
                builder = known
            else:
                key = thread_key(native_id, name)
                found = builders.get(key)
                if found is not None:
                    builder = found
                else:
                    builder = builders[key] = _ThreadBuilder(
                        str(name or "?"),
                        native_id if isinstance(native_id, int) else None,
                        max_depth,
                        fold,
                        keep_locals,
                        budget,
                    )
                last = (native_id, name, builder)
            builder.add(fields)
        if progress is not None and head.records // 10_000 > reported:
            reported = head.records // 10_000
            progress(head.records)
    for each in builders.values():
        each.settle()
    main_thread_id = head.values.get(MAIN_THREAD_ID)
    ordered = sorted(
        builders.values(),
        key=lambda builder: (builder.tree.native_id != main_thread_id, builder.first_timestamp or 0.0),
    )
    meta = head.meta
    return TraceTree(
        trace_id=trace_id,
        source=head.source,
        started_at=head.started_at,
        command_line_args=head.command_line_args,
        commit=head.text(CURRENT_COMMIT_SHA),
        version=meta.get(VERSION) if isinstance(meta.get(VERSION), str) else None,
        documents=head.documents,
        threads=[builder.tree for builder in ordered],
    )


# Text forms of recorded values.


def shorten(text: str, limit: int) -> str:
    return text if len(text) <= limit else text[: max(limit - 1, 0)] + "…"


def _short_type(name: str) -> str:
    return name.rsplit(".", 1)[-1]


def format_value(value: Any, limit: int = 60) -> str:
    """A recorded value as Python-like text, at most `limit` characters."""
    return shorten(_format(value), limit)


def _format(value: Any) -> str:
    # Exports format every argument of every call: the decoder's exact types are tested first.
    cls = type(value)
    if cls is dict:
        return _format_map(value)
    if cls is list:
        return "[" + ", ".join([_format_item(item) for item in value]) + "]"
    if cls is str or cls is int or cls is float or value is None or cls is bool:
        return repr(value)
    if isinstance(value, dict):
        return _format_map(value)
    if isinstance(value, list):
        return "[" + ", ".join([_format_item(item) for item in value]) + "]"
    return repr(value)


def _is_more(item: Any) -> bool:
    return type(item) is dict and len(item) == 1 and MORE_MARKER in item


def _format_item(item: Any) -> str:
    cls = type(item)
    if cls is str or cls is int:
        return repr(item)
    if cls is dict and len(item) == 1 and MORE_MARKER in item:
        return f"…+{item[MORE_MARKER]}"
    return _format(item)


def _format_map(value: dict[Any, Any]) -> str:
    if CYCLE_MARKER in value and len(value) == 1:
        kind = str(value[CYCLE_MARKER])
        return {"list": "[...]", "tuple": "(...)", "dict": "{...}"}.get(kind, f"<{_short_type(kind)} ...>")
    if DEEP_MARKER in value:
        kind = str(value[DEEP_MARKER])
        return {"list": "[…]", "tuple": "(…)", "dict": "{…}"}.get(kind, f"{_short_type(kind)}(…)")
    more = f", …+{value[MORE_MARKER]}" if MORE_MARKER in value else ""
    type_name = value.get(TYPE_MARKER)
    if not isinstance(type_name, str):
        entries = [f"{_format(key)}: {_format(item)}" for key, item in value.items() if key != MORE_MARKER]
        return "{" + ", ".join(entries) + more + "}"
    short = _short_type(type_name)
    if REPR in value and len(value) == 2:
        return str(value[REPR])
    if ID in value and len(value) == 2:
        return f"<{short} at {value[ID]}>"
    if VALUE in value and set(value) <= {TYPE_MARKER, VALUE, LENGTH}:
        shown = value[VALUE]
        if isinstance(shown, bytes):
            return repr(shown) + (f"…({value[LENGTH]} bytes)" if LENGTH in value else "")
        text = str(shown)
        return text if short == "int" or text.startswith(short) else f"{short}({text})"
    if ITEMS in value and len(value) == 2 and type_name == "tuple" and isinstance(value[ITEMS], list):
        shown = value[ITEMS]
        if len(shown) == 1 and not _is_more(shown[0]):
            return f"({_format_item(shown[0])},)"
        return "(" + ", ".join(_format_item(item) for item in shown) + ")"
    if ITEMS in value and len(value) == 2 and isinstance(value[ITEMS], list) and "set" in short.lower():
        items = ", ".join(_format_item(item) for item in value[ITEMS])
        if short == "set":
            return "{" + items + "}" if items else "set()"
        return f"{short}({{{items}}})" if items else f"{short}()"
    fields = [
        f"{key}={_format(item)}" for key, item in value.items() if key not in (TYPE_MARKER, MORE_MARKER)
    ]
    return f"{short}({', '.join(fields)}{more})"


def format_duration(seconds: float | None) -> str:
    if seconds is None:
        return "unfinished"
    if seconds < 1e-3:
        return f"{seconds * 1e6:.1f} µs"
    if seconds < 1:
        return f"{seconds * 1e3:.2f} ms"
    return f"{seconds:.2f} s"


def format_time(timestamp: float | None) -> str:
    if timestamp is None:
        return "?"
    return datetime.datetime.fromtimestamp(timestamp).astimezone().strftime("%Y-%m-%d %H:%M:%S %Z")


def _arguments_text(arguments: dict[Any, Any], value_limit: int) -> str:
    # ".0" is the iterator a comprehension receives implicitly: not an argument anyone wrote.
    shown = ", ".join(
        f"{key}={format_value(value, value_limit)}"
        for key, value in arguments.items()
        if not str(key).startswith(".")
    )
    return shorten(shown, value_limit * 3)


def exception_text(record: Mapping[str, Any] | None, value_limit: int = 40) -> str:
    """What left a frame, from its exception record: the type's short name and the args, as
    `ValueError('x')`, where the record has them (3.12+); else `raised`."""
    if not record or EXCEPTION_TYPE_NAME not in record:
        return "raised"
    name = str(record[EXCEPTION_TYPE_NAME]).rpartition(".")[2]
    args = record.get(EXCEPTION_ARGS)
    if isinstance(args, dict) and args.get(TYPE_MARKER) == "tuple":  # as the serialiser writes a tuple
        args = args.get(ITEMS)
    shown = (
        ", ".join(_format_item(item) for item in args) if isinstance(args, (list, tuple)) else _format(args)
    )
    return f"{name}({shorten(shown, value_limit * 3)})"


def call_line(call: Call, value_limit: int = 40) -> str:
    """One call as a line: name(arguments) → return value  path  duration. A frame left by an
    exception shows ✗ instead of a return value; a generator resuming shows what it yielded
    next; a class body reads `class Name`; a run of the same call reads `×N` with the first
    call's values and the run's total time."""
    if call.call_fields is None:
        returned = (
            "✗ " + exception_text(call.exception, value_limit)
            if call.raised
            else "→ " + format_value(call.return_value, value_limit)
        )
        return f"{call.name} {returned}  {call.path}  (call not recorded)"
    if call.is_class_body:
        return f"class {call.name}  {call.path}  {format_duration(call.duration)}"
    text = call.name
    if call.resumed:
        text += " resumed"
    arguments = call.arguments
    if arguments is not None:
        text += f"({_arguments_text(arguments, value_limit)})"
    if call.raised:
        text += " ✗ " + exception_text(call.exception, value_limit)
    elif call.ret_fields is not None and not call.is_module:
        text += f" → {format_value(call.return_value, value_limit)}"
    if call.repeat > 1:
        return f"×{call.repeat} {text}  {call.path}  {format_duration(call.repeat_duration)} in all"
    return f"{text}  {call.path}  {format_duration(call.duration)}"


def locals_line(call: Call, value_limit: int = 40) -> str | None:
    """The locals a call left with, for `show --locals`; None when there is nothing to show."""
    namespace = call.locals
    if call.is_module or call.is_class_body or not isinstance(namespace, dict) or not namespace:
        return None
    return "locals: " + _arguments_text(namespace, value_limit)


def event_line(event: Event, value_limit: int = 40) -> str:
    subtype = event.record.get(SUBTYPE)
    text = f"● {event.type}" + (f" [{subtype}]" if isinstance(subtype, str) else "")
    details = " ".join(
        f"{key}={_event_value(key, value, value_limit)}" for key, value in event.details.items()
    )
    return f"{text}  {details}".rstrip()


def _event_value(key: str, value: Any, value_limit: int) -> str:
    if key == "test_id":  # what the user looks for: shown whole, whatever the width
        return format_value(value, 10_000)
    if key == "duration" and isinstance(value, float):
        return format_duration(value)
    return format_value(value, value_limit)


@dataclass(frozen=True)
class RenderOptions:
    max_depth: int | None = None
    value_limit: int = 40
    show_locals: bool = False
    expand_imports: bool = False  # module bodies other than __main__ are folded by default


def render(
    tree: TraceTree,
    *,
    max_depth: int | None = None,
    value_limit: int = 40,
    show_locals: bool = False,
    expand_imports: bool = False,
) -> Iterator[str]:
    """The trace as text lines: a header, then each thread's call tree."""
    options = RenderOptions(max_depth, value_limit, show_locals, expand_imports)
    yield f"Trace {tree.trace_id}" + (f"  ({tree.source})" if tree.source else "")
    header = [f"started {format_time(tree.started_at)}"]
    if tree.command_line_args:
        header.append("command: " + " ".join(tree.command_line_args))
    if tree.commit:
        header.append(f"commit {tree.commit[:12]}")
    header.append(f"{tree.records} records in {tree.documents} document{'s' if tree.documents != 1 else ''}")
    yield " · ".join(header)
    if not tree.threads:
        yield ""
        yield "(no calls recorded)"
    for thread in tree.threads:
        yield ""
        native = f" (native id {thread.native_id})" if thread.native_id is not None else ""
        yield f"Thread {thread.name}{native}"
        yield from _render_nodes(thread.nodes, "", 0, options)


def _is_folded_import(call: Call, options: RenderOptions) -> bool:
    return call.is_module and not options.expand_imports and not call.name.startswith("__main__.")


def _render_nodes(
    nodes: list[Node], prefix: str, depth: int, options: RenderOptions, more_after: bool = False
) -> Iterator[str]:
    for index, node in enumerate(nodes):
        last = index == len(nodes) - 1 and not more_after
        branch, extension = ("└─ ", "   ") if last else ("├─ ", "│  ")
        if isinstance(node, Event):
            yield prefix + branch + event_line(node, options.value_limit)
            continue
        line = call_line(node, options.value_limit)
        inside = node.hidden + _count_calls(node.children)
        if _is_folded_import(node, options) and inside:
            yield prefix + branch + f"{line}  (import: {inside} calls inside, --expand-imports shows them)"
            continue
        yield prefix + branch + line
        if options.show_locals:
            text = locals_line(node, options.value_limit)
            if text is not None:
                yield prefix + extension + ("│  " if node.children or node.hidden else "   ") + text
        if node.children and not (options.max_depth is not None and depth + 1 >= options.max_depth):
            yield from _render_nodes(
                node.children, prefix + extension, depth + 1, options, more_after=node.hidden > 0
            )
            if node.hidden:
                yield prefix + extension + f"└─ … {node.hidden} more calls"
        elif inside:
            yield prefix + extension + f"└─ … {inside} more calls"


def _count_calls(nodes: list[Node]) -> int:
    count = 0
    for node in nodes:
        if type(node) is Call:
            count += 1 + node.hidden + (_count_calls(node.children) if node.children else 0)
    return count
