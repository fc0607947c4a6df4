"""What the record of a frame left by an exception says of the exception. Through the monitoring
API (3.12+) the interpreter hands the exception over: the record carries its type's qualified name,
read from the type object, and its args, read from the exception's own struct, without running
any of the program's code. Through the profile hook (3.11, or QUOR_MONITORING=0) the interpreter
hides the exception and the record says only where the frame was left."""

from __future__ import annotations

import gc
import json
import sys
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import pytest
from conftest import all_records, trace_call
from test_cli import quor, write

from quor import _quor, document

MONITORED = sys.version_info >= (3, 12)

# Every way the program could be asked for the exception's text or attributes notes it in
# `asked`; none may be used while recording.
PROGRAM = """
import weakref

asked = []
alive = []


class Loud(Exception):
    def __str__(self):
        asked.append("__str__")
        return "loud"

    def __repr__(self):
        asked.append("__repr__")
        return "Loud()"

    def __getattribute__(self, name):
        if name not in ("__class__", "__traceback__"):
            asked.append(name)
        return super().__getattribute__(name)

    @property
    def args(self):
        asked.append("args")
        return ("not", "these")


class Outer:
    class Inner(KeyError):
        pass


def fails(error):
    if type(error).__module__ == __name__:  # builtin exceptions take no weak references
        alive.append(weakref.ref(error))
    raise error


def run(make):
    try:
        fails(make())
    except Exception:
        pass
"""

CASES = [
    pytest.param("ValueError('x', 2)", "ValueError", ["x", 2], id="builtin"),
    pytest.param("Loud(1, [2, 3])", "{module}.Loud", [1, [2, 3]], id="user-type-never-asked"),
    pytest.param("Outer.Inner('key')", "{module}.Outer.Inner", ["key"], id="nested-type"),
    pytest.param("OSError(2, 'gone')", "FileNotFoundError", [2, "gone"], id="builtin-subclass-chosen"),
]


@pytest.fixture
def backend() -> Iterator[Any]:
    before = _quor._monitoring_backend()
    yield _quor._use_monitoring
    _quor._use_monitoring(before)


def exception_record(write_module, host_profiler, source: str) -> tuple[Any, dict[str, Any]]:
    module = write_module(PROGRAM)
    make = eval(f"lambda: {source}", vars(module))
    recorded = trace_call(host_profiler(), lambda: module.run(make))
    gc.collect()
    assert [ref() for ref in module.alive] == [None] * len(module.alive), (
        "the recorder keeps the exception alive"
    )
    assert module.asked == [], "the recorder ran the exception's own code"
    records = [record for record in all_records(recorded) if record[document.TYPE] == document.EXCEPTION]
    records = [record for record in records if record[document.CO_NAME] == "fails"]
    assert len(records) == 1
    return module, records[0]


@pytest.mark.skipif(not MONITORED, reason="the monitoring API hands the exception over from 3.12")
@pytest.mark.parametrize("source, type_name, args", CASES)
def test_the_exception_record_names_the_type_and_args(
    write_module, host_profiler, backend, source, type_name, args
):
    backend(True)
    module, record = exception_record(write_module, host_profiler, source)
    assert set(record) == document.EXCEPTION_RECORD_KEYS
    assert record[document.EXCEPTION_TYPE_NAME] == type_name.format(module=module.__name__)
    assert record[document.EXCEPTION_ARGS] == {document.TYPE_MARKER: "tuple", document.ITEMS: args}


@pytest.mark.parametrize("source", [case.values[0] for case in CASES[:2]])
def test_through_the_profile_hook_the_record_names_no_exception(write_module, host_profiler, backend, source):
    backend(False)
    _, record = exception_record(write_module, host_profiler, source)
    assert set(record) == document.EXCEPTION_RECORD_KEYS - document.EXCEPTION_DETAIL_KEYS


@pytest.mark.parametrize("reader", ["show", "export", "view"])
def test_readers_show_the_exception(tmp_path, reader):
    write(
        tmp_path,
        "raising.py",
        """
        class Odd(Exception):
            pass

        def fails(value):
            raise ValueError(value)

        def odd():
            raise Odd(1, [2])

        for action in (lambda: fails("x"), odd):
            try:
                action()
            except Exception:
                pass
        """,
    )
    assert quor("run", "raising.py", cwd=tmp_path).returncode == 0
    expected = (
        ["ValueError('x')", "ValueError('x')", "Odd(1, [2])"]
        if _quor._monitoring_backend()
        else ["raised"] * 3
    )
    assert sorted(shown_exceptions(tmp_path, reader)) == sorted(expected)


def shown_exceptions(directory: Path, reader: str) -> list[str]:
    """What a reader of the latest trace shows for each frame left by an exception."""
    if reader == "show":
        lines = quor("traces", "show", "--width", "200", cwd=directory).stdout.splitlines()
        return [line.split("✗ ", 1)[1].split("  ", 1)[0] for line in lines if "✗ " in line]
    output = directory / ("out.html" if reader == "view" else "out.json")
    result = quor("traces", reader, "-o", str(output), cwd=directory)
    assert result.returncode == 0, result.stderr
    text = output.read_text(encoding="utf-8")
    if reader == "export":
        return [
            event["args"]["exception"]
            for event in json.loads(text)["traceEvents"]
            if "exception" in event.get("args", {})
        ]
    data = text.split('<script type="application/json" id="trace-data">')[1].split("</script>")[0]
    nodes = [node for thread in json.loads(data)["threads"] for node in thread["nodes"]]
    found = []
    while nodes:
        node = nodes.pop()
        if "raised" in node:
            found.append(node["raised"])
        nodes.extend(node.get("children", []))
    return found
