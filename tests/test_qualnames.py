"""The "qualname" of frame records: module name and the code object's qualified name, and what
becomes of module names that are not plain text."""

from __future__ import annotations

import importlib.util
import runpy
import sys
import types
from typing import Any

import pytest
from conftest import INLINED_COMPREHENSIONS, cpp_program, frame_records, trace_call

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
    return {
        r["co_name"]: r["qualname"]
        for r in frame_records(document, path_part=path_part)
        if r["event"] == "call"
    }


def test_qualified_names(host_profiler, write_module):
    loaded: list[Any] = []

    def run() -> None:
        shop = write_module(SHOP, name="shop.orders")
        loaded.append(shop)
        order = shop.Order.make()
        order.total(), order.size, shop.Order.helper(), shop.Order.Line().price()
        shop.outer(), shop.square(2)

    document = trace_call(host_profiler(), run)
    expected = {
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
    if INLINED_COMPREHENSIONS:
        del expected["<listcomp>"]
    assert qualnames(document, "shop.orders.py") == expected
    # Return records carry the same name as their call.
    assert {
        r["qualname"] for r in frame_records(document, path_part="shop.orders.py") if r["co_name"] == "size"
    } == {"shop.orders.Order.size"}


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


def test_names_follow_the_module_name_of_each_call(host_profiler, tmp_path):
    """One code object run under two globals, then under a renamed one and one without a name:
    every record names the module its frame runs in, however often the same code object and
    module names came before."""
    code = compile("def f():\n    return 1\n", str(tmp_path / "module_names.py"), "exec")
    first: dict[str, Any] = {"__name__": "first"}
    second: dict[str, Any] = {"__name__": "second"}
    exec(code, first)
    exec(code, second)

    def run() -> None:
        first["f"](), second["f"](), first["f"]()
        first["__name__"] = "".join(["re", "named"])  # a new str object
        first["f"]()
        first["__name__"] = "first"
        first["f"]()
        del first["__name__"]
        first["f"]()

    document = trace_call(host_profiler(), run)
    calls = [
        r["qualname"] for r in frame_records(document, path_part="module_names.py") if r["event"] == "call"
    ]
    assert calls == ["first.f", "second.f", "first.f", "renamed.f", "first.f", "f"]


@pytest.mark.parametrize("lightweight", [False, True], ids=["full", "lightweight"])
def test_globals_without_module_name(host_profiler, tmp_path, caplog, lightweight):
    # Code run by exec() with bare globals (routing and template engines): recorded under the code
    # object's own qualified name, and nothing reported.
    namespace: dict[str, Any] = {"secret": Unprintable()}
    exec(compile("def f():\n    return 1\n", str(tmp_path / "nameless.py"), "exec"), namespace)
    results: list[int] = []
    host = host_profiler({"lightweight_repr": lightweight})
    document = trace_call(host, lambda: results.append(namespace["f"]()))
    assert results == [1]
    records = frame_records(document, path_part="nameless.py")
    assert [(r["event"], r["qualname"]) for r in records] == [("call", "f"), ("return", "f")]
    assert [record for record in caplog.records if record.name == "quor"] == []


# The reconstruction for code objects without `co_qualname` (interpreters before 3.11) cannot be
# reached through the profiler on 3.11; a small test-only module built from the same source
# calls it on live frames.


FALLBACK_MODULE = """
import sys

def probe(depth=1):
    frame = sys._getframe(depth)
    try:
        return qualname_inner(frame, frame.f_code.co_name)
    except Exception as error:
        return error

class Order:
    def total(self):
        return probe()

    @property
    def size(self):
        return probe()

    @classmethod
    def make(cls):
        return probe()

    class_body = probe(1)

def module_function():
    return probe()

def with_class_local(cls):
    return probe()

def lonely(self):
    return probe()

def suspended():
    yield

def call_from_function(function, *args):
    return function(*args)

from_module_level = module_function()
"""


@pytest.fixture(scope="module")
def fallback(tmp_path_factory) -> Any:
    """The fixture module above, with `qualname_inner` from the probe."""
    build = tmp_path_factory.mktemp("probe")
    target = cpp_program("qualname_probe")
    spec = importlib.util.spec_from_file_location("qualname_probe", target)
    assert spec is not None and spec.loader is not None
    probe = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(probe)
    namespace: dict[str, Any] = {"__name__": "shop.orders", "qualname_inner": probe.qualname_inner}
    exec(compile(FALLBACK_MODULE, str(build / "orders.py"), "exec"), namespace)
    return types.SimpleNamespace(**namespace)


class FailingLocals(dict):
    """Locals of an exec'd statement: serve `names`, fail other than with KeyError for the
    looked-up function's name, and send every other name on to the globals."""

    def __init__(self, **names: Any) -> None:
        super().__init__()
        self.names = names

    def __getitem__(self, key: str) -> Any:
        if key in self.names:
            return self.names[key]
        if key == "module_function":
            raise RuntimeError("lookup failed")
        raise KeyError(key)


class TestFallbackReconstruction:
    def test_found_in_callers_locals(self, fallback):
        assert fallback.from_module_level == "shop.orders.module_function"

    def test_instance_method_through_self(self, fallback):
        assert fallback.call_from_function(fallback.Order().total) == "shop.orders.Order.total"

    def test_property_getter_through_self(self, fallback):
        assert fallback.call_from_function(lambda: fallback.Order().size) == "shop.orders.Order.size"

    def test_class_method_through_cls(self, fallback):
        assert fallback.call_from_function(fallback.Order.make) == "shop.orders.Order.make"

    def test_cls_that_is_not_a_class_is_skipped(self, fallback):
        assert fallback.call_from_function(fallback.with_class_local, 5) == "shop.orders.with_class_local"

    def test_class_body(self, fallback):
        assert fallback.Order.class_body == "shop.orders.Order"

    def test_module_function_through_globals(self, fallback):
        assert fallback.call_from_function(fallback.module_function) == "shop.orders.module_function"

    def test_frame_without_caller_has_no_name(self, fallback):
        generator = fallback.suspended()
        next(generator)
        assert generator.gi_frame.f_back is None
        assert fallback.qualname_inner(generator.gi_frame, "suspended") is None

    def test_self_without_the_attribute_stops_the_search(self, fallback):
        # getattr_static raises; neither cls nor the globals (which hold lonely) are tried.
        error = fallback.call_from_function(fallback.lonely, object())
        assert isinstance(error, AttributeError)

    def test_failing_caller_lookup_ends_with_no_name(self, fallback):
        found: list[Any] = []
        exec("found.append(function())", {"function": fallback.module_function}, FailingLocals(found=found))
        # The globals would have given a name, but a failed look-up ends the search.
        assert found == [None]
