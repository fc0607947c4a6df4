"""Export of a trace as Chrome trace-event JSON, which Perfetto and chrome://tracing open.

One track per thread (named by thread metadata events), one complete ("X") event per call with
its arguments, return value and source position, and an instant event per plugin event. Times
are microseconds from the start of the trace. Children are clamped into their parent's span, so
the tracks nest exactly as the call tree does even if the wall clock stepped back while
recording.
"""

from __future__ import annotations

import json
import os
from typing import Any

from quor.viewer import Call, Event, Node, TraceTree, format_value

PROCESS_ID = 1
VALUE_LIMIT = 200


def chrome_trace(tree: TraceTree) -> dict[str, Any]:
    """The trace as a Chrome trace-event JSON object."""
    origin = _origin(tree)
    events: list[dict[str, Any]] = [
        {"ph": "M", "pid": PROCESS_ID, "tid": 0, "name": "process_name", "args": {"name": f"quor {tree.trace_id}"}},
    ]
    synthetic_ids = iter(range(1_000_000_000, 2_000_000_000))
    for index, thread in enumerate(tree.threads):
        tid = thread.native_id if thread.native_id is not None else next(synthetic_ids)
        events.append({"ph": "M", "pid": PROCESS_ID, "tid": tid, "name": "thread_name", "args": {"name": thread.name}})
        events.append({"ph": "M", "pid": PROCESS_ID, "tid": tid, "name": "thread_sort_index", "args": {"sort_index": index}})
        end = _last_timestamp(thread.nodes, origin)
        _add_nodes(events, thread.nodes, tid, origin, lower=0.0, upper=end)
    return {
        "traceEvents": events,
        "displayTimeUnit": "ms",
        "otherData": {
            "trace_id": tree.trace_id,
            "source": tree.source or "",
            "command_line_args": " ".join(tree.command_line_args),
            "commit": tree.commit or "",
            "quor_version": tree.version or "",
        },
    }


def _origin(tree: TraceTree) -> float:
    starts = [tree.started_at] if tree.started_at is not None else []
    for thread in tree.threads:
        for _, node in thread.walk():
            timestamp = node.start if isinstance(node, Call) else node.timestamp
            if timestamp is not None:
                starts.append(timestamp)
                break
    return min(starts, default=0.0)


def _micros(timestamp: float | None, origin: float) -> float | None:
    return None if timestamp is None else round((timestamp - origin) * 1e6, 3)


def _last_timestamp(nodes: list[Node], origin: float) -> float:
    latest = 0.0
    stack = list(nodes)
    while stack:
        node = stack.pop()
        if isinstance(node, Event):
            candidates = [node.timestamp]
        else:
            candidates = [node.start, node.end]
            stack.extend(node.children)
        for timestamp in candidates:
            micros = _micros(timestamp, origin)
            if micros is not None:
                latest = max(latest, micros)
    return latest


def _add_nodes(events: list[dict[str, Any]], nodes: list[Node], tid: int, origin: float, lower: float, upper: float) -> None:
    cursor = lower  # siblings follow one another: none starts before the previous one ended
    for node in nodes:
        if isinstance(node, Event):
            ts = min(max(_micros(node.timestamp, origin) or cursor, cursor), upper)
            args = {key: format_value(value, VALUE_LIMIT) for key, value in node.details.items()}
            if isinstance(node.record.get("subtype"), str):
                args["subtype"] = node.record["subtype"]
            events.append({"ph": "i", "s": "t", "pid": PROCESS_ID, "tid": tid, "name": node.type, "cat": "plugin", "ts": ts, "args": args})
            cursor = ts
            continue
        if node.call is None:  # a return whose call was not recorded has no span
            ts = min(max(_micros(node.end, origin) or cursor, cursor), upper)
            events.append({"ph": "i", "s": "t", "pid": PROCESS_ID, "tid": tid, "name": f"{node.name} (return)", "cat": "return", "ts": ts, "args": _call_args(node)})
            cursor = ts
            continue
        start = min(max(_micros(node.start, origin) or cursor, cursor), upper)
        end = _micros(node.end, origin)
        end = upper if end is None else min(max(end, start), upper)
        events.append({
            "ph": "X", "pid": PROCESS_ID, "tid": tid, "name": node.name, "cat": "call",
            "ts": start, "dur": round(end - start, 3), "args": _call_args(node),
        })
        _add_nodes(events, node.children, tid, origin, start, end)
        cursor = end


def _call_args(call: Call) -> dict[str, Any]:
    args: dict[str, Any] = {"path": call.path, "frame_id": call.frame_id or ""}
    if call.arguments is not None:
        args["arguments"] = {str(key): format_value(value, VALUE_LIMIT) for key, value in call.arguments.items()}
    if call.ret is not None:
        args["return"] = format_value(call.return_value, VALUE_LIMIT)
    else:
        args["unfinished"] = True
    return args


def write_chrome_trace(tree: TraceTree, output: str | os.PathLike[str], *, replace: bool = True) -> int:
    """Write the Chrome JSON to `output`; returns the number of trace events written. Without
    `replace`, an existing file (or a link of that name) raises FileExistsError."""
    document = chrome_trace(tree)
    with open(output, "w" if replace else "x", encoding="utf-8") as file:
        json.dump(document, file, ensure_ascii=False, separators=(",", ":"))
    return len(document["traceEvents"])
