"""Byte-exact MessagePack encoding at every size boundary (the writers compiled on their own,
without Python) and the host serialisation wrappers as the event handler uses them."""

from __future__ import annotations

import gc
import logging
import subprocess
from typing import Any

import msgpack
import pytest
from conftest import cpp_program, decode_document, frame_records

import quor.serialize
from quor import _quor


@pytest.fixture(scope="module")
def encoded() -> dict[str, bytes]:
    """Every case the C++ writer test prints, by name, as bytes."""
    binary = cpp_program("test_msgpack")
    output = subprocess.run([str(binary)], check=True, capture_output=True, text=True, timeout=30).stdout
    cases: dict[str, bytes] = {}
    for line in output.splitlines():
        name, _, hex_text = line.partition(" ")
        assert name not in cases, f"case {name} printed twice"
        cases[name] = bytes.fromhex(hex_text)
    return cases


def unpack_all(data: bytes) -> list[Any]:
    """Every MessagePack value in data, requiring that the values use up all of its bytes."""
    unpacker = msgpack.Unpacker(raw=False, strict_map_key=False, max_buffer_size=len(data) + 1)
    unpacker.feed(data)
    values = list(unpacker)
    assert unpacker.tell() == len(data)
    return values


@pytest.mark.parametrize(
    "name, expected",
    [
        ("map_header_0", "80"),
        ("map_header_1", "81"),
        ("map_header_15", "8f"),
        ("map_header_16", "de0010"),
        ("map_header_31", "de001f"),
        ("map_header_32", "de0020"),
        ("map_header_255", "de00ff"),
        ("map_header_256", "de0100"),
        ("map_header_65535", "deffff"),
        ("map_header_65536", "df00010000"),
        ("array_header_0", "90"),
        ("array_header_1", "91"),
        ("array_header_15", "9f"),
        ("array_header_16", "dc0010"),
        ("array_header_31", "dc001f"),
        ("array_header_32", "dc0020"),
        ("array_header_65535", "dcffff"),
        ("array_header_65536", "dd00010000"),
        ("str_0", "a0"),
        ("str_1", "a178"),
        ("str_utf8", "a5c3a9e282ac"),
        ("str_pair_empty", "a16ba0"),
        ("str_pair_absent", "a16bc0"),
        ("int_pair_0", "a16e00"),
        ("int_pair_127", "a16e7f"),
        ("int_pair_128", "a16ecc80"),
        ("int_pair_255", "a16eccff"),
        ("int_pair_256", "a16ecd0100"),
        ("int_pair_65535", "a16ecdffff"),
        ("int_pair_65536", "a16ece00010000"),
        ("int_pair_4294967295", "a16eceffffffff"),
        ("int_pair_4294967296", "a16ecf0000000100000000"),
        ("int_pair_18446744073709551615", "a16ecfffffffffffffffff"),
        ("int_pair_absent", "a16ec0"),
        ("f64_pair_0.5", "a9" + b"timestamp".hex() + "cb3fe0000000000000"),
        ("f64_pair_3.25", "a9" + b"timestamp".hex() + "cb400a000000000000"),
        ("value_int_5", "05"),
        ("value_int_-1", "ff"),
        ("value_int_-32", "e0"),
        ("value_int_-33", "d0df"),
        ("value_int_-128", "d080"),
        ("value_int_-129", "d1ff7f"),
        ("value_int_-32768", "d18000"),
        ("value_int_-32769", "d2ffff7fff"),
        ("value_int_-2147483648", "d280000000"),
        ("value_int_-2147483649", "d3ffffffff7fffffff"),
        ("value_int_-9223372036854775808", "d38000000000000000"),
        ("value_nil", "c0"),
        ("value_false", "c2"),
        ("value_true", "c3"),
        ("value_f64_0.5", "cb3fe0000000000000"),
        ("value_uint_200", "ccc8"),
        ("value_str", "a26162"),
        ("value_bin_0", "c400"),
        ("value_nested", "83a16292c0c3a161fb0180"),
    ],
)
def test_writer_bytes(encoded, name, expected):
    assert encoded[name].hex() == expected


@pytest.mark.parametrize(
    "name, header, payload_size",
    [
        ("str_31", "bf", 31),
        ("str_32", "d920", 32),
        ("str_255", "d9ff", 255),
        ("str_256", "da0100", 256),
        ("str_65535", "daffff", 65535),
        ("str_65536", "db00010000", 65536),
        ("str_pair_key_31", "bf", 31 + 2),
        ("str_pair_key_32", "d920", 32 + 2),
        ("value_bin_255", "c4ff", 255),
        ("value_bin_256", "c50100", 256),
        ("value_bin_65535", "c5ffff", 65535),
        ("value_bin_65536", "c600010000", 65536),
    ],
)
def test_long_value_headers(encoded, name, header, payload_size):
    data = encoded[name]
    assert data[: len(header) // 2].hex() == header
    assert len(data) == len(header) // 2 + payload_size


@pytest.mark.parametrize(
    "name, values",
    [
        ("str_65536", ["x" * 65536]),
        ("str_utf8", ["é€"]),
        ("str_pair_key_31", ["k" * 31, "v"]),
        ("str_pair_key_32", ["k" * 32, "v"]),
        ("str_pair_absent", ["k", None]),
        ("int_pair_4294967296", ["n", 2**32]),
        ("int_pair_18446744073709551615", ["n", 2**64 - 1]),
        ("f64_pair_0.5", ["timestamp", 0.5]),
        ("value_int_-9223372036854775808", [-(2**63)]),
        ("value_int_-2147483649", [-(2**31) - 1]),
        ("value_bin_65536", [b"\x07" * 65536]),
        ("value_nested", [{"b": [None, True], "a": -5, 1: {}}]),
    ],
)
def test_writer_output_decodes(encoded, name, values):
    assert unpack_all(encoded[name]) == values


def test_nested_map_keeps_its_stored_order(encoded):
    [value] = unpack_all(encoded["value_nested"])
    assert list(value) == ["b", "a", 1]


# ---------------------------------------------------------------------------------------------
# Host serialisation wrappers


TRACED = """
def traced(value):
    return value
"""


def record_with(host_profiler, write_module, value: Any) -> tuple[list[dict[str, Any]], Any]:
    module = write_module(TRACED)
    host = host_profiler()
    _quor.register_profiler(host)
    module.traced(value)
    _quor.register_noop_profiler()
    document = decode_document(host.native_profiler.build_trace())
    return frame_records(document, path_part=module.__name__), module


@pytest.mark.parametrize(
    "convert",
    [bytes, bytearray, list, tuple, lambda data: type("Raw", (bytes,), {})(data)],
    ids=["bytes", "bytearray", "list", "tuple", "bytes-subclass"],
)
def test_serialiser_results_that_are_byte_sequences_are_accepted(
    host_profiler, write_module, monkeypatch, convert
):
    original = quor.serialize.dump_msgpack
    monkeypatch.setattr(quor.serialize, "dump_msgpack", lambda value: convert(original(value)))
    records, _ = record_with(host_profiler, write_module, {"key": [1, 2]})
    assert [(record["event"], record["arg"]) for record in records] == [
        ("call", None),
        ("return", {"key": [1, 2]}),
    ]
    assert records[0]["locals"] == {"value": {"key": [1, 2]}}


class NotASequence:
    pass


@pytest.mark.parametrize(
    "result, error",
    [
        ("\xc0", TypeError),
        ("", TypeError),
        (5, TypeError),
        (None, TypeError),
        (NotASequence(), TypeError),
        ([0xC0, "a"], TypeError),
        ([0xC0, 1.0], TypeError),
        ([256], OverflowError),
        ([-1], OverflowError),
    ],
)
def test_unusable_serialiser_result_drops_the_event(
    host_profiler, write_module, monkeypatch, caplog, result, error
):
    monkeypatch.setattr(quor.serialize, "dump_msgpack", lambda value: result)
    with caplog.at_level(logging.WARNING, logger="quor"):
        records, module = record_with(host_profiler, write_module, 1)
    assert records == []
    reports = [r for r in caplog.records if r.name == "quor" and r.args[0] == module.__file__]
    assert [(r.args[1], r.args[2]) for r in reports] == [("traced", "call"), ("traced", "return")]
    assert all(r.exc_info is not None and r.exc_info[0] is error for r in reports)


def test_raising_serialiser_reports_its_own_exception(host_profiler, write_module, monkeypatch, caplog):
    def refuse(value: Any) -> bytes:
        raise ZeroDivisionError("cannot serialise")

    monkeypatch.setattr(quor.serialize, "dump_msgpack", refuse)
    with caplog.at_level(logging.WARNING, logger="quor"):
        records, module = record_with(host_profiler, write_module, 1)
    assert records == []
    reports = [r for r in caplog.records if r.name == "quor" and r.args[0] == module.__file__]
    assert len(reports) == 2
    assert all(r.exc_info[0] is ZeroDivisionError for r in reports)


def test_serialiser_is_looked_up_on_every_call(host_profiler, write_module, monkeypatch):
    """No reference to the host module or its function survives between calls."""
    module = write_module(TRACED)
    host = host_profiler()
    _quor.register_profiler(host)
    module.traced(1)
    monkeypatch.setattr(quor.serialize, "dump_msgpack", lambda value: msgpack.packb("replaced"))
    module.traced(2)
    _quor.register_noop_profiler()
    records = frame_records(decode_document(host.native_profiler.build_trace()), path_part=module.__name__)
    assert [record["arg"] for record in records] == [None, 1, "replaced", "replaced"]


VARIABLES = """
def outer(a, b):
    c = a + b
    inner(c)
    return c


def inner(x):
    y = [x]
    return y
"""

# The same names in another order, the same number of variables under other names (a branch, a
# deleted argument), and events without variables.
NAME_SEQUENCES = """
def pair(a, b):
    return swapped(b, a)


def swapped(b, a):
    return a


def branch(flag):
    if flag:
        x = 1
    else:
        y = [2]
    return flag


def deleted(a):
    b = a
    del a
    return b


def run():
    pair(1, 2)
    branch(True)
    branch(False)
    deleted(5)
    deleted(6)
"""

VARIABLE_EVENTS = {
    "outer": (
        VARIABLES,
        "outer",
        (1, 2),
        [
            [("a", 1), ("b", 2)],
            [("x", 3)],
            [("x", 3), ("y", [3])],
            [("a", 1), ("b", 2), ("c", 3)],
        ],
    ),
    "name_sequences": (
        NAME_SEQUENCES,
        "run",
        (),
        [
            [],
            [("a", 1), ("b", 2)],
            [("b", 2), ("a", 1)],
            [("b", 2), ("a", 1)],
            [("a", 1), ("b", 2)],
            [("flag", True)],
            [("flag", True), ("x", 1)],
            [("flag", False)],
            [("flag", False), ("y", [2])],
            [("a", 5)],
            [("b", 5)],
            [("a", 6)],
            [("b", 6)],
            [],
        ],
    ),
}


@pytest.mark.parametrize("events", VARIABLE_EVENTS.values(), ids=VARIABLE_EVENTS.keys())
@pytest.mark.parametrize("keep", ["dropped", "kept", "every_other", "changed"])
def test_each_event_gets_a_variables_dict_of_its_own(host_profiler, write_module, monkeypatch, events, keep):
    """A dict of variables handed to a Python serialiser holds that frame's variables, in order,
    tracked by the collector as a new dict of them would be; one the serialiser keeps is not
    emptied or filled again by later events, and one it changes and drops spoils no later one."""
    source, function, arguments, expected = events
    original = quor.serialize.dump_msgpack
    seen: list[tuple[dict[str, Any] | None, list[tuple[str, Any]]]] = []
    tracked: list[tuple[bool, bool]] = []

    def dump(value: Any) -> bytes:
        if type(value) is not dict:
            return original(value)
        kept = keep == "kept" or (keep == "every_other" and len(seen) % 2 == 0)
        seen.append((value if kept else None, list(value.items())))
        tracked.append((gc.is_tracked(value), gc.is_tracked({k: v for k, v in value.items()})))
        encoded = original(value)
        if keep == "changed":
            first = next(iter(value), None)
            if first is not None:
                del value[first]
            value["changed"] = seen
        return encoded

    monkeypatch.setattr(quor.serialize, "dump_msgpack", dump)
    module = write_module(source)
    host = host_profiler()
    _quor.register_profiler(host)
    getattr(module, function)(*arguments)
    _quor.register_noop_profiler()
    records = frame_records(decode_document(host.native_profiler.build_trace()), path_part=module.__name__)
    assert [items for _, items in seen] == expected
    assert [list(record["locals"].items()) for record in records] == expected
    assert all(fresh == own for own, fresh in tracked), tracked
    kept = [(list(mapping.items()), items) for mapping, items in seen if mapping is not None]
    assert all(now == then for now, then in kept)
    assert len(kept) == {"kept": len(expected), "every_other": (len(expected) + 1) // 2}.get(keep, 0)


LIFETIMES = """
import weakref


class Thing:
    pass


def made():
    thing = Thing()
    return weakref.ref(thing)


def touch(value):
    return None


def dropped():
    thing = Thing()
    reference = weakref.ref(thing)
    touch(thing)
    del thing
    return reference() is None


def run():
    return [made()() is None for _ in range(3)] + [dropped() for _ in range(3)]
"""


@pytest.mark.parametrize("profiled", [False, True], ids=["unprofiled", "profiled"])
def test_variables_die_when_the_program_drops_them(host_profiler, write_module, monkeypatch, profiled):
    """A value that was a variable of a recorded event goes as soon as the program lets go of it:
    the dicts a Python serialiser was given and dropped hold none of it afterwards."""
    original = quor.serialize.dump_msgpack
    monkeypatch.setattr(quor.serialize, "dump_msgpack", lambda value: original(value))
    module = write_module(LIFETIMES)
    if profiled:
        _quor.register_profiler(host_profiler())
    result = module.run()
    _quor.register_noop_profiler()
    assert result == [True] * 6


class TestNativeDumpers:
    """The host's native dumpers write straight into the record: the same bytes as calling them."""

    def test_records_hold_what_the_dumper_returns(self, host_profiler, write_module):
        value = {"key": [1, 2.5, "three", None, 2**70], "nested": ({"a": (1,)},)}
        records, _ = record_with(host_profiler, write_module, value)
        call, ret = records
        assert call["locals"] == msgpack.unpackb(
            quor.serialize.dump_msgpack({"value": value}), strict_map_key=False
        )
        assert ret["arg"] == msgpack.unpackb(quor.serialize.dump_msgpack(value), strict_map_key=False)

    @pytest.mark.parametrize("failure", [ZeroDivisionError, KeyboardInterrupt])
    def test_a_failing_fallback_drops_the_event(
        self, host_profiler, write_module, monkeypatch, caplog, failure
    ):
        from quor import _serialize

        def fallback(value: Any) -> bytes:
            raise failure("cannot serialise")

        # Bytearrays are left to the fallback; ints are written natively.
        monkeypatch.setattr(
            quor.serialize, "dump_msgpack", _serialize.Dumper(fallback, quor.serialize._object_facts)
        )
        with caplog.at_level(logging.WARNING, logger="quor"):
            if failure is KeyboardInterrupt:
                # The program's own interrupt is handed back to it at that event.
                with pytest.raises(KeyboardInterrupt):
                    record_with(host_profiler, write_module, bytearray(b"ab"))
                _quor.register_noop_profiler()
                return
            records, module = record_with(host_profiler, write_module, bytearray(b"ab"))
            assert records == []
            plain, _ = record_with(host_profiler, write_module, 7)
        assert [record["arg"] for record in plain] == [None, 7]
        reports = [r for r in caplog.records if r.name == "quor" and r.args[0] == module.__file__]
        assert [r.exc_info[0] for r in reports] == [ZeroDivisionError, ZeroDivisionError]
