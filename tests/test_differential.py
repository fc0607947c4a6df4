"""quor against a reference: a pure-Python profile function (sys.setprofile, threading.setprofile)
that applies the same keep rule, run on the same programs in the same process. Record by record,
both must keep the same events, of the same kinds, in the same order, with the same qualified
names, paths, pairing of calls with returns (frame ids) and call sites.

The programs are real code: a package installed for the tests (tabulate), copied into a
temporary directory so that it counts as user code, and small programs with threads (a Thread
subclass among them), generators, exceptions and asyncio. Each program runs once untouched (so
that import-time work and caches are behind it), then under the reference, then under quor.

Interpreter note: the project builds for CPython 3.11, where both hooks see exactly the same call
and return events. Later interpreters deliver profile events through another mechanism
(sys.monitoring underneath sys.setprofile on 3.12), which is why this comparison is the place to
look first when the project moves to them.
"""

from __future__ import annotations

import json
import shutil
import textwrap
from pathlib import Path
from typing import Any

import pytest
import tabulate
from conftest import run_python

PROGRAMS = {
    "tables": """
        import tabulate

        def main():
            rows = [[1, "alpha", 2.5], [None, "beta", -1], [300, "γ", 1e10]]
            out = [tabulate.tabulate(rows, headers=["n", "name", "value"], tablefmt=fmt)
                   for fmt in ("grid", "pipe", "html", "rst")]
            out.append(tabulate.tabulate({"a": [1, 2], "b": ["x", None]}, headers="keys", floatfmt=".2f"))
            return out
    """,
    "threads": """
        import threading

        def work(n):
            return [square(i) for i in range(n)]

        def square(i):
            return i * i

        class Worker(threading.Thread):
            def run(self):
                self.result = work(3)

        def main():
            threads = [Worker(name="subclass"), threading.Thread(target=work, args=(2,), name="target")]
            for thread in threads:
                thread.start()
                thread.join()
            return threads[0].result
    """,
    "generators": """
        def numbers(n):
            for i in range(n):
                received = yield i
                if received:
                    yield from numbers(received)
            return n

        def main():
            generator = numbers(3)
            items = [next(generator), generator.send(2), next(generator), next(generator)]
            items += list(numbers(2)) + [sum(i for i in range(3))]
            abandoned = numbers(5)
            next(abandoned)
            abandoned.close()
            return items
    """,
    "exceptions": """
        class Refused(Exception):
            pass

        def deep(n):
            if n == 0:
                raise Refused("bottom")
            return deep(n - 1)

        def cleanup():
            return "cleaned"

        def main():
            caught = []
            for n in range(3):
                try:
                    deep(n)
                except Refused as error:
                    caught.append(str(error))
                finally:
                    cleanup()
            try:
                {}["missing"]
            except KeyError:
                caught.append(cleanup())
            return caught
    """,
    "asyncio": """
        import asyncio

        async def tick(name, count):
            for i in range(count):
                await asyncio.sleep(0)
            return name

        async def stream(count):
            for i in range(count):
                await asyncio.sleep(0)
                yield i

        async def scenario():
            done = await asyncio.gather(tick("a", 2), tick("b", 1))
            items = [item async for item in stream(2)]
            stuck = asyncio.ensure_future(tick("never", 100))
            await asyncio.sleep(0)
            stuck.cancel()
            try:
                await stuck
            except asyncio.CancelledError:
                pass
            return done, items

        def main():
            return asyncio.run(scenario())
    """,
}

DRIVER = """
import importlib, json, os, sys, threading
sys.path.insert(0, {directory!r})
import msgpack
import quor

HOST_FRAGMENTS = tuple("/quor/" + name for name in (
    "config.py", "db.py", "models.py", "filters/", "testgen/", "git.py", "__init__.py", "__main__.py",
    "middleware.py", "profiler.py", "pytest_plugin.py", "serialize.py", "utils.py", "version.py"))
SKIPPED_FRAGMENTS = ("lib/python", "/site-packages/", "<frozen ", "<string>") + HOST_FRAGMENTS


def keep(filename, frame):
    if any(fragment in filename for fragment in SKIPPED_FRAGMENTS):
        return False
    if filename == "<pytest match expression>" or filename.startswith("<attrs generated"):
        return False
    caller = frame.f_back
    if caller is not None and not caller.f_code.co_filename:
        caller = caller.f_back
    return caller is None or not caller.f_code.co_filename.endswith("attr/_make.py")


def relative(filename, cwd):
    parts, leading = [p for p in filename.split("/") if p], [p for p in cwd.split("/") if p]
    if filename.startswith("/") and parts[:len(leading)] == leading:
        return "/".join(parts[len(leading):])
    return filename


def call_site(stack, frame_id):
    # The innermost recorded frame other than the event's own, looking no further than two deep.
    if frame_id is None or not stack:
        return None
    candidate = stack[-1]
    if candidate[1] == frame_id:
        if len(stack) == 1 or stack[-2][1] == frame_id:
            return None
        candidate = stack[-2]
    return {{"call_frame_id": candidate[1], "line_number": candidate[0].f_lineno}}


class Reference:
    # The record rule restated: a new id at each call, looked up by frame address at a return;
    # a stack of the thread's recorded calls, popped down to the returning frame.
    def __init__(self):
        self.threads = []
        self.local = threading.local()  # a thread's own state: thread idents are reused
        self.next_id = 0

    def __call__(self, frame, event, arg):
        if event not in ("call", "return") or not keep(frame.f_code.co_filename, frame):
            return
        thread = getattr(self.local, "thread", None)
        if thread is None:
            thread = self.local.thread = {{
                "name": threading.current_thread().name, "ids": {{}}, "stack": [], "records": []}}
            self.threads.append(thread)
        if event == "call":
            self.next_id += 1
            frame_id = thread["ids"][id(frame)] = f"ref_{{self.next_id}}"
        else:
            frame_id = thread["ids"].get(id(frame))
        stack = thread["stack"]
        site = call_site(stack, frame_id)
        if event == "call":
            stack.append((frame, frame_id))
        else:
            for index in range(len(stack) - 1, -1, -1):
                if stack[index][0] is frame:
                    del stack[index:]
                    break
        code = frame.f_code
        thread["records"].append({{
            "event": event, "co_name": code.co_name, "frame_id": frame_id, "user_code_call_site": site,
            "qualname": f"{{frame.f_globals['__name__']}}.{{code.co_qualname}}",
            "path": f"{{relative(code.co_filename, os.getcwd())}}:{{frame.f_lineno}}",
            "thread": thread["name"]}})


def records_of(document):
    records = list(document["frames_of_interest"])
    for thread_records in document["frames"].values():
        records.extend(thread_records)
    return [record for record in records if record.get("type") == "frame"]


results = {{}}
for name in {names!r}:
    main = importlib.import_module("program_" + name).main
    untouched = main()
    main()
    reference = Reference()
    threading.setprofile(reference)
    sys.setprofile(reference)
    referenced = main()
    sys.setprofile(None)
    threading.setprofile(None)
    with quor.capture(threading=True) as profiler:
        traced = main()
    assert untouched == referenced == traced, name
    results[name] = {{
        "reference": [record for thread in reference.threads for record in thread["records"]],
        "quor": records_of(msgpack.unpackb(profiler.document, strict_map_key=False)),
    }}
print(json.dumps({{"tabulate": sys.modules["tabulate"].__file__, "results": results}}))
"""

COMPARED = ("event", "co_name", "qualname", "path")


def normalised(records: list[dict[str, Any]]) -> dict[str, list[tuple[Any, ...]]]:
    """Each thread's records in order, with frame ids replaced by the order in which each id first
    appears in that thread (so that two runs' random ids compare), and call sites likewise."""
    threads: dict[str, list[dict[str, Any]]] = {}
    for record in records:
        threads.setdefault(record["thread"], []).append(record)
    result = {}
    for thread, thread_records in threads.items():
        order: dict[str, int] = {}

        def number(frame_id: str | None, order: dict[str, int] = order) -> int | None:
            return None if frame_id is None else order.setdefault(frame_id, len(order))

        rows = []
        for record in thread_records:
            site = record["user_code_call_site"]
            rows.append(
                (
                    *(record[key] for key in COMPARED),
                    number(record["frame_id"]),
                    site and (number(site["call_frame_id"]), site["line_number"]),
                )
            )
        result[thread] = rows
    return result


@pytest.fixture(scope="module")
def runs(tmp_path_factory) -> dict[str, dict[str, list[dict[str, Any]]]]:
    """Every program under the reference and under quor, in one fresh interpreter."""
    directory = tmp_path_factory.mktemp("differential")
    shutil.copytree(
        Path(tabulate.__file__).parent, directory / "tabulate", ignore=shutil.ignore_patterns("__pycache__")
    )
    for name, source in PROGRAMS.items():
        (directory / f"program_{name}.py").write_text(textwrap.dedent(source), encoding="utf-8")
    result = run_python(
        DRIVER.format(directory=str(directory), names=list(PROGRAMS)), cwd=directory, timeout=120
    )
    assert result.returncode == 0, result.stderr
    output = json.loads(result.stdout)
    assert output["tabulate"].startswith(str(directory))  # the copy, which counts as user code
    return output["results"]


@pytest.mark.parametrize("program", list(PROGRAMS))
def test_quor_keeps_what_the_reference_keeps(runs, program):
    reference, recorded = normalised(runs[program]["reference"]), normalised(runs[program]["quor"])
    assert sum(map(len, reference.values())) > 4, "the program recorded next to nothing"
    assert recorded.keys() == reference.keys()
    for thread, rows in reference.items():
        assert recorded[thread] == rows, thread
