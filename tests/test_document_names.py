"""The names readers take from quor.document are the ones the extension and the serialisers write."""

from __future__ import annotations

import threading

import msgpack
from conftest import all_records, trace_call

from quor import _quor, _serialize, document, serialize


def test_recorded_document_uses_exactly_the_listed_keys(host_profiler, write_module):
    module = write_module(
        """
        import threading

        def inner(value):
            return value

        def fails():
            raise KeyError("x")

        def outer():
            inner(1)
            try:
                fails()
            except KeyError:
                pass
            worker = threading.Thread(target=inner, args=(2,))
            worker.start()
            worker.join()
        """
    )
    recorded = trace_call(host_profiler({"threading": True}), module.outer)
    threading.setprofile(None)  # type: ignore[arg-type]

    assert set(recorded) == document.DOCUMENT_KEYS
    assert set(recorded[document.META]) == document.META_KEYS
    assert recorded[document.FRAMES], "the worker thread's records are under FRAMES"
    frames = [record for record in all_records(recorded) if record[document.TYPE] == document.FRAME]
    assert {record[document.CO_NAME] for record in frames} == {"inner", "fails", "outer"}
    assert all(set(record) == document.FRAME_RECORD_KEYS for record in frames)
    assert {record[document.EVENT] for record in frames} == {document.CALL, document.RETURN}
    sites = [
        record[document.USER_CODE_CALL_SITE] for record in frames if record[document.USER_CODE_CALL_SITE]
    ]
    assert sites and all(set(site) == document.CALL_SITE_KEYS for site in sites)
    exceptions = [record for record in all_records(recorded) if record[document.TYPE] == document.EXCEPTION]
    assert [record[document.CO_NAME] for record in exceptions] == ["fails"]
    # The exception's type and args only where the interpreter hands the exception over.
    detail = document.EXCEPTION_DETAIL_KEYS if _quor._monitoring_backend() else frozenset()
    assert set(exceptions[0]) == document.EXCEPTION_RECORD_KEYS - document.EXCEPTION_DETAIL_KEYS | detail
    assert detail <= document.EXCEPTION_RECORD_KEYS


def test_both_serialisers_write_the_listed_markers():
    assert _serialize.MARKERS == document.MARKERS

    class Thing:
        pass

    nested: list[object] = []
    for _ in range(serialize.MAX_DEPTH + 1):
        nested = [nested]
    looped: list[object] = []
    looped.append(looped)
    values = {
        document.TYPE_MARKER: Thing(),
        document.MORE_MARKER: list(range(serialize.MAX_ITEMS + 1)),
        document.CYCLE_MARKER: looped,
        document.DEEP_MARKER: nested,
    }
    for marker, value in values.items():
        for dump in (serialize.dump_msgpack, serialize._dump_full):
            assert marker in repr(msgpack.unpackb(dump(value), raw=False)), (marker, dump)
