"""The "qualname" of frame records: module name and the code object's qualified name, and what
becomes of module names that are not plain text."""

from __future__ import annotations

import logging
import runpy
import sys
from pathlib import Path
from typing import Any

import pytest
from conftest import frame_records, trace_call

SHOP = """
class Order:
    def total(self):
        return 1

    @property
    def size(self):
        return 2

    @classmethod
    def make(cls):
        return cls()

    @staticmethod
    def helper():
        return 3

    class Line:
        def price(self):
            return 4

def outer():
    def inner():
        return [n for n in range(1)]
    return inner()

square = lambda x: x * x
"""


def qualnames(document: dict[str, Any], path_part: str) -> dict[str, str | None]:
    """co_name -> qualname of the call records whose path contains path_part."""
    return {r["co_name"]: r["qualname"] for r in frame_records(document, path_part=path_part) if r["event"] == "call"}


def test_qualified_names(host_profiler, write_module):
    loaded: list[Any] = []

    def run() -> None:
        shop = write_module(SHOP, name="shop.orders")
        loaded.append(shop)
        order = shop.Order.make()
        order.total(), order.size, shop.Order.helper(), shop.Order.Line().price()
        shop.outer(), shop.square(2)

    document = trace_call(host_profiler(), run)
    assert qualnames(document, "shop.orders.py") == {
        "<module>": "shop.orders.<module>",
        "Order": "shop.orders.Order",
        "Line": "shop.orders.Order.Line",
        "make": "shop.orders.Order.make",
        "total": "shop.orders.Order.total",
        "size": "shop.orders.Order.size",
        "helper": "shop.orders.Order.helper",
        "price": "shop.orders.Order.Line.price",
        "outer": "shop.orders.outer",
        "inner": "shop.orders.outer.<locals>.inner",
        "<listcomp>": "shop.orders.outer.<locals>.inner.<locals>.<listcomp>",
        "<lambda>": "shop.orders.<lambda>",
    }
    # Return records carry the same name as their call.
    assert {r["qualname"] for r in frame_records(document, path_part="shop.orders.py") if r["co_name"] == "size"} == {
        "shop.orders.Order.size"
    }


def test_main_script(host_profiler, tmp_path):
    script = tmp_path / "script.py"
    script.write_text("def f():\n    return 1\n\nf()\n", encoding="utf-8")
    document = trace_call(host_profiler(), lambda: runpy.run_path(str(script), run_name="__main__"))
    assert qualnames(document, "script.py") == {"<module>": "__main__.<module>", "f": "__main__.f"}


class Unprintable:
    def __str__(self) -> str:
        raise RuntimeError("no text for this name")


class Renamed(str):
    def __str__(self) -> str:
        return "renamed"


@pytest.mark.parametrize(
    ("module_name", "expected"),
    [
        pytest.param("plain", "plain.f", id="str"),
        pytest.param(5, "5.f", id="int"),
        pytest.param(None, "None.f", id="none"),
        pytest.param(Renamed("original"), "renamed.f", id="str-subclass-uses-str"),
        pytest.param("lone\udcff", "lone\ufffd\ufffd\ufffd.f", id="lone-surrogate"),
        pytest.param("pair\ud83d\ude00", "pair" + "\ufffd" * 6 + ".f", id="surrogate-pair-as-two"),
        pytest.param("caf\u00e9.\U0001f600", "caf\u00e9.\U0001f600.f", id="non-ascii"),
    ],
)
def test_module_name_text(host_profiler, tmp_path, module_name, expected):
    namespace: dict[str, Any] = {"__name__": module_name}
    exec(compile("def f():\n    return 1\n", str(tmp_path / "names.py"), "exec"), namespace)
    document = trace_call(host_profiler(), namespace["f"])
    assert [r["qualname"] for r in frame_records(document, path_part="names.py")] == [expected, expected]


def test_unprintable_module_name(host_profiler, tmp_path):
    name = Unprintable()
    namespace: dict[str, Any] = {"__name__": name}
    exec(compile("def f():\n    return 1\n", str(tmp_path / "names.py"), "exec"), namespace)
    reported: list[Any] = []
    previous = sys.unraisablehook
    sys.unraisablehook = reported.append
    try:
        document = trace_call(host_profiler(), namespace["f"])
    finally:
        sys.unraisablehook = previous
    records = frame_records(document, path_part="names.py")
    assert [r["qualname"] for r in records] == ["<unprintable Unprintable object>.f"] * 2
    assert [(type(hook.exc_value), hook.object) for hook in reported] == [(RuntimeError, name)] * 2


def test_globals_without_module_name(host_profiler, tmp_path, caplog):
    namespace: dict[str, Any] = {}
    exec(compile("def f():\n    return 1\n", str(tmp_path / "nameless.py"), "exec"), namespace)
    results: list[int] = []
    document = trace_call(host_profiler(), lambda: results.append(namespace["f"]()))
    assert results == [1]
    assert frame_records(document, path_part="nameless.py") == []
    warnings = [record for record in caplog.records if record.name == "quor"]
    assert [(w.levelno, w.args[0], w.args[1:3]) for w in warnings] == [
        (logging.WARNING, str(tmp_path / "nameless.py"), ("f", "call")),
        (logging.WARNING, str(tmp_path / "nameless.py"), ("f", "return")),
    ]
    assert all(isinstance(w.exc_info[1], KeyError) for w in warnings)
