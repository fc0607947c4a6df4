"""The host serialisers are looked up in sys.modules on every call: whatever object stands there
under "quor.serialize" (a plain module, a module answering through __getattr__, any other object)
is the one whose functions serialise the record."""

from __future__ import annotations

import sys
import types
from collections.abc import Callable
from typing import Any

import pytest
from conftest import decode_document, frame_records

from quor import _quor


def marker_serialiser(value: Any) -> bytes:
    return b"\xa6marked"  # the str "marked", whatever the value


def plain_module() -> Any:
    module = types.ModuleType("quor.serialize")
    module.dump_msgpack = marker_serialiser  # type: ignore[attr-defined]
    return module


def module_with_getattr() -> Any:
    module = types.ModuleType("quor.serialize")

    def __getattr__(name: str) -> Callable[[Any], bytes]:
        if name == "dump_msgpack":
            return marker_serialiser
        raise AttributeError(name)

    module.__getattr__ = __getattr__  # type: ignore[attr-defined]
    return module


def module_subclass() -> Any:
    class Serialisers(types.ModuleType):
        @property
        def dump_msgpack(self) -> Callable[[Any], bytes]:
            return marker_serialiser

    return Serialisers("quor.serialize")


def other_object() -> Any:
    return types.SimpleNamespace(dump_msgpack=marker_serialiser)


def module_being_initialised() -> Any:
    # A `__spec__` that still says "initialising" (no lock held for it): the full import machinery
    # hands the module back after checking for an importing thread.
    module = plain_module()
    module.__spec__ = types.SimpleNamespace(name="quor.serialize", _initializing=True)
    return module


@pytest.mark.parametrize(
    "make_replacement",
    [plain_module, module_with_getattr, module_subclass, other_object, module_being_initialised],
)
def test_replaced_serialiser_module_is_used(host_profiler, write_module, monkeypatch, make_replacement):
    module = write_module(
        """
        def work(x):
            return x * 2
        """
    )
    monkeypatch.setitem(sys.modules, "quor.serialize", make_replacement())
    host = host_profiler()
    _quor.register_profiler(host)
    module.work(21)
    _quor.register_noop_profiler()
    monkeypatch.undo()
    records = frame_records(decode_document(host.native_profiler.build_trace()), path_part="quor_fixture")
    assert [(record["event"], record["arg"], record["locals"]) for record in records] == [
        ("call", "marked", "marked"),
        ("return", "marked", "marked"),
    ]


def _replace_module(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setitem(sys.modules, "quor.serialize", plain_module())


def _replace_function(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setattr(sys.modules["quor.serialize"], "dump_msgpack", marker_serialiser)


def _answer_through_getattr(monkeypatch: pytest.MonkeyPatch) -> None:
    module = sys.modules["quor.serialize"]
    monkeypatch.delattr(module, "dump_msgpack")
    monkeypatch.setattr(module, "__getattr__", lambda name: marker_serialiser, raising=False)


@pytest.mark.parametrize("change", [_replace_module, _replace_function, _answer_through_getattr])
def test_a_change_between_two_events_is_seen_at_the_next(host_profiler, write_module, monkeypatch, change):
    """The extension remembers its last look-up only while nothing it read has changed."""
    module = write_module(
        """
        def work(x):
            return x * 2
        """
    )
    host = host_profiler()
    _quor.register_profiler(host)
    module.work(1)
    change(monkeypatch)
    module.work(2)
    monkeypatch.undo()
    module.work(3)
    _quor.register_noop_profiler()
    records = frame_records(decode_document(host.native_profiler.build_trace()), path_part="quor_fixture")
    assert [record["arg"] for record in records] == [None, 2, "marked", "marked", None, 6]
