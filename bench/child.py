"""One measurement in a fresh process: run a workload once to warm it up, then once more under one
profiling mode, and print what was measured as one JSON object.

    python bench/child.py MODE WORKLOAD [--scale S] [--param N]

The warm-up run is unprofiled in every mode and shorter than the timed one (it only has to do
each kind of work once), so lazy imports, compiled regular expressions and other first-run work
never land in the timed run.
"""

from __future__ import annotations

import argparse
import functools
import gc
import importlib
import itertools
import json
import resource
import sys
import threading
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any

MODES: tuple[str, ...] = (
    "none",
    "noop",
    "floor",
    "cprofile",
    "viztracer",
    "viztracer_args",
    "quor_nil",
    "quor_filtered",
    "quor",
    "quor_store",
)
# From 3.12, the hook floors of the monitoring API: a C callback on the same call and return
# events that does nothing, and one that switches each code location off at its first event.
if sys.version_info >= (3, 12):
    MODES = (*MODES[:2], "noop_monitoring", "noop_monitoring_disable", *MODES[2:])
# "floor" keeps every event as cheaply as any profiler can: a C callback (the profile function on
# 3.11, the monitoring API from 3.12) that reads the frame's variables as a dict, takes the time
# and appends a small record of the event; quor_nil's kept events are held to it.
# "count" is not a profiler: it counts the Python call and return events of the timed run.
# "quor_filtered" is quor_nil with the bench's own files (the workloads and this driver) ignored,
# so that it keeps nothing while the same code runs: the cost of the events its filters drop.
# "quor_timed" is quor with every event's value dumps timed (see quor_timed_hooks): its own
# pass of bench/run.py, as the timing slows it down.
# "quor_light" is quor in lightweight mode (every object by type and identity, never opened):
# what recording objects by identity alone would cost, for the instruction counts.
ALL_MODES = (*MODES, "count", "quor_timed", "quor_light")

Start = Callable[[], None]
# Stops profiling and returns a function that reports on the run (called after the timing ends).
Stop = Callable[[], Callable[[], dict[str, Any]]]


def nothing_to_report() -> dict[str, Any]:
    return {}


def nil_serialisers() -> None:
    """Make the host serialisers return nil at once, leaving the extension's own work. Each is
    `next` of an endless repeat of nil, the value passed as the unused default, so that a call
    runs no Python code: a Python function would add a call of its own (some 500 instructions on
    3.12) twice to every kept event."""
    import quor.serialize

    nil = functools.partial(next, itertools.repeat(b"\xc0"))
    quor.serialize.dump_msgpack = nil  # type: ignore[assignment]
    quor.serialize.dump_msgpack_lightweight_repr = nil  # type: ignore[assignment]


def quor_hooks(threads: bool, lightweight: bool = False, keep_nothing: bool = False) -> tuple[Start, Stop]:
    import msgpack

    from quor import _quor
    from quor.document import FRAME, TYPE, all_records
    from quor.profiler import Profiler

    config: dict[str, Any] = {"threading": True} if threads else {}
    if lightweight:
        config["lightweight_repr"] = True
    if keep_nothing:
        config["filters"] = {"ignore_frames": [str(Path(__file__).resolve().parent) + "/"]}
    host = Profiler(config, save=False)

    def stop() -> Callable[[], dict[str, Any]]:
        _quor.register_noop_profiler()
        if threads:
            threading.setprofile(None)  # type: ignore[arg-type]
        return report

    def report() -> dict[str, Any]:
        started = time.perf_counter()
        document = host.build_trace()
        build_seconds = time.perf_counter() - started
        peak_kib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss  # before decoding, below
        decoded = msgpack.unpackb(document, raw=False, strict_map_key=False)
        kept = sum(1 for record in all_records(decoded) if record.get(TYPE) == FRAME)
        return {
            "build_trace_seconds": build_seconds,
            "trace_bytes": len(document),
            "kept_events": kept,
            "peak_rss_mib": peak_kib / 1024,
        }

    # Registered directly: Profiler.start() would join a trace still active on this thread.
    return (lambda: _quor.register_profiler(host)), stop


SLOW_NS = 50_000  # an event's values taking longer than this are looked into


def describe(value: Any) -> str:
    """A value's type, and for a container the types of its items that are not plain leaves."""
    name = type(value).__qualname__
    if type(value) in (list, tuple, set, frozenset, dict):
        items = value.values() if type(value) is dict else value
        inner = sorted(
            {type(item).__qualname__ for item in items} - {"int", "str", "float", "bool", "NoneType"}
        )
        if inner:
            name += "[" + ", ".join(inner[:6]) + (", ..." if len(inner) > 6 else "") + "]"
    elif type(value) is str:
        name += f" of {len(value)}"
    return name


def quor_timed_hooks(threads: bool) -> tuple[Start, Stop]:
    """quor with the time of each kept event measured, two ways. The values: the native dumper
    is called through a wrapper that times it in the thread's own CPU time (so that the moments the
    system gives the processor to other work do not count), and an event's two dumps (its argument or return
    value, then its locals) are added up; this is the part of an event whose cost depends on the
    program's values (the rest of a record is of bounded size). The whole event, from the trace's
    own timestamps: the longest time between two consecutive records of a thread, which bounds
    the slowest event from above (it also holds the program's own work between the two, and, on
    workloads where few frames are kept, whole library calls)."""
    import msgpack

    import quor.serialize
    from quor import _quor
    from quor.document import THREAD_NATIVE_ID, TIMESTAMP, all_records
    from quor.profiler import Profiler

    # A dumper of its own whose ways back into Python (the converter, a class's facts, a value's
    # text form) note what they were called with, and a garbage collector callback: what a slow
    # event spent its time on, for the events above SLOW_NS.
    causes: list[str] = []

    def noting(kind: str, function: Callable[[Any], Any], name: Callable[[Any], str] = describe) -> Any:
        def call(value: Any) -> Any:
            causes.append(f"{kind} {name(value)}")
            return function(value)

        return call

    native = quor.serialize._serialize.Dumper(
        noting("converter", quor.serialize._dump_full),
        noting("class", quor.serialize._object_facts, lambda cls: cls.__qualname__),
        leaf=noting("text", quor.serialize._leaf_full),
        **quor.serialize._NATIVE_RULES,
    )
    quor.serialize.settle_standard_classes(native)

    # The collector's callback is a C method, so that the profiler records no event of its own
    # for it (events in a collection would make the runs differ from one another).
    collections_seen: dict[str, dict[str, Any]] = {}
    collected = collections_seen.__setitem__

    durations: list[int] = []
    slow: dict[int, list[str]] = {}  # event -> causes
    clock = time.thread_time_ns

    def timed(value: Any) -> bytes:
        causes.clear()
        collections_seen.clear()
        started = clock()
        data = native(value)
        took = clock() - started
        durations.append(took)
        if "stop" in collections_seen:
            causes.append(f"gc generation {collections_seen['stop']['generation']}")
        if causes or took > SLOW_NS:
            event = (len(durations) - 1) // 2  # an event has two dumps
            slow.setdefault(event, []).extend(causes or [f"native {describe(value)}"])
        return data

    plain = quor.serialize.dump_msgpack
    host = Profiler({"threading": True} if threads else {}, save=False)

    def start() -> None:
        quor.serialize.dump_msgpack = timed  # type: ignore[assignment]
        gc.callbacks.append(collected)
        _quor.register_profiler(host)

    def stop() -> Callable[[], dict[str, Any]]:
        _quor.register_noop_profiler()
        if threads:
            threading.setprofile(None)  # type: ignore[arg-type]
        gc.callbacks.remove(collected)
        quor.serialize.dump_msgpack = plain
        return report

    def report() -> dict[str, Any]:
        per_event = [first + second for first, second in zip(durations[::2], durations[1::2])]
        stamps: dict[Any, list[float]] = {}
        document = msgpack.unpackb(host.build_trace(), raw=False, strict_map_key=False)
        for record in all_records(document):
            if TIMESTAMP in record:
                stamps.setdefault(record.get(THREAD_NATIVE_ID), []).append(record[TIMESTAMP])
        gaps = [
            round((later - earlier) * 1e9)
            for times in map(sorted, stamps.values())
            for earlier, later in zip(times, times[1:])
        ]
        # Per event, in the order of the run: the workloads are deterministic, so the driver can
        # take each event's least time over several runs and leave the machine's noise out.
        # What the events went through besides the native dumper (and what a slow one held).
        return {
            "value_ns": per_event,
            "gap_ns": gaps,
            "causes": {str(k): sorted(set(v)) for k, v in slow.items()},
        }

    return start, stop


def quor_store_hooks(threads: bool) -> tuple[Start, Stop]:
    """quor as `quor run` records: records streamed to a store (in a temporary directory) while
    the workload runs, the rest saved at the stop. Reports the time of that last save, every
    save's time, the bytes on disk and the records stored."""
    import sqlite3
    import tempfile

    import msgpack

    import quor.db
    from quor import _quor
    from quor.document import FRAME, TYPE, all_records
    from quor.profiler import Profiler

    directory = tempfile.TemporaryDirectory()
    db_path = f"{directory.name}/traces.sqlite"
    host = Profiler({"threading": True} if threads else {}, db_path=db_path)
    quor.db.prepare_store(db_path)
    save_seconds: list[float] = []
    save = quor.db.save_trace_in_sqlite

    def timed_save(*args: Any, **kwargs: Any) -> None:
        started = time.perf_counter()
        save(*args, **kwargs)
        save_seconds.append(time.perf_counter() - started)

    quor.db.save_trace_in_sqlite = timed_save  # type: ignore[assignment]
    final_save = [0.0]

    def stop() -> Callable[[], dict[str, Any]]:
        _quor.register_noop_profiler()
        if threads:
            threading.setprofile(None)  # type: ignore[arg-type]
        started = time.perf_counter()
        host.native_profiler.save_request_in_db()
        final_save[0] = time.perf_counter() - started
        quor.db.save_trace_in_sqlite = save  # type: ignore[assignment]
        return report

    def report() -> dict[str, Any]:
        peak_kib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        with sqlite3.connect(db_path) as connection:
            stored = connection.execute("SELECT SUM(LENGTH(msgpack)) FROM documents").fetchone()[0]
        connection.close()
        kept = raw = 0
        for document in quor.db.iter_documents(db_path, host.trace_id):
            raw += len(document)
            decoded = msgpack.unpackb(document, raw=False, strict_map_key=False)
            kept += sum(1 for record in all_records(decoded) if record.get(TYPE) == FRAME)
        directory.cleanup()
        return {
            "build_trace_seconds": final_save[0],
            "trace_bytes": raw,
            "kept_events": kept,
            "stored_bytes": stored,
            "saves": len(save_seconds),
            "seconds_per_save": sum(save_seconds) / len(save_seconds),
            "peak_rss_mib": peak_kib / 1024,
        }

    return (lambda: _quor.register_profiler(host)), stop


def hooks(mode: str, threads: bool) -> tuple[Start, Stop]:
    if mode == "none":
        return (lambda: None), lambda: nothing_to_report
    if mode == "noop":
        from quor import _quor

        def stop_noop() -> Callable[[], dict[str, Any]]:
            sys.setprofile(None)
            return nothing_to_report

        return _quor.register_noop_profiler, stop_noop
    if mode in ("noop_monitoring", "noop_monitoring_disable"):
        from quor import _quor

        def stop_monitoring() -> Callable[[], dict[str, Any]]:
            _quor._unregister_noop_monitoring()  # type: ignore[attr-defined]
            return nothing_to_report

        disable = mode == "noop_monitoring_disable"
        return (lambda: _quor._register_noop_monitoring(disable)), stop_monitoring  # type: ignore[attr-defined]
    if mode == "floor":
        from quor import _quor

        if sys.version_info >= (3, 12):

            def stop_floor_monitoring() -> Callable[[], dict[str, Any]]:
                _quor._unregister_noop_monitoring()  # type: ignore[attr-defined]
                return nothing_to_report

            return _quor._register_floor_monitoring, stop_floor_monitoring  # type: ignore[attr-defined]

        def stop_floor() -> Callable[[], dict[str, Any]]:
            sys.setprofile(None)
            return nothing_to_report

        return _quor._register_floor_profiler, stop_floor  # type: ignore[attr-defined]
    if mode == "cprofile":
        import cProfile

        profile = cProfile.Profile()

        def stop_cprofile() -> Callable[[], dict[str, Any]]:
            profile.disable()
            return nothing_to_report

        return profile.enable, stop_cprofile
    if mode in ("viztracer", "viztracer_args"):
        from viztracer import VizTracer

        options: dict[str, Any] = {"verbose": 0}
        if mode == "viztracer_args":
            options.update(log_func_args=True, log_func_retval=True, ignore_c_function=True)
        tracer = VizTracer(**options)

        def stop_viztracer() -> Callable[[], dict[str, Any]]:
            tracer.stop()
            return nothing_to_report

        return tracer.start, stop_viztracer
    if mode == "quor_nil":
        nil_serialisers()
        return quor_hooks(threads)
    if mode == "quor_filtered":
        nil_serialisers()
        return quor_hooks(threads, keep_nothing=True)
    if mode == "quor":
        return quor_hooks(threads)
    if mode == "quor_store":
        return quor_store_hooks(threads)
    if mode == "quor_timed":
        return quor_timed_hooks(threads)
    if mode == "quor_light":
        return quor_hooks(threads, lightweight=True)
    if mode == "count":
        events = [0]

        def count(frame: Any, event: str, arg: Any) -> None:
            if event == "call" or event == "return":
                events[0] += 1

        def start_count() -> None:
            if threads:
                threading.setprofile(count)
            sys.setprofile(count)

        def stop_count() -> Callable[[], dict[str, Any]]:
            sys.setprofile(None)
            threading.setprofile(None)  # type: ignore[arg-type]
            return lambda: {"events": events[0]}

        return start_count, stop_count
    raise ValueError(f"unknown mode {mode!r}")


def measure(
    mode: str, workload: str, scale: float, param: int | None, report_on_run: bool = True
) -> dict[str, Any]:
    module = importlib.import_module(f"workloads.{workload}")
    arguments: dict[str, Any] = {"scale": scale}
    if param is not None:
        arguments[module.run.__code__.co_varnames[1]] = param
    module.run(**{**arguments, "scale": min(scale, 0.2)})
    start, stop = hooks(mode, threads=workload == "threads")
    gc.collect()
    started = time.perf_counter()
    start()
    digest = module.run(**arguments)
    report = stop()
    seconds = time.perf_counter() - started
    # Instruction counts skip the report: decoding the trace would swamp the profiler's own work.
    extra = report() if report_on_run else {}
    peak_kib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    return {
        "mode": mode,
        "workload": workload,
        "scale": scale,
        "param": param,
        "seconds": seconds,
        "digest": digest,
        "peak_rss_mib": peak_kib / 1024,
        **extra,
    }


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("mode", choices=ALL_MODES)
    parser.add_argument("workload")
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--param", type=int, default=None)
    parser.add_argument("--no-report", action="store_true", help="skip build_trace() and its analysis")
    arguments = parser.parse_args(argv)
    result = measure(
        arguments.mode, arguments.workload, arguments.scale, arguments.param, not arguments.no_report
    )
    print(json.dumps(result))


if __name__ == "__main__":
    main()
