"""Stack depth: the same number of calls made at a chosen recursion depth, to show whether the
cost of an event grows with the depth of the stack."""

from __future__ import annotations

from workloads import digest


def descend(depth: int, value: int) -> int:
    value = (value * 31 + depth) % 65521
    if depth == 0:
        return value
    return descend(depth - 1, value) ^ depth


def run(scale: float = 1.0, depth: int = 5) -> str:
    calls = max(1000, int(200_000 * scale))
    results = []
    for start in range(calls // (depth + 1)):
        results.append(descend(depth, start))
    return digest(sum(results))
