"""Plugin processing: the plugin events that matching calls and returns produce, what the plugin
callables are given and may change, how their failures are reported, and the plugin lock under
threads that save traces at test-end markers."""

from __future__ import annotations

import collections.abc
import logging
import sys
import threading
import time
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import pytest
from conftest import all_records, decode_document, frame_records, run_python

import quor.db
from quor import _quor

FIXTURE = """
import json
import threading
import time


def target(value):
    return value + 1


def outer(value):
    result = target(value)
    return result


def slow_target(value):
    time.sleep(0.03)
    return value


def dump(value):
    return json.dumps(value)


def rename_thread_inside():
    threading.current_thread().name = "after"
    return 0


def in_renamed_thread():
    thread = threading.Thread(target=target_renaming, name="before")
    thread.start()
    thread.join()


def target_renaming():
    return rename_thread_inside()
"""

PLUGIN_EVENT_KEYS = ["frame_id", "timestamp", "thread", "thread_native_id", "user_code_call_site", "type"]


def describe(co_name: str, **keys: Any) -> dict[str, Any]:
    """A plugin description for a function of the fixture module."""
    return {
        "co_names": [co_name],
        "path_fragment": "quor_fixture",
        "call_type": "enter",
        "return_type": "leave",
        **keys,
    }


def plugin_events(document: dict[str, Any]) -> list[dict[str, Any]]:
    return [record for record in all_records(document) if record["type"] != "frame"]


def fixture_records(document: dict[str, Any]) -> list[dict[str, Any]]:
    """Plugin events and the fixture module's frame records, in stored order."""
    return [
        record
        for record in all_records(document)
        if record["type"] != "frame" or "quor_fixture" in record["path"]
    ]


def ulid_milliseconds(identifier: str) -> int:
    digits = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"
    value = 0
    for character in identifier[4:14]:
        value = value * 32 + digits.index(character)
    return value


@pytest.fixture
def fixture_module(write_module):
    return write_module(FIXTURE)


@pytest.fixture
def profile(host_profiler) -> Callable[..., dict[str, Any]]:
    """Run a function under a profiler whose only plugins are the given descriptions; return the
    decoded trace document."""

    def run(descriptions: list[Any], function: Callable[[], Any], **config: Any) -> dict[str, Any]:
        host = host_profiler({"builtin_plugins": [], "plugins": descriptions, **config})
        _quor.register_profiler(host)
        try:
            function()
        finally:
            _quor.register_noop_profiler()
            threading.setprofile(None)  # type: ignore[arg-type]
        return decode_document(host.native_profiler.build_trace())

    return run


def reported(caplog: pytest.LogCaptureFixture) -> list[logging.LogRecord]:
    return [record for record in caplog.records if record.name == "quor"]


@pytest.fixture(autouse=True)
def _capture_quor_warnings(caplog: pytest.LogCaptureFixture) -> None:
    caplog.set_level(logging.WARNING, logger="quor")


# ---------------------------------------------------------------------------------------------
# Plugin events


class TestPluginEvents:
    def test_each_matching_processor_adds_an_event_around_the_frame_record(self, fixture_module, profile):
        descriptions = [
            describe("target", subtype="first"),
            describe("outer", subtype="other name"),
            describe("target", subtype="other file", path_fragment="/not/this/file.py"),
            describe("target", subtype="second"),
        ]
        document = profile(descriptions, lambda: fixture_module.target(1))

        seen = [(r["type"], r.get("subtype") or r.get("event")) for r in fixture_records(document)]
        # Plugin events come before the frame record of the call; a return stores its records in
        # the opposite order, so the frame record comes first there.
        assert seen == [
            ("enter", "first"),
            ("enter", "second"),
            ("frame", "call"),
            ("frame", "return"),
            ("leave", "second"),
            ("leave", "first"),
        ]
        first_call, second_call, _, _, second_return, first_return = fixture_records(document)
        assert first_call["frame_id"] != second_call["frame_id"]
        assert first_call["frame_id"] == first_return["frame_id"]
        assert second_call["frame_id"] == second_return["frame_id"]

    def test_a_later_profiler_with_plugins_for_a_function_sees_them(self, fixture_module, profile):
        # The first profiler has no processor for `target`, which its code object remembers.
        assert plugin_events(profile([describe("outer")], lambda: fixture_module.target(1))) == []
        document = profile([describe("target")], lambda: fixture_module.target(1))
        assert [record["type"] for record in plugin_events(document)] == ["enter", "leave"]

    def test_plugin_event_keys_and_values(self, fixture_module, profile):
        document = profile(
            [describe("target"), describe("target", subtype="tagged")], lambda: fixture_module.target(1)
        )
        plain, tagged = plugin_events(document)[:2]

        assert list(plain) == PLUGIN_EVENT_KEYS
        assert list(tagged) == [*PLUGIN_EVENT_KEYS, "subtype"]
        assert plain["frame_id"].startswith("frm_") and len(plain["frame_id"]) == 30
        assert abs(plain["timestamp"] - time.time()) < 60
        assert plain["thread"] == "MainThread"
        assert plain["thread_native_id"] == threading.main_thread().native_id
        assert (plain["type"], tagged["subtype"]) == ("enter", "tagged")

    @pytest.mark.parametrize(
        ("fragment", "produces_events"),
        [
            ("", True),
            ("quor_fixture", True),
            ("/no/such/directory/", False),
            ("x" * 5000, False),
        ],
        ids=["empty", "part-of-path", "elsewhere", "longer-than-path"],
    )
    def test_path_fragment_selects_files(self, fixture_module, profile, fragment, produces_events):
        document = profile([describe("target", path_fragment=fragment)], lambda: fixture_module.target(1))
        assert bool(plugin_events(document)) is produces_events

    def test_library_frame_still_produces_plugin_events(self, fixture_module, profile):
        # json.dumps lives in the standard library, which the filters never record.
        description = describe("dumps", path_fragment="/json/__init__.py")
        document = profile([description], lambda: fixture_module.dump([1]))

        assert [r["co_name"] for r in frame_records(document) if r["co_name"] == "dumps"] == []
        events = plugin_events(document)
        assert [e["type"] for e in events] == ["enter", "leave"]
        dump_call = next(
            r for r in frame_records(document, path_part="quor_fixture") if r["co_name"] == "dump"
        )
        assert events[0]["user_code_call_site"]["call_frame_id"] == dump_call["frame_id"]

    def test_call_site_is_the_caller_on_call_and_the_frame_itself_on_return(self, fixture_module, profile):
        document = profile([describe("target")], lambda: fixture_module.outer(1))
        frames = {(r["co_name"], r["event"]): r for r in frame_records(document, path_part="quor_fixture")}
        enter, leave = plugin_events(document)

        outer_call = frames["outer", "call"]
        target_call = frames["target", "call"]
        assert enter["user_code_call_site"] == {
            "call_frame_id": outer_call["frame_id"],
            "line_number": target_call["user_code_call_site"]["line_number"],
        }
        assert leave["user_code_call_site"]["call_frame_id"] == target_call["frame_id"]
        assert leave["user_code_call_site"]["line_number"] == int(
            frames["target", "return"]["path"].split(":")[1]
        )

    def test_thread_is_read_for_each_plugin_event(self, fixture_module, profile):
        document = profile(
            [describe("rename_thread_inside")], fixture_module.in_renamed_thread, threading=True
        )

        enter, leave = plugin_events(document)
        assert (enter["thread"], leave["thread"]) == ("before", "after")
        # Frame records keep the identity the thread had when it first needed one.
        fixture_frames = frame_records(document, path_part="quor_fixture")
        assert {r["thread"] for r in fixture_frames if r["co_name"] == "target_renaming"} == {"before"}

    @pytest.mark.parametrize(
        ("lightweight", "serialiser"),
        [(False, "dump_msgpack"), (True, "dump_msgpack_lightweight_repr")],
    )
    def test_the_host_serialises_the_event_dict(
        self, fixture_module, profile, monkeypatch, lightweight, serialiser
    ):
        import quor.serialize

        def tagged(name: str) -> Callable[[Any], bytes]:
            original = getattr(quor.serialize, name)

            def dump(value: Any) -> bytes:
                if isinstance(value, dict) and "frame_id" in value:
                    value = {**value, "serialised_by": name}
                return original(value)

            return dump

        for name in ("dump_msgpack", "dump_msgpack_lightweight_repr"):
            monkeypatch.setattr(quor.serialize, name, tagged(name))
        document = profile(
            [describe("target")], lambda: fixture_module.target(1), lightweight_repr=lightweight
        )
        assert [event["serialised_by"] for event in plugin_events(document)] == [serialiser, serialiser]


# ---------------------------------------------------------------------------------------------
# The `call` filter and `events`


def truthy_type(name: str) -> type:
    """A class whose C-level type name is `name` and whose truth value is chosen per instance."""
    namespace = {
        "__init__": lambda self, value: setattr(self, "value", value),
        "__bool__": lambda self: self.value,
    }
    return type(name, (), namespace)


# NumPy's boolean scalar as the extension recognises it: by its type name, through its truth value.
NumpyBool = truthy_type("numpy.bool_")
OtherBool = truthy_type("bool_")


class TestFilter:
    def test_filter_gets_frame_event_argument_and_the_shared_context(self, fixture_module, profile):
        calls: list[tuple[str, str, Any, int]] = []

        def accept(frame, event, arg, context):
            calls.append((frame.f_code.co_name, event, arg, id(context)))
            return True

        shared: dict[str, Any] = {}
        description = describe("target", call=accept, build_context=lambda config: shared)
        description["co_names"] = ["target", "outer"]
        profile([description], lambda: fixture_module.outer(1))

        assert [call[:3] for call in calls] == [
            ("outer", "call", None),
            ("target", "call", None),
            ("target", "return", 2),
            ("outer", "return", 2),
        ]
        assert {call[3] for call in calls} == {id(shared)}

    @pytest.mark.parametrize(
        ("result", "events", "failure"),
        [
            (True, ["enter", "leave"], None),
            (False, [], None),
            (NumpyBool(True), ["enter", "leave"], None),
            (NumpyBool(False), [], None),
            (1, [], TypeError),
            (None, [], TypeError),
            ("yes", [], TypeError),
            (OtherBool(True), [], TypeError),
        ],
        ids=["true", "false", "numpy-true", "numpy-false", "int-1", "none", "str", "other-truthy-type"],
    )
    def test_filter_must_return_a_bool(self, fixture_module, profile, caplog, result, events, failure):
        description = describe("target", call=lambda frame, event, arg, context: result)
        document = profile([description], lambda: fixture_module.target(1))

        assert [e["type"] for e in plugin_events(document)] == events
        warnings = reported(caplog)
        if failure is None:
            assert warnings == []
        else:
            # One report per refused event, and the frame records go on regardless.
            assert [w.exc_info[0] for w in warnings] == [failure, failure]
            assert len(frame_records(document, path_part="quor_fixture")) == 2

    def test_a_raising_filter_is_reported_with_its_exception(self, fixture_module, profile, caplog):
        def broken(frame, event, arg, context):
            raise LookupError(f"no {event}")

        document = profile([describe("target", call=broken)], lambda: fixture_module.target(1))

        assert plugin_events(document) == []
        assert [str(w.exc_info[1]) for w in reported(caplog)] == ["no call", "no return"]

    def test_events_call_only_declines_the_return_after_the_filter_ran(self, fixture_module, profile):
        seen: list[str] = []

        def accept(frame, event, arg, context):
            seen.append(event)
            return True

        document = profile(
            [describe("target", call=accept, events=["call"])], lambda: fixture_module.target(1)
        )
        assert [e["type"] for e in plugin_events(document)] == ["enter"]
        assert seen == ["call", "return"]

    @pytest.mark.parametrize(
        ("events", "produced"),
        [(["return"], ["leave"]), ([], []), (("call", "return"), ["enter", "leave"])],
    )
    def test_events_lists_the_accepted_event_names(self, fixture_module, profile, events, produced):
        document = profile([describe("target", events=events)], lambda: fixture_module.target(1))
        assert [e["type"] for e in plugin_events(document)] == produced


# ---------------------------------------------------------------------------------------------
# `process`


class ExtraFields(collections.abc.Mapping):
    """A mapping that is not a dict."""

    def __init__(self, **fields: Any) -> None:
        self._fields = fields

    def __getitem__(self, key: str) -> Any:
        return self._fields[key]

    def __iter__(self) -> Iterator[str]:
        return iter(self._fields)

    def __len__(self) -> int:
        return len(self._fields)


class TestProcess:
    @pytest.mark.parametrize("mapping", [dict, ExtraFields], ids=["dict", "mapping"])
    def test_result_is_merged_like_dict_update(self, fixture_module, profile, mapping):
        def process(frame, event, arg, context):
            return mapping(zeta=event, thread="renamed", alpha=arg)

        document = profile(
            [describe("target", subtype="kept", process=process)], lambda: fixture_module.target(1)
        )
        enter, leave = plugin_events(document)

        assert list(enter) == [*PLUGIN_EVENT_KEYS, "subtype", "zeta", "alpha"]
        assert (enter["thread"], enter["zeta"], enter["alpha"], enter["subtype"]) == (
            "renamed",
            "call",
            None,
            "kept",
        )
        assert (leave["zeta"], leave["alpha"]) == ("return", 2)

    @pytest.mark.parametrize("result", [None, [("a", 1)], "text"], ids=["none", "pairs", "str"])
    def test_a_result_that_is_not_a_mapping_is_reported(self, fixture_module, profile, caplog, result):
        document = profile(
            [describe("target", process=lambda *args: result)], lambda: fixture_module.target(1)
        )

        assert plugin_events(document) == []
        warnings = reported(caplog)
        assert [w.exc_info[0] for w in warnings] == [TypeError, TypeError]
        assert "Mapping" in str(warnings[0].exc_info[1])

    def test_a_failed_call_event_still_keeps_its_frame_id_for_the_return(
        self, fixture_module, profile, caplog
    ):
        # The frame id is made at the call before `process` runs; the return reuses it. The
        # target sleeps, so an id made at the return would carry a later time in its ULID.
        def process(frame, event, arg, context):
            return None if event == "call" else {}

        document = profile([describe("slow_target", process=process)], lambda: fixture_module.slow_target(1))
        (leave,) = plugin_events(document)
        call_record = next(
            r for r in frame_records(document, path_part="quor_fixture") if r["event"] == "call"
        )

        assert len(reported(caplog)) == 1
        assert leave["type"] == "leave"
        assert ulid_milliseconds(leave["frame_id"]) <= call_record["timestamp"] * 1000
        assert leave["timestamp"] * 1000 - ulid_milliseconds(leave["frame_id"]) >= 25

    def test_overriding_frame_id_changes_the_event_but_not_the_kept_id(self, fixture_module, profile):
        def process(frame, event, arg, context):
            return {"frame_id": "frm_chosen"} if event == "call" else {}

        document = profile([describe("target", process=process)], lambda: fixture_module.target(1))
        enter, leave = plugin_events(document)

        assert enter["frame_id"] == "frm_chosen"
        assert leave["frame_id"].startswith("frm_") and leave["frame_id"] != "frm_chosen"

    def test_the_record_type_is_read_back_after_the_merge(self, fixture_module, host_profiler, monkeypatch):
        saved: list[dict[str, Any]] = []

        def save(db_path: str, trace_id: str, *, timeout: int, msgpack: bytes) -> None:
            saved.append(decode_document(msgpack))

        monkeypatch.setattr(quor.db, "save_trace_in_sqlite", save)

        def process(frame, event, arg, context):
            return {"type": "end_test"} if event == "return" else {}

        config = {"builtin_plugins": [], "plugins": [describe("target", process=process)]}
        host = host_profiler(config, one_trace_per_test=True)
        _quor.register_profiler(host)
        fixture_module.target(1)
        _quor.register_noop_profiler()

        # The overridden type is a test-end marker: it saved the trace, ending with itself.
        (document,) = saved
        assert [r["type"] for r in fixture_records(document)] == ["enter", "frame", "frame", "end_test"]

    @pytest.mark.parametrize("bad_type", [5, None, b"end_test"], ids=["int", "none", "bytes"])
    def test_a_type_that_is_not_str_is_reported(self, fixture_module, profile, caplog, bad_type):
        description = describe("target", process=lambda *args: {"type": bad_type})
        document = profile([description], lambda: fixture_module.target(1))

        assert plugin_events(document) == []
        assert [w.exc_info[0] for w in reported(caplog)] == [TypeError, TypeError]
        assert len(frame_records(document, path_part="quor_fixture")) == 2


# ---------------------------------------------------------------------------------------------
# Failure reports


def failing(message: str) -> Callable[..., Any]:
    def process(frame, event, arg, context):
        raise ValueError(message)

    return process


class TestFailureReports:
    def test_each_failing_processor_is_reported_once_and_the_rest_goes_on(
        self, fixture_module, profile, caplog
    ):
        descriptions = [
            describe("target", subtype="a", process=failing("first")),
            describe("target", subtype="b"),
            describe("target", subtype="c", process=failing("second")),
        ]
        document = profile(descriptions, lambda: fixture_module.target(1))

        assert [(e["type"], e["subtype"]) for e in plugin_events(document)] == [
            ("enter", "b"),
            ("leave", "b"),
        ]
        assert len(frame_records(document, path_part="quor_fixture")) == 2
        warnings = reported(caplog)
        assert [(str(w.exc_info[1]), w.args[2]) for w in warnings] == [
            ("first", "call"),
            ("second", "call"),
            ("first", "return"),
            ("second", "return"),
        ]
        assert {(Path(w.args[0]).name.startswith("quor_fixture"), w.args[1]) for w in warnings} == {
            (True, "target")
        }

    def test_two_failing_processors_and_a_failing_frame_record_give_three_warnings(
        self, tmp_path, profile, caplog, monkeypatch
    ):
        # A host serialiser that refuses the call's locals makes the frame record fail.
        import quor.serialize

        original = quor.serialize.dump_msgpack

        def refusing(value: Any) -> bytes:
            if value == {"value": 1}:
                raise KeyError("__name__")
            return original(value)

        monkeypatch.setattr(quor.serialize, "dump_msgpack", refusing)
        path = tmp_path / "quor_fixture_refused.py"
        path.write_text("def target(value):\n    return value\n", encoding="utf-8")
        namespace: dict[str, Any] = {"__builtins__": __builtins__, "__name__": "quor_fixture_refused"}
        exec(compile(path.read_text(), str(path), "exec"), namespace)
        target = namespace["target"]

        descriptions = [
            describe("target", process=failing("first")),
            describe("target", subtype="fine"),
            describe("target", process=failing("second")),
        ]
        document = profile(descriptions, lambda: target(1))

        call_warnings = [w for w in reported(caplog) if w.args[2] == "call"]
        assert [(w.exc_info[0], str(w.exc_info[1])) for w in call_warnings] == [
            (ValueError, "first"),
            (ValueError, "second"),
            (KeyError, "'__name__'"),
        ]
        # The failed frame record takes the event's plugin events with it.
        assert plugin_events(document) == []


# ---------------------------------------------------------------------------------------------
# The plugin lock under threads


STRESS_SCRIPT = """
import sys, threading, time
sys.path.insert(0, {directory!r})
import msgpack
import quor.db
from quor import _quor
import quor_stress

saves = []

def slow_save(db_path, trace_id, *, timeout, msgpack):
    started = time.time()
    time.sleep(0.02)  # gives up the interpreter lock, as waiting for the database would
    saves.append((started, time.time(), trace_id, msgpack))

quor.db.save_trace_in_sqlite = slow_save

worker_steps = []

def busy(frame, event, arg, context):
    time.sleep(0)  # lets the interpreter switch threads while the plugin lock is held
    if threading.current_thread().name.startswith("worker"):
        worker_steps.append(time.time())
    return {{}}

def describe(name, call_type, return_type):
    return {{"co_names": [name], "path_fragment": "quor_stress", "call_type": call_type,
             "return_type": return_type, "process": busy}}

class Host:
    def __init__(self):
        self.config = {{"threading": True, "builtin_plugins": [], "plugins": [
            describe("test_start", "start_test", "started"),
            describe("test_end", "end_test", "ended"),
            describe("work", "work_call", "work_return"),
        ]}}
        self.db_path = "unused"
        self.one_trace_per_test = True
        self.trace_id = "trc_01HZZZZZZZZZZZZZZZZZZZZZZZ"
        self.source = "stress"
    def __call__(self, *args):
        pass

host = Host()
_quor.register_profiler(host)
stop = threading.Event()
workers = [
    threading.Thread(target=quor_stress.keep_working, args=(stop,), name=f"worker-{{i}}") for i in range(4)
]
for worker in workers:
    worker.start()
tester = threading.Thread(target=quor_stress.run_tests, args=(20,))
tester.start()
tester.join()
stop.set()
for worker in workers:
    worker.join()
_quor.register_noop_profiler()
threading.setprofile(None)

documents = [msgpack.unpackb(document, raw=False, strict_map_key=False) for *_, document in saves]
windows = [(started, ended) for started, ended, *_ in saves]
work_during_saves = sum(any(s < step < e for s, e in windows) for step in worker_steps)
tester_types = [
    [r["type"] for r in records if r["type"] in ("start_test", "end_test")]
    for document in documents
    for records in document["frames"].values()
    if any(r["type"] == "end_test" for r in records)
]
trace_ids = {{trace_id for *_, trace_id, _ in saves}}
print(len(saves), len(trace_ids), work_during_saves, tester_types.count(["start_test", "end_test"]))
"""

STRESS_MODULE = """
def work(value):
    return value * 2


def keep_working(stop):
    while not stop.is_set():
        work(1)


def test_start():
    return None


def test_end():
    return None


def run_tests(count):
    for _ in range(count):
        test_start()
        work(2)
        test_end()
"""


class TestPluginLock:
    def test_saves_at_test_end_markers_neither_deadlock_nor_stall_other_threads(self, tmp_path):
        (tmp_path / "quor_stress.py").write_text(STRESS_MODULE, encoding="utf-8")
        result = run_python(STRESS_SCRIPT.format(directory=str(tmp_path)), cwd=tmp_path, timeout=30)

        assert result.returncode == 0, result.stderr
        saves, trace_ids, work_during_saves, complete_tests = map(int, result.stdout.split())
        assert (saves, trace_ids, complete_tests) == (20, 20, 20)
        # Other threads kept producing plugin events while a save had given up the interpreter
        # lock: the save does not hold the plugin lock.
        assert work_during_saves > 0
        assert "Unexpected exception" not in result.stderr

    def test_plugin_failures_are_logged_after_the_plugin_lock_is_released(self, tmp_path):
        # A logging handler that waits for a thread which itself runs a plugin-matched function:
        # were the failure logged under the plugin lock, that thread could never take the lock.
        (tmp_path / "quor_logged.py").write_text(LOGGED_MODULE, encoding="utf-8")
        result = run_python(LOGGED_SCRIPT, cwd=tmp_path, timeout=30)

        assert result.returncode == 0, result.stderr
        assert result.stdout.split() == ["helper-finished", "reported"]


LOGGED_MODULE = """
def failing():
    return 1


def matched():
    return 2
"""

LOGGED_SCRIPT = """
import logging
import sys
import threading

sys.path.insert(0, ".")
import quor_logged
from quor import _quor


def explode(frame, event, arg, context):
    raise RuntimeError("plugin failure")


class WaitingHandler(logging.Handler):
    def emit(self, record):
        helper = threading.Thread(target=quor_logged.matched)
        helper.start()
        helper.join(timeout=5)
        print("helper-stuck" if helper.is_alive() else "helper-finished", flush=True)


logger = logging.getLogger("quor")
logger.addHandler(WaitingHandler())
logger.propagate = False


class Host:
    config = {"threading": True, "builtin_plugins": [], "plugins": [
        {"co_names": ["failing"], "path_fragment": "quor_logged", "call_type": "a",
         "return_type": "b", "events": ["call"], "process": explode},
        {"co_names": ["matched"], "path_fragment": "quor_logged", "call_type": "c",
         "return_type": "d"},
    ]}
    db_path = "unused"
    one_trace_per_test = False
    trace_id = "trc_01HZZZZZZZZZZZZZZZZZZZZZZZ"
    source = "test"

    def __call__(self, *args):
        pass


host = Host()
_quor.register_profiler(host)
quor_logged.failing()
_quor.register_noop_profiler()
threading.setprofile(None)
print("reported")
"""


# ---------------------------------------------------------------------------------------------
# Built-in and configured descriptions


CONFIGURED = """
def describe(co_name):
    return {"co_names": [co_name], "path_fragment": "", "call_type": "enter", "return_type": "leave"}


SINGLE = describe("single")
SEVERAL = [describe("first"), describe("second")]


def from_config(config):
    return [describe(config["plugin_target"])]
"""


def code_names(descriptions: list[dict[str, Any]]) -> list[str]:
    return [name for description in descriptions for name in description["co_names"]]


class TestLoadPluginData:
    def test_builtin_markers_come_first_then_the_configured_ones_in_order(self, write_module):
        from quor.plugins import load_plugin_data

        module = write_module(CONFIGURED)
        config = {
            "plugins": [
                f"{module.__name__}:SEVERAL",
                describe("inline"),
                f"{module.__name__}:SINGLE",
                f"{module.__name__}:from_config",
            ],
            "plugin_target": "chosen",
        }
        assert code_names(load_plugin_data(config)) == [
            "pytest_runtest_logstart",
            "pytest_runtest_logfinish",
            "run",
            "first",
            "second",
            "inline",
            "single",
            "chosen",
        ]

    @pytest.mark.parametrize(
        ("builtin", "names"),
        [
            ([], []),
            (["pytest"], ["pytest_runtest_logstart", "pytest_runtest_logfinish"]),
            (["unittest"], ["run"]),
        ],
    )
    def test_builtin_plugins_selects_the_builtin_markers(self, builtin, names):
        from quor.plugins import load_plugin_data

        assert code_names(load_plugin_data({"builtin_plugins": builtin})) == names

    @pytest.mark.parametrize(
        ("config", "error"),
        [
            ({"builtin_plugins": "pytest"}, "builtin_plugins"),
            ({"builtin_plugins": ["nose"]}, "builtin_plugins"),
            ({"plugins": ["no_colon_here"]}, "module:attribute"),
            ({"plugins": ["quor_no_such_module_anywhere:thing"]}, "quor_no_such_module_anywhere"),
        ],
    )
    def test_a_bad_configuration_fails_the_registration(self, host_profiler, config, error):
        with pytest.raises(BaseException, match=error):
            _quor.register_profiler(host_profiler(config))
        assert sys.getprofile() is None

    def test_configured_descriptions_are_checked_by_the_extension(self, host_profiler):
        with pytest.raises(TypeError, match="PyDict"):
            _quor.register_profiler(host_profiler({"plugins": [["not", "a", "dict"]]}))


UNITTEST_MODULE = """
import unittest


def helper(value):
    return value + 1


class Case(unittest.TestCase):
    def setUp(self):
        self.base = helper(0)

    def test_ok(self):
        self.assertEqual(helper(self.base), 2)

    def test_fails(self):
        self.assertEqual(helper(self.base), 3)


class AsyncCase(unittest.IsolatedAsyncioTestCase):
    async def test_async(self):
        self.assertEqual(helper(1), 2)
"""

UNITTEST_SCRIPT = """
import sys
import unittest
sys.path.insert(0, {directory!r})
from quor import _quor
import quor_unit


class Host:
    config = {{}}
    db_path = {db_path!r}
    one_trace_per_test = True
    trace_id = "trc_01HZZZZZZZZZZZZZZZZZZZZZZZ"
    source = "unittest"

    def __call__(self, *args):
        pass


_quor.register_profiler(Host())
unittest.main(module=quor_unit, argv=["quor_unit"], exit=False)
_quor.register_noop_profiler()
"""


def test_unittest_test_cases_get_one_trace_each(tmp_path):
    (tmp_path / "quor_unit.py").write_text(UNITTEST_MODULE, encoding="utf-8")
    db_path = tmp_path / "traces.sqlite"
    result = run_python(
        UNITTEST_SCRIPT.format(directory=str(tmp_path), db_path=str(db_path)), cwd=tmp_path, timeout=30
    )
    assert "FAILED (failures=1)" in result.stderr, result.stderr

    traces = {}
    for trace in quor.db.list_traces(db_path):
        (document,) = [decode_document(d) for d in quor.db.load_documents(db_path, trace.id)]
        records = document["frames_of_interest"]
        start, end = records[0], records[-1]
        assert (start["type"], end["type"], start["subtype"]) == ("start_test", "end_test", "unittest")
        assert start["test_id"] == end["test_id"]
        assert start["frame_id"] == end["frame_id"]  # the call and the return of one TestCase.run
        traces[start["test_id"]] = {r["co_name"] for r in records if r["type"] == "frame"}

    assert traces.keys() == {
        "quor_unit.Case.test_ok",
        "quor_unit.Case.test_fails",
        "quor_unit.AsyncCase.test_async",
    }
    assert {"setUp", "test_ok", "helper"} <= traces["quor_unit.Case.test_ok"]
    assert "test_fails" not in traces["quor_unit.Case.test_ok"]
    assert "test_async" in traces["quor_unit.AsyncCase.test_async"]


def test_plugin_events_leak_no_python_objects(fixture_module, host_profiler):
    def process(frame, event, arg, context):
        return {"value": [arg, frame.f_code.co_name]}

    descriptions = [
        describe("target", call=lambda *args: True, process=process),
        describe("target", process=failing("reported")),
    ]
    host = host_profiler({"builtin_plugins": [], "plugins": descriptions})
    logging.getLogger("quor").disabled = True

    def run(times: int) -> None:
        _quor.register_profiler(host)
        for value in range(times):
            fixture_module.target(value)
        _quor.register_noop_profiler()
        host.native_profiler.build_trace()

    try:
        run(200)
        before = sys.getallocatedblocks()
        run(2000)
        after = sys.getallocatedblocks()
    finally:
        logging.getLogger("quor").disabled = False
    assert after - before < 200
