"""Reading stored traces back: the call tree of each thread, and its text form.

A trace is one or more documents saved under one trace id; their records are merged in saving
order. Per thread, calls and returns are matched by frame id the way the recorder keeps its own
stack: a return closes its call and every call still open above it; a return whose call was not
recorded stands alone.
"""

from __future__ import annotations

import datetime
from collections.abc import Callable, Iterable, Iterator
from dataclasses import dataclass, field
from typing import Any, Union

import msgpack

# Keys every plugin event carries; the others are what the plugin added, shown with the event.
_PLUGIN_EVENT_KEYS = {"frame_id", "timestamp", "thread", "thread_native_id", "user_code_call_site", "type", "subtype"}


class TraceFormatError(ValueError):
    """A stored document that cannot be decoded."""


@dataclass
class Call:
    """One recorded call: its call record, its return record, and what happened in between."""

    call: dict[str, Any] | None
    ret: dict[str, Any] | None = None
    children: list[Node] = field(default_factory=list)

    @property
    def record(self) -> dict[str, Any]:
        return self.call if self.call is not None else self.ret or {}

    @property
    def name(self) -> str:
        record = self.record
        return str(record.get("qualname") or record.get("co_name") or "?")

    @property
    def path(self) -> str:
        return str(self.record.get("path") or "")

    @property
    def frame_id(self) -> str | None:
        frame_id = self.record.get("frame_id")
        return frame_id if isinstance(frame_id, str) else None

    @property
    def start(self) -> float | None:
        return _timestamp(self.call)

    @property
    def end(self) -> float | None:
        return _timestamp(self.ret)

    @property
    def duration(self) -> float | None:
        if self.start is None or self.end is None:
            return None
        return max(0.0, self.end - self.start)

    @property
    def arguments(self) -> dict[Any, Any] | None:
        """The locals at the call, which are the function's arguments; None for module code,
        whose locals are the whole module namespace."""
        if self.call is None or self.call.get("co_name") == "<module>":
            return None
        value = self.call.get("locals")
        return value if isinstance(value, dict) else None

    @property
    def return_value(self) -> Any:
        return None if self.ret is None else self.ret.get("arg")


@dataclass
class Event:
    """A plugin event (such as a test's start or end), kept where it happened."""

    record: dict[str, Any]

    @property
    def type(self) -> str:
        return str(self.record.get("type"))

    @property
    def timestamp(self) -> float | None:
        return _timestamp(self.record)

    @property
    def details(self) -> dict[str, Any]:
        return {key: value for key, value in self.record.items() if key not in _PLUGIN_EVENT_KEYS}


Node = Union[Call, Event]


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
    value = None if record is None else record.get("timestamp")
    return float(value) if isinstance(value, (int, float)) and not isinstance(value, bool) else None


def decode_document(document: bytes) -> dict[str, Any]:
    try:
        value = msgpack.unpackb(document, raw=False, strict_map_key=False, unicode_errors="replace")
    except Exception as error:
        raise TraceFormatError(f"a stored document cannot be decoded: {error}") from None
    if not isinstance(value, dict) or not isinstance(value.get("frames_of_interest"), list):
        raise TraceFormatError("a stored document is not a trace document")
    return value


def _document_records(document: dict[str, Any]) -> Iterator[dict[str, Any]]:
    yield from (record for record in document["frames_of_interest"] if isinstance(record, dict))
    frames = document.get("frames")
    for records in (frames.values() if isinstance(frames, dict) else ()):
        yield from (record for record in records if isinstance(record, dict))


class _ThreadBuilder:
    """Grows one thread's tree record by record."""

    def __init__(self, name: str, native_id: int | None) -> None:
        self.tree = ThreadTree(name, native_id)
        self.open: list[Call] = []
        self.parents: dict[int, Call | None] = {}  # by id() of an open call (calls stay referenced by the tree)
        self.first_timestamp: float | None = None

    def add(self, record: dict[str, Any]) -> None:
        self.tree.records += 1
        if self.first_timestamp is None:
            self.first_timestamp = _timestamp(record)
        siblings = self.open[-1].children if self.open else self.tree.nodes
        if record.get("type") != "frame":
            siblings.append(Event(record))
        elif record.get("event") == "call":
            call = Call(record)
            parent = self.caller(record)
            (parent.children if parent is not None else self.tree.nodes).append(call)
            self.parents[id(call)] = parent
            self.open.append(call)
        else:
            self.close(record, siblings)

    def caller(self, record: dict[str, Any]) -> Call | None:
        """The open call that the record's call site names: a thread that switches stacks
        (greenlets) interleaves their calls, so the innermost open call need not be the caller.
        Without one, the innermost open call (where a greenlet's first call was switched to)."""
        site = record.get("user_code_call_site")
        caller_id = site.get("call_frame_id") if isinstance(site, dict) else None
        for call in reversed(self.open):
            if caller_id is not None and call.frame_id == caller_id:
                return call
        return self.open[-1] if self.open else None

    def close(self, record: dict[str, Any], siblings: list[Node]) -> None:
        frame_id = record.get("frame_id")
        for depth in range(len(self.open) - 1, -1, -1):
            if frame_id is not None and self.open[depth].frame_id == frame_id:
                returning = self.open[depth]
                returning.ret = record
                # It closes the calls it made that are still open (they left unrecorded), not
                # those of another stack.
                self.open[depth:] = [call for call in self.open[depth + 1 :] if not self.called_by(call, returning)]
                return
        siblings.append(Call(None, record))

    def called_by(self, call: Call, ancestor: Call) -> bool:
        parent = self.parents.get(id(call))
        while parent is not None and parent is not ancestor:
            parent = self.parents.get(id(parent))
        return parent is ancestor


def build_tree(documents: Iterable[bytes], trace_id: str, *, progress: Callable[[int], None] | None = None) -> TraceTree:
    """Decode a trace's documents (in saving order) into per-thread call trees; `progress` is
    told the number of records read so far, every ten thousand records."""
    builders: dict[tuple[Any, ...], _ThreadBuilder] = {}
    head: dict[str, Any] = {}
    main_thread_id: Any = None
    count = records = 0
    for count, raw in enumerate(documents, start=1):
        document = decode_document(raw)
        if not head:
            head = document
            main_thread_id = document.get("main_thread_id")
        for record in _document_records(document):
            native_id = record.get("thread_native_id")
            name = str(record.get("thread") or "?")
            # The system reuses the native id of a thread that has ended; the recorder names each
            # thread once, so a new name under an id seen before is another thread.
            key = (native_id if isinstance(native_id, int) else None, name)
            builder = builders.get(key)
            if builder is None:
                builder = builders[key] = _ThreadBuilder(name, native_id if isinstance(native_id, int) else None)
            builder.add(record)
            records += 1
            if progress is not None and records % 10_000 == 0:
                progress(records)
    ordered = sorted(
        builders.values(),
        key=lambda builder: (builder.tree.native_id != main_thread_id, builder.first_timestamp or 0.0),
    )
    meta = head.get("meta") if isinstance(head.get("meta"), dict) else {}
    argv = head.get("command_line_args")
    return TraceTree(
        trace_id=trace_id,
        source=meta.get("source") if isinstance(meta.get("source"), str) else None,
        started_at=_timestamp(head),
        command_line_args=[str(arg) for arg in argv] if isinstance(argv, list) else [],
        commit=head.get("current_commit_sha") if isinstance(head.get("current_commit_sha"), str) else None,
        version=meta.get("version") if isinstance(meta.get("version"), str) else None,
        documents=count,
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
    if isinstance(value, dict):
        return _format_map(value)
    if isinstance(value, list):
        return "[" + ", ".join(_format_item(item) for item in value) + "]"
    return repr(value)


def _format_item(item: Any) -> str:
    if isinstance(item, dict) and set(item) == {"__more__"}:
        return f"…+{item['__more__']}"
    return _format(item)


def _format_map(value: dict[Any, Any]) -> str:
    if "__cycle__" in value and len(value) == 1:
        kind = str(value["__cycle__"])
        return {"list": "[...]", "tuple": "(...)", "dict": "{...}"}.get(kind, f"<{_short_type(kind)} ...>")
    if "__deep__" in value:
        kind = str(value["__deep__"])
        return {"list": "[…]", "tuple": "(…)", "dict": "{…}"}.get(kind, f"{_short_type(kind)}(…)")
    more = f", …+{value['__more__']}" if "__more__" in value else ""
    type_name = value.get("__type__")
    if not isinstance(type_name, str):
        entries = [f"{_format(key)}: {_format(item)}" for key, item in value.items() if key != "__more__"]
        return "{" + ", ".join(entries) + more + "}"
    short = _short_type(type_name)
    if "repr" in value and len(value) == 2:
        return str(value["repr"])
    if "id" in value and len(value) == 2:
        return f"<{short} at {value['id']}>"
    if "value" in value and set(value) <= {"__type__", "value", "length"}:
        shown = value["value"]
        if isinstance(shown, bytes):
            return repr(shown) + (f"…({value['length']} bytes)" if "length" in value else "")
        text = str(shown)
        return text if short == "int" or text.startswith(short) else f"{short}({text})"
    if "items" in value and len(value) == 2 and isinstance(value["items"], list):
        items = ", ".join(_format_item(item) for item in value["items"])
        if short == "set":
            return "{" + items + "}" if items else "set()"
        return f"{short}({{{items}}})" if items else f"{short}()"
    fields = [f"{key}={_format(item)}" for key, item in value.items() if key not in ("__type__", "__more__")]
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


def call_line(call: Call, value_limit: int = 40) -> str:
    """One call as a line: name(arguments) → return value  path  duration."""
    if call.call is None:
        returned = format_value(call.return_value, value_limit)
        return f"{call.name} → {returned}  {call.path}  (call not recorded)"
    arguments = call.arguments
    text = call.name
    if arguments is not None:
        # ".0" is the iterator a comprehension receives implicitly: not an argument anyone wrote.
        shown = ", ".join(
            f"{key}={format_value(value, value_limit)}" for key, value in arguments.items() if not str(key).startswith(".")
        )
        text += f"({shorten(shown, value_limit * 3)})"
    if call.ret is not None and call.call.get("co_name") != "<module>":
        text += f" → {format_value(call.return_value, value_limit)}"
    return f"{text}  {call.path}  {format_duration(call.duration)}"


def event_line(event: Event, value_limit: int = 40) -> str:
    subtype = event.record.get("subtype")
    text = f"● {event.type}" + (f" [{subtype}]" if isinstance(subtype, str) else "")
    details = " ".join(f"{key}={format_value(value, value_limit)}" for key, value in event.details.items())
    return f"{text}  {details}".rstrip()


def render(tree: TraceTree, *, max_depth: int | None = None, value_limit: int = 40) -> Iterator[str]:
    """The trace as text lines: a header, then each thread's call tree."""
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
        yield from _render_nodes(thread.nodes, "", 0, max_depth, value_limit)


def _render_nodes(nodes: list[Node], prefix: str, depth: int, max_depth: int | None, value_limit: int) -> Iterator[str]:
    for index, node in enumerate(nodes):
        last = index == len(nodes) - 1
        branch, extension = ("└─ ", "   ") if last else ("├─ ", "│  ")
        if isinstance(node, Event):
            yield prefix + branch + event_line(node, value_limit)
            continue
        yield prefix + branch + call_line(node, value_limit)
        if node.children:
            if max_depth is not None and depth + 1 >= max_depth:
                yield prefix + extension + f"└─ … {_count_calls(node.children)} more calls"
            else:
                yield from _render_nodes(node.children, prefix + extension, depth + 1, max_depth, value_limit)


def _count_calls(nodes: list[Node]) -> int:
    return sum(1 + _count_calls(node.children) for node in nodes if isinstance(node, Call))
