"""Starting, stopping, nesting and handing over: what a trace leaves behind on its threads, how
two recorders share a thread, and what a forked child records. Each case is a real program run
in a fresh interpreter."""

from __future__ import annotations

import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
from conftest import all_records, decode_document, frame_records

import quor.db

# Whether the calling thread has any profile function at C level (the interpreter's own field,
# found by where sys.setprofile puts its object): sys.getprofile() cannot see a C-level one.
PROBE = """
import ctypes, sys

def _thread_state_words():
    get_state = ctypes.pythonapi.PyThreadState_Get
    get_state.restype = ctypes.c_void_p
    return (ctypes.c_void_p * 48).from_address(get_state())

def _find_profile_slot():
    marker = lambda *args: None
    sys.setprofile(marker)
    words = list(_thread_state_words())
    sys.setprofile(None)
    return words.index(id(marker)) - 2  # c_profilefunc, c_tracefunc, c_profileobj

_PROFILE_SLOT = _find_profile_slot()

def hooked():
    return _thread_state_words()[_PROFILE_SLOT] is not None
"""


def run_program(directory: Path, source: str, *arguments: str) -> subprocess.CompletedProcess[str]:
    (directory / "program.py").write_text(PROBE + textwrap.dedent(source), encoding="utf-8")
    result = subprocess.run(
        [sys.executable, "program.py", *arguments],
        cwd=directory,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    return result


def stored(db_path: Path) -> dict[str, list[dict]]:
    return {
        trace.id: [decode_document(document) for document in quor.db.load_documents(db_path, trace.id)]
        for trace in quor.db.list_traces(db_path)
    }


def work_args(document: dict) -> list:
    return [
        record["arg"]
        for record in frame_records(document)
        if record["co_name"] == "work" and record["event"] == "return"
    ]


@pytest.mark.parametrize("form", ["capture", "trace", "decorator", "middleware"])
def test_stopping_gives_the_thread_back_what_it_had(tmp_path, form):
    result = run_program(
        tmp_path,
        """
        import threading, quor
        from quor.middleware import QuorMiddleware

        def work(value):
            return value

        def own(frame, event, arg):
            pass

        def own_for_threads(frame, event, arg):
            pass

        def traced_once(form):
            if form == "capture":
                with quor.capture(threading=True):
                    work(1)
            elif form == "trace":
                with quor.trace(db="t.sqlite", threading=True):
                    work(1)
            elif form == "decorator":
                quor.trace(db="t.sqlite", threading=True)(work)(1)
            else:
                application = QuorMiddleware(lambda environ, start_response: [work(b"ok")], db="t.sqlite")
                application({"REQUEST_METHOD": "GET", "PATH_INFO": "/"}, lambda *args: None)

        for before, before_for_threads in ((None, None), (own, own_for_threads)):
            sys.setprofile(before)
            threading.setprofile(before_for_threads)
            traced_once(sys.argv[1])
            after, installed, after_for_threads = sys.getprofile(), hooked(), threading.getprofile()
            sys.setprofile(None)
            threading.setprofile(None)
            print(after is before, installed == (before is not None), after_for_threads is before_for_threads)
        """,
        form,
    )
    # Nothing at all is left behind when there was nothing, and the program's own functions are
    # back when there were.
    assert result.stdout == "True True True\nTrue True True\n"


def test_threads_a_trace_hooked_drop_it_when_the_trace_ends(tmp_path):
    result = run_program(
        tmp_path,
        """
        import threading, msgpack, quor
        from concurrent.futures import ThreadPoolExecutor

        def work(value):
            return value

        def state():
            return sys.getprofile() is None and not hooked()

        waiting = threading.Event()
        seen = []
        with quor.capture(threading=True) as profiler:
            pool = ThreadPoolExecutor(1)
            pool.submit(work, 1).result()
            sleeper = threading.Thread(target=lambda: (waiting.wait(), seen.append(state())))
            sleeper.start()
        print("pool thread unhooked", pool.submit(state).result())
        waiting.set()
        sleeper.join()
        print("waiting thread unhooked", seen[0])
        for value in range(2000):
            pool.submit(work, value).result()
        later = msgpack.unpackb(profiler.native_profiler.build_trace(), strict_map_key=False)
        later_count = len(later["frames_of_interest"]) + sum(map(len, later["frames"].values()))
        print("recorded after the end", later_count)
        """,
    )
    assert result.stdout.splitlines() == [
        "pool thread unhooked True",
        "waiting thread unhooked True",
        "recorded after the end 0",
    ]


# A sleeper whose code the filters drop (it is compiled under a "lib/python" path), with its own
# copy of the probe.
FILTERED_SLEEPER = (
    PROBE
    + """
def sleep_then_look(started, waiting, seen):
    hooked()
    started.set()
    waiting.wait()
    seen.append(hooked())
"""
)


def test_a_thread_in_filtered_code_drops_an_ended_trace_at_its_next_event(tmp_path):
    # Every function the sleeper runs after the trace ends was met during the trace, so each of
    # its later events is one of filtered code that the profile hook's memo settles: the first
    # of them must still hand the thread its previous profile function back.
    result = run_program(
        tmp_path,
        f"FILTERED_SLEEPER = {FILTERED_SLEEPER!r}\n"
        + textwrap.dedent(
            """
            import threading, quor
            from quor import _quor

            _quor._use_monitoring(False)
            namespace = {}
            exec(compile(FILTERED_SLEEPER, "/opt/lib/python3/filtered_sleeper.py", "exec"), namespace)
            started, waiting, seen = threading.Event(), threading.Event(), []
            with quor.capture(threading=True):
                threading.Event().wait(0.001)  # a wait that times out, met before the sleeper's
                sleeper = threading.Thread(target=namespace["sleep_then_look"], args=(started, waiting, seen))
                sleeper.start()
                started.wait()
            waiting.set()
            sleeper.join()
            print("waiting thread unhooked", seen == [False])
            """
        ),
    )
    assert result.stdout.splitlines() == ["waiting thread unhooked True"]


SUITE_USING_CAPTURE = """
import quor


def work(value):
    return value


def captured_args(profiler):
    import msgpack
    document = msgpack.unpackb(profiler.document, strict_map_key=False)
    records = document["frames_of_interest"]
    return [r["arg"] for r in records if r.get("co_name") == "work" and r["event"] == "return"]


def test_first():
    work("first test")
    with quor.capture() as profiler:
        work("first block")
    work("first test again")
    assert captured_args(profiler) == ["first block"]


def test_second():
    with quor.capture() as profiler:
        work("second block")
    assert captured_args(profiler) == ["second block"]


def test_third():
    work("third test")
"""


def test_blocks_and_per_test_traces_nest_both_ways(tmp_path):
    (tmp_path / "suite").mkdir()
    (tmp_path / "suite" / "test_suite.py").write_text(SUITE_USING_CAPTURE, encoding="utf-8")
    result = run_program(
        tmp_path,
        """
        import msgpack, pytest, quor

        def work(value):
            return value

        with quor.capture() as outer:
            work("outer before")
            code = pytest.main(["-q", "-p", "no:cacheprovider", "-p", "no:logging", "--quor",
                                "--quor-db", "tests.sqlite", "suite"])
            work("outer after")
        document = msgpack.unpackb(outer.document, strict_map_key=False)
        print("exit", int(code))
        records = document["frames_of_interest"]
        print([r["arg"] for r in records if r.get("co_name") == "work" and r["event"] == "return"])
        """,
    )
    assert "exit 0" in result.stdout, result.stdout + result.stderr
    # The block around the session goes on after it, and holds none of the tests' records.
    assert result.stdout.splitlines()[-1] == "['outer before', 'outer after']"
    # Every test has its trace, without what the blocks inside it recorded.
    by_test = {}
    for documents in stored(tmp_path / "tests.sqlite").values():
        (document,) = documents
        by_test[all_records(document)[0]["test_id"]] = work_args(document)
    assert by_test == {
        "suite/test_suite.py::test_first": ["first test", "first test again"],
        "suite/test_suite.py::test_second": [],
        "suite/test_suite.py::test_third": ["third test"],
    }
    # Taking a thread over from another recorder is said once, however often it happens.
    assert result.stderr.count("takes this thread over") == 1, result.stderr


def test_a_forked_child_records_into_a_trace_of_its_own(tmp_path):
    result = run_program(
        tmp_path,
        """
        import os, threading, quor

        def work(value):
            return value

        with quor.trace(db="t.sqlite", threading=True) as profiler:
            work("before the fork")
            pid = os.fork()
            if pid == 0:
                work("in the child")
            else:
                os.waitpid(pid, 0)
                work("in the parent")
        print("child" if pid == 0 else "parent", profiler.trace_id, threading.get_native_id(), flush=True)
        if pid == 0:
            os._exit(0)
        """,
    )
    ids = dict(line.split(" ", 1) for line in result.stdout.splitlines())
    (parent_id, parent_thread), (child_id, child_thread) = (ids[who].split() for who in ("parent", "child"))
    traces = stored(tmp_path / "t.sqlite")
    assert set(traces) == {parent_id, child_id}
    (parent,), (child,) = traces[parent_id], traces[child_id]
    assert work_args(parent) == ["before the fork", "in the parent"]
    assert work_args(child) == ["in the child"]
    assert child["meta"]["source"] == f"api (forked from {parent_id})"
    assert child["main_thread_id"] == int(child_thread) != int(parent_thread)
    assert {record["thread_native_id"] for record in all_records(child)} == {int(child_thread)}
