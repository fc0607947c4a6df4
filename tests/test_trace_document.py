"""The trace document: its exact bytes, what a build takes from the buffers, what a failed
build leaves there, and where records of other threads go."""

from __future__ import annotations

import json
import struct
import sys
import threading
import time
from typing import Any

import pytest
from conftest import decode_document, frame_records, run_python

import quor.git
import quor.version
from quor import _quor

TRACE_ID = "trc_01JF0000000000000000000000"


def fixstr(text: str) -> bytes:
    data = text.encode()
    assert len(data) <= 31
    return bytes([0xA0 + len(data)]) + data


def uint(value: int) -> bytes:
    if value <= 0x7F:
        return bytes([value])
    for tag, fmt in ((0xCC, ">B"), (0xCD, ">H"), (0xCE, ">I"), (0xCF, ">Q")):
        if value < 1 << (8 * struct.calcsize(fmt)):
            return bytes([tag]) + struct.pack(fmt, value)
    raise ValueError(value)


@pytest.fixture
def fixed_host(monkeypatch):
    """Host values of the worked example: argv ["x"], no commit, version "1.0"."""
    monkeypatch.setattr(sys, "argv", ["x"])
    monkeypatch.setattr(quor.git, "COMMIT_SHA", None)
    monkeypatch.setattr(quor.version, "__version__", "1.0")


@pytest.fixture
def traced_module(write_module):
    return write_module("def traced(value):\n    return value\n")


def registered(host_profiler, config: dict[str, Any] | None = None) -> Any:
    host = host_profiler(config, trace_id=TRACE_ID, source="s")
    _quor.register_profiler(host)
    _quor.register_noop_profiler()
    return host.native_profiler


def test_document_of_an_empty_profiler_byte_for_byte(host_profiler, fixed_host):
    before = time.time()
    profiler = registered(host_profiler)
    after = time.time()
    document = profiler.build_trace()
    assert type(document) is bytes

    expected_head = (
        b"\x88"
        + fixstr("command_line_args") + b"\x91" + fixstr("x")
        + fixstr("current_commit_sha") + b"\xc0"
        + fixstr("frames") + b"\x80"
        + fixstr("frames_of_interest") + b"\x90"
        + fixstr("main_thread_id") + uint(threading.main_thread().native_id)
        + fixstr("meta") + b"\x83"
        + fixstr("version") + fixstr("1.0")
        + fixstr("source") + fixstr("s")
        + fixstr("use_frame_boundaries") + b"\xc3"
        + fixstr("timestamp") + b"\xcb"
    )  # fmt: skip
    expected_tail = fixstr("trace_id") + b"\xbe" + TRACE_ID.encode()
    assert document[: len(expected_head)] == expected_head
    assert document[len(expected_head) + 8 :] == expected_tail
    [timestamp] = struct.unpack(">d", document[len(expected_head) : len(expected_head) + 8])
    assert before <= timestamp <= after

    decoded = decode_document(document)
    assert list(decoded) == [
        "command_line_args",
        "current_commit_sha",
        "frames",
        "frames_of_interest",
        "main_thread_id",
        "meta",
        "timestamp",
        "trace_id",
    ]
    assert decoded == {
        "command_line_args": ["x"],
        "current_commit_sha": None,
        "frames": {},
        "frames_of_interest": [],
        "main_thread_id": threading.main_thread().native_id,
        "meta": {"version": "1.0", "source": "s", "use_frame_boundaries": True},
        "timestamp": timestamp,
        "trace_id": TRACE_ID,
    }


@pytest.mark.parametrize(
    "argv, commit, version",
    [
        ([], "0123abcd" * 5, ""),
        (["prog", "--flag", "é", ""], "", "2.0.0rc1"),
        (("tuple", "argv"), None, "1" * 40),
    ],
)
def test_document_carries_the_host_values(host_profiler, monkeypatch, argv, commit, version):
    monkeypatch.setattr(sys, "argv", argv)
    monkeypatch.setattr(quor.git, "COMMIT_SHA", commit)
    monkeypatch.setattr(quor.version, "__version__", version)
    decoded = decode_document(registered(host_profiler).build_trace())
    assert decoded["command_line_args"] == list(argv)
    assert decoded["current_commit_sha"] == commit
    assert decoded["meta"]["version"] == version


def test_host_values_are_read_at_every_build(host_profiler, monkeypatch, fixed_host):
    profiler = registered(host_profiler)
    assert decode_document(profiler.build_trace())["command_line_args"] == ["x"]
    monkeypatch.setattr(sys, "argv", ["y", "z"])
    monkeypatch.setattr(quor.git, "COMMIT_SHA", "abc")
    decoded = decode_document(profiler.build_trace())
    assert (decoded["command_line_args"], decoded["current_commit_sha"]) == (["y", "z"], "abc")


def test_second_build_holds_only_new_records(host_profiler, traced_module):
    host = host_profiler(trace_id=TRACE_ID)
    _quor.register_profiler(host)
    traced_module.traced(1)
    _quor.register_noop_profiler()
    first = host.native_profiler.build_trace()
    second = host.native_profiler.build_trace()
    first_decoded, second_decoded = decode_document(first), decode_document(second)
    assert [r["event"] for r in frame_records(first_decoded, path_part=traced_module.__name__)] == [
        "call",
        "return",
    ]
    assert second_decoded["frames"] == {} and second_decoded["frames_of_interest"] == []
    assert (second_decoded["trace_id"], second_decoded["timestamp"]) == (
        first_decoded["trace_id"],
        first_decoded["timestamp"],
    )
    # The records are embedded verbatim: the empty second document is the first one minus them.
    assert b"\xb2frames_of_interest\x90" in second


def large(value: int) -> list[str]:
    """A value whose record is about 100 KB: records past the size of the buffers' blocks."""
    return [f"{value}:{item}:".ljust(1000, "x") for item in range(100)]


@pytest.mark.parametrize(
    "payload",
    [lambda value: value, large, lambda value: large(value) if value % 3 == 0 else value],
    ids=["small records", "large records", "mixed sizes"],
)
def test_records_are_embedded_in_stored_order(host_profiler, traced_module, payload):
    host = host_profiler()
    _quor.register_profiler(host)
    for value in range(40):
        traced_module.traced(payload(value))
    _quor.register_noop_profiler()
    document = host.native_profiler.build_trace()
    records = frame_records(decode_document(document), path_part=traced_module.__name__)
    assert [(r["event"], r["arg"]) for r in records[1::2]] == [
        ("return", payload(value)) for value in range(40)
    ]
    assert [r["locals"] for r in records[0::2]] == [{"value": payload(value)} for value in range(40)]
    # More than fifteen records: the array header takes its two-byte form.
    assert b"\xb2frames_of_interest\xdc" in document


class TextSubclass(str):
    pass


@pytest.mark.parametrize(
    "target, attribute, value, error",
    [
        (sys, "argv", "x", TypeError),
        (sys, "argv", ["x", 1], TypeError),
        (sys, "argv", None, TypeError),
        (quor.git, "COMMIT_SHA", 5, TypeError),
        (quor.git, "COMMIT_SHA", b"abc", TypeError),
        (quor.git, "COMMIT_SHA", "\ud800", UnicodeEncodeError),
        (quor.git, "COMMIT_SHA", None, AttributeError),
        (quor.version, "__version__", None, TypeError),
        (quor.version, "__version__", 1.0, TypeError),
        (quor.version, "__version__", None, AttributeError),
    ],
)
def test_failing_host_value_keeps_the_records_for_the_next_build(
    host_profiler, traced_module, monkeypatch, target, attribute, value, error
):
    host = host_profiler()
    _quor.register_profiler(host)
    traced_module.traced(1)
    _quor.register_noop_profiler()
    with monkeypatch.context() as patch:
        if error is AttributeError:
            patch.delattr(target, attribute)
        else:
            patch.setattr(target, attribute, value)
        with pytest.raises(error):
            host.native_profiler.build_trace()
    records = frame_records(
        decode_document(host.native_profiler.build_trace()), path_part=traced_module.__name__
    )
    assert [r["event"] for r in records] == ["call", "return"]


@pytest.mark.parametrize("module", ["quor.git", "quor.version"])
def test_unimportable_host_module_keeps_the_records(host_profiler, traced_module, monkeypatch, module):
    host = host_profiler()
    _quor.register_profiler(host)
    traced_module.traced(1)
    _quor.register_noop_profiler()
    with monkeypatch.context() as patch:
        patch.setitem(sys.modules, module, None)
        with pytest.raises(ImportError):
            host.native_profiler.build_trace()
    records = frame_records(
        decode_document(host.native_profiler.build_trace()), path_part=traced_module.__name__
    )
    assert len(records) == 2


def test_string_subclasses_are_read_as_text(host_profiler, monkeypatch):
    monkeypatch.setattr(sys, "argv", [TextSubclass("sub")])
    monkeypatch.setattr(quor.version, "__version__", TextSubclass("9"))
    decoded = decode_document(registered(host_profiler).build_trace())
    assert decoded["command_line_args"] == ["sub"] and decoded["meta"]["version"] == "9"


_THREADS_SCRIPT = """
import json, sys, threading
sys.path.insert(0, ".")
import workers
import msgpack
from quor import _quor

class Host:
    def __init__(self, config):
        self.config, self.db_path, self.one_trace_per_test = config, "x", False
        self.trace_id, self.source = "trc_threads", "tests"
    def __call__(self):
        pass

host = Host({config})
_quor.register_profiler(host)
workers.on_main()
threads = [threading.Thread(target=workers.on_worker, args=(index,)) for index in range(2)]
for thread in threads:
    thread.start()
    thread.join()
_quor.register_noop_profiler()
document = msgpack.unpackb(host.native_profiler.build_trace(), raw=False, strict_map_key=False)

def summary(records):
    return [(r["co_name"], r["event"], r["thread"], r["thread_native_id"])
            for r in records if "workers.py" in r.get("path", "")]

print(json.dumps({{
    "main_thread_id": document["main_thread_id"],
    "expected_main_thread_id": threading.main_thread().native_id,
    "main_records": summary(document["frames_of_interest"]),
    "frames": {{str(key): summary(value) for key, value in document["frames"].items()}},
    "threads": [[thread.name, thread.native_id] for thread in threads],
}}))
"""

_WORKERS = """
def on_main():
    return 0

def on_worker(index):
    return index
"""


@pytest.mark.parametrize("threading_on", [True, False])
def test_records_of_other_threads_are_kept_by_native_id(tmp_path, threading_on):
    (tmp_path / "workers.py").write_text(_WORKERS, encoding="utf-8")
    config = {"threading": True} if threading_on else {}
    result = run_python(_THREADS_SCRIPT.format(config=repr(config)), cwd=tmp_path, timeout=30)
    assert result.returncode == 0, result.stderr
    outcome = json.loads(result.stdout)
    main_id = outcome["expected_main_thread_id"]
    assert outcome["main_thread_id"] == main_id
    assert outcome["main_records"] == [
        ["on_main", "call", "MainThread", main_id],
        ["on_main", "return", "MainThread", main_id],
    ]
    if not threading_on:
        # Threads are not hooked at all without the switch.
        assert outcome["frames"] == {}
        return
    expected = {}
    for name, native_id in outcome["threads"]:
        records = [["on_worker", event, name, native_id] for event in ("call", "return")]
        expected.setdefault(str(native_id), []).extend(records)
    assert outcome["frames"] == expected


class FakeMainThread:
    def __init__(self, **attributes: Any) -> None:
        self.__dict__.update(attributes)


@pytest.mark.parametrize(
    "main_thread, encoded",
    [
        (FakeMainThread(native_id=5), b"\x05"),
        (FakeMainThread(native_id=200), b"\xcc\xc8"),
        (FakeMainThread(native_id=2**32), b"\xcf\x00\x00\x00\x01\x00\x00\x00\x00"),
        (FakeMainThread(native_id=None), b"\xc0"),
        (FakeMainThread(), b"\xc0"),
    ],
)
def test_main_thread_id_is_written_in_its_smallest_form(host_profiler, monkeypatch, main_thread, encoded):
    monkeypatch.setattr(threading, "main_thread", lambda: main_thread)
    document = registered(host_profiler).build_trace()
    assert fixstr("main_thread_id") + encoded + fixstr("meta") in document


@pytest.mark.parametrize(
    "main_thread, error",
    [
        (FakeMainThread(native_id=-1), OverflowError),
        (FakeMainThread(native_id="5"), TypeError),
        (property(lambda self: 1 / 0), ZeroDivisionError),
    ],
)
def test_unreadable_main_thread_id_fails_registration(host_profiler, monkeypatch, main_thread, error):
    if isinstance(main_thread, property):
        main_thread = type("Failing", (), {"native_id": main_thread})()
    monkeypatch.setattr(threading, "main_thread", lambda: main_thread)
    host = host_profiler()
    with pytest.raises(error):
        _quor.register_profiler(host)
    assert sys.getprofile() is None
