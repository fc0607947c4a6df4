"""The extension's surface and register_profiler: argument binding, configuration reading,
what a failed registration leaves behind, the threading hook and plugin loading."""

from __future__ import annotations

import inspect
import json
import re
import sys
import threading
from typing import Any

import pytest
from conftest import HostProfiler, decode_document, frame_records, run_python, thread_recorder

import quor.db
import quor.plugins
import quor.serialize
from quor import _quor


@pytest.fixture
def saved_calls(monkeypatch) -> list[tuple[tuple[Any, ...], dict[str, Any]]]:
    """Replaces the host's storage function with one that remembers its arguments."""
    calls: list[tuple[tuple[Any, ...], dict[str, Any]]] = []
    monkeypatch.setattr(quor.db, "save_trace_in_sqlite", lambda *args, **kwargs: calls.append((args, kwargs)))
    return calls


@pytest.fixture
def plugin_data(monkeypatch) -> list[Any]:
    """The list the host's load_plugin_data returns; tests fill it before registering."""
    descriptions: list[Any] = []
    monkeypatch.setattr(quor.plugins, "load_plugin_data", lambda config: descriptions)
    return descriptions


def assert_nothing_installed(host: Any) -> None:
    assert sys.getprofile() is None
    assert threading.getprofile() is None
    assert not hasattr(host, "native_profiler")


# ---------------------------------------------------------------------------------------------
# Module surface


def test_module_lists_its_two_functions_in_order():
    assert _quor.__all__ == ["register_noop_profiler", "register_profiler"]
    assert _quor.__doc__ == ""
    assert not hasattr(_quor, "QuorProfiler")


@pytest.mark.parametrize(
    "function, signature",
    [
        (_quor.register_noop_profiler, "()"),
        (_quor.register_profiler, "(profiler)"),
    ],
)
def test_module_functions_have_a_signature_and_no_documentation(function, signature):
    assert function.__text_signature__ == signature
    assert function.__doc__ is None
    assert function.__module__ == "quor._quor"


def test_profiler_class_is_named_and_cannot_be_constructed(host_profiler):
    host = host_profiler()
    _quor.register_profiler(host)
    _quor.register_noop_profiler()
    profiler_class = type(host.native_profiler)
    assert profiler_class.__name__ == "QuorProfiler"
    assert profiler_class.__module__ == "quor._quor"
    with pytest.raises(TypeError, match="^No constructor defined$"):
        profiler_class()
    with pytest.raises(TypeError, match="^No constructor defined$"):
        profiler_class(host)
    assert [name for name in vars(profiler_class) if not name.startswith("__")] == [
        "save_request_in_db",
        "build_trace",
        "stop",
        "register_threading_profiler",
        "stopped",
        "trace_id",
        "monitored",
    ]


@pytest.mark.parametrize(
    "method, signature",
    [
        ("save_request_in_db", "($self)"),
        ("build_trace", "($self)"),
        ("register_threading_profiler", "($self, _frame, _event, _arg)"),
    ],
)
def test_profiler_methods_have_a_signature_and_no_documentation(host_profiler, method, signature):
    host = host_profiler()
    _quor.register_profiler(host)
    _quor.register_noop_profiler()
    function = getattr(type(host.native_profiler), method)
    assert function.__text_signature__ == signature
    assert function.__doc__ is None
    # The signature is usable by introspection, with $self bound away on the instance.
    bound = str(inspect.signature(getattr(host.native_profiler, method)))
    assert bound == signature.replace("$self, ", "").replace("$self", "")


def test_module_is_created_once_per_process(tmp_path):
    result = run_python(
        """
        import importlib, sys
        from quor import _quor
        del sys.modules["quor._quor"]
        assert importlib.import_module("quor._quor") is _quor
        # A sub-interpreter with the legacy settings, which every supported interpreter still lets
        # load a module like ours, so that the refusal is the module's own.
        import _testcapi
        print(_testcapi.run_in_subinterp("import quor._quor"))
        """,
        cwd=tmp_path,
        timeout=30,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "-1"
    assert "ImportError: quor._quor does not support sub-interpreters" in result.stderr


# ---------------------------------------------------------------------------------------------
# register_profiler: argument binding and the callable check


def test_profiler_given_by_keyword_is_accepted(host_profiler):
    host = host_profiler()
    assert _quor.register_profiler(profiler=host) is None
    assert thread_recorder() is host.native_profiler


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, r"^register_profiler\(\) missing required argument 'profiler'"),
        (("first", "second"), {}, r"^register_profiler\(\) takes 1 positional argument \(profiler\) but 2"),
        (
            ("first",),
            {"profiler": "again"},
            r"^register_profiler\(\) got multiple values for argument 'profiler'",
        ),
        ((), {"unknown": "x"}, r"^register_profiler\(\) got an unexpected keyword argument 'unknown'"),
        (
            ("first",),
            {"unknown": "x"},
            r"^register_profiler\(\) got an unexpected keyword argument 'unknown'",
        ),
    ],
    ids=["no-argument", "two-arguments", "duplicate", "unknown-keyword-only", "unknown-keyword"],
)
def test_argument_binding_errors(host_profiler, args, kwargs, message):
    hosts = {"first": host_profiler(), "second": host_profiler(), "again": host_profiler()}
    bound_args = tuple(hosts[name] for name in args)
    bound_kwargs = {key: hosts.get(value, value) for key, value in kwargs.items()}
    with pytest.raises(TypeError, match=message):
        _quor.register_profiler(*bound_args, **bound_kwargs)
    for host in hosts.values():
        assert_nothing_installed(host)


def test_host_profiler_is_never_called(host_profiler):
    class NeverCall(HostProfiler):
        def __call__(self, *args: Any) -> None:
            raise AssertionError("the host profiler was called")

    host = NeverCall({"threading": True})
    _quor.register_profiler(host)
    host.native_profiler.build_trace()
    assert thread_recorder() is host.native_profiler


def test_non_callable_profiler_is_refused_untouched(host_profiler):
    class NotCallable:
        config: dict[str, Any] = {}
        db_path = "x"
        one_trace_per_test = False
        trace_id = "trc_x"
        source = "s"

    host = NotCallable()
    with pytest.raises(TypeError, match="^profiler object is not callable$"):
        _quor.register_profiler(host)
    assert_nothing_installed(host)
    with pytest.raises(TypeError, match="^profiler object is not callable$"):
        _quor.register_profiler(object())


# ---------------------------------------------------------------------------------------------
# register_profiler: configuration and host attributes


class UnprintablePath:
    def __str__(self) -> str:
        raise ValueError("no text for this path")


@pytest.mark.parametrize(
    "config, attributes, error",
    [
        ([], {}, TypeError),
        ({"filters": {"include_frames": "src"}}, {}, TypeError),
        ({"filters": {"include_frames": ["src", 1]}}, {}, TypeError),
        ({"filters": {"include_frames": 5}}, {}, TypeError),
        ({"filters": {"ignore_frames": "tests"}}, {}, TypeError),
        ({"filters": {"ignore_frames": [None]}}, {}, TypeError),
        ({"filters": {"include_frames": ["\ud800"]}}, {}, UnicodeEncodeError),
        ({"sqlite_busy_timeout": -1}, {}, OverflowError),
        ({"sqlite_busy_timeout": 2**64}, {}, OverflowError),
        ({"sqlite_busy_timeout": None}, {}, TypeError),
        ({"sqlite_busy_timeout": 2.5}, {}, TypeError),
        ({"sqlite_busy_timeout": "60"}, {}, TypeError),
        ({}, {"one_trace_per_test": 1}, TypeError),
        ({}, {"one_trace_per_test": None}, TypeError),
        ({}, {"trace_id": 5}, TypeError),
        ({}, {"trace_id": b"trc_x"}, TypeError),
        ({}, {"trace_id": "trc_\ud800"}, UnicodeEncodeError),
        ({}, {"source": None}, TypeError),
        ({}, {"db_path": UnprintablePath()}, ValueError),
    ],
)
def test_bad_configuration_fails_registration(host_profiler, config, attributes, error):
    host = host_profiler(config, **attributes)
    with pytest.raises(error):
        _quor.register_profiler(host)
    assert_nothing_installed(host)


@pytest.mark.parametrize("attribute", ["config", "db_path", "one_trace_per_test", "trace_id", "source"])
def test_missing_host_attribute_fails_registration(host_profiler, attribute):
    host = host_profiler()
    delattr(host, attribute)
    with pytest.raises(AttributeError, match=attribute):
        _quor.register_profiler(host)
    assert_nothing_installed(host)


def test_plugins_are_loaded_before_the_host_attributes_are_read(host_profiler, plugin_data):
    """Construction stops at the first failing step; what the plugin loader did stays done."""
    built: list[Any] = []
    plugin_data.append({"co_names": [], "build_context": lambda config: built.append(config) or {}})
    host = host_profiler({"sqlite_busy_timeout": -1})
    with pytest.raises(OverflowError):
        _quor.register_profiler(host)
    assert built == []
    host = host_profiler()
    del host.source
    with pytest.raises(AttributeError):
        _quor.register_profiler(host)
    assert built == [host.config]
    assert_nothing_installed(host)


class IndexOnly:
    def __index__(self) -> int:
        return 7


@pytest.mark.parametrize(
    "config",
    [
        {"filters": None},
        {"filters": 5},
        {"filters": {}},
        {"filters": {"include_frames": ("a", "b"), "ignore_frames": []}},
        {"sqlite_busy_timeout": 0},
        {"sqlite_busy_timeout": 2**64 - 1},
        {"sqlite_busy_timeout": IndexOnly()},
        {"threading": 1, "lightweight_repr": "yes"},
        {"threading": None, "lightweight_repr": 0},
        {"unknown key": object()},
    ],
)
def test_accepted_configuration_shapes(host_profiler, config):
    host = host_profiler(config)
    _quor.register_profiler(host)
    assert thread_recorder() is host.native_profiler


@pytest.mark.parametrize(
    "config, timeout",
    [({}, 60), ({"sqlite_busy_timeout": 5}, 5), ({"sqlite_busy_timeout": IndexOnly()}, 7)],
)
def test_busy_timeout_reaches_the_storage_function(host_profiler, saved_calls, config, timeout):
    host = host_profiler(config)
    _quor.register_profiler(host)
    _quor.register_noop_profiler()
    host.native_profiler.save_request_in_db()
    [(args, kwargs)] = saved_calls
    assert kwargs["timeout"] == timeout
    assert type(kwargs["timeout"]) is int


def test_path_object_is_read_as_its_text(host_profiler, saved_calls, tmp_path):
    path = tmp_path / "traces" / "db.sqlite"
    host = host_profiler(db_path=path)
    _quor.register_profiler(host)
    _quor.register_noop_profiler()
    host.native_profiler.save_request_in_db()
    [(args, kwargs)] = saved_calls
    assert args == (str(path), host.trace_id)


@pytest.mark.parametrize(
    "config, expected",
    [
        ({}, "dump_msgpack"),
        ({"lightweight_repr": False}, "dump_msgpack"),
        ({"lightweight_repr": 1}, "dump_msgpack"),
        ({"lightweight_repr": True}, "dump_msgpack_lightweight_repr"),
    ],
)
def test_lightweight_switch_picks_the_serialiser(host_profiler, write_module, monkeypatch, config, expected):
    module = write_module("def traced(value):\n    return value\n")
    used: list[str] = []
    for name in ("dump_msgpack", "dump_msgpack_lightweight_repr"):
        original = getattr(quor.serialize, name)
        monkeypatch.setattr(
            quor.serialize,
            name,
            lambda value, name=name, original=original: used.append(name) or original(value),
        )
    host = host_profiler(config)
    _quor.register_profiler(host)
    module.traced(1)
    _quor.register_noop_profiler()
    assert used and set(used) == {expected}
    assert (
        len(frame_records(decode_document(host.native_profiler.build_trace()), path_part=module.__name__))
        == 2
    )


def test_configuration_is_read_once(host_profiler, saved_calls):
    config = {"sqlite_busy_timeout": 5}
    host = host_profiler(config)
    _quor.register_profiler(host)
    _quor.register_noop_profiler()
    config["sqlite_busy_timeout"] = 9
    host.native_profiler.save_request_in_db()
    assert saved_calls[0][1]["timeout"] == 5


def test_host_with_fixed_slots_refuses_native_profiler():
    class Slotted:
        __slots__ = ("config", "db_path", "one_trace_per_test", "trace_id", "source")

        def __call__(self) -> None:
            pass

    host = Slotted()
    host.config, host.db_path, host.one_trace_per_test, host.trace_id, host.source = {}, "x", False, "t", "s"
    with pytest.raises(AttributeError, match="native_profiler"):
        _quor.register_profiler(host)
    assert sys.getprofile() is None


def test_registration_replaces_a_python_profile_function(host_profiler):
    sys.setprofile(lambda *args: None)
    host = host_profiler()
    _quor.register_profiler(host)
    assert thread_recorder() is host.native_profiler


def test_second_registration_builds_an_independent_profiler(host_profiler, write_module):
    module = write_module("def traced():\n    return 1\n")
    host = host_profiler()
    _quor.register_profiler(host)
    first = host.native_profiler
    module.traced()
    _quor.register_profiler(host)
    second = host.native_profiler
    _quor.register_noop_profiler()
    assert first is not second
    first_document = decode_document(first.build_trace())
    second_document = decode_document(second.build_trace())
    assert len(frame_records(first_document, path_part=module.__name__)) == 2
    assert frame_records(second_document, path_part=module.__name__) == []
    assert first_document["timestamp"] < second_document["timestamp"]


# ---------------------------------------------------------------------------------------------
# The threading hook


def test_threading_switch_sets_the_hook_to_the_profiler_method(host_profiler):
    host = host_profiler({"threading": True})
    _quor.register_profiler(host)
    hook = threading.getprofile()
    assert hook.__self__ is host.native_profiler
    assert hook.__name__ == "register_threading_profiler"


@pytest.mark.parametrize("config", [{}, {"threading": 1}, {"threading": "yes"}, {"threading": False}])
def test_no_threading_hook_without_a_true_switch(host_profiler, config):
    host = host_profiler(config)
    _quor.register_profiler(host)
    assert threading.getprofile() is None


@pytest.mark.parametrize("second_config, hook_of", [({"threading": True}, "second"), ({}, "first")])
def test_second_registration_replaces_the_hook_only_when_enabled(host_profiler, second_config, hook_of):
    first = host_profiler({"threading": True})
    _quor.register_profiler(first)
    second = host_profiler(second_config)
    _quor.register_profiler(second)
    expected = {"first": first, "second": second}[hook_of].native_profiler
    assert threading.getprofile().__self__ is expected
    assert thread_recorder() is second.native_profiler


def test_failing_setprofile_leaves_the_calling_thread_hooked(host_profiler, monkeypatch):
    def refuse(function: Any) -> None:
        raise RuntimeError("no hooks here")

    monkeypatch.setattr(threading, "setprofile", refuse)
    host = host_profiler({"threading": True})
    with pytest.raises(RuntimeError, match="no hooks here"):
        _quor.register_profiler(host)
    assert type(host.native_profiler).__name__ == "QuorProfiler"
    assert thread_recorder() is host.native_profiler


def test_config_unreadable_after_construction_keeps_the_profiler_installed(host_profiler):
    """The configuration is read a second time for the threading switch; a host whose config
    vanishes in between raises, with the calling thread already hooked."""

    class Vanishing(HostProfiler):
        reads = 0

        def __getattribute__(self, name: str) -> Any:
            if name == "config":
                Vanishing.reads += 1
                if Vanishing.reads > 1:
                    raise AttributeError("config")
            return super().__getattribute__(name)

    host = Vanishing()
    with pytest.raises(AttributeError):
        _quor.register_profiler(host)
    assert thread_recorder() is host.native_profiler


_THREAD_SCRIPT = """
import json, sys, threading
sys.path.insert(0, {directory!r})
import hooked_target
from quor import _quor

class Host:
    def __init__(self, config):
        self.config, self.db_path, self.one_trace_per_test = config, "x", False
        self.trace_id, self.source = "trc_thread", "tests"
    def __call__(self):
        pass

host = Host({config})
_quor.register_profiler(host)
thread = threading.Thread(target=hooked_target.run)
thread.start()
thread.join()
_quor.register_noop_profiler()
seen = hooked_target.seen
print(json.dumps({{"type": seen[0], "same": seen[1] is host.native_profiler}}))
"""

_THREAD_TARGET = """
from quor import _quor
seen = []

def helper():
    return 1

def run():
    helper()
    profile = _quor._thread_profiler()
    seen.extend([type(profile).__name__, profile])
"""


@pytest.mark.parametrize(
    "config, expected",
    [
        ({"threading": True}, {"type": "QuorProfiler", "same": True}),
        ({"threading": 1}, {"type": "NoneType", "same": False}),
        ({}, {"type": "NoneType", "same": False}),
    ],
)
def test_threads_started_after_registration_get_the_profiler(tmp_path, config, expected):
    (tmp_path / "hooked_target.py").write_text(_THREAD_TARGET, encoding="utf-8")
    result = run_python(
        _THREAD_SCRIPT.format(directory=str(tmp_path), config=repr(config)), cwd=tmp_path, timeout=30
    )
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == expected


def test_register_threading_profiler_called_directly_hooks_the_caller(host_profiler, write_module):
    module = write_module("def traced():\n    return 1\n")
    host = host_profiler()
    _quor.register_profiler(host)
    _quor.register_noop_profiler()
    assert sys.getprofile() is None
    assert host.native_profiler.register_threading_profiler(None, "call", None) is None
    assert thread_recorder() is host.native_profiler
    module.traced()
    _quor.register_noop_profiler()
    assert host.native_profiler.register_threading_profiler(_frame=1, _event=2, _arg=3) is None
    assert thread_recorder() is host.native_profiler
    _quor.register_noop_profiler()
    assert (
        len(frame_records(decode_document(host.native_profiler.build_trace()), path_part=module.__name__))
        == 2
    )


@pytest.mark.parametrize(
    "args, kwargs, parameter",
    [
        ((), {}, "'_frame'"),
        ((1, 2), {}, "'_arg'"),
        ((1,), {"_arg": 3}, "'_event'"),
        ((1, 2, 3, 4), {}, "_frame, _event, _arg"),
        ((1, 2), {"_frame": 3}, "'_frame'"),
        ((1, 2, 3), {"other": 4}, "'other'"),
    ],
)
def test_register_threading_profiler_binds_three_arguments(host_profiler, args, kwargs, parameter):
    host = host_profiler()
    _quor.register_profiler(host)
    _quor.register_noop_profiler()
    with pytest.raises(TypeError, match=rf"^register_threading_profiler\(\) .*{parameter}"):
        host.native_profiler.register_threading_profiler(*args, **kwargs)
    assert sys.getprofile() is None


def test_noop_profiler_stops_recording_on_this_thread(host_profiler, write_module):
    module = write_module("def traced():\n    return 1\n")
    host = host_profiler()
    _quor.register_profiler(host)
    assert _quor.register_noop_profiler() is None
    assert sys.getprofile() is None
    module.traced()
    assert frame_records(decode_document(host.native_profiler.build_trace()), path_part=module.__name__) == []
    with pytest.raises(TypeError):
        _quor.register_noop_profiler(host)


# ---------------------------------------------------------------------------------------------
# Internal errors of the plugin loader


@pytest.mark.parametrize(
    "loader, message",
    [
        (lambda config: ({"co_names": []},), "^load_plugin_data should return a list$"),
        (lambda config: None, "^load_plugin_data should return a list$"),
        # Assertions that guard a Python error describe it after their text.
        (lambda: [], "^load_plugin_data should be callable: .*argument"),
        (None, "^load_plugin_data should exist: .*load_plugin_data"),
    ],
)
def test_plugin_loader_failures_are_internal_errors(host_profiler, monkeypatch, loader, message):
    if loader is None:
        monkeypatch.delattr(quor.plugins, "load_plugin_data")
    else:
        monkeypatch.setattr(quor.plugins, "load_plugin_data", loader)
    host = host_profiler()
    with pytest.raises(BaseException) as raised:
        _quor.register_profiler(host)
    error_type = raised.type
    assert error_type.__name__ == "QuorInternalError"
    assert error_type.__module__ == "quor._quor"
    assert issubclass(error_type, BaseException) and not issubclass(error_type, Exception)
    assert re.match(message, str(raised.value))
    assert_nothing_installed(host)


class ClashingKey:
    """A key that collides with a configuration key and fails the comparison: the one way a
    plain dict lookup with a str key can raise."""

    def __init__(self, name: str) -> None:
        self.name = name

    def __hash__(self) -> int:
        return hash(self.name)

    def __eq__(self, other: object) -> bool:
        raise RuntimeError(f"comparing with {other!r}")


@pytest.mark.parametrize("key", ["filters", "sqlite_busy_timeout", "threading", "lightweight_repr"])
def test_raising_configuration_lookup_is_an_internal_error(host_profiler, key):
    host = host_profiler({ClashingKey(key): None})
    with pytest.raises(BaseException) as raised:
        _quor.register_profiler(host)
    assert raised.type.__name__ == "QuorInternalError"
    assert str(raised.value).startswith(f'config.get("{key}" should not raise.')
    assert "comparing with" in str(raised.value)
    assert_nothing_installed(host)


def test_unimportable_plugin_module_is_an_internal_error(host_profiler, monkeypatch):
    monkeypatch.setitem(sys.modules, "quor.plugins", None)
    host = host_profiler()
    with pytest.raises(BaseException, match="^quor.plugins should always be importable") as raised:
        _quor.register_profiler(host)
    assert not issubclass(raised.type, Exception)


def test_config_dict_subclass_is_read_with_plain_lookups(host_profiler, plugin_data):
    """Construction reads the configuration with dict lookups that bypass the subclass; only the
    threading switch is read again through the subscript protocol."""

    class Loud(dict):
        def __getitem__(self, key: Any) -> Any:
            raise RuntimeError(f"subscript of {key!r}")

        def get(self, *args: Any) -> Any:
            raise RuntimeError("get")

    config = Loud(sqlite_busy_timeout=-1)
    with pytest.raises(OverflowError):
        _quor.register_profiler(host_profiler(config))
    host = host_profiler(Loud(threading=True))
    _quor.register_profiler(host)
    assert thread_recorder() is host.native_profiler
    assert threading.getprofile() is None


# ---------------------------------------------------------------------------------------------
# Plugin descriptions


def _description(**changes: Any) -> dict[str, Any]:
    description: dict[str, Any] = {
        "co_names": ["target"],
        "path_fragment": "quor_fixture",
        "call_type": "enter",
        "return_type": "leave",
    }
    for key, value in changes.items():
        if value is _REMOVE:
            del description[key]
        else:
            description[key] = value
    return description


_REMOVE = object()


@pytest.mark.parametrize(
    "description, error",
    [
        ("not a dict", TypeError),
        (["co_names"], TypeError),
        (_description(co_names=_REMOVE), KeyError),
        (_description(path_fragment=_REMOVE), KeyError),
        (_description(call_type=_REMOVE), KeyError),
        (_description(return_type=_REMOVE), KeyError),
        (_description(co_names=5), TypeError),
        (_description(co_names=["target", 1]), TypeError),
        (_description(co_names=[b"target"]), TypeError),
        (_description(path_fragment=5), TypeError),
        (_description(path_fragment="\ud800"), UnicodeEncodeError),
        (_description(call_type=None), TypeError),
        (_description(return_type=1), TypeError),
        (_description(subtype=None), TypeError),
        (_description(subtype=1), TypeError),
        (_description(events="call"), TypeError),
        (_description(events=5), TypeError),
        (_description(events=["call", 1]), TypeError),
        (_description(build_context=lambda config: ["not", "a", "dict"]), TypeError),
        (_description(build_context=lambda config: None), TypeError),
        (_description(build_context=lambda: {}), TypeError),
    ],
    ids=lambda value: None if not isinstance(value, type) else value.__name__,
)
def test_bad_plugin_description_fails_registration(host_profiler, plugin_data, description, error):
    plugin_data.extend([_description(co_names=["fine"]), description])
    host = host_profiler()
    with pytest.raises(error):
        _quor.register_profiler(host)
    assert_nothing_installed(host)


@pytest.mark.parametrize("key", ["build_context", "subtype", "call", "process", "events"])
def test_raising_optional_description_lookup_is_an_internal_error(host_profiler, plugin_data, key):
    description: dict[Any, Any] = _description()
    description[ClashingKey(key)] = None
    plugin_data.append(description)
    with pytest.raises(BaseException) as raised:
        _quor.register_profiler(host_profiler())
    assert raised.type.__name__ == "QuorInternalError"
    assert str(raised.value).startswith("a string is always a valid dict key")


def test_plugin_description_error_names_the_expected_type(host_profiler, plugin_data):
    plugin_data.append("not a dict")
    with pytest.raises(TypeError, match="PyDict"):
        _quor.register_profiler(host_profiler())


def test_failing_build_context_fails_registration_with_its_error(host_profiler, plugin_data):
    def build_context(config: dict[str, Any]) -> dict[str, Any]:
        raise LookupError("no context")

    plugin_data.append(_description(build_context=build_context))
    with pytest.raises(LookupError, match="no context"):
        _quor.register_profiler(host_profiler())


@pytest.mark.parametrize(
    "changes",
    [
        {"events": ["call"]},
        {"events": ("call", "return")},
        {"events": None, "call": None, "process": None, "build_context": None},
        {"subtype": "pytest"},
        {"call": "not checked at load", "process": 5},
        {"co_names": ("target", "target")},
        {"co_names": iter(["target"])},
    ],
)
def test_accepted_plugin_descriptions(host_profiler, plugin_data, changes):
    plugin_data.append(_description(**changes))
    host = host_profiler()
    _quor.register_profiler(host)
    assert thread_recorder() is host.native_profiler


def test_empty_co_names_still_builds_the_context(host_profiler, plugin_data):
    configs: list[Any] = []
    plugin_data.append({"co_names": [], "build_context": lambda config: configs.append(config) or {}})
    config = {"sqlite_busy_timeout": 3}
    _quor.register_profiler(host_profiler(config))
    assert configs == [config] and configs[0] is config


def test_co_names_of_one_description_share_one_context(host_profiler, plugin_data, write_module):
    module = write_module(
        """
        def first():
            return 1

        def second():
            return 2
        """
    )
    built: list[dict[str, Any]] = []
    contexts: list[tuple[str, Any]] = []

    def build_context(config: dict[str, Any]) -> dict[str, Any]:
        built.append({"config": config})
        return built[-1]

    def process(frame: Any, event: str, arg: Any, context: dict[str, Any]) -> dict[str, Any]:
        contexts.append((frame.f_code.co_name, context))
        return {}

    plugin_data.append(
        _description(
            co_names=["first", "second"],
            path_fragment=module.__name__,
            build_context=build_context,
            process=process,
        )
    )
    host = host_profiler()
    _quor.register_profiler(host)
    module.first()
    module.second()
    _quor.register_noop_profiler()
    assert len(built) == 1
    assert [name for name, _ in contexts] == ["first", "first", "second", "second"]
    assert all(context is built[0] for _, context in contexts)


# ---------------------------------------------------------------------------------------------
# Nothing is kept by failed or dropped registrations


def _allocated_blocks_after(action: Any, repeat: int) -> int:
    import gc

    for _ in range(20):
        action()
    gc.collect()
    before = sys.getallocatedblocks()
    for _ in range(repeat):
        action()
    gc.collect()
    return sys.getallocatedblocks() - before


def test_registrations_release_what_they_built(host_profiler, plugin_data):
    plugin_data.append(
        _description(co_names=["one", "two"], build_context=lambda config: {"big": list(range(100))})
    )

    def register_and_drop() -> None:
        host = host_profiler({"filters": {"include_frames": ["a"] * 10}})
        _quor.register_profiler(host)
        _quor.register_noop_profiler()
        host.native_profiler.build_trace()

    def fail_late() -> None:
        host = host_profiler()
        del host.source
        try:
            _quor.register_profiler(host)
        except AttributeError:
            pass

    assert _allocated_blocks_after(register_and_drop, 300) < 100
    assert _allocated_blocks_after(fail_late, 300) < 100


def test_cycle_through_a_plugin_context_is_collected(host_profiler, plugin_data):
    import gc
    import weakref

    plugin_data.append(_description(build_context=lambda config: {"config": config}))
    host = host_profiler()
    host.config["host"] = host  # context -> config -> host -> native_profiler -> context
    _quor.register_profiler(host)
    _quor.register_noop_profiler()
    host_alive = weakref.ref(host)
    del host
    gc.collect()
    assert host_alive() is None
