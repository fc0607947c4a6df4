"""Observing without disturbing: a program run under `quor run` behaves exactly as when run plainly
(same output, exit status, object lifetimes and side effects; none of its code runs to record a
value; no deadlock), and the cost of recording a value follows what is written, not its size."""

from __future__ import annotations

import sys
import textwrap
import tracemalloc
from pathlib import Path

import msgpack
import pytest

from quor import serialize

PROGRAMS: dict[str, str] = {
    # The dict that locals() handed to the program is not updated or made to hold itself.
    "locals snapshot": """
        import json

        def query(user, page):
            params = locals()
            q = "select"
            return params

        def closure(a):
            b = a + 1
            def inner():
                return a + b
            snapshot = locals()
            later = 3
            return sorted(snapshot), inner()

        print(json.dumps(query("ann", 2), sort_keys=True))
        print(closure(1))
    """,
    # Nothing the profiler keeps holds a local after the event that read it.
    "object lifetimes": """
        import gc, weakref

        class Noisy:
            def __del__(self):
                print("freed")

        def consume(obj):
            ref = weakref.ref(obj)
            del obj
            gc.collect()
            return ref() is None

        def drop(obj):
            print("dropping")
            del obj
            print("dropped")

        print(consume(Noisy()))
        drop(Noisy())
        print("end")
    """,
    # Lazy objects, proxies and attribute hooks: recording them runs none of their code.
    "lazy objects": """
        import dataclasses

        runs = []

        class LazyUser:  # the shape of a lazily evaluated object: its class is computed
            def __init__(self, setup):
                self._setup = setup
            @property
            def __class__(self):
                runs.append("__class__")
                return type(self._setup())
            def __getattr__(self, name):
                runs.append(name)
                return getattr(self._setup(), name)

        class Proxy:  # the shape of a context-local proxy
            __slots__ = ("_target",)
            def __init__(self, target):
                object.__setattr__(self, "_target", target)
            def __getattribute__(self, name):
                runs.append(name)
                return getattr(object.__getattribute__(self, "_target")(), name)
            def __repr__(self):
                runs.append("repr")
                return "proxy"

        class Relationship:  # a lazy relationship behind a class-level data descriptor
            def __get__(self, instance, owner=None):
                runs.append("query")
                return []
            def __set__(self, instance, value):
                instance.__dict__["items"] = value

        @dataclasses.dataclass
        class Order:
            number: int
            items: list = dataclasses.field(default_factory=list)

        Order.items = Relationship()

        class HiddenDict:
            def __init__(self):
                self.x = 1
            @property
            def __dict__(self):
                runs.append("__dict__")
                return {"x": 1}

        class Meta(type):
            def __getattr__(cls, name):
                runs.append("class " + name)
                raise AttributeError(name)

        class Managed(metaclass=Meta):
            def __init__(self):
                self.value = 2

        class Row(tuple, metaclass=Meta):  # a tuple whose class answers any attribute
            pass

        class Unready:
            def __repr__(self):
                runs.append("repr")
                return "unready"

        def handle(request_user, proxy, order, hidden, managed, row, unready):
            return [request_user, proxy, order, hidden, managed, row, unready]

        result = handle(
            LazyUser(lambda: 1 / 0), Proxy(lambda: 1 / 0), Order(7),
            HiddenDict(), Managed(), Row((1,)), Unready(),
        )
        print(len(result), runs)
    """,
    # A __repr__ that takes a lock the traced thread holds.
    "repr under a held lock": """
        import threading

        lock = threading.Lock()

        class Guarded:
            def __repr__(self):
                with lock:
                    return "guarded"

        def work(value):
            return value

        with lock:
            work(Guarded())
        print("done")
    """,
    # Code run by exec() with globals that lack "__name__" is recorded, and nothing is reported
    # (nor printed through the program's reprs).
    "exec without __name__": """
        class Secret:
            def __repr__(self):
                return "the secret"

        namespace = {"key": Secret()}
        exec(compile("def route(path):\\n    return path.upper()\\n", __file__, "exec"), namespace)
        print(namespace["route"]("/orders"))
    """,
    # A Decimal recorded in a thread that has no decimal context does not give it one.
    "decimal context": """
        import contextvars, decimal, threading

        def price(amount):
            return [var.name for var in contextvars.copy_context()]

        def worker(*amounts):
            print([price(amount) for amount in amounts])

        amounts = (decimal.Decimal("12.50"), decimal.Decimal("-1E+30"), decimal.Decimal("sNaN"))
        thread = threading.Thread(target=worker, args=amounts)
        thread.start()
        thread.join()
    """,
    # A class body whose namespace is not a dict: none of its methods are called.
    "class namespace mapping": """
        calls = []

        class Namespace(dict):
            def __delitem__(self, key):
                calls.append(("del", key))
                super().__delitem__(key)
            def __getitem__(self, key):
                return super().__getitem__(key)

        class Meta(type):
            @classmethod
            def __prepare__(meta, name, bases):
                return Namespace()

        class Model(metaclass=Meta):
            size = 1
            def method(self):
                return super().__repr__()

        print(Model().method().startswith("<"), calls)
    """,
}


def _run(tmp_path: Path, source: str, *command: str) -> tuple[int, str, list[str]]:
    import subprocess

    script = tmp_path / "program.py"
    script.write_text(textwrap.dedent(source), encoding="utf-8")
    result = subprocess.run(
        [sys.executable, *command, "program.py"], cwd=tmp_path, capture_output=True, text=True, timeout=60
    )
    # quor's own one-line messages aside
    stderr = [line for line in result.stderr.splitlines() if not line.startswith("quor: ")]
    return result.returncode, result.stdout, stderr


@pytest.mark.parametrize("lightweight", [False, True], ids=["full", "lightweight"])
@pytest.mark.parametrize("name", PROGRAMS)
def test_a_traced_program_behaves_as_it_does_plainly(tmp_path, name, lightweight):
    source = PROGRAMS[name]
    plain = _run(tmp_path, source)
    options = ["--lightweight-repr"] if lightweight else ["--no-lightweight-repr"]
    traced = _run(tmp_path, source, "-m", "quor", "run", "--db", "t.sqlite", *options)
    assert plain[0] == 0, plain
    assert traced == plain


def test_exec_code_without_module_name_is_recorded(tmp_path):
    import subprocess

    _run(tmp_path, PROGRAMS["exec without __name__"], "-m", "quor", "run", "--db", "t.sqlite")
    shown = subprocess.run(
        [sys.executable, "-m", "quor", "traces", "show", "--db", "t.sqlite"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert "route" in shown.stdout, shown


class Record:
    def __init__(self, size: int) -> None:
        for index in range(size):
            setattr(self, f"field{index}", index)


def _huge_values() -> list[tuple[str, object]]:
    import array
    import mmap

    # Sizes at which a copy, a sort or a full text would take megabytes.
    region = mmap.mmap(-1, 16 << 20)
    return [
        ("set of ints", set(range(200_000))),
        ("frozenset of strings", frozenset(str(n) for n in range(50_000))),
        ("array of doubles", array.array("d", range(200_000))),
        ("bytearray", bytearray(8 << 20)),
        ("bytes", bytes(8 << 20)),
        ("memoryview of an mmap", memoryview(region)),
        ("memoryview of doubles", memoryview(array.array("d", range(200_000)))),
        ("str subclass", type("Text", (str,), {})("x" * (8 << 20))),
        ("object with a huge __dict__", Record(50_000)),
        ("locals holding a big set", {"item": 1, "seen": set(range(100_000))}),
    ]


@pytest.mark.parametrize("lightweight", [False, True], ids=["full", "lightweight"])
def test_recording_a_value_costs_what_is_written(lightweight):
    """The memory a dump takes follows what it writes, never the value's size (a copy, a sort or
    a full text of any of these values would take megabytes)."""
    dumps = [
        serialize.dump_msgpack_lightweight_repr if lightweight else serialize.dump_msgpack,
        lambda value: serialize._dump(value, lightweight),
    ]
    for name, value in _huge_values():
        for dump in dumps:
            dump(value)  # classes are learnt on first sight
            tracemalloc.start()
            try:
                data = dump(value)
                _, peak = tracemalloc.get_traced_memory()
            finally:
                tracemalloc.stop()
            assert len(data) < 20_000, name
            assert peak < 512 * 1024, (name, peak)
            msgpack.unpackb(data, strict_map_key=False)
