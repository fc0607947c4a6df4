"""Odd programs under the profiler: each computes exactly what it computes without one, and the
trace still pairs every call with its return. Programs that can take the interpreter down
(recursion at the limit, a removed working directory, shutdown with live threads) run in a
subprocess with a timeout."""

from __future__ import annotations

import sys
import threading
from collections import defaultdict
from collections.abc import Callable
from pathlib import Path
from typing import Any

import pytest
from conftest import HostProfiler, all_records, decode_document, frame_records, run_python

from quor import _quor


def run_profiled(function: Callable[[], Any], **config: Any) -> tuple[Any, dict[str, Any]]:
    host = HostProfiler(config)
    _quor.register_profiler(host)
    try:
        result = function()
    finally:
        _quor.register_noop_profiler()
        threading.setprofile(None)  # type: ignore[arg-type]
    return result, decode_document(host.native_profiler.build_trace())


def assert_paired(records: list[dict[str, Any]]) -> None:
    """Every frame id has one call and then one return, and each thread's records nest."""
    events: dict[str, list[str]] = defaultdict(list)
    for record in records:
        events[record["frame_id"]].append(record["event"])
    assert all(sequence == ["call", "return"] for sequence in events.values()), events
    stacks: dict[str, list[str]] = defaultdict(list)
    for record in records:
        stack = stacks[record["thread"]]
        if record["event"] == "call":
            stack.append(record["frame_id"])
        else:
            assert stack.pop() == record["frame_id"]
    assert all(stack == [] for stack in stacks.values())


def call_site_of(records: list[dict[str, Any]], co_name: str) -> str | None:
    (call,) = [r for r in records if r["co_name"] == co_name and r["event"] == "call"]
    site = call["user_code_call_site"]
    return site and site["call_frame_id"]


def frame_id_of(records: list[dict[str, Any]], co_name: str) -> str:
    (call,) = [r for r in records if r["co_name"] == co_name and r["event"] == "call"]
    return call["frame_id"]


class TestSuspendedFrames:
    def test_generators_and_coroutines_abandoned_midway(self, write_module):
        module = write_module(
            """
            import gc

            closed = []

            def numbers():
                try:
                    yield 1
                    yield 2
                finally:
                    closed.append("numbers")

            async def job():
                try:
                    await Pending()
                finally:
                    closed.append("job")

            class Pending:
                def __await__(self):
                    yield "suspended"

            def after():
                return len(closed)

            def main():
                generator = numbers()
                first = next(generator)
                del generator
                coroutine = job()
                step = coroutine.send(None)
                coroutine.close()
                gc.collect()
                return first, step, list(closed), after()
            """
        )
        expected = module.main()
        module.closed.clear()
        result, document = run_profiled(module.main)
        records = frame_records(document, path_part=module.__name__)

        assert result == expected == (1, "suspended", ["numbers", "job"], 2)
        assert_paired(records)
        # Nothing abandoned is left on the stack: the next call's caller is main itself.
        assert call_site_of(records, "after") == frame_id_of(records, "main")

    def test_asyncio_tasks_gathered_and_cancelled(self, write_module):
        module = write_module(
            """
            import asyncio

            async def tick(name, count, log):
                for index in range(count):
                    log.append((name, index))
                    await asyncio.sleep(0)
                return name

            async def forever(log):
                while True:
                    await asyncio.sleep(0)

            async def scenario():
                log = []
                stuck = asyncio.ensure_future(forever(log))
                done = await asyncio.gather(tick("a", 3, log), tick("b", 2, log))
                stuck.cancel()
                try:
                    await stuck
                except asyncio.CancelledError:
                    done.append("cancelled")
                return done, log

            def main():
                return asyncio.run(scenario())
            """
        )
        expected = module.main()
        result, document = run_profiled(module.main)
        records = frame_records(document, path_part=module.__name__)

        assert result == expected
        assert_paired(records)
        # Each resumption of a coroutine is its own call with a new id.
        assert sum(r["co_name"] == "tick" and r["event"] == "call" for r in records) == 3 + 1 + 2 + 1

    def test_an_exception_through_many_frames(self, write_module):
        module = write_module(
            """
            def sink(depth):
                if depth == 0:
                    raise LookupError("bottom")
                return sink(depth - 1)

            def after():
                return "after"

            def main():
                try:
                    sink(60)
                except LookupError as error:
                    return str(error), after()
            """
        )
        result, document = run_profiled(module.main)
        records = frame_records(document, path_part=module.__name__)

        assert result == ("bottom", "after")
        assert_paired(records)
        assert all(r["arg"] is None for r in records if r["co_name"] == "sink" and r["event"] == "return")
        assert call_site_of(records, "after") == frame_id_of(records, "main")


class Namespace:
    """A mapping that is not a dict, for class bodies and exec."""

    def __init__(self, initial: dict[str, Any] | None = None) -> None:
        self.data = dict(initial or {})

    def __getitem__(self, key: str) -> Any:
        return self.data[key]

    def __setitem__(self, key: str, value: Any) -> None:
        self.data[key] = value

    def __delitem__(self, key: str) -> None:
        del self.data[key]

    def __contains__(self, key: object) -> bool:
        return key in self.data

    def keys(self):
        return self.data.keys()

    def __repr__(self) -> str:
        return f"Namespace({sorted(self.data)})"


class TestUnusualFrames:
    def test_a_class_body_with_a_prepared_namespace(self, write_module):
        module = write_module(
            """
            class Meta(type):
                @classmethod
                def __prepare__(metacls, name, bases):
                    return NAMESPACE()

                def __new__(metacls, name, bases, namespace):
                    return super().__new__(metacls, name, bases, dict(namespace.data))

            def main():
                class Shape(metaclass=Meta):
                    sides = 4
                    def area(self):
                        return self.sides * 2
                return Shape().area()
            """
        )
        module.NAMESPACE = Namespace
        result, document = run_profiled(module.main)
        body = [r for r in frame_records(document, path_part=module.__name__) if r["co_name"] == "Shape"]

        assert result == 8
        # The namespace reaches the host serialiser as it is: an object, not a dict of locals.
        assert [r["event"] for r in body] == ["call", "return"]
        assert body[1]["locals"]["__type__"].endswith("Namespace")
        data = body[1]["locals"]["data"]
        assert data["__qualname__"] == "main.<locals>.Shape"
        # From 3.13 the namespace also holds `__firstlineno__` before `sides`, which then lies past
        # the first items shown of a container inside an object.
        if sys.version_info < (3, 13):
            assert data["sides"] == 4
        else:
            assert isinstance(data["__firstlineno__"], int) and "sides" not in data

    def test_exec_with_a_mapping_for_locals(self, tmp_path):
        path = tmp_path / "exec_source.py"
        code = compile("total = 0\nfor n in range(4):\n    total += n\n", str(path), "exec")
        namespace = Namespace()

        _, document = run_profiled(lambda: exec(code, {"__name__": "exec_source"}, namespace))
        (call, ret) = frame_records(document, path_part="exec_source.py")

        assert namespace.data == {"total": 6, "n": 3}
        assert (call["event"], ret["event"], ret["qualname"]) == ("call", "return", "exec_source.<module>")

    def test_code_compiled_without_a_file_name(self):
        code = compile("def triple(x):\n    return 3 * x\n\nresult = triple(5)\n", "", "exec")
        namespace: dict[str, Any] = {"__name__": "nameless"}

        _, document = run_profiled(lambda: exec(code, namespace))
        triple = [r for r in all_records(document) if r["co_name"] == "triple"]

        assert namespace["result"] == 15
        assert [(r["event"], r["path"], r["arg"]) for r in triple] == [
            ("call", ":1", None),
            ("return", ":2", 15),
        ]


class TestThreads:
    def test_a_thread_renaming_itself_keeps_its_first_name_in_frame_records(self, write_module, monkeypatch):
        module = write_module(
            """
            import threading

            def work(value):
                return value * 2

            def body(results):
                results.append(work(1))
                threading.current_thread().name = "renamed"
                results.append(work(2))
            """
        )
        monkeypatch.setattr(
            "quor.plugins.load_plugin_data",
            lambda config: [
                {
                    "co_names": ["work"],
                    "path_fragment": module.__name__,
                    "call_type": "work_call",
                    "return_type": "work_return",
                }
            ],
        )
        results: list[int] = []

        def run() -> None:
            thread = threading.Thread(target=module.body, args=(results,), name="first")
            thread.start()
            thread.join()

        _, document = run_profiled(run, threading=True)
        work = [r for r in all_records(document) if r.get("co_name") == "work"]
        plugin_threads = [r["thread"] for r in all_records(document) if r["type"].startswith("work_")]

        assert results == [2, 4]
        assert {r["thread"] for r in work} == {"first"}
        assert plugin_threads == ["first", "first", "renamed", "renamed"]


def run_program(
    tmp_path: Path, program: str, *, profile: bool, config: str = "{}", plugins: str = "[]"
) -> tuple[str, str]:
    """Runs odd_program.main() in a fresh interpreter, under a profiler or not; returns stdout and
    stderr after checking the interpreter exited normally."""
    (tmp_path / "odd_program.py").write_text(program)
    driver = f"""
import sys, threading
sys.path.insert(0, {str(tmp_path)!r})
import quor.plugins
from quor import _quor

def busy_filter(frame, event, arg, context):
    return sum(range(50)) > 0  # Python work while the plugins lock is held

def slow_filter(frame, event, arg, context):
    import time
    time.sleep(0.3)  # holds the plugins lock with the interpreter lock released
    return False

quor.plugins.load_plugin_data = lambda config: {plugins}

class Host:
    config = {config}
    db_path = "unused.sqlite"
    one_trace_per_test = False
    trace_id = "trc_01HZZZZZZZZZZZZZZZZZZZZZZZ"
    source = "odd"
    def __call__(self):
        pass

host = Host()
if {profile}:
    _quor.register_profiler(host)
import odd_program
odd_program.main(host)
"""
    result = run_python(driver, cwd=tmp_path, timeout=60)
    assert result.returncode == 0, result.stderr
    return result.stdout, result.stderr


class TestInterpreterLimits:
    def test_recursion_up_to_the_limit(self, tmp_path):
        program = """
import sys

def dive(depth):
    try:
        return dive(depth + 1)
    except RecursionError:
        return depth

def main(host):
    sys.setrecursionlimit(3000)
    print(dive(0))
    print(dive(0))
    native = getattr(host, "native_profiler", None)
    if native is not None:
        from quor import _quor
        _quor.register_noop_profiler()
        import msgpack
        document = msgpack.unpackb(native.build_trace(), strict_map_key=False)
        print("records", len(document["frames_of_interest"]) > 2000, file=sys.stderr)
"""
        plain, _ = run_program(tmp_path, program, profile=False)
        traced, errors = run_program(tmp_path, program, profile=True)

        assert traced == plain
        assert "records True" in errors

    def test_working_directory_removed_while_profiling(self, tmp_path):
        program = """
import os

def work(value):
    return value + 1

def main(host):
    os.mkdir("doomed")
    os.chdir("doomed")
    os.rmdir(os.path.join("..", "doomed"))
    print(work(1), work(2))
    native = getattr(host, "native_profiler", None)
    if native is not None:
        from quor import _quor
        _quor.register_noop_profiler()
        import msgpack
        document = msgpack.unpackb(native.build_trace(), strict_map_key=False)
        paths = {r["path"] for r in document["frames_of_interest"] if r["co_name"] == "work"}
        print(sorted(paths))
"""
        plain, _ = run_program(tmp_path, program, profile=False)
        traced, errors = run_program(tmp_path, program, profile=True)
        source = tmp_path / "odd_program.py"
        line = program.splitlines().index("def work(value):") + 1

        assert plain == "2 3\n"
        # An unreadable working directory leaves the file name as it is.
        assert traced == f"2 3\n{sorted([f'{source}:{line}', f'{source}:{line + 1}'])}\n"
        assert "Unexpected exception" not in errors

    @pytest.mark.parametrize(
        "ending",
        [
            "daemon threads still running",
            "daemon threads inside the serialiser",
            "trace built at exit",
            "profiler dropped at exit",
            "plugins lock contended at exit",
            "object finalized at teardown",
        ],
    )
    def test_interpreter_shutdown_while_threads_are_profiled(self, tmp_path, ending):
        program = f"""
import atexit, sys, threading, time

def work(value):
    return [value] * 3

def spin():
    # A text too long to keep whole is cut by the host's serialiser: Python code, where a thread
    # is ended at shutdown.
    value = "x" * 5000 if {ending!r} == "daemon threads inside the serialiser" else 1
    while True:
        work(value)

def linger():
    for _ in range(300):
        work(2)

class Noisy:
    def __del__(self):  # profiled code running while the modules are torn down
        print("finalized", len(work(4)))

if {ending!r} == "object finalized at teardown":
    kept_until_teardown = Noisy()

def main(host):
    for _ in range(3):
        threading.Thread(target=spin, daemon=True).start()
    time.sleep(0.02)
    threading.Thread(target=linger).start()
    if {ending!r} == "trace built at exit" and hasattr(host, "native_profiler"):
        atexit.register(lambda: print("built", len(host.native_profiler.build_trace()) > 0))
    if {ending!r} == "profiler dropped at exit" and hasattr(host, "native_profiler"):
        atexit.register(lambda: delattr(host, "native_profiler"))
    if {ending!r} == "plugins lock contended at exit":
        # A thread ended while it held the lock must not leave it taken for these events.
        atexit.register(lambda: [work(3) for _ in range(50)])
    print("main done")
"""
        plugins = (
            '[{"co_names": ["work"], "path_fragment": "odd_program", "call_type": "work_call", '
            '"return_type": "work_return", "call": busy_filter}]'
        )
        plain, _ = run_program(tmp_path, program, profile=False)
        expected = plain + ("built True\n" if ending == "trace built at exit" else "")
        for _ in range(3):
            traced, errors = run_program(
                tmp_path,
                program,
                profile=True,
                config='{"threading": True}',
                plugins=plugins if ending.startswith("plugins") else "[]",
            )
            assert traced == expected
            assert "Unexpected exception" not in errors
            # The sanitizer run (make asan) reports undefined behaviour here without failing the
            # process: a thread ended at shutdown is past caring about exit codes.
            assert "runtime error" not in errors

    def test_fork_while_another_thread_holds_the_plugins_lock(self, tmp_path):
        program = """
import os, threading, time

def held_long():
    return 1

def in_the_child():
    return 2

def main(host):
    holder = threading.Thread(target=held_long)
    holder.start()
    time.sleep(0.1)  # the holder is now inside its plugin filter
    pid = os.fork()
    if pid == 0:
        in_the_child()  # needs the plugins lock, which no thread of the child holds
        os._exit(7)
    _, status = os.waitpid(pid, 0)
    holder.join()
    print("child exit code", os.waitstatus_to_exitcode(status))
"""
        plugins = (
            '[{"co_names": ["held_long", "in_the_child"], "path_fragment": "odd_program", '
            '"call_type": "c", "return_type": "r", "call": slow_filter}]'
        )
        traced, errors = run_program(
            tmp_path, program, profile=True, config='{"threading": True}', plugins=plugins
        )

        assert traced == "child exit code 7\n"
        assert "Unexpected exception" not in errors
