"""End to end: a traced function call becomes a call and a return record."""

from conftest import decode_document, frame_records

from quor import _quor


def test_call_and_return_are_recorded(host_profiler, write_module):
    module = write_module(
        """
        def add(a, b):
            c = a + b
            return c
        """
    )
    host = host_profiler()
    _quor.register_profiler(host)
    module.add(1, 2)
    _quor.register_noop_profiler()
    records = frame_records(decode_document(host.native_profiler.build_trace()), path_part="quor_fixture")
    assert [(r["event"], r["co_name"], r["arg"]) for r in records] == [
        ("call", "add", None),
        ("return", "add", 3),
    ]
    assert records[0]["frame_id"] == records[1]["frame_id"]
    assert records[1]["locals"] == {"a": 1, "b": 2, "c": 3}
