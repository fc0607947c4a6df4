"""Nothing the profiler touches leaks: registering and dropping profilers, recording and building
traces, threads under a profiler and plugin contexts leave memory flat, and every object the
profiler held a reference to (frames, arguments, plugin callables, the host profiler) is back to
its starting reference count once the profiler is gone."""

from __future__ import annotations

import ctypes
import gc
import os
import sys
import threading
import weakref
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import pytest
from conftest import HostProfiler, decode_document, frame_records

from quor import _quor

_libc = ctypes.CDLL(None)


class _MallInfo2(ctypes.Structure):
    _fields_ = [
        (name, ctypes.c_size_t)
        for name in (
            "arena",
            "ordblks",
            "smblks",
            "hblks",
            "hblkhd",
            "usmblks",
            "fsmblks",
            "uordblks",
            "fordblks",
            "keepcost",
        )
    ]


def _heap_bytes() -> int:
    """Bytes the C heap has handed out (the extension's own allocations show here); 0 where the
    allocator does not tell (under a sanitizer, say)."""
    mallinfo2 = getattr(_libc, "mallinfo2", None)
    if mallinfo2 is None:
        return 0
    mallinfo2.restype = _MallInfo2
    info = mallinfo2()
    return int(info.uordblks + info.hblkhd)


def _resident_bytes() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@dataclass
class Usage:
    blocks: int
    heap: int
    resident: int

    @classmethod
    def now(cls) -> Usage:
        gc.collect()
        return cls(sys.getallocatedblocks(), _heap_bytes(), _resident_bytes())


def assert_flat(scenario: Callable[[], None], *, rounds: int, label: str) -> None:
    """Run the scenario `rounds` times to fill the interpreter's caches (set and dict tables grow
    in steps, free lists fill up), then `rounds` more times: Python blocks, C heap and resident
    size must not grow with the number of rounds."""
    for _ in range(rounds):
        scenario()
    before = Usage.now()
    if before.heap == 0:
        # A sanitizer's allocator (make asan) keeps freed memory in quarantine and hides the heap
        # figures; the scenario has run, but memory cannot be judged here.
        pytest.skip("memory figures are not meaningful under a replaced allocator")
    for _ in range(rounds):
        scenario()
    after = Usage.now()
    print(
        f"{label}: blocks {before.blocks} -> {after.blocks}, heap {before.heap} -> {after.heap}, "
        f"resident {before.resident} -> {after.resident}"
    )
    # Slack for interpreter caches (interned strings, free lists, the test runner's own
    # bookkeeping); every scenario makes ten or more of what it checks, so a leak of even one
    # object per profiler, thread or record exceeds it.
    assert after.blocks - before.blocks < rounds, label
    assert after.heap - before.heap < 256 * 1024, label
    assert after.resident - before.resident < 4 * 1024 * 1024, label


# The scenarios below run in this file, which the filters keep; leaving its frames out keeps the
# measurement to the workload (the host serialiser's repr of this file's locals is not under test).
ONLY_WORKLOAD = {"ignore_frames": [__file__]}


@pytest.fixture
def workload(write_module):
    """User code the filters keep: a small call tree with arguments, locals and a return value."""
    return write_module(
        """
        def leaf(value):
            doubled = [value, value]
            return doubled

        def branch(count, payload):
            total = []
            for index in range(count):
                total.extend(leaf(index))
            return len(total), payload
        """
    )


def _plugin_descriptions(module_name: str, context_holder: Any = None) -> list[dict[str, Any]]:
    return [
        {
            "co_names": ["leaf", "branch"],
            "path_fragment": module_name,
            "call_type": "custom_call",
            "return_type": "custom_return",
            "subtype": "leak",
            "call": _accept,
            "process": _process,
            "events": ["call", "return"],
            "build_context": (lambda config: {"holder": context_holder}),
        }
    ]


def _accept(frame, event, arg, context):
    return True


def _process(frame, event, arg, context):
    context.setdefault("seen", 0)
    context["seen"] += 1
    return {"seen": context["seen"]}


class TestRegistrationCycles:
    def test_register_and_drop_leaves_memory_flat(self, monkeypatch, workload):
        monkeypatch.setattr(
            "quor.plugins.load_plugin_data", lambda config: _plugin_descriptions(workload.__name__)
        )
        config = {"filters": {"include_frames": ["x"], "ignore_frames": ["y"]}, "threading": True}

        def scenario() -> None:
            for _ in range(10):
                host = HostProfiler(config)
                _quor.register_profiler(host)
                _quor.register_noop_profiler()
                threading.setprofile(None)  # type: ignore[arg-type]

        assert_flat(scenario, rounds=50, label="500 registrations")

    def test_host_config_and_plugin_objects_return_to_their_counts(self, monkeypatch, workload):
        holder = object()
        descriptions = _plugin_descriptions(workload.__name__, holder)
        monkeypatch.setattr("quor.plugins.load_plugin_data", lambda config: descriptions)
        host = HostProfiler({"threading": False, "filters": ONLY_WORKLOAD})
        watched = {
            "host": host,
            "config": host.config,
            "call": _accept,
            "process": _process,
            "context value": holder,
            "description": descriptions[0],
        }
        counts = {name: sys.getrefcount(value) for name, value in watched.items()}

        for _ in range(200):
            _quor.register_profiler(host)
            workload.branch(3, holder)
            _quor.register_noop_profiler()
        host.native_profiler.build_trace()
        del host.native_profiler
        gc.collect()

        assert {name: sys.getrefcount(value) for name, value in watched.items()} == counts

    def test_a_plugin_context_holding_the_host_does_not_keep_the_cycle_alive(self, monkeypatch, workload):
        # host -> native_profiler -> plugin context -> host: only the collector can free it.
        host = HostProfiler()

        def plugins(config):
            return _plugin_descriptions(workload.__name__, host)  # noqa: F821 (called before `del host`)

        monkeypatch.setattr("quor.plugins.load_plugin_data", plugins)
        _quor.register_profiler(host)
        workload.branch(2, None)
        _quor.register_noop_profiler()
        host_alive = weakref.ref(host)
        del host
        gc.collect()

        assert host_alive() is None


class TestRecording:
    def test_recording_and_building_in_a_loop_leaves_memory_flat(self, workload):
        host = HostProfiler({"filters": ONLY_WORKLOAD})

        def scenario() -> None:
            _quor.register_profiler(host)
            for _ in range(20):
                workload.branch(10, "payload")
            _quor.register_noop_profiler()
            document = decode_document(host.native_profiler.build_trace())
            assert len(frame_records(document, path_part=workload.__name__)) == 20 * 11 * 2

        assert_flat(scenario, rounds=25, label="5,500 recorded calls (11,000 records)")

    def test_arguments_and_return_values_are_not_kept(self, workload):
        payload = object()
        before = sys.getrefcount(payload)
        host = HostProfiler()
        _quor.register_profiler(host)
        for _ in range(100):
            workload.branch(2, payload)
        _quor.register_noop_profiler()
        host.native_profiler.build_trace()

        assert sys.getrefcount(payload) == before

    def test_frames_left_on_the_call_stack_are_released_with_the_profiler(self, write_module):
        # The profiler is dropped while `hold` is still running, so its frame is still on the
        # thread's stack of recorded calls at that moment.
        module = write_module(
            """
            import sys

            def hold(drop):
                frame = sys._getframe()
                drop()
                return sys.getrefcount(frame)
            """
        )
        unprofiled = module.hold(lambda: None)
        host = HostProfiler()

        def drop() -> None:
            _quor.register_noop_profiler()
            del host.native_profiler
            gc.collect()

        _quor.register_profiler(host)
        assert module.hold(drop) == unprofiled

    def test_abandoned_generators_are_collected_while_the_profiler_lives(self, write_module):
        module = write_module(
            """
            def numbers():
                value = 0
                while True:
                    yield value
                    value += 1
            """
        )
        host = HostProfiler()
        _quor.register_profiler(host)
        generators = [module.numbers() for _ in range(50)]
        for generator in generators:
            next(generator)
            next(generator)
        alive = [weakref.ref(generator) for generator in generators]
        del generators, generator
        gc.collect()
        _quor.register_noop_profiler()

        assert [ref for ref in alive if ref() is not None] == []


class TestThreads:
    def test_threads_under_a_profiler_leave_memory_flat(self, workload):
        def scenario() -> None:
            host = HostProfiler({"threading": True, "filters": ONLY_WORKLOAD})
            _quor.register_profiler(host)
            threads = [threading.Thread(target=workload.branch, args=(5, None)) for _ in range(10)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            _quor.register_noop_profiler()
            threading.setprofile(None)  # type: ignore[arg-type]
            document = decode_document(host.native_profiler.build_trace())
            assert len(document["frames"]) >= 1

        assert_flat(scenario, rounds=20, label="200 threads")

    def test_thread_arguments_are_released_with_the_profiler(self, workload):
        payload = object()
        before = sys.getrefcount(payload)
        host = HostProfiler({"threading": True})
        _quor.register_profiler(host)
        threads = [threading.Thread(target=workload.branch, args=(3, payload)) for _ in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        _quor.register_noop_profiler()
        threading.setprofile(None)  # type: ignore[arg-type]
        del threads, thread
        del host.native_profiler
        gc.collect()

        assert sys.getrefcount(payload) == before
