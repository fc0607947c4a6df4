"""`quor traces view` / `export --format html`: one self-contained HTML file that shows a trace
without any network access: a timeline per thread, the call tree with arguments, return values,
locals and exceptions, a search box and focus on one call.

The page carries the trace as JSON inside the file and draws it with its own script and styles;
nothing is fetched. Values are turned into text here, by the same rules as `quor traces show`.
Past `MAX_NODES` calls the rest are counted where they happened, not drawn, so the file stays
small enough for a browser (and reading the trace holds no more than that).
"""

from __future__ import annotations

import json
import os
from collections.abc import Iterable
from importlib import resources
from typing import Any

from quor.viewer import (
    Call,
    Document,
    Event,
    Node,
    TraceTree,
    build_tree,
    exception_text,
    format_duration,
    format_time,
    format_value,
)

MAX_NODES = 50_000
VALUE_LIMIT = 200


class _Budget:
    def __init__(self, limit: int) -> None:
        self.left = limit
        self.dropped = 0


def _text_map(values: Any) -> dict[str, str] | None:
    if not isinstance(values, dict):
        return None
    return {
        str(key): format_value(value, VALUE_LIMIT)
        for key, value in values.items()
        if not str(key).startswith(".")
    }


def _node(node: Node, origin: float, budget: _Budget) -> dict[str, Any] | None:
    if budget.left <= 0:
        budget.dropped += 1 + (_size(node.children) if isinstance(node, Call) else 0)
        return None
    budget.left -= 1
    if isinstance(node, Event):
        ts = node.timestamp
        return {
            "kind": "event",
            "name": node.type,
            "start": None if ts is None else round((ts - origin) * 1e6, 1),
            "details": {key: format_value(value, VALUE_LIMIT) for key, value in node.details.items()},
        }
    kind = (
        "class"
        if node.call is not None and node.is_class_body
        else "module"
        if node.is_module
        else "resume"
        if node.resumed
        else "call"
    )
    result: dict[str, Any] = {
        "kind": kind,
        "name": node.name,
        "path": node.path,
        "id": node.frame_id or "",
        "start": None if node.start is None else round((node.start - origin) * 1e6, 1),
        "duration": None if node.duration is None else round(node.duration * 1e6, 1),
        "time": format_duration(node.repeat_duration if node.repeat > 1 else node.duration),
    }
    arguments = _text_map(node.arguments) if kind == "call" else None
    if arguments is not None:
        result["arguments"] = arguments
    if node.raised:
        result["raised"] = exception_text(node.exception, VALUE_LIMIT)
    elif node.ret is not None and kind in ("call", "resume"):
        result["returned"] = format_value(node.return_value, VALUE_LIMIT)
    if kind != "module":
        namespace = _text_map(node.locals)
        if namespace:
            result["locals"] = namespace
    if node.repeat > 1:
        result["repeat"] = node.repeat
    if node.hidden:
        result["hidden"] = node.hidden
    children = [
        child for child in (_node(child, origin, budget) for child in node.children) if child is not None
    ]
    if children:
        result["children"] = children
    return result


def _size(nodes: list[Node]) -> int:
    return sum(1 + (_size(node.children) if isinstance(node, Call) else 0) for node in nodes)


def page_data(tree: TraceTree, max_nodes: int = MAX_NODES) -> dict[str, Any]:
    origin = tree.started_at or 0.0
    budget = _Budget(max_nodes)
    threads = []
    for thread in tree.threads:
        nodes = [
            child for child in (_node(node, origin, budget) for node in thread.nodes) if child is not None
        ]
        threads.append({"name": thread.name, "native_id": thread.native_id, "nodes": nodes})
    return {
        "trace_id": tree.trace_id,
        "source": tree.source or "",
        "started": format_time(tree.started_at),
        "command": " ".join(tree.command_line_args),
        "records": tree.records,
        "threads": threads,
        "dropped": budget.dropped,
    }


def render_page(tree: TraceTree, max_nodes: int = MAX_NODES) -> str:
    template = resources.files("quor").joinpath("viewer.html").read_text(encoding="utf-8")
    # Inside a <script> element only "</" could end it early; \u003c keeps the JSON intact.
    data = json.dumps(page_data(tree, max_nodes), ensure_ascii=False, separators=(",", ":")).replace(
        "<", "\\u003c"
    )
    title = f"quor {tree.trace_id}".replace("&", "&amp;").replace("<", "&lt;")
    return template.replace("{{TITLE}}", title).replace("{{DATA}}", data)


def write_html(
    documents: Iterable[Document], trace_id: str, output: str | os.PathLike[str], *, replace: bool = True
) -> int:
    """Write the viewer page for a trace; returns the number of calls and events it shows.
    Without `replace`, an existing file (or a link of that name) raises FileExistsError."""
    # Every call is drawn (a viewer is for looking into runs), up to MAX_NODES; the rest are
    # counted where they happened.
    tree = build_tree(documents, trace_id, max_calls=MAX_NODES)
    page = render_page(tree)
    with open(output, "w" if replace else "x", encoding="utf-8") as file:
        file.write(page)
    return min(_size([node for thread in tree.threads for node in thread.nodes]), MAX_NODES)
