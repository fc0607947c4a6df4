"""What one kept call or return event becomes: the frame record, its identifiers, call site,
source position, locals, thread identity, and what happens when a step of it fails."""

from __future__ import annotations

import collections
import logging
import os
import sys
import time
from pathlib import Path
from typing import Any

import msgpack
import pytest
from conftest import FRAME_RECORD_KEYS, decode_document, frame_records, raw_records, run_python, trace_call

import quor.serialize
from quor import _quor

CROCKFORD = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"


def events(records: list[dict[str, Any]]) -> list[tuple[str, str]]:
    return [(record["event"], record["co_name"]) for record in records]


def assert_well_nested(records: list[dict[str, Any]]) -> None:
    """Every return carries its call's frame id, and every record's call site is the recorded
    frame it runs under (none for the outermost)."""
    stack: list[str] = []
    for record in records:
        if record["event"] == "return":
            assert stack.pop() == record["frame_id"], record
        site = record["user_code_call_site"]
        assert (site["call_frame_id"] if site else None) == (stack[-1] if stack else None), record
        if record["event"] == "call":
            stack.append(record["frame_id"])
    assert stack == []


def ulid_milliseconds(identifier: str) -> int:
    value = 0
    for character in identifier[4:14]:
        value = value * 32 + CROCKFORD.index(character)
    return value


def quor_warnings(caplog: pytest.LogCaptureFixture) -> list[logging.LogRecord]:
    return [record for record in caplog.records if record.name == "quor"]


@pytest.fixture
def refuse_poison(monkeypatch):
    """Make the host serialiser raise for any instance of a class named Poison, and for any dict
    holding "poison" but not "done" (a function's locals at its call, not at its return)."""
    original = quor.serialize.dump_msgpack

    def dump(value: Any) -> bytes:
        if type(value).__name__ == "Poison" or (
            isinstance(value, dict) and "poison" in value and "done" not in value
        ):
            raise RuntimeError("cannot serialise this value")
        return original(value)

    monkeypatch.setattr(quor.serialize, "dump_msgpack", dump)


class TestCallAndReturn:
    def test_pair_shares_a_fresh_frame_id(self, host_profiler, write_module):
        module = write_module(
            """
            def double(x):
                return x * 2
            """
        )
        before = int(time.time() * 1000)
        document = trace_call(host_profiler(), lambda: module.double(21))
        after = int(time.time() * 1000)
        call, ret = frame_records(document, path_part=module.__name__)
        assert (call["event"], call["arg"], call["locals"]) == ("call", None, {"x": 21})
        assert (ret["event"], ret["arg"], ret["locals"]) == ("return", 42, {"x": 21})
        identifier = call["frame_id"]
        assert ret["frame_id"] == identifier
        assert len(identifier) == 30 and identifier.startswith("frm_")
        assert set(identifier[4:]) <= set(CROCKFORD)
        assert identifier[4] in "01234567"
        assert before <= ulid_milliseconds(identifier) <= after
        assert call["type"] == ret["type"] == "frame"
        assert before / 1000 - 1 <= call["timestamp"] <= ret["timestamp"] <= after / 1000 + 1

    def test_every_call_gets_its_own_id(self, host_profiler, write_module):
        module = write_module(
            """
            def one():
                return 1
            """
        )
        document = trace_call(host_profiler(), lambda: [module.one() for _ in range(50)])
        ids = [record["frame_id"] for record in frame_records(document, path_part=module.__name__)]
        assert len(ids) == 100 and len(set(ids)) == 50
        assert ids[0::2] == ids[1::2]
        # A thread's ids made within one millisecond ascend (ULID monotonic generation).
        calls = ids[0::2]
        same_millisecond = [
            (first, second)
            for first, second in zip(calls, calls[1:])
            if ulid_milliseconds(first) == ulid_milliseconds(second)
        ]
        assert same_millisecond and all(first < second for first, second in same_millisecond)

    @pytest.mark.parametrize("line_tracer", [False, True], ids=["plain", "under a line tracer"])
    def test_lines_of_many_call_sites_and_returns(self, host_profiler, write_module, line_tracer):
        """Each record's line is the line its frame is at, and each call site's the line of the
        call: a caller with more call sites than a code object keeps lines for, each run twice so
        that the second run finds them remembered, calling a function that returns from as many
        lines."""
        count = 40
        returns = "".join(f"    if n == {i}:\n        return {i}  # return {i}\n" for i in range(count))
        calls = "".join(f"        total += pick({i})  # site {i}\n" for i in range(count))
        caller = f"def caller():\n    total = 0\n    for _ in range(2):\n{calls}    return total\n"
        module = write_module(f"def pick(n):\n{returns}\n\n{caller}")
        lines = Path(module.__file__).read_text().splitlines()

        def line_of(marker: str) -> int:
            return next(number for number, text in enumerate(lines, 1) if text.endswith(marker))

        def run() -> None:
            if not line_tracer:
                module.caller()
                return

            def tracer(frame: Any, event: str, arg: Any) -> Any:
                return tracer

            sys.settrace(tracer)
            try:
                module.caller()
            finally:
                sys.settrace(None)

        document = trace_call(host_profiler(), run)
        records = frame_records(document, path_part=module.__name__)
        picks = [record for record in records if record["co_name"] == "pick"]
        assert len(picks) == 4 * count
        for index, record in enumerate(picks):
            n = (index // 2) % count
            expected = line_of("def pick(n):") if record["event"] == "call" else line_of(f"# return {n}")
            assert int(record["path"].rsplit(":", 1)[1]) == expected, record
            assert record["user_code_call_site"]["line_number"] == line_of(f"# site {n}"), record
        returned = [
            record for record in records if record["co_name"] == "caller" and record["event"] == "return"
        ]
        assert int(returned[0]["path"].rsplit(":", 1)[1]) == line_of("    return total")

    def test_lines_far_below_the_first_line(self, host_profiler, write_module):
        """A line more than 32,767 lines below its function's first line, and a call site as far
        below its caller's, are still the lines of the frames, at every event."""
        gap = "\n" * 40_000
        module = write_module(
            f"def far(n):{gap}\n    return n + 1\n\n\ndef caller():\n    total = 0{gap}\n"
            "    for n in range(3):\n        total += far(n)\n    return total\n"
        )
        lines = Path(module.__file__).read_text().splitlines()
        far_return = lines.index("    return n + 1") + 1
        site = lines.index("        total += far(n)") + 1
        document = trace_call(host_profiler(), module.caller)
        records = [r for r in frame_records(document, path_part=module.__name__) if r["co_name"] == "far"]
        assert [int(r["path"].rsplit(":", 1)[1]) for r in records] == [1, far_return] * 3
        assert {r["user_code_call_site"]["line_number"] for r in records} == {site}

    def test_nested_call_site_is_callers_id_and_current_line(self, host_profiler, write_module):
        module = write_module(
            """
            def inner(x):
                return x + 1

            def outer():
                a = inner(1)
                b = inner(a)
                return b
            """
        )
        document = trace_call(host_profiler(), module.outer)
        records = frame_records(document, path_part=module.__name__)
        assert events(records) == [
            ("call", "outer"),
            ("call", "inner"),
            ("return", "inner"),
            ("call", "inner"),
            ("return", "inner"),
            ("return", "outer"),
        ]
        outer_id = records[0]["frame_id"]
        sites = [record["user_code_call_site"] for record in records]
        # outer's own caller (this test) was never recorded: no call site for outer.
        assert sites[0] is None and sites[5] is None
        assert sites[1] == sites[2] == {"call_frame_id": outer_id, "line_number": 6}
        assert sites[3] == sites[4] == {"call_frame_id": outer_id, "line_number": 7}
        assert list(sites[1]) == ["call_frame_id", "line_number"]

    def test_call_site_skips_frames_that_are_not_recorded(self, host_profiler, write_module, tmp_path):
        library = tmp_path / "lib" / "python3.11" / "helper.py"
        library.parent.mkdir(parents=True)
        library.write_text("def call(function):\n    return function()\n", encoding="utf-8")
        helper: dict[str, Any] = {"__name__": "helper"}
        exec(compile(library.read_text(), str(library), "exec"), helper)
        module = write_module(
            """
            def inner():
                return 1

            def outer(call):
                return call(inner)
            """
        )
        document = trace_call(host_profiler(), lambda: module.outer(helper["call"]))
        records = frame_records(document, path_part=module.__name__)
        assert events(records) == [
            ("call", "outer"),
            ("call", "inner"),
            ("return", "inner"),
            ("return", "outer"),
        ]
        site = {"call_frame_id": records[0]["frame_id"], "line_number": 6}
        assert records[1]["user_code_call_site"] == records[2]["user_code_call_site"] == site

    def test_return_whose_call_was_not_seen(self, host_profiler, write_module):
        module = write_module(
            """
            from quor import _quor

            def start(host):
                _quor.register_profiler(host)
                return "started"
            """
        )
        host = host_profiler()
        try:
            module.start(host)
        finally:
            _quor.register_noop_profiler()
        (ret,) = frame_records(decode_document(host.native_profiler.build_trace()), path_part=module.__name__)
        assert (ret["event"], ret["co_name"], ret["arg"]) == ("return", "start", "started")
        assert ret["frame_id"] is None
        assert ret["user_code_call_site"] is None

    def test_frame_left_by_an_exception_returns_none(self, host_profiler, write_module):
        module = write_module(
            """
            def fail():
                raise ValueError("expected")

            def guard():
                try:
                    fail()
                except ValueError:
                    return "caught"
            """
        )
        document = trace_call(host_profiler(), module.guard)
        records = frame_records(document, path_part=module.__name__)
        assert events(records) == [
            ("call", "guard"),
            ("call", "fail"),
            ("return", "fail"),
            ("return", "guard"),
        ]
        assert [record["arg"] for record in records] == [None, None, None, "caught"]
        assert records[2]["frame_id"] == records[1]["frame_id"]

    def test_generator_resumptions_get_new_ids(self, host_profiler, write_module):
        module = write_module(
            """
            def numbers():
                yield 1
                yield 2
            """
        )
        document = trace_call(host_profiler(), lambda: list(module.numbers()))
        records = frame_records(document, path_part=module.__name__)
        assert [(r["event"], r["arg"]) for r in records] == [
            ("call", None),
            ("return", 1),
            ("call", None),
            ("return", 2),
            ("call", None),
            ("return", None),
        ]
        calls, returns = records[0::2], records[1::2]
        assert len({record["frame_id"] for record in calls}) == 3
        assert [r["frame_id"] for r in returns] == [r["frame_id"] for r in calls]

    def test_coroutine_suspensions_and_resumptions(self, host_profiler, write_module):
        module = write_module(
            """
            class Pause:
                def __await__(self):
                    return (yield "paused")

            async def work():
                got = await Pause()
                return got * 2
            """
        )

        def drive() -> None:
            coroutine = module.work()
            assert coroutine.send(None) == "paused"
            with pytest.raises(StopIteration):
                coroutine.send(21)

        document = trace_call(host_profiler(), drive)
        records = [r for r in frame_records(document, path_part=module.__name__) if r["co_name"] == "work"]
        assert [(r["event"], r["arg"]) for r in records] == [
            ("call", None),
            ("return", "paused"),
            ("call", None),
            ("return", 42),
        ]
        assert (
            records[0]["frame_id"]
            == records[1]["frame_id"]
            != records[2]["frame_id"]
            == records[3]["frame_id"]
        )


class TestLocals:
    def test_module_body_loses_builtins_only_in_the_record(self, host_profiler, write_module):
        loaded: list[Any] = []
        document = trace_call(
            host_profiler(), lambda: loaded.append(write_module("VALUE = 7\n", name="body_mod"))
        )
        (module,) = loaded
        records = frame_records(document, path_part="body_mod")
        assert events(records) == [("call", "<module>"), ("return", "<module>")]
        assert records[1]["locals"]["VALUE"] == 7
        assert records[1]["locals"]["__name__"] == "body_mod"
        assert all("__builtins__" not in record["locals"] for record in records)
        assert "__builtins__" in vars(module)

    def test_local_named_builtins_is_left_out(self, host_profiler, write_module):
        module = write_module(
            """
            def shadow(__builtins__, other):
                return __builtins__
            """
        )
        document = trace_call(host_profiler(), lambda: module.shadow(5, 6))
        records = frame_records(document, path_part=module.__name__)
        assert [record["locals"] for record in records] == [{"other": 6}, {"other": 6}]
        assert records[1]["arg"] == 5  # the function itself still saw its local

    @pytest.mark.parametrize(
        "body",
        [
            pytest.param("x = 1; y = 'two'", id="a few plain values"),
            pytest.param("; ".join(f"v{i} = {i}" for i in range(70)), id="more variables than are gathered"),
            pytest.param("; ".join(f"v{i} = {i}" for i in range(101)), id="past the item limit"),
            pytest.param(
                "__more__ = 0; " + "; ".join(f"v{i} = {i}" for i in range(101)),
                id="a variable named as the marker",
            ),
            pytest.param(
                "big = 2 ** 70; text = 'x' * 1001; kind = type('Fresh', (), {})()",
                id="values for the converter",
            ),
            pytest.param(
                "me = [1]; me.append(me); pair = (me, {1: me}); deep = [[[[[[[[1]]]]]]]]",
                id="containers holding themselves",
            ),
        ],
    )
    def test_a_functions_variables_are_written_as_their_dict(self, host_profiler, write_module, body):
        # A function's variables go straight from the frame to the native dumper; the bytes are
        # those of the dict of the same entries (here the return value: `locals()` at the end).
        module = write_module(f"def variables():\n    {body}\n    return locals()\n")
        document = trace_call(host_profiler(), module.variables)
        (returned,) = [
            record
            for record in frame_records(document, path_part=module.__name__)
            if record["event"] == "return"
        ]
        assert returned["locals"] == returned["arg"]
        assert len(returned["locals"]) > 1

    def test_dict_subclass_lookup_methods_are_not_called(self, host_profiler, monkeypatch, tmp_path):
        class Strict(dict):
            def __getitem__(self, key: str) -> Any:
                raise AssertionError("the profiler must not call __getitem__")

            def get(self, key: str, default: Any = None) -> Any:
                raise AssertionError("the profiler must not call get")

        seen: list[Any] = []
        original = quor.serialize.dump_msgpack
        monkeypatch.setattr(
            quor.serialize, "dump_msgpack", lambda value: (seen.append(value), original(value))[1]
        )
        local_names = Strict(__builtins__={}, a=1)
        code = compile("b = 2\n", str(tmp_path / "strict.py"), "exec")
        document = trace_call(host_profiler(), lambda: exec(code, {"__name__": "strict"}, local_names))
        records = frame_records(document, path_part="strict.py")
        assert [record["locals"] for record in records] == [{"a": 1}, {"a": 1, "b": 2}]
        # A plain copy was serialised; the mapping itself still holds "__builtins__".
        assert [type(value) for value in seen if isinstance(value, dict) and "a" in value] == [dict, dict]
        assert "__builtins__" in local_names

    def test_mapping_that_is_not_a_dict_is_serialised_as_it_is(self, host_profiler, monkeypatch, tmp_path):
        class Namespace(collections.UserDict):
            pass

        seen: list[Any] = []
        monkeypatch.setattr(quor.serialize, "dump_msgpack", lambda value: (seen.append(value), b"\xc0")[1])
        local_names = Namespace(__builtins__={}, a=1)
        code = compile("b = 2\n", str(tmp_path / "mapping.py"), "exec")
        document = trace_call(host_profiler(), lambda: exec(code, {"__name__": "mapping"}, local_names))
        assert len(frame_records(document, path_part="mapping.py")) == 2
        assert [value for value in seen if value is local_names] == [local_names, local_names]


@pytest.fixture
def project(tmp_path: Path) -> Path:
    root = tmp_path / "x" / "proj"
    (root / "app").mkdir(parents=True)
    (tmp_path / "x" / "projects").mkdir()
    return root


PATH_CASES = [
    # (working directory, file name, expected "path" without the line), {root} = tmp/x/proj
    pytest.param("{root}", "{root}/app/mod.py", "app/mod.py", id="inside"),
    pytest.param("{root}", "{root}/mod.py", "mod.py", id="directly-inside"),
    pytest.param("{root}", "{root}/../projects/mod.py", "../projects/mod.py", id="parent-reference-kept"),
    pytest.param("{root}/app", "{root}/mod.py", "{root}/mod.py", id="parent"),
    pytest.param("{root}", "{root}s/mod.py", "{root}s/mod.py", id="sibling-with-common-prefix"),
    pytest.param("{root}", "{root}.py", "{root}.py", id="file-beside-directory"),
    pytest.param("{root}", "{root}", "", id="file-name-is-the-directory"),
    pytest.param("{root}", "{root}//app//mod.py", "app//mod.py", id="doubled-separators"),
    pytest.param("{root}", "<stdin>", "<stdin>", id="pseudo-file"),
    pytest.param("{root}", "app/mod.py", "app/mod.py", id="relative-file-name"),
    pytest.param("/", "{root}/app/mod.py", "{root_no_slash}/app/mod.py", id="root-directory"),
]


@pytest.mark.parametrize(("cwd", "filename", "expected"), PATH_CASES)
def test_path_is_relative_to_the_working_directory(
    host_profiler, monkeypatch, project, cwd, filename, expected
):
    values = {"root": str(project), "root_no_slash": str(project).lstrip("/")}
    monkeypatch.chdir(cwd.format(**values))
    code = compile("def probe():\n    return 1\n", filename.format(**values), "exec")
    namespace: dict[str, Any] = {"__name__": "paths"}
    exec(code, namespace)
    document = trace_call(host_profiler(), namespace["probe"])
    records = [record for record in frame_records(document) if record["co_name"] == "probe"]
    assert [record["path"] for record in records] == [
        f"{expected.format(**values)}:1",
        f"{expected.format(**values)}:2",
    ]


def test_working_directory_is_read_for_every_record(host_profiler, monkeypatch, project):
    code = compile("def probe():\n    return 1\n", str(project / "app" / "mod.py"), "exec")
    namespace: dict[str, Any] = {"__name__": "paths"}
    exec(code, namespace)
    monkeypatch.chdir(project)

    def run() -> None:
        namespace["probe"]()
        os.chdir(project / "app")
        namespace["probe"]()

    document = trace_call(host_profiler(), run)
    records = [record for record in frame_records(document) if record["co_name"] == "probe"]
    assert [record["path"] for record in records] == ["app/mod.py:1", "app/mod.py:2", "mod.py:1", "mod.py:2"]


def test_unreadable_working_directory_leaves_the_file_name(host_profiler, write_module, tmp_path):
    module = write_module(
        """
        def probe():
            return 1
        """
    )
    gone = tmp_path / "gone"
    gone.mkdir()
    here = os.getcwd()
    os.chdir(gone)
    try:
        gone.rmdir()
        document = trace_call(host_profiler(), module.probe)
    finally:
        os.chdir(here)
    records = frame_records(document, path_part=module.__name__)
    assert [record["path"] for record in records] == [f"{module.__file__}:2", f"{module.__file__}:3"]


class TestSerialiserFailures:
    def test_failing_return_value_drops_only_that_event(
        self, host_profiler, write_module, refuse_poison, caplog
    ):
        module = write_module(
            """
            class Poison:
                pass

            def make():
                return Poison()

            def use():
                value = make()
                done = True
                return type(value).__name__
            """
        )
        results: list[str] = []
        document = trace_call(host_profiler(), lambda: results.append(module.use()))
        assert results == ["Poison"]  # the program is unaffected
        records = frame_records(document, path_part=module.__name__)
        assert events(records) == [("call", "use"), ("call", "make"), ("return", "use")]
        (warning,) = quor_warnings(caplog)
        assert warning.levelno == logging.WARNING
        assert warning.args[1:3] == ("make", "return")
        assert isinstance(warning.exc_info[1], RuntimeError)

    def test_failing_return_still_leaves_the_stack(self, host_profiler, write_module, refuse_poison, caplog):
        module = write_module(
            """
            class Poison:
                pass

            def make():
                return Poison()

            def after():
                return 2

            def caller():
                make()
                return after()
            """
        )
        document = trace_call(host_profiler(), module.caller)
        records = frame_records(document, path_part=module.__name__)
        assert events(records) == [
            ("call", "caller"),
            ("call", "make"),
            ("call", "after"),
            ("return", "after"),
            ("return", "caller"),
        ]
        caller_id = records[0]["frame_id"]
        # make's return failed, yet it left the stack: after's caller is caller, not make.
        assert records[2]["user_code_call_site"] == {"call_frame_id": caller_id, "line_number": 13}
        assert len(quor_warnings(caplog)) == 1

    def test_failed_call_does_not_pop_its_caller(self, host_profiler, write_module, refuse_poison, caplog):
        module = write_module(
            """
            def refused(poison):
                done = True
                return 1

            def after():
                return 2

            def caller():
                refused(None)
                return after()
            """
        )
        document = trace_call(host_profiler(), module.caller)
        records = frame_records(document, path_part=module.__name__)
        assert events(records) == [
            ("call", "caller"),
            ("return", "refused"),
            ("call", "after"),
            ("return", "after"),
            ("return", "caller"),
        ]
        caller_id = records[0]["frame_id"]
        # The refused call still got an id, which its return carries; no call record has it.
        refused_id = records[1]["frame_id"]
        assert refused_id is not None and refused_id not in {
            r["frame_id"] for r in records if r["event"] == "call"
        }
        assert records[1]["user_code_call_site"] == {"call_frame_id": caller_id, "line_number": 10}
        assert records[2]["user_code_call_site"] == {"call_frame_id": caller_id, "line_number": 11}
        assert records[4]["frame_id"] == caller_id
        (warning,) = quor_warnings(caplog)
        assert warning.args[1:3] == ("refused", "call")

    @pytest.mark.parametrize("lightweight", [True, False])
    def test_lightweight_repr_picks_the_serialiser(
        self, host_profiler, write_module, monkeypatch, lightweight
    ):
        module = write_module(
            """
            def probe(x):
                return [x]
            """
        )
        used: dict[str, int] = {"dump_msgpack": 0, "dump_msgpack_lightweight_repr": 0}

        def counting(name: str):
            original = getattr(quor.serialize, name)

            def dump(value: Any) -> bytes:
                used[name] += 1
                return original(value)

            return dump

        for name in list(used):
            monkeypatch.setattr(quor.serialize, name, counting(name))
        document = trace_call(host_profiler({"lightweight_repr": lightweight}), lambda: module.probe(3))
        records = frame_records(document, path_part=module.__name__)
        assert [record["arg"] for record in records] == [None, [3]]
        chosen, other = (
            ("dump_msgpack_lightweight_repr", "dump_msgpack")
            if lightweight
            else ("dump_msgpack", "dump_msgpack_lightweight_repr")
        )
        assert used[other] == 0
        # arg and locals of every record, the test's own frames included.
        assert used[chosen] == 2 * len(frame_records(document))

    def test_serialiser_returning_non_bytes_drops_the_event(
        self, host_profiler, write_module, monkeypatch, caplog
    ):
        module = write_module(
            """
            def probe():
                return 1
            """
        )
        monkeypatch.setattr(quor.serialize, "dump_msgpack", lambda value: "not bytes")
        document = trace_call(host_profiler(), module.probe)
        assert frame_records(document, path_part=module.__name__) == []
        assert ("probe", "call") in [w.args[1:3] for w in quor_warnings(caplog)]
        assert all(isinstance(w.exc_info[1], TypeError) for w in quor_warnings(caplog))


class FakeThread:
    def __init__(self, name: object) -> None:
        self.name = name


class NoneNativeId(FakeThread):
    native_id = None


class BigNativeId(FakeThread):
    native_id = 2**64 - 1


class RaisingNativeId(FakeThread):
    @property
    def native_id(self) -> int:
        raise ValueError("no native id")


class NegativeNativeId(FakeThread):
    native_id = -1


@pytest.mark.parametrize(
    ("thread", "identity", "error"),
    [
        pytest.param(FakeThread("fake"), ("fake", None), None, id="no-native-id"),
        pytest.param(NoneNativeId("fake"), ("fake", None), None, id="native-id-none"),
        pytest.param(BigNativeId("fake"), ("fake", 2**64 - 1), None, id="largest-native-id"),
        pytest.param(FakeThread(5), None, TypeError, id="name-not-str"),
        pytest.param(RaisingNativeId("fake"), None, ValueError, id="native-id-raises"),
        pytest.param(NegativeNativeId("fake"), None, OverflowError, id="negative-native-id"),
    ],
)
def test_thread_identity(host_profiler, write_module, monkeypatch, caplog, thread, identity, error):
    import threading

    module = write_module(
        """
        def probe():
            return 1
        """
    )
    with monkeypatch.context() as patch:
        patch.setattr(threading, "current_thread", lambda: thread)
        document = trace_call(host_profiler({"threading": True}), module.probe)
    records = frame_records(document, path_part=module.__name__)
    if error is not None:
        # Nothing is cached after a failure: every event asks again and fails again.
        assert records == []
        warnings = quor_warnings(caplog)
        assert [w.args[1:3] for w in warnings] == [("probe", "call"), ("probe", "return")]
        assert all(type(w.exc_info[1]) is error for w in warnings)
        return
    assert [(r["thread"], r["thread_native_id"]) for r in records] == [identity, identity]
    assert quor_warnings(caplog) == []
    if identity[1] is None:
        # Without a native id the records go with the main thread's, even with threading on.
        assert all(record in document["frames_of_interest"] for record in records)
    else:
        assert document["frames"][identity[1]] == records


def encoded_records(host: Any, action: Any, path_part: str) -> list[bytes]:
    """Run `action` under `host` and return the stored bytes of its frame records in `path_part`."""
    _quor.register_profiler(host)
    try:
        action()
    finally:
        _quor.register_noop_profiler()
    return [raw for raw in raw_records(host.native_profiler.build_trace()) if path_part.encode() in raw]


class TestRecordBytes:
    @pytest.fixture
    def module(self, write_module):
        return write_module(
            """
            from quor import _quor

            def inner():
                return 1

            def outer():
                return inner()

            def start(host):
                _quor.register_profiler(host)
                return 2
            """
        )

    def test_layout(self, host_profiler, module):
        encoded = encoded_records(host_profiler(), module.outer, module.__name__)
        assert [msgpack.unpackb(raw)["event"] for raw in encoded] == ["call", "call", "return", "return"]
        for raw in encoded:
            assert raw.startswith(b"\x8c\xa4path")
            assert list(msgpack.unpackb(raw)) == FRAME_RECORD_KEYS
            assert b"\xa9timestamp\xcb" in raw  # float 64
            assert b"\xa4type\xa5frame" in raw
        outer_call, inner_call, inner_return, outer_return = encoded
        # No recorded caller: nil. A call site: a map of two entries, the line in its smallest form.
        assert outer_call.endswith(b"\xb3user_code_call_site\xc0")
        outer_id = msgpack.unpackb(outer_call)["frame_id"].encode()
        site = b"\xb3user_code_call_site\x82\xadcall_frame_id\xbe" + outer_id + b"\xabline_number\x08"
        assert inner_call.endswith(site) and inner_return.endswith(site)
        assert b"\xa8frame_id\xbe" + outer_id in outer_return

    def test_absent_frame_id_is_nil(self, host_profiler, module):
        host = host_profiler()
        try:
            module.start(host)
        finally:
            _quor.register_noop_profiler()
        (raw,) = [
            raw for raw in raw_records(host.native_profiler.build_trace()) if module.__name__.encode() in raw
        ]
        assert b"\xa8frame_id\xc0\xa3arg\x02" in raw
        assert raw.endswith(b"\xb3user_code_call_site\xc0")

    def test_serialised_values_are_copied_verbatim(self, host_profiler, module, monkeypatch):
        # A non-minimal encoding of 1 (uint 8) and of {} (map 16) must come through unchanged.
        def dump(value: Any) -> bytes:
            return b"\xcc\x01" if value == 1 else b"\xde\x00\x00" if value == {} else msgpack.packb(value)

        monkeypatch.setattr(quor.serialize, "dump_msgpack", dump)
        encoded = encoded_records(host_profiler(), module.inner, module.__name__)
        assert [msgpack.unpackb(raw)["event"] for raw in encoded] == ["call", "return"]
        assert b"\xa3arg\xc0\xa6locals\xde\x00\x00\xa6thread" in encoded[0]
        assert b"\xa3arg\xcc\x01\xa6locals\xde\x00\x00\xa6thread" in encoded[1]


THREAD_SCRIPT = """
import sys, threading, importlib.util
sys.path.insert(0, {tests!r})
from conftest import HostProfiler
from quor import _quor

spec = importlib.util.spec_from_file_location("work", {module!r})
work = importlib.util.module_from_spec(spec)
spec.loader.exec_module(work)

host = HostProfiler({{"threading": {threading}}})
_quor.register_profiler(host)
if {hook}:
    threading.setprofile(host.native_profiler.register_threading_profiler)
thread = work.Worker(name="worker-1") if {subclass} else threading.Thread(target=work.worker, name="worker-1")
thread.start()
thread.join()
work.step(0)
_quor.register_noop_profiler()
threading.setprofile(None)
with open({output!r}, "wb") as output:
    output.write(host.native_profiler.build_trace())
print(thread.native_id, threading.main_thread().native_id)
"""

WORK_MODULE = """
import threading

def step(n):
    return n + 1

def worker():
    step(1)
    threading.current_thread().name = "renamed"
    step(2)

class Worker(threading.Thread):
    def run(self):
        worker()
"""


@pytest.mark.parametrize(
    ("threading_on", "hook", "where", "subclass"),
    [
        pytest.param(True, False, "frames", False, id="threading-on"),
        pytest.param(False, False, None, False, id="threading-off"),
        pytest.param(False, True, "frames_of_interest", False, id="threading-off-hooked-by-hand"),
        # The thread's first event, on which the hook installs the profile function, is the call
        # of the subclass's own run(): it is recorded like every other.
        pytest.param(True, False, "frames", True, id="threading-on-subclass"),
        pytest.param(False, True, "frames_of_interest", True, id="threading-off-hooked-by-hand-subclass"),
    ],
)
def test_threads(tmp_path, threading_on, hook, where, subclass):
    module = tmp_path / "work.py"
    module.write_text(WORK_MODULE)
    output = tmp_path / "trace.msgpack"
    script = THREAD_SCRIPT.format(
        tests=str(Path(__file__).parent),
        module=str(module),
        threading=threading_on,
        hook=hook,
        output=str(output),
        subclass=subclass,
    )
    result = run_python(script, cwd=tmp_path, timeout=30)
    assert result.returncode == 0, result.stderr
    worker_id, main_id = map(int, result.stdout.split())
    document = decode_document(output.read_bytes())
    worker_records = [
        r for r in frame_records(document, path_part="work.py") if r["thread_native_id"] == worker_id
    ]
    main_records = [
        r for r in frame_records(document, path_part="work.py") if r["thread_native_id"] == main_id
    ]
    assert events(main_records) == [("call", "step"), ("return", "step")]
    assert all(record in document["frames_of_interest"] for record in main_records)
    if where is None:
        assert worker_records == [] and document["frames"] == {}
        return
    expected = [
        ("call", "worker"),
        ("call", "step"),
        ("return", "step"),
        ("call", "step"),
        ("return", "step"),
        ("return", "worker"),
    ]
    if subclass:
        expected = [("call", "run"), *expected, ("return", "run")]
    assert events(worker_records) == expected
    assert_well_nested(worker_records)
    # The name is taken once per thread: the renaming does not show.
    assert {record["thread"] for record in worker_records} == {"worker-1"}
    if where == "frames":
        assert list(document["frames"]) == [worker_id]
        assert document["frames"][worker_id] == worker_records
    else:
        assert document["frames"] == {}
        assert all(record in document["frames_of_interest"] for record in worker_records)


LEAK_SCRIPT = """
import gc, logging, sys
sys.path.insert(0, {tests!r})
import quor.serialize
from conftest import HostProfiler
from quor import _quor

logging.getLogger("quor").setLevel(logging.CRITICAL)
source = '''
class Poison:
    pass

def inner(x):
    return x + 1

def refused(poison):
    done = 1
    return Poison()

def numbers():
    yield 1
    yield 2

def outer():
    inner(1)
    refused(1)
    list(numbers())
    try:
        raise ValueError
    except ValueError:
        pass
    return inner(2)
'''
work = {{"__name__": "work"}}
exec(compile(source, {work!r}, "exec"), work)
odd = {{"__name__": "odd\\udcff", "__builtins__": __builtins__}}
exec(compile("def f():\\n    return 1\\n", {work!r}, "exec"), odd)
body = compile("VALUE = 1\\n", {work!r}, "exec")
original = quor.serialize.dump_msgpack

def dump(value):
    poisoned_dict = isinstance(value, dict) and "poison" in value and "done" not in value
    if isinstance(value, work["Poison"]) or poisoned_dict:
        raise RuntimeError("refused")
    return original(value)

quor.serialize.dump_msgpack = dump

def once():
    host = HostProfiler()
    _quor.register_profiler(host)
    for _ in range(20):
        work["outer"]()
        odd["f"]()
        exec(body, {{"__name__": "body"}})
    _quor.register_noop_profiler()
    host.native_profiler.build_trace()

for _ in range(50):
    once()
gc.collect()
before = sys.getallocatedblocks()
for _ in range(300):
    once()
gc.collect()
print(sys.getallocatedblocks() - before)
"""


def test_recording_and_its_failures_do_not_leak(tmp_path):
    """6000 rounds of calls, generators, exceptions, refused values, module bodies and odd names."""
    script = LEAK_SCRIPT.format(tests=str(Path(__file__).parent), work=str(tmp_path / "work.py"))
    result = run_python(script, cwd=tmp_path, timeout=60)
    assert result.returncode == 0, result.stderr
    assert int(result.stdout) < 200
