"""What a user reads back: exits by exception kept apart from returns in the recording, and the
call tree, statistics and Chrome export read traces one record at a time, with resumptions, class
bodies, imports and runs of the same call shown for what they are."""

from __future__ import annotations

import json
import tracemalloc
from collections.abc import Callable
from typing import Any

import msgpack
import pytest
from conftest import frame_records, trace_call
from hypothesis import given, settings
from hypothesis import strategies as st

from quor import _quor, export, stats, viewer


class TestExceptionRecords:
    """The extension marks a frame left by an exception with a record of its own, right after
    its return record, whose "arg" stays nil."""

    SOURCE = """
        def parse(text):
            return int(text)

        def deeper(text):
            return parse(text)

        def generate():
            yield 1
            raise KeyError("gone")

        def run():
            for text in ("x", "3"):
                try:
                    deeper(text)
                except ValueError:
                    pass
            try:
                list(generate())
            except KeyError:
                pass
        """

    def test_each_frame_an_exception_leaves_is_marked_and_no_other(self, write_module, host_profiler):
        module = write_module(self.SOURCE)
        document = trace_call(host_profiler(), module.run)
        records = [
            r
            for r in document["frames_of_interest"]
            if module.__name__ in str(r.get("qualname")) or r["type"] == "exception"
        ]
        follows = [
            (previous["co_name"], previous["event"], previous["arg"])
            for previous, record in zip(records, records[1:])
            if record["type"] == "exception"
        ]
        assert follows == [
            ("parse", "return", None),
            ("deeper", "return", None),
            ("generate", "return", None),
        ]
        monitored = _quor._monitoring_backend()
        for previous, record in zip(records, records[1:]):
            if record["type"] == "exception":
                assert set(record) == {
                    "type",
                    "frame_id",
                    "co_name",
                    "thread",
                    "thread_native_id",
                    "timestamp",
                } | ({"exception_type", "exception_args"} if monitored else set())
                assert (record["frame_id"], record["co_name"]) == (previous["frame_id"], previous["co_name"])
                if monitored:  # the interpreter hands the exception over from 3.12 (test_exception_detail.py)
                    expected = "KeyError" if record["co_name"] == "generate" else "ValueError"
                    assert record["exception_type"] == expected
        # The generator's yield is a return too, but not an exception: one record per exit.
        assert sum(r["type"] == "exception" for r in document["frames_of_interest"]) == 3
        assert [
            r["arg"] for r in frame_records(document) if r["co_name"] == "generate" and r["event"] == "return"
        ] == [1, None]


def record(event: str, name: str, frame_id: str | None, timestamp: float, **fields: Any) -> dict[str, Any]:
    line = fields.pop("line", 1)
    return {
        "path": f"m.py:{line}",
        "co_name": fields.pop("co_name", name.rpartition(".")[2]),
        "qualname": f"m.{name}",
        "event": event,
        "frame_id": frame_id,
        "arg": fields.pop("arg", None),
        "locals": fields.pop("locals", {}),
        "thread": "MainThread",
        "thread_native_id": 1,
        "timestamp": timestamp,
        "type": "frame",
        "user_code_call_site": None,
    }


def exception(frame_id: str, timestamp: float) -> dict[str, Any]:
    return {
        "type": "exception",
        "frame_id": frame_id,
        "co_name": "x",
        "thread": "MainThread",
        "thread_native_id": 1,
        "timestamp": timestamp,
    }


def document(records: list[dict[str, Any]]) -> bytes:
    return msgpack.packb(
        {
            "command_line_args": ["m.py"],
            "current_commit_sha": None,
            "frames": {},
            "frames_of_interest": records,
            "main_thread_id": 1,
            "meta": {"version": "0", "source": "tests", "use_frame_boundaries": True},
            "timestamp": 0.0,
            "trace_id": "trc_T",
        }
    )


def calls(
    name: str, count: int, start: float, *, raised: bool = False, line: int = 1
) -> list[dict[str, Any]]:
    records = []
    for index in range(count):
        frame_id = f"frm_{name}_{start}_{index}"
        at = start + index * 0.01
        records.append(record("call", name, frame_id, at, locals={"n": index}, line=line))
        records.append(
            record(
                "return",
                name,
                frame_id,
                at + 0.005,
                arg=index * 2,
                locals={"n": index, "total": index},
                line=line,
            )
        )
        if raised:
            records.append(exception(frame_id, at + 0.005))
    return records


def shown(records: list[dict[str, Any]], **options: Any) -> list[str]:
    build = {key: options.pop(key) for key in ("fold", "max_depth") if key in options}
    tree = viewer.build_tree(
        [document(records)], "trc_T", fold=build.get("fold", True), max_depth=build.get("max_depth")
    )
    return [line for line in viewer.render(tree, **options) if line.startswith(("├", "└", "│", " "))]


class TestTheCallTree:
    @pytest.mark.parametrize(
        "records, options, lines",
        [
            pytest.param(
                [
                    record("call", "parse", "frm_1", 1.0, locals={"s": "x"}),
                    record("return", "parse", "frm_1", 1.5),
                    exception("frm_1", 1.5),
                ],
                {},
                ["└─ m.parse(s='x') ✗ raised  m.py:1  500.00 ms"],
                id="exception",
            ),
            pytest.param(
                [
                    record("call", "parse", "frm_1", 1.0, locals={"s": "1"}),
                    record("return", "parse", "frm_1", 1.5, arg=1, locals={"s": "1", "n": 1}),
                ],
                {"show_locals": True},
                ["└─ m.parse(s='1') → 1  m.py:1  500.00 ms", "      locals: s='1', n=1"],
                id="locals",
            ),
            pytest.param(
                calls("Vec.add", 20000, 1.0),
                {},
                ["└─ ×20000 m.Vec.add(n=0) → 0  m.py:1  100.00 s in all"],
                id="a run of one call folds",
            ),
            pytest.param(
                calls("Vec.add", 2, 1.0),
                {},
                ["├─ m.Vec.add(n=0) → 0  m.py:1  5.00 ms", "└─ m.Vec.add(n=1) → 2  m.py:1  5.00 ms"],
                id="two calls stay apart",
            ),
            pytest.param(
                calls("Vec.add", 3, 1.0) + calls("Vec.add", 3, 2.0, raised=True),
                {},
                [
                    "├─ ×3 m.Vec.add(n=0) → 0  m.py:1  15.00 ms in all",
                    "└─ ×3 m.Vec.add(n=0) ✗ raised  m.py:1  15.00 ms in all",
                ],
                id="raising calls fold apart",
            ),
            pytest.param(
                [
                    record("call", "gen", "frm_1", 1.0, locals={"n": 2}, line=1),
                    record("return", "gen", "frm_1", 1.1, arg=0, line=3),
                    record("call", "gen", "frm_2", 1.2, locals={"n": 2, "i": 0}, line=3),
                    record("return", "gen", "frm_2", 1.3, arg=1, line=3),
                ],
                {},
                ["├─ m.gen(n=2) → 0  m.py:1  100.00 ms", "└─ m.gen resumed → 1  m.py:3  100.00 ms"],
                id="resumption",
            ),
            pytest.param(
                [
                    record("call", "Order", "frm_1", 1.0, line=6),
                    record(
                        "return",
                        "Order",
                        "frm_1",
                        1.1,
                        line=8,
                        locals={"__module__": "m", "__qualname__": "Order", "kind": "o"},
                    ),
                ],
                {},
                ["└─ class m.Order  m.py:6  100.00 ms"],
                id="class body",
            ),
            pytest.param(
                [
                    record("call", "<module>", "frm_1", 1.0, co_name="<module>", line=0),
                    *calls("setup", 1, 1.1),
                    record("return", "<module>", "frm_1", 1.5, co_name="<module>", line=9),
                ],
                {},
                ["└─ m.<module>  m.py:0  500.00 ms  (import: 1 calls inside, --expand-imports shows them)"],
                id="imports folded",
            ),
            pytest.param(
                [
                    record("call", "<module>", "frm_1", 1.0, co_name="<module>", line=0),
                    *calls("setup", 1, 1.1),
                    record("return", "<module>", "frm_1", 1.5, co_name="<module>", line=9),
                ],
                {"expand_imports": True},
                ["└─ m.<module>  m.py:0  500.00 ms", "   └─ m.setup(n=0) → 0  m.py:1  5.00 ms"],
                id="imports expanded",
            ),
            pytest.param(
                [
                    record("call", "outer", "frm_1", 1.0),
                    *calls("inner", 4, 1.1),
                    record("return", "outer", "frm_1", 2.0),
                ],
                {"max_depth": 1},
                ["└─ m.outer() → None  m.py:1  1.00 s", "   └─ … 4 more calls"],
                id="depth",
            ),
        ],
    )
    def test_lines(self, records, options, lines):
        assert shown(records, **options) == lines

    def test_without_folding_every_call_is_shown(self):
        assert len(shown(calls("Vec.add", 5, 1.0), fold=False)) == 5


def big_trace(documents: int, per_document: int) -> list[bytes]:
    """A trace of many documents: one outer call spanning them all, runs of small calls inside."""
    pieces = []
    for index in range(documents):
        records = calls("Vec.add", per_document, float(index), raised=index % 2 == 1)
        if index == 0:
            records.insert(0, record("call", "main", "frm_main", 0.0))
        if index == documents - 1:
            records.append(record("return", "main", "frm_main", float(documents)))
        pieces.append(document(records))
    return pieces


class TestBigTraces:
    """Reading holds one stored document and what is shown, never the whole trace."""

    def peak(self, action) -> int:
        tracemalloc.start()
        try:
            action()
            return tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()

    @pytest.mark.parametrize("reader", ["show", "stats", "export"])
    def test_memory_is_bounded_by_one_document(self, reader, tmp_path):
        small, large = big_trace(2, 1000), big_trace(8, 1000)

        def read(pieces):
            if reader == "show":
                return lambda: list(
                    viewer.render(
                        viewer.build_tree(iter(pieces), "trc_T", fold=True, keep_locals=False, max_depth=3)
                    )
                )
            if reader == "stats":
                return lambda: stats.collect(iter(pieces))
            return lambda: export.write_chrome_trace(lambda: iter(pieces), "trc_T", tmp_path / "out.json")

        # Four times the documents may not cost four times the memory (one document is ~115 KB).
        assert self.peak(read(large)) < 1.5 * self.peak(read(small)) + 250_000

    @pytest.mark.parametrize("reader", ["show", "stats", "export"])
    def test_a_stored_document_is_read_as_it_is_decompressed(self, reader, tmp_path):
        from quor import db

        [piece] = big_trace(1, 20_000)  # about 2 MB, stored compressed
        db.save_trace_in_sqlite(tmp_path / "t.sqlite", "trc_T", timeout=5, msgpack=piece)

        def documents():
            return db.iter_document_streams(tmp_path / "t.sqlite", "trc_T")

        if reader == "show":
            action = lambda: list(viewer.render(viewer.build_tree(documents(), "trc_T", fold=True)))  # noqa: E731
        elif reader == "stats":
            action = lambda: stats.collect(documents())  # noqa: E731
        else:
            action = lambda: export.write_chrome_trace(documents, "trc_T", tmp_path / "out.json")  # noqa: E731
        # The records are all read, and the document is never held whole.
        assert self.peak(action) < len(piece) / 2
        from_bytes = {
            "show": lambda: list(viewer.render(viewer.build_tree([piece], "trc_T", fold=True))),
            "stats": lambda: stats.render(stats.collect([piece]), "trc_T", 10),
            "export": lambda: export.write_chrome_trace(lambda: [piece], "trc_T", tmp_path / "bytes.json"),
        }[reader]
        if reader == "show":
            assert action()[1:] == from_bytes()[1:]
        elif reader == "stats":
            assert list(stats.render(action(), "trc_T", 10)) == list(from_bytes())
        else:
            assert action() == from_bytes()
            assert (tmp_path / "out.json").read_bytes() == (tmp_path / "bytes.json").read_bytes()

    @pytest.mark.parametrize("stored", [False, True], ids=["bytes", "stream"])
    def test_a_document_cut_inside_its_records_is_an_error_not_a_shorter_trace(self, stored, tmp_path):
        from quor import db

        [piece] = big_trace(1, 50)
        cut = piece[: len(piece) // 2]
        documents: list[Any] = [cut]
        if stored:
            db.save_trace_in_sqlite(tmp_path / "t.sqlite", "trc_T", timeout=5, msgpack=cut)
            documents = list(db.iter_document_streams(tmp_path / "t.sqlite", "trc_T"))
        with pytest.raises(viewer.TraceFormatError):
            list(viewer.iter_records(documents))

    def test_stats_count_time_and_exceptions_per_function(self):
        collected = stats.collect(big_trace(2, 100), slowest=3)
        by_name = {function.name: function for function in collected.functions}
        add, main = by_name["m.Vec.add"], by_name["m.main"]
        assert (add.calls, add.raised, main.calls) == (200, 100, 1)
        assert add.total == pytest.approx(1.0) and add.own == pytest.approx(1.0)
        assert main.total == pytest.approx(2.0) and main.own == pytest.approx(1.0)
        assert [call.name for call in collected.slowest] == ["m.main", "m.Vec.add", "m.Vec.add"]
        text = "\n".join(stats.render(collected, "trc_T", top=1))
        assert "m.main" in text and "1 more functions" in text and "Slowest calls" in text

    def test_export_streams_calls_with_parents_first_and_exceptions_marked(self, tmp_path):
        output = tmp_path / "out.json"
        count = export.write_chrome_trace(lambda: iter(big_trace(2, 3)), "trc_T", output)
        events = json.loads(output.read_text(encoding="utf-8"))["traceEvents"]
        slices = [e for e in events if e["ph"] == "X"]
        assert count == len(events) and len(slices) == 7 and slices[0]["name"] == "m.main"
        assert all(
            slices[0]["ts"] <= e["ts"] and e["ts"] + e["dur"] <= slices[0]["ts"] + slices[0]["dur"]
            for e in slices
        )
        raised = [e["args"]["arguments"]["n"] for e in slices if e["args"].get("exception") == "raised"]
        assert sorted(raised) == ["0", "1", "2"] and all(
            e["cname"] == "terrible" for e in slices if "exception" in e["args"]
        )


RECORDED = """
    import threading

    class Vec:
        def __init__(self, x):
            self.x = x

        def add(self, other):
            return Vec(self.x + other.x)

    def numbers(n):
        for i in range(n):
            yield (i, [i], {i})

    def parse(text):
        return int(text)

    def checked(text):
        try:
            return parse(text)
        except ValueError:
            return None

    def marked(tag):
        return tag

    def worker(n):
        total = Vec(0)
        for _ in range(n):
            total = total.add(Vec(1))
        return total.x

    def run():
        marked("start")
        thread = threading.Thread(target=worker, args=(5,), name="helper")
        thread.start()
        thread.join()
        values = [value for value in numbers(4)]
        results = [checked(text) for text in ("1", "x", "3", "y")]
        worker(6)
        marked("end")
        return values, results
    """


def exported(documents: Callable[[], list[Any]], native: bool) -> Any:
    import tempfile
    from pathlib import Path

    with tempfile.TemporaryDirectory() as directory:
        output = Path(directory) / "out.json"
        count = export.write_chrome_trace(documents, "trc_T", output, native=native)
        return count, json.loads(output.read_text(encoding="utf-8")), output.read_bytes()


def fields_document(records: list[Any], **packing: Any) -> bytes:
    """A document whose records may be anything, packed as given."""
    return msgpack.packb(
        {"frames_of_interest": records, "frames": {}, "main_thread_id": 1, "timestamp": 0.0}, **packing
    )


class TestReadingByFields:
    """The readers walk a trace by each record's fields, read from its bytes by the extension;
    what they show is what decoding every record whole gives."""

    @pytest.fixture
    def recorded(self, write_module, host_profiler) -> bytes:
        import threading

        module = write_module(RECORDED)
        plugin = {
            "co_names": ["marked"],
            "path_fragment": "quor_fixture",
            "call_type": "enter",
            "return_type": "leave",
        }
        host = host_profiler({"threading": True, "builtin_plugins": [], "plugins": [plugin]})
        _quor.register_profiler(host)
        try:
            module.run()
        finally:
            _quor.register_noop_profiler()
            threading.setprofile(None)  # type: ignore[arg-type]
        return host.native_profiler.build_trace()

    @staticmethod
    def outputs(documents: Callable[[], list[Any]], native: bool) -> dict[str, Any]:
        def tree(**options: Any) -> list[str]:
            built = viewer.build_tree(documents(), "trc_T", native=native, **options)
            return list(viewer.render(built, show_locals=True, expand_imports=True))

        return {
            "fields": list(viewer.iter_fields(documents(), raw=False, native=native)),
            "show": tree(),
            "show folded": tree(fold=True, keep_locals=False),
            "show --depth 2": tree(fold=True, max_depth=2),
            "show within a budget": tree(max_calls=7),
            "stats": list(stats.render(stats.collect(documents(), native=native), "trc_T", 50)),
            "export": exported(documents, native),
        }

    @pytest.mark.parametrize("read_size", [5, 1 << 18], ids=["read 5 bytes at a time", "read whole"])
    def test_a_recorded_trace_reads_the_same_either_way(self, recorded, read_size, monkeypatch):
        import io

        expected = self.outputs(lambda: [recorded], native=False)
        shown = "\n".join(expected["show"])
        # The trace holds what the readers must get right: threads, exceptions, resumptions,
        # plugin events, runs of the same call.
        assert "Thread helper" in shown and "✗" in shown and "resumed" in shown and "● enter" in shown
        assert "×" in "\n".join(expected["show folded"])
        monkeypatch.setattr(viewer, "_READ_SIZE", read_size)
        assert self.outputs(lambda: [io.BytesIO(recorded)], native=True) == expected
        twice = self.outputs(lambda: [recorded, io.BytesIO(recorded)], native=True)
        assert twice == self.outputs(lambda: [recorded, recorded], native=False)

    @pytest.mark.parametrize(
        "records, packing",
        [
            pytest.param(
                [{"type": "frame", "event": "call", "path": ["m.py", 1]}], {}, id="container as path"
            ),
            pytest.param(
                [{"type": "frame", "event": "call", "frame_id": b"\x01"}], {}, id="bytes as frame id"
            ),
            pytest.param(
                [{"type": "frame", "locals": {1: "a", 2.5: "b", None: "c"}}],
                {},
                id="locals not named by text",
            ),
            pytest.param(
                [{"type": "frame", "locals": [1, {"a": 2}]}, {}], {}, id="locals not a map, empty record"
            ),
            pytest.param([7, "text", None, [1, 2], {"type": "frame"}], {}, id="records not maps"),
            pytest.param([{1: "x", "type": "frame"}], {}, id="key not text"),
            pytest.param(
                [
                    {
                        "type": "frame",
                        "event": "call",
                        "timestamp": 1.5,
                        "thread_native_id": -3,
                        "frame_id": 2**64 - 1,
                    }
                ],
                {"use_single_float": True},
                id="float 32, negative and big integers",
            ),
            pytest.param(
                [
                    {"type": "frame", "user_code_call_site": [1, 2]},
                    {"type": "frame", "user_code_call_site": {"line_number": 3}},
                    {"type": "frame", "user_code_call_site": {"call_frame_id": "frm_1", "other": {"a": [1]}}},
                    {"type": "frame", "user_code_call_site": {"call_frame_id": [1]}},
                ],
                {},
                id="call sites",
            ),
            pytest.param(
                [{"type": "frame", "path": "m.py:1", "path ": 1, "qualname": "caf\u00e9"}],
                {},
                id="text beyond ASCII",
            ),
            pytest.param(
                [{"type": "frame", "arg": msgpack.ExtType(5, b"abc"), "qualname": "a" * 300, "locals": {}}],
                {},
                id="ext value, long text",
            ),
        ],
    )
    def test_unusual_records_read_as_decoding_reads_them(self, records, packing):
        document = fields_document(records, **packing)
        native = list(viewer.iter_fields([document]))
        decoded = list(viewer.iter_fields([document], native=False))
        assert [fields[: viewer.F_RAW] for fields in native] == [fields[: viewer.F_RAW] for fields in decoded]
        assert [viewer.decode_record(fields[viewer.F_RAW]) for fields in native] == [
            record
            for record in msgpack.unpackb(document, strict_map_key=False)["frames_of_interest"]
            if type(record) is dict
        ]

    @pytest.mark.parametrize("native", [True, False], ids=["native", "decoded"])
    @pytest.mark.parametrize(
        "damage", ["cut", "cut in the head", "bad byte", "not a map", "records not an array"]
    )
    def test_a_damaged_document_is_an_error_either_way(self, damage, native):
        piece = document(calls("Vec.add", 20, 1.0))
        records_at = piece.index(b"frames_of_interest") + len(b"frames_of_interest")
        damaged = {
            "cut": piece[: len(piece) * 2 // 3],
            "cut in the head": piece[:10],
            # The first record's own first byte (after the array's 3-byte header).
            "bad byte": piece[: records_at + 3] + b"\xc1" + piece[records_at + 4 :],
            "not a map": msgpack.packb([1, 2]),
            "records not an array": msgpack.packb({"frames_of_interest": 5}),
        }[damage]
        for reader in (
            lambda: viewer.build_tree([damaged], "trc_T", native=native),
            lambda: stats.collect([damaged], native=native),
        ):
            with pytest.raises(viewer.TraceFormatError):
                reader()

    @given(
        changes=st.lists(st.tuples(st.integers(0, 10**6), st.integers(0, 255)), min_size=1, max_size=4),
        cut=st.integers(0, 10**6),
    )
    @settings(max_examples=300, deadline=None)
    def test_damaged_bytes_read_or_fail_clearly(self, changes, cut):
        piece = bytearray(document(calls("Vec.add", 3, 1.0, raised=True)))
        for at, byte in changes:
            piece[at % len(piece)] = byte
        damaged = bytes(piece[: len(piece) - cut % 40])
        for limit in (None, 20):
            try:
                for _ in viewer.iter_field_batches([damaged], limit=limit):
                    pass
            except viewer.TraceFormatError:
                pass

    @pytest.mark.parametrize(
        "arguments, message",
        [
            ((b"\x90", 2, 1, False, print, None), "past the end"),
            ((b"\x90", -1, 1, False, print, None), "negative"),
            ((b"\x90", 0, -1, False, print, None), "negative"),
            ((b"\xc1", 0, 1, False, print, None), "malformed"),
            ((b"\x90", 0, 1, False, print, -1), "negative"),
        ],
    )
    def test_the_scanner_refuses_what_it_cannot_read(self, arguments, message):
        with pytest.raises(ValueError, match=message):
            _quor.scan_records(*arguments)
        if arguments[5] is None:  # the buffer, position or count is what is wrong
            with pytest.raises(ValueError, match=message):
                _quor.skip_values(*arguments[:3])

    def test_the_scanner_stops_before_a_record_the_buffer_holds_in_part(self):
        whole = msgpack.packb({"type": "frame", "frame_id": "frm_1"})
        buffer = whole + whole[:-1]
        items, position, passed = _quor.scan_records(buffer, 0, 2, True, print, None)
        assert (len(items), position, passed) == (1, len(whole), 1)
        assert items[0][viewer.F_FRAME_ID] == "frm_1" and items[0][viewer.F_RAW] == whole
        # Skipping goes as far as whole values go: to the last text, cut by one byte ("frm_1").
        assert _quor.skip_values(buffer, 0, 2) == (len(buffer) - 5, 1)


# Records as the export's writer meets them, with what its clamping, matching and numbers must
# get right: times of any kind (ints, halves of a thousandth, huge, NaN, missing), returns without
# calls, calls left open, exceptions, plugin events, module bodies, threads sharing a native id.
writer_timestamps = st.one_of(
    st.floats(min_value=-1.0, max_value=10.0),
    st.integers(0, 10).map(lambda n: n * 0.0625e-3 + 0.5e-9),  # near half of a thousandth of a µs
    st.sampled_from([None, 3, True, 1e7, 2.5e12, float("nan"), float("inf"), -0.0, 1e-10]),
)
writer_records = st.lists(
    st.one_of(
        st.builds(
            lambda event, frame, ts, thread, co_name, value: {
                "type": "frame",
                "event": event,
                "frame_id": frame,
                "timestamp": ts,
                "qualname": "" if co_name == "f" else f"m.{co_name}",
                "co_name": co_name,
                "path": "m.py:1",
                "thread": thread[1],
                "thread_native_id": thread[0],
                "locals": {"x": value, "s": 'a"b\n\u00e9'} if event == "call" else {},
                "arg": value,
            },
            st.sampled_from(["call", "call", "return"]),
            st.sampled_from(["frm_1", "frm_2", "frm_3", None, 4]),
            writer_timestamps,
            st.sampled_from(
                [(1, "MainThread"), (2, "helper"), (1, "later"), (None, "nameless"), (True, "odd")]
            ),
            st.sampled_from(["f", "g", "<module>"]),
            st.one_of(
                st.integers(-(2**63), 2**64 - 1), st.text(max_size=3), st.lists(st.integers(0, 9), max_size=2)
            ),
        ),
        st.builds(
            lambda frame, ts, detail: {
                "type": "exception",
                "frame_id": frame,
                "timestamp": ts,
                "thread": "MainThread",
                "thread_native_id": 1,
                **detail,
            },
            st.sampled_from(["frm_1", "frm_2", 4]),
            writer_timestamps,
            st.sampled_from([{}, {"exception_type": "builtins.ValueError", "exception_args": ["x"]}]),
        ),
        st.builds(
            lambda ts, thread: {
                "type": "enter",
                "subtype": "test",
                "name": "t",
                "timestamp": ts,
                "thread": thread,
            },
            writer_timestamps,
            st.sampled_from(["MainThread", "helper"]),
        ),
    ),
    max_size=25,
)


class TestExportWriter:
    """The extension writes the export's events as the records are scanned, taking the same steps
    as the Python writer that the decoding path uses: the two files are the same bytes."""

    @given(records=writer_records, origin=st.sampled_from([0.0, 0.5]))
    @settings(max_examples=300, deadline=None)
    def test_any_records_export_as_the_python_writer_exports_them(self, records, origin):
        piece = msgpack.packb(
            {"frames_of_interest": records, "frames": {}, "main_thread_id": 1, "timestamp": origin}
        )
        native = exported(lambda: [piece], native=True)
        assert native == exported(lambda: [piece], native=False)

    def test_the_lines_come_back_a_buffer_at_a_time_and_the_rest_at_the_end(self):
        call = msgpack.packb(record("call", "f", "frm_1", 1.0, locals={"n": 1}))
        ret = msgpack.packb(record("return", "f", "frm_1", 2.5, arg=[1, 2]))
        writer = _quor.export_writer(0.0, 200, **{**EXPORT_HOOKS, "thread": lambda native_id, name: (0, "7")})
        buffer = call + ret + call + call[:-1]  # the last call is cut
        first, position, passed, events = _quor.export_records(writer, buffer, 0, 4)
        # The return's span is written once the next record shows it was not left by an exception.
        assert (position, passed, events) == (len(call + ret + call), 3, 1)
        rest, events = _quor.export_finish(writer)
        assert events == 1
        assert [json.loads(line) for line in (first + rest).splitlines()] == [
            {
                "ph": "X", "pid": 1, "tid": 7, "name": "m.f", "cat": "call", "ts": 1e6, "dur": 1500000.0,
                "args": {"path": "m.py:1", "frame_id": "frm_1", "arguments": {"n": "1"}, "return": "[1, 2]"},
            },
            {
                "ph": "X", "pid": 1, "tid": 7, "name": "m.f", "cat": "call", "ts": 2.5e6, "dur": 0.0,
                "args": {"path": "m.py:1", "frame_id": "frm_1", "arguments": {"n": "1"}, "unfinished": True},
            },
        ]  # fmt: skip

    @pytest.mark.parametrize(
        "call, error",
        [
            (lambda: _quor.export_records(object(), b"\x90", 0, 1), ValueError),
            (lambda: _quor.export_finish("writer"), ValueError),
            (lambda: _quor.export_writer(0.0, 200, *([len] * 5), unusual=3), TypeError),
            (lambda: _quor.export_writer(0.0, -1, *([len] * 6)), ValueError),
            (lambda: _quor.export_records(_quor.export_writer(0, 9, *[len] * 6), b"\xc1", 0, 1), ValueError),
            (lambda: export_with_hook("thread", lambda native_id, name: (5, "1")), ValueError),
            (lambda: export_with_hook("thread", lambda native_id, name: 0), TypeError),
            (lambda: export_with_hook("thread", lambda native_id, name: 1 / 0), ZeroDivisionError),
        ],
        ids=["not a writer", "finish not a writer", "hook not callable", "negative limit", "malformed",
             "unknown thread index", "thread hook gives no pair", "hook raises"],
    )  # fmt: skip
    def test_misuse_and_failing_hooks_are_python_errors(self, call, error):
        with pytest.raises(error):
            call()


# The export writer's callables, each answering the plainest way.
EXPORT_HOOKS: dict[str, Callable[..., Any]] = {
    "thread": lambda native_id, name: (0, "1"),
    "micros": lambda value: None,
    "exception": lambda raw: "raised",
    "plugin": lambda kind, raw: (str(kind), "{}"),
    "returned": lambda fields, text: ("f (return)", "{}"),
    "unusual": lambda data: None,
}


def export_with_hook(name: str, hook: Callable[..., Any]) -> Any:
    writer = _quor.export_writer(0.0, 200, **{**EXPORT_HOOKS, name: hook})
    return _quor.export_records(writer, msgpack.packb(record("call", "f", "frm_1", 1.0)), 0, 1)


MARKER_KEYS = ["__type__", "__more__", "__cycle__", "__deep__", "repr", "id", "value", "length", "items"]
TYPE_NAMES = ["tuple", "set", "frozenset", "m.MySet", "int", "list", "dict", "m.Point", "caf\u00e9.Ünïcode"]

scalars = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(min_value=-(2**63), max_value=2**64 - 1),
    st.floats(allow_nan=True, allow_infinity=True),
    st.text(max_size=12),
    st.binary(max_size=8),
    st.sampled_from(TYPE_NAMES + MARKER_KEYS),
)
# Maps shaped like the serialiser's markers, with any values where the markers have theirs.
values = st.recursive(
    scalars,
    lambda inner: st.one_of(
        st.lists(inner, max_size=4),
        st.dictionaries(
            st.one_of(st.sampled_from(MARKER_KEYS), st.text(max_size=4), st.integers(-3, 3)),
            inner,
            max_size=4,
        ),
        st.fixed_dictionaries(
            {"__type__": st.sampled_from(TYPE_NAMES)}, optional={key: inner for key in MARKER_KEYS[1:]}
        ),
        st.fixed_dictionaries({"__more__": st.integers(0, 9)}),
    ),
    max_leaves=12,
)


def nested(depth: int) -> Any:
    value: Any = 1
    for _ in range(depth):
        value = [value]
    return value


class TestTextsOfValues:
    """The export shows each call's arguments and return value as text; the extension writes
    them from the record's bytes exactly as `viewer.format_value` does from the decoded value
    (the arguments as the JSON object the export writes)."""

    @staticmethod
    def texts(record: dict[str, Any], limit: int) -> tuple[Any, Any]:
        def unusual(data: bytes) -> Any:
            return viewer.fields_of(msgpack.unpackb(data, strict_map_key=False), None, limit)

        data = msgpack.packb(record)
        [native], _, _ = _quor.scan_records(data, 0, 1, False, unusual, limit)
        decoded = viewer.fields_of(msgpack.unpackb(data, strict_map_key=False), None, limit)
        assert native[viewer.F_ARGUMENTS :] == decoded[viewer.F_ARGUMENTS :]
        return native[viewer.F_ARGUMENTS :]

    @given(value=values, limit=st.sampled_from([0, 1, 8, 200]))
    @settings(max_examples=400, deadline=None)
    def test_any_value(self, value, limit):
        self.texts({"type": "frame", "event": "call", "locals": {"v": value, "w": [value], 1: value}}, limit)
        self.texts({"type": "frame", "event": "return", "arg": value}, limit)
        self.texts({"type": "frame", "event": "call", "locals": {"1": value, 1: [value]}}, limit)

    class Point:
        def __init__(self) -> None:
            self.x, self.y = 1, "two"

    @pytest.mark.parametrize(
        "value",
        [
            pytest.param(value, id=name)
            for name, value in {
                "int beyond 64 bits": 2**80,
                "float": -0.0,
                "text with quotes": 'it\'s "x"\n\x00\u2028',
                "bytes": b"\x00'\"" * 30,
                "list cut": list(range(150)),
                "tuples": ((), (1,), (1, 2), tuple(range(150))),
                "sets": ({1, 2}, frozenset(), set(), frozenset({"a"})),
                "dict with text and int keys": {"a": 1, 2: [3], "b": {"c": None}},
                "named tuple": __import__("collections").namedtuple("P", "x y")(1, (2,)),
                "object": Point(),
                "class": Point,
                "function": len,
                "cycle": (lambda x: (x.append(x), x)[1])([1]),
                "deep": nested(30),
                "module": msgpack,
            }.items()
        ],
    )
    @pytest.mark.parametrize("limit", [3, 200])
    def test_what_the_serialiser_writes(self, value, limit):
        from quor.serialize import dump_msgpack

        stored = msgpack.unpackb(dump_msgpack(value), strict_map_key=False)
        shown = viewer.format_value(stored, limit)
        call = self.texts({"type": "frame", "event": "call", "locals": {"v": stored}}, limit)
        assert call == (json.dumps({"v": shown}, ensure_ascii=False, separators=(",", ":")), None)
        assert self.texts({"type": "frame", "event": "return", "arg": stored}, limit) == (None, shown)
