"""Small helpers shared by the host package: identifiers."""

from __future__ import annotations

import os
import time

_CROCKFORD = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"


def ulid() -> str:
    """Return a new ULID as its 26-character Crockford base-32 text."""
    milliseconds = time.time_ns() // 1_000_000 & ((1 << 48) - 1)
    value = (milliseconds << 80) | int.from_bytes(os.urandom(10), "big")
    return "".join(_CROCKFORD[(value >> shift) & 31] for shift in range(125, -1, -5))


def make_trace_id() -> str:
    """Return a new trace identifier: "trc_" followed by a ULID."""
    return "trc_" + ulid()
