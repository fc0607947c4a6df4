"""Threads: the same calls split over a chosen number of threads, to show whether the cost of an
event grows with the number of threads being profiled."""

from __future__ import annotations

import threading

from workloads import digest


def step(value: int, salt: int) -> int:
    for _ in range(4):
        value = (value * 31 + salt) % 65521
    return value


def chain(start: int, calls: int) -> int:
    value = start
    for salt in range(calls):
        value = step(value, salt)
    return value


def run(scale: float = 1.0, threads: int = 1) -> str:
    calls = max(1000, int(200_000 * scale))
    results = [0] * threads

    def worker(index: int) -> None:
        results[index] = chain(index, calls // threads)

    workers = [
        threading.Thread(target=worker, args=(index,), name=f"worker-{index}") for index in range(threads)
    ]
    for thread in workers:
        thread.start()
    for thread in workers:
        thread.join()
    return digest(results)
