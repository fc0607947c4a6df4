"""save_request_in_db(): the hand-over to the host's storage function, what a failed save
loses or keeps, and documents stored in a real SQLite database."""

from __future__ import annotations

import sys
from typing import Any

import pytest
from conftest import decode_document, frame_records

import quor.db
from quor import _quor


class StorageCalls:
    """Stands in for quor.db.save_trace_in_sqlite and remembers each call exactly."""

    def __init__(self, result: Any = None) -> None:
        self.calls: list[tuple[tuple[Any, ...], dict[str, Any]]] = []
        self.result = result

    def __call__(self, *args: Any, **kwargs: Any) -> Any:
        self.calls.append((args, kwargs))
        return self.result


@pytest.fixture
def storage(monkeypatch) -> StorageCalls:
    calls = StorageCalls()
    monkeypatch.setattr(quor.db, "save_trace_in_sqlite", calls)
    return calls


@pytest.fixture
def traced_module(write_module):
    return write_module(
        """
        def first():
            return 1

        def second():
            return 2
        """
    )


def recording(host_profiler, config: dict[str, Any] | None = None, **attributes: Any) -> Any:
    host = host_profiler(config, **attributes)
    _quor.register_profiler(host)
    return host


def test_storage_function_receives_path_id_and_document(host_profiler, storage, traced_module):
    host = recording(host_profiler, db_path="some/dir/traces.sqlite", trace_id="trc_persist")
    traced_module.first()
    _quor.register_noop_profiler()
    assert host.native_profiler.save_request_in_db() is None
    [(args, kwargs)] = storage.calls
    assert args == ("some/dir/traces.sqlite", "trc_persist")
    assert list(kwargs) == ["timeout", "msgpack"]
    assert kwargs["timeout"] == 60 and type(kwargs["timeout"]) is int
    assert type(kwargs["msgpack"]) is bytes
    document = decode_document(kwargs["msgpack"])
    assert document["trace_id"] == "trc_persist"
    assert [r["event"] for r in frame_records(document, path_part=traced_module.__name__)] == [
        "call",
        "return",
    ]


@pytest.mark.parametrize("result", [None, 42, "stored", object()])
def test_save_returns_none_whatever_the_storage_returns(host_profiler, monkeypatch, result):
    monkeypatch.setattr(quor.db, "save_trace_in_sqlite", StorageCalls(result))
    host = recording(host_profiler)
    _quor.register_noop_profiler()
    assert host.native_profiler.save_request_in_db() is None


def test_saves_in_a_row_share_the_trace_id(host_profiler, storage, traced_module):
    host = recording(host_profiler)
    traced_module.first()
    _quor.register_noop_profiler()
    host.native_profiler.save_request_in_db()
    host.native_profiler.save_request_in_db()
    first, second = (decode_document(kwargs["msgpack"]) for _, kwargs in storage.calls)
    assert len(frame_records(first, path_part=traced_module.__name__)) == 2
    assert (second["frames"], second["frames_of_interest"]) == ({}, [])
    assert first["trace_id"] == second["trace_id"] == storage.calls[1][0][1]
    assert first["timestamp"] == second["timestamp"]


def test_build_then_save_stores_no_records(host_profiler, storage, traced_module):
    host = recording(host_profiler)
    traced_module.first()
    _quor.register_noop_profiler()
    built = decode_document(host.native_profiler.build_trace())
    assert len(frame_records(built, path_part=traced_module.__name__)) == 2
    host.native_profiler.save_request_in_db()
    saved = decode_document(storage.calls[0][1]["msgpack"])
    assert (saved["frames"], saved["frames_of_interest"]) == ({}, [])


def failing_storage(*args: Any, **kwargs: Any) -> None:
    raise OSError("disk full")


@pytest.mark.parametrize(
    "break_storage, error",
    [
        (lambda patch: patch.setitem(sys.modules, "quor.db", None), ImportError),
        (lambda patch: patch.delattr(quor.db, "save_trace_in_sqlite"), AttributeError),
        (lambda patch: patch.setattr(quor.db, "save_trace_in_sqlite", failing_storage), OSError),
        (lambda patch: patch.setattr(quor.db, "save_trace_in_sqlite", "not callable"), TypeError),
    ],
    ids=["module-missing", "function-missing", "function-raises", "not-callable"],
)
def test_failed_hand_over_loses_the_records_of_that_build(
    host_profiler, storage, traced_module, monkeypatch, break_storage, error
):
    host = recording(host_profiler)
    traced_module.first()
    _quor.register_noop_profiler()
    with monkeypatch.context() as patch:
        break_storage(patch)
        with pytest.raises(error):
            host.native_profiler.save_request_in_db()
    assert (
        frame_records(decode_document(host.native_profiler.build_trace()), path_part=traced_module.__name__)
        == []
    )
    host.native_profiler.save_request_in_db()
    assert len(storage.calls) == 1


def test_failed_build_keeps_the_records_and_stores_nothing(
    host_profiler, storage, traced_module, monkeypatch
):
    host = recording(host_profiler)
    traced_module.first()
    _quor.register_noop_profiler()
    with monkeypatch.context() as patch:
        patch.setattr(sys, "argv", "not a list")
        with pytest.raises(TypeError):
            host.native_profiler.save_request_in_db()
    assert storage.calls == []
    host.native_profiler.save_request_in_db()
    document = decode_document(storage.calls[0][1]["msgpack"])
    assert len(frame_records(document, path_part=traced_module.__name__)) == 2


def test_records_after_a_save_belong_to_the_next_document(host_profiler, tmp_path, traced_module):
    db_path = tmp_path / "store" / "traces.sqlite"
    host = recording(host_profiler, db_path=db_path, trace_id="trc_real_database")
    traced_module.first()
    host.native_profiler.save_request_in_db()
    traced_module.second()
    _quor.register_noop_profiler()
    host.native_profiler.save_request_in_db()

    documents = [
        decode_document(document) for document in quor.db.load_documents(db_path, "trc_real_database")
    ]
    assert [document["trace_id"] for document in documents] == ["trc_real_database"] * 2
    assert [
        [(r["co_name"], r["event"]) for r in frame_records(document, path_part=traced_module.__name__)]
        for document in documents
    ] == [[("first", "call"), ("first", "return")], [("second", "call"), ("second", "return")]]
    [summary] = quor.db.list_traces(db_path)
    assert (summary.id, summary.documents, summary.source) == ("trc_real_database", 2, "tests")


def test_busy_timeout_is_passed_to_sqlite_storage(host_profiler, tmp_path, monkeypatch):
    timeouts: list[float] = []
    original = quor.db.connect
    monkeypatch.setattr(
        quor.db, "connect", lambda path, timeout=60: timeouts.append(timeout) or original(path, timeout)
    )
    host = recording(host_profiler, {"sqlite_busy_timeout": 3}, db_path=tmp_path / "t.sqlite")
    _quor.register_noop_profiler()
    host.native_profiler.save_request_in_db()
    assert timeouts == [3]
    assert len(quor.db.load_documents(tmp_path / "t.sqlite", host.trace_id)) == 1
