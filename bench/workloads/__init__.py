"""Deterministic workloads. Each module has `run(scale)`, which does its work and returns a digest
of the results that must be the same whatever profiler watches it."""

from __future__ import annotations

import hashlib
from typing import Any

NAMES = ("user_heavy", "library_heavy", "mixed", "framework", "stack_machine", "orders")


def digest(results: Any) -> str:
    return hashlib.sha256(repr(results).encode("utf-8")).hexdigest()[:16]
