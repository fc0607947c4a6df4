"""`quor traces stats`: per function, how often it was called and where the time went, and the
slowest single calls, read from a trace one record at a time (memory holds one stored document,
the calls still open and one entry per function).

Total time counts a recursive function once per outermost call, so it never exceeds the time
the program ran; own time is total time less the time of the recorded calls made from it.
"""

from __future__ import annotations

import heapq
from collections.abc import Iterable, Iterator
from dataclasses import dataclass, field
from typing import Any

from quor.viewer import EXCEPTION_TYPE, TraceHead, format_duration, iter_records, thread_key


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
class _Open:
    key: tuple[str, str]
    frame_id: Any
    start: float | None
    children: float = 0.0


@dataclass
class TraceStats:
    head: TraceHead
    functions: list[FunctionStats]
    slowest: list[SlowCall]


def _timestamp(record: dict[str, Any]) -> float | None:
    value = record.get("timestamp")
    return float(value) if isinstance(value, (int, float)) and not isinstance(value, bool) else None


def collect(documents: Iterable[bytes], slowest: int = 10) -> TraceStats:
    functions: dict[tuple[str, str], FunctionStats] = {}
    stacks: dict[tuple[Any, ...], list[_Open]] = {}
    active: dict[tuple[Any, ...], dict[tuple[str, str], int]] = {}
    last_closed: dict[tuple[Any, ...], tuple[Any, tuple[str, str]]] = {}
    heap: list[SlowCall] = []
    head = TraceHead()
    for record in iter_records(documents, head):
        thread = thread_key(record)
        kind = record.get("type")
        if kind == EXCEPTION_TYPE:
            closed = last_closed.pop(thread, None)
            if closed is not None and closed[0] == record.get("frame_id"):
                functions[closed[1]].raised += 1
            continue
        if kind != "frame":
            continue
        last_closed.pop(thread, None)
        stack = stacks.setdefault(thread, [])
        running = active.setdefault(thread, {})
        if record.get("event") == "call":
            path = str(record.get("path") or "")
            key = (str(record.get("qualname") or record.get("co_name") or "?"), path.rpartition(":")[0] or path)
            if key not in functions:
                functions[key] = FunctionStats(key[0], path)
            functions[key].calls += 1
            running[key] = running.get(key, 0) + 1
            stack.append(_Open(key, record.get("frame_id"), _timestamp(record)))
            continue
        frame_id = record.get("frame_id")
        depth = next((i for i in range(len(stack) - 1, -1, -1) if frame_id is not None and stack[i].frame_id == frame_id), None)
        if depth is None:
            continue
        end = _timestamp(record)
        matched = stack[depth].key
        while len(stack) > depth:
            entry = stack.pop()
            running[entry.key] -= 1
            if entry.start is None or end is None:
                continue
            duration = max(end - entry.start, 0.0)
            stats = functions[entry.key]
            stats.own += max(duration - entry.children, 0.0)
            if running[entry.key] == 0:
                stats.total += duration
            if stack:
                stack[-1].children += duration
            if len(stack) == depth:  # the call this return belongs to, not one left open above it
                slow = SlowCall(duration, entry.key[0], stats.path, str(record.get("thread") or "?"), str(frame_id))
                if len(heap) < slowest:
                    heapq.heappush(heap, slow)
                elif slowest:
                    heapq.heappushpop(heap, slow)
        last_closed[thread] = (frame_id, matched)
    ordered = sorted(functions.values(), key=lambda stats: (-stats.own, -stats.calls, stats.name))
    return TraceStats(head, ordered, sorted(heap, reverse=True))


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
            yield f"{format_duration(call.duration):>10}  {call.name}  {call.path}  thread {call.thread}  {call.frame_id}"
