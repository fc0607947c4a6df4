"""`quor traces stats`: per function, how often it was called and where the time went, and the
slowest single calls, read from a trace one record at a time (memory holds one stored document,
the calls still open and one entry per function).

Total time counts a recursive function once per outermost call, so it never exceeds the time
the program ran; own time is total time less the time of the recorded calls made from it.
"""

from __future__ import annotations

import heapq
import itertools
from collections.abc import Iterable, Iterator
from dataclasses import dataclass, field
from typing import Any

from quor.document import (
    CALL,
    FRAME,
)
from quor.viewer import EXCEPTION_TYPE, Document, TraceHead, format_duration, iter_field_batches


@dataclass
class FunctionStats:
    name: str
    path: str
    calls: int = 0
    total: float = 0.0
    own: float = 0.0
    raised: int = 0


@dataclass(order=True)
class SlowCall:
    duration: float
    name: str = field(compare=False)
    path: str = field(compare=False)
    thread: str = field(compare=False)
    frame_id: str = field(compare=False)


@dataclass
class TraceStats:
    head: TraceHead
    functions: list[FunctionStats]
    slowest: list[SlowCall]


def collect(documents: Iterable[Document], slowest: int = 10, *, native: bool = True) -> TraceStats:
    """Read the records once, each as its few fields (`viewer.iter_fields`, values never
    decoded). This loop runs for every record of traces of millions: it keeps to plain tuples
    and lists, and makes a slow-call entry only for a call slower than the slowest kept so far."""
    functions: dict[tuple[str, str], FunctionStats] = {}
    # Per function name and path: its key (name, file) and its entry.
    known: dict[tuple[Any, Any, Any], tuple[tuple[str, str], FunctionStats]] = {}
    # Per thread: the open calls as [key, frame id, start, time in children], and how many
    # calls of each function are open (so recursion counts once in the total).
    stacks: dict[Any, list[list[Any]]] = {}
    running: dict[Any, dict[tuple[str, str], int]] = {}
    last_closed: dict[Any, tuple[Any, tuple[str, str]]] = {}
    heap: list[tuple[float, int, str, str, str, str]] = []
    head = TraceHead()
    for fields in itertools.chain.from_iterable(
        iter_field_batches(documents, head, raw=False, native=native)
    ):
        kind, event, frame_id, timestamp, qualname, co_name, path, thread_name, native_id = fields[:9]
        thread = native_id if type(native_id) is int else ("", thread_name)
        if kind != FRAME:
            if kind == EXCEPTION_TYPE:
                closed = last_closed.pop(thread, None)
                if closed is not None and closed[0] == frame_id:
                    functions[closed[1]].raised += 1
            continue
        last_closed.pop(thread, None)
        stack = stacks.get(thread)
        if stack is None:
            stack = stacks[thread] = []
            running[thread] = {}
        counts = running[thread]
        if type(timestamp) is not float:
            timestamp = (
                float(timestamp) if isinstance(timestamp, int) and not isinstance(timestamp, bool) else None
            )
        if event == CALL:
            ident: tuple[Any, Any, Any] | None = (qualname, co_name, path)
            try:
                entry = known.get(ident)  # type: ignore[arg-type]
            except TypeError:  # a record holding containers where names belong
                entry = ident = None
            if entry is None:
                text = str(path or "")
                key = (str(qualname or co_name or "?"), text.rpartition(":")[0] or text)
                stats = functions.get(key)
                if stats is None:
                    stats = functions[key] = FunctionStats(key[0], text)
                entry = (key, stats)
                if ident is not None:
                    known[ident] = entry
            key, stats = entry
            stats.calls += 1
            counts[key] = counts.get(key, 0) + 1
            stack.append([key, frame_id, timestamp, 0.0])
            continue
        if frame_id is None:
            continue
        if stack and stack[-1][1] == frame_id:
            depth = len(stack) - 1
        else:
            depth = next((i for i in range(len(stack) - 2, -1, -1) if stack[i][1] == frame_id), -1)
            if depth < 0:
                continue
        matched = stack[depth][0]
        while len(stack) > depth:
            key, _, start, children = stack.pop()
            counts[key] -= 1
            if start is None or timestamp is None:
                continue
            duration = timestamp - start if timestamp > start else 0.0
            stats = functions[key]
            stats.own += duration - children if duration > children else 0.0
            if not counts[key]:
                stats.total += duration
            if stack:
                stack[-1][3] += duration
            if len(stack) == depth and slowest and (len(heap) < slowest or duration > heap[0][0]):
                # Only the call this return belongs to, not one left open above it.
                candidate = (
                    duration,
                    len(heap) + stats.calls,
                    key[0],
                    stats.path,
                    str(thread_name or "?"),
                    str(frame_id),
                )
                if len(heap) < slowest:
                    heapq.heappush(heap, candidate)
                else:
                    heapq.heapreplace(heap, candidate)
        last_closed[thread] = (frame_id, matched)
    ordered = sorted(functions.values(), key=lambda stats: (-stats.own, -stats.calls, stats.name))
    slow = [
        SlowCall(duration, name, path, thread_name, frame_id)
        for duration, _, name, path, thread_name, frame_id in sorted(heap, reverse=True)
    ]
    return TraceStats(head, ordered, slow)


def render(stats: TraceStats, trace_id: str, top: int) -> Iterator[str]:
    head = stats.head
    yield f"Trace {trace_id}" + (f"  ({head.source})" if head.source else "") + f" · {head.records} records"
    yield ""
    shown = stats.functions[:top]
    width = max([len("FUNCTION"), *(len(stats.name) for stats in shown)])
    yield f"{'FUNCTION':{width}}  {'CALLS':>8}  {'TOTAL':>10}  {'OWN':>10}  {'RAISED':>6}  WHERE"
    for function in shown:
        raised = str(function.raised) if function.raised else ""
        yield (
            f"{function.name:{width}}  {function.calls:>8}  {format_duration(function.total):>10}  "
            f"{format_duration(function.own):>10}  {raised:>6}  {function.path}"
        )
    if len(stats.functions) > top:
        yield f"… {len(stats.functions) - top} more functions (--top N shows more)"
    if stats.slowest:
        yield ""
        yield "Slowest calls"
        for call in stats.slowest:
            yield (
                f"{format_duration(call.duration):>10}  {call.name}  "
                f"{call.path}  thread {call.thread}  {call.frame_id}"
            )
