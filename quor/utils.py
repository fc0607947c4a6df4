"""Small helpers shared by the host package: identifiers, safe text for the terminal and the
callables of the built-in plugins."""

from __future__ import annotations

import os
import re
import time
from types import FrameType
from typing import Any

_CROCKFORD = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"


def ulid() -> str:
    """Return a new ULID as its 26-character Crockford base-32 text."""
    milliseconds = time.time_ns() // 1_000_000 & ((1 << 48) - 1)
    value = (milliseconds << 80) | int.from_bytes(os.urandom(10), "big")
    return "".join(_CROCKFORD[(value >> shift) & 31] for shift in range(125, -1, -5))


def make_trace_id() -> str:
    """Return a new trace identifier: "trc_" followed by a ULID."""
    return "trc_" + ulid()


# Recorded text (sources, reprs, thread names) comes from the traced program and from requests it
# served: printed raw, an escape sequence in it would drive the reader's terminal. The controls,
# and the bidirectional overrides that reorder what a line shows, are written as Python escapes.
_UNPRINTABLE = re.compile(r"[\x00-\x1f\x7f-\x9f\u202a-\u202e\u2066-\u2069]")
_NAMED_ESCAPES = {"\t": "\\t", "\n": "\\n", "\r": "\\r"}


def _escape(match: re.Match[str]) -> str:
    character = match.group()
    code = ord(character)
    return _NAMED_ESCAPES.get(character) or (f"\\x{code:02x}" if code < 0x100 else f"\\u{code:04x}")


def printable(text: str) -> str:
    """The text with every control character written as its escape, safe to print on a terminal."""
    return _UNPRINTABLE.sub(_escape, text)


# Plugin callables. The extension calls them from inside its profile function while it handles an
# event, so they must be quick and must not raise for ordinary input: a failure costs the marker.


def pytest_test_id(frame: FrameType, event: str, arg: Any, context: dict[str, Any]) -> dict[str, Any]:
    """`process` of the pytest test markers: the node id the marker hook was called with and, at
    the end marker, the test's outcome that the tracer (the hook's `self`) gathered."""
    local_variables = frame.f_locals
    nodeid = local_variables["nodeid"]
    fields: dict[str, Any] = {"test_id": nodeid}
    if frame.f_code.co_name == "pytest_runtest_logfinish":
        outcome = getattr(local_variables.get("self"), "outcomes", {}).get(nodeid)
        if outcome is not None:
            fields.update(outcome=outcome.outcome, duration=outcome.duration)
            if outcome.error is not None:
                fields["error"] = outcome.error
    return fields


def unittest_test_id(frame: FrameType, event: str, arg: Any, context: dict[str, Any]) -> dict[str, Any]:
    """`process` of the unittest test markers: the id of the `TestCase` being run."""
    test = frame.f_locals.get("self")
    try:
        test_id = test.id()  # type: ignore[union-attr]
    except Exception:
        test_id = f"{type(test).__module__}.{type(test).__qualname__}"
    return {"test_id": str(test_id)}
