"""The program's garbage collector under recording: collections run in the program, never inside
the recording of an event's values, so the finalizers they run are the program's recorded calls;
the collector stays switched on or off as the program set it."""

from __future__ import annotations

import subprocess
import sys
import textwrap
from pathlib import Path

import msgpack
import pytest
from conftest import sqlite_connection, stored_bytes

# Cyclic garbage with a finalizer and a weakref callback, made at every call of `step`, whose
# argument the converter's Python code writes (it allocates, and so brings collections due). A low
# threshold makes the young generation's collections frequent.
PROGRAM = """
    import collections, gc, weakref

    {setup}
    freed = []
    refs = []

    def on_freed(ref):
        freed.append("weakref")

    class Node:
        def __init__(self):
            self.me = self

        def __del__(self):
            freed.append("del")

    def step(shelf):
        node = Node()
        refs.append(weakref.ref(node, on_freed))
        return gc.isenabled()

    shelf = collections.deque([1, "two", 3.0])
    seen = {{step(shelf) for _ in range(200)}}
    print("collector on in the program:", seen, gc.isenabled())
    if not gc.isenabled():
        print("freed while off:", len(freed))
    gc.enable()
    gc.collect()
    print("freed:", freed.count("del"), freed.count("weakref"))
"""

SETUPS = {
    "collector on": "gc.set_threshold(3, 10, 10)",
    "collector off": "gc.disable()",
}


def _run(tmp_path: Path, setup: str, *command: str) -> str:
    script = tmp_path / "program.py"
    script.write_text(textwrap.dedent(PROGRAM.format(setup=setup)), encoding="utf-8")
    result = subprocess.run(
        [sys.executable, *command, "program.py"], cwd=tmp_path, capture_output=True, text=True, timeout=120
    )
    assert result.returncode == 0, result.stderr
    return result.stdout


def _calls(db: Path) -> list[str]:
    with sqlite_connection(db) as connection:
        blobs = [stored_bytes(*row) for row in connection.execute("SELECT msgpack, encoding FROM documents")]
    names = []
    for blob in blobs:
        document = msgpack.unpackb(blob, raw=False, strict_map_key=False)
        records = list(document["frames_of_interest"])
        for thread_records in document["frames"].values():
            records.extend(thread_records)
        names += [record["co_name"] for record in records if record.get("event") == "call"]
    return names


@pytest.mark.parametrize("setup", SETUPS.values(), ids=list(SETUPS))
def test_finalizers_run_by_the_collector_are_recorded_calls(tmp_path, setup):
    plain = _run(tmp_path, setup)
    traced = _run(tmp_path, setup, "-m", "quor", "run", "--db", "t.sqlite")
    assert traced == plain
    on = "gc.disable" not in setup
    assert f"collector on in the program: {{{on}}} {on}" in plain
    assert "freed: 200 200" in plain
    assert ("freed while off: 0" in plain) == (not on)
    calls = _calls(tmp_path / "t.sqlite")
    assert calls.count("step") == 200
    # Every finalizer and weakref callback ran in the program, where its call is recorded.
    assert (calls.count("__del__"), calls.count("on_freed")) == (200, 200)
