"""The monitoring backend (3.12+): quor hears calls and returns through sys.monitoring under a tool
id of its own, switches off code its filters reject, and keeps which profiler records a thread in
a slot of its own instead of the thread's profile function. Its records are those of the profile
hook; the program's own profile function and the tool id are left as the program had them."""

from __future__ import annotations

import logging
import sys
import threading
from collections.abc import Iterator
from typing import Any

import pytest
from conftest import decode_document, frame_records, thread_recorder, trace_call
from test_interpreters import PROGRAM, normalised

from quor import _quor
from quor.profiler import Profiler

pytestmark = pytest.mark.skipif(sys.version_info < (3, 12), reason="sys.monitoring exists from 3.12")

TOOL_ID = 4


@pytest.fixture
def backend() -> Iterator[Any]:
    """Sets the backend of the registrations in the test; the switch is put back after it."""
    before = _quor._monitoring_backend()

    def use(monitoring: bool) -> None:
        _quor._use_monitoring(monitoring)

    yield use
    _quor._use_monitoring(before)


def tool() -> tuple[str | None, int]:
    monitoring: Any = sys.monitoring  # type: ignore[attr-defined]
    return monitoring.get_tool(TOOL_ID), monitoring.get_events(TOOL_ID)


THREADED = """
import threading

def leaf(value):
    return value + 1

def worker(values):
    return [leaf(value) for value in values]

def in_thread():
    thread = threading.Thread(target=worker, args=([1, 2],), name="helper")
    thread.start()
    thread.join()
    return worker([3])
"""


def records_of(host_profiler, module, function: str, config: dict[str, Any]) -> tuple[list[Any], bool]:
    host = host_profiler(config)
    document = trace_call(host, getattr(module, function))
    threading.setprofile(None)  # type: ignore[arg-type]
    records = frame_records(document, path_part=module.__name__)
    for record in records:
        record["locals"].pop("thread", None)  # its ids differ from run to run
    by_thread = sorted(records, key=lambda record: record["thread"])
    return [(record["thread"], *normalised([record])) for record in by_thread], host.native_profiler.monitored


@pytest.mark.parametrize(
    ("source", "function", "config"),
    [(PROGRAM, "main", {}), (THREADED, "in_thread", {"threading": True}), (THREADED, "in_thread", {})],
    ids=["calls-generators-exceptions", "threads", "threading-off"],
)
def test_both_backends_give_the_same_records(host_profiler, write_module, backend, source, function, config):
    module = write_module(source)
    found = {}
    for monitoring in (False, True):
        backend(monitoring)
        records, monitored = records_of(host_profiler, module, function, config)
        assert monitored is monitoring
        found[monitoring] = records
    assert found[True] == found[False]
    assert found[True]


def test_the_tool_id_is_held_while_recording_and_given_back(host_profiler, write_module, backend):
    backend(True)
    module = write_module("def traced():\n    return 1\n")
    assert tool() == (None, 0)
    first, second = host_profiler(), host_profiler()
    _quor.register_profiler(first)
    assert tool()[0] == "quor" and tool()[1] != 0
    assert sys.getprofile() is None  # no profile function marks the thread
    assert thread_recorder() is first.native_profiler
    _quor.register_profiler(second)
    assert thread_recorder() is second.native_profiler
    module.traced()
    second.native_profiler.stop()
    # The thread goes back to the profiler it had, which still holds the tool.
    assert thread_recorder() is first.native_profiler
    assert tool()[0] == "quor"
    module.traced()
    first.native_profiler.stop()
    assert (thread_recorder(), tool()) == (None, (None, 0))
    counts = [
        len(frame_records(decode_document(host.native_profiler.build_trace()), path_part=module.__name__))
        for host in (first, second)
    ]
    assert counts == [2, 2]


def test_a_thread_left_to_no_profiler_gives_the_tool_back(host_profiler, backend):
    backend(True)
    _quor.register_profiler(host_profiler())
    assert tool()[0] == "quor"
    _quor.register_noop_profiler()
    assert tool() == (None, 0)


def test_another_tool_on_the_id_leaves_quor_on_the_profile_hook(host_profiler, write_module, backend, caplog):
    backend(True)
    monitoring: Any = sys.monitoring  # type: ignore[attr-defined]
    module = write_module("def traced():\n    return 1\n")
    monitoring.use_tool_id(TOOL_ID, "someone else")
    try:
        with caplog.at_level(logging.WARNING, logger="quor"):
            hosts = [host_profiler(), host_profiler()]
            for host in hosts:
                _quor.register_profiler(host)
                assert not host.native_profiler.monitored
                assert sys.getprofile() is host.native_profiler is thread_recorder()
                module.traced()
                _quor.register_noop_profiler()
        assert monitoring.get_tool(TOOL_ID) == "someone else"
    finally:
        monitoring.free_tool_id(TOOL_ID)
    warnings = [record.getMessage() for record in caplog.records if record.name == "quor"]
    assert len(warnings) == 1 and "'someone else'" in warnings[0]
    for host in hosts:
        document = decode_document(host.native_profiler.build_trace())
        assert len(frame_records(document, path_part=module.__name__)) == 2


def test_the_programs_own_profile_function_keeps_running(host_profiler, write_module, backend):
    backend(True)
    module = write_module("def traced():\n    return 1\n")
    seen: list[tuple[str, str]] = []

    def own(frame: Any, event: str, arg: Any) -> None:
        if event in ("call", "return"):
            seen.append((event, frame.f_code.co_name))

    sys.setprofile(own)
    try:
        host = host_profiler()
        _quor.register_profiler(host)
        assert sys.getprofile() is own
        module.traced()
        host.native_profiler.stop()
        assert sys.getprofile() is own
    finally:
        sys.setprofile(None)
    assert seen.count(("call", "traced")) == 1
    document = decode_document(host.native_profiler.build_trace())
    assert [r["event"] for r in frame_records(document, path_part=module.__name__)] == ["call", "return"]


def test_code_one_profiler_rejects_is_heard_again_by_one_that_keeps_it(host_profiler, write_module, backend):
    """A location switched off for the filters of one profiler is switched on again when one
    whose filters keep it registers."""
    backend(True)
    module = write_module("def shared(value):\n    return value\n", name="quor_shared_helper")
    rejecting = host_profiler({"filters": {"ignore_frames": ["quor_shared_helper"]}})
    _quor.register_profiler(rejecting)
    for value in range(3):
        module.shared(value)
    keeping = host_profiler()
    _quor.register_profiler(keeping)
    module.shared(10)
    keeping.native_profiler.stop()
    module.shared(11)
    rejecting.native_profiler.stop()
    for host, expected in ((rejecting, []), (keeping, [None, 10])):
        records = frame_records(decode_document(host.native_profiler.build_trace()), path_part="quor_shared")
        assert [record["arg"] for record in records] == expected


def test_a_trace_started_inside_another_joins_it(write_module, backend):
    backend(True)
    module = write_module("def traced():\n    return 1\n")
    outer = Profiler(save=False)
    inner = Profiler(save=False)
    with outer:
        with inner:
            module.traced()
        assert inner.trace_id == outer.trace_id
        assert thread_recorder() is outer.native_profiler
    assert thread_recorder() is None and tool() == (None, 0)
    records = frame_records(decode_document(outer.document), path_part=module.__name__)
    assert [record["event"] for record in records] == ["call", "return"]
