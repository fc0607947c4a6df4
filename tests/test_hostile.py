"""Hostile input at registration: host profiler objects, configuration dictionaries and plugin
descriptions of every shape. Registration either succeeds, and the profiler then records without
disturbing the program, or raises one of the documented exception types (or the exception the
hostile object itself raised) and leaves no profile function installed."""

from __future__ import annotations

import sys
import threading
from pathlib import Path
from typing import Any

import pytest
from conftest import decode_document, internal_error_type, thread_recorder
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

from quor import _quor


class Hostile(Exception):
    """Raised by the hostile objects below; must reach the caller unchanged."""


def _raise(*args: Any, **kwargs: Any) -> Any:
    raise Hostile("hostile object")


class RaisingEverywhere:
    """An object that fails every protocol the extension might try on it."""

    __str__ = __index__ = __bool__ = __len__ = __iter__ = __getitem__ = __call__ = _raise

    def __hash__(self) -> int:
        return 0

    def __repr__(self) -> str:  # kept, so a failing example can be reported
        return "RaisingEverywhere()"


class CollidingKey:
    """A configuration key that collides with the str keys the extension looks up and then
    refuses to be compared: a dict lookup of those keys raises."""

    def __init__(self, text: str) -> None:
        self.text = text
        self.armed = False  # comparisons are allowed while the dict is built

    def __hash__(self) -> int:
        return hash(self.text)

    def __eq__(self, other: object) -> bool:
        if self.armed:
            raise Hostile("comparison refused")
        return False


class RaisingGetItemDict(dict):
    def __getitem__(self, key: Any) -> Any:
        raise Hostile("subscript refused")


class IndexOnly:
    def __init__(self, value: int) -> None:
        self.value = value

    def __index__(self) -> int:
        return self.value


# Exceptions the registration documents: conversions (TypeError, OverflowError,
# UnicodeEncodeError), missing attributes and keys, and whatever the host's own objects raise.
DOCUMENTED = (TypeError, OverflowError, UnicodeEncodeError, AttributeError, KeyError, Hostile)
# Internal assertions documented for lookups that "cannot" fail (a colliding key makes them fail).
DOCUMENTED_ASSERTIONS = ('config.get("', "a string is always a valid dict key")

surrogate_text = st.text(st.characters(codec=None, categories=("Lu", "Ll", "Nd", "Cs", "Po")), max_size=8)
texts = st.one_of(st.text(max_size=12), surrogate_text)
scalars = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(min_value=-(2**70), max_value=2**70),
    st.floats(),
    texts,
    st.binary(max_size=8),
    st.builds(IndexOnly, st.integers(-5, 2**65)),
    st.builds(RaisingEverywhere),
)
values = st.recursive(
    scalars,
    lambda inner: st.one_of(
        st.lists(inner, max_size=3), st.tuples(inner, inner), st.dictionaries(texts, inner, max_size=3)
    ),
    max_leaves=6,
)
string_lists = st.one_of(st.lists(texts, max_size=3), st.tuples(texts), texts, values)

filters = st.one_of(
    values,
    st.fixed_dictionaries({}, optional={"include_frames": string_lists, "ignore_frames": string_lists}),
    st.builds(RaisingGetItemDict),
)
config_entries = st.fixed_dictionaries(
    {},
    optional={
        "filters": filters,
        "threading": st.one_of(st.booleans(), values),
        "lightweight_repr": st.one_of(st.booleans(), values),
        "sqlite_busy_timeout": st.one_of(st.integers(-5, 2**65), values),
    },
)


@st.composite
def configs(draw: st.DrawFn) -> Any:
    entries = draw(config_entries)
    shape = draw(st.sampled_from(["dict"] * 5 + ["subclass", "colliding", "not a dict"]))
    if shape == "subclass":
        return RaisingGetItemDict(entries)
    if shape == "colliding":
        key = CollidingKey(
            draw(st.sampled_from(["filters", "threading", "lightweight_repr", "sqlite_busy_timeout"]))
        )
        entries[key] = 1
        key.armed = True
        return entries
    if shape == "not a dict":
        return draw(values)
    return entries


plain_configs = st.fixed_dictionaries(
    {}, optional={"threading": st.booleans(), "lightweight_repr": st.booleans()}
)
MISSING = object()
RAISES = object()


def attribute(valid: st.SearchStrategy[Any]) -> st.SearchStrategy[Any]:
    """Mostly valid, else missing, raising when read, or anything at all."""
    return st.sampled_from(["valid"] * 17 + ["missing", "raises", "any"]).flatmap(
        lambda choice: {
            "valid": valid,
            "missing": st.just(MISSING),
            "raises": st.just(RAISES),
            "any": values,
        }[choice]
    )


@st.composite
def host_profilers(draw: st.DrawFn) -> Any:
    """A host profiler class built to order: each attribute valid, missing, raising or of any
    shape; callable or not; with or without room for the `native_profiler` attribute."""
    namespace: dict[str, Any] = {}
    for name, valid in [
        ("config", st.one_of(plain_configs, configs())),
        ("db_path", st.one_of(texts, st.builds(Path, st.text(min_size=1, max_size=5)))),
        ("one_trace_per_test", st.booleans()),
        ("trace_id", st.just("trc_01HZZZZZZZZZZZZZZZZZZZZZZZ")),
        ("source", texts),
    ]:
        value = draw(attribute(valid))
        if value is RAISES:
            namespace[name] = property(_raise)
        elif value is not MISSING:
            namespace[name] = value
    if draw(st.sampled_from([True] * 9 + [False])):
        namespace["__call__"] = lambda self, *args: None
    if draw(st.sampled_from([False] * 9 + [True])):
        namespace["__slots__"] = ()  # no room for `native_profiler`
    return type("HostileHost", (), namespace)()


def callables_returning(results: st.SearchStrategy[Any]) -> st.SearchStrategy[Any]:
    def make(result: Any, raises: bool) -> Any:
        def plugin_callable(*args: Any) -> Any:
            if raises:
                raise Hostile("plugin callable")
            return result

        return plugin_callable

    return st.builds(make, results, st.booleans())


code_names = st.one_of(st.sampled_from(["work", "inner", "missing"]), texts)
event_types = st.sampled_from(["start_test", "end_test", "custom"])
DESCRIPTION_KEYS = [
    "co_names",
    "path_fragment",
    "call_type",
    "return_type",
    "subtype",
    "call",
    "process",
    "events",
    "build_context",
]


@st.composite
def descriptions(draw: st.DrawFn) -> Any:
    """Mostly well-formed plugin descriptions (so that many registrations go on to record) with up
    to two keys dropped or replaced by anything; now and then no dict at all."""
    if draw(st.sampled_from([False] * 9 + [True])):
        return draw(values)
    description: dict[str, Any] = {
        "co_names": draw(st.lists(code_names, max_size=3)),
        "path_fragment": draw(st.sampled_from(["hostile_work", "", "elsewhere"])),
        "call_type": draw(event_types),
        "return_type": draw(event_types),
    }
    description.update(
        draw(
            st.fixed_dictionaries(
                {},
                optional={
                    "subtype": texts,
                    "call": st.one_of(
                        st.none(), callables_returning(st.one_of(st.booleans(), st.booleans(), values))
                    ),
                    "process": st.one_of(
                        st.none(),
                        callables_returning(
                            st.one_of(
                                st.dictionaries(
                                    st.sampled_from(["type", "extra", "frame_id"]),
                                    st.one_of(event_types, values),
                                    max_size=2,
                                ),
                                values,
                            )
                        ),
                    ),
                    "events": st.one_of(
                        st.none(), st.lists(st.sampled_from(["call", "return", "x"]), max_size=2)
                    ),
                    "build_context": st.one_of(
                        st.none(),
                        callables_returning(st.one_of(st.dictionaries(texts, values, max_size=2), values)),
                    ),
                },
            )
        )
    )
    for key in draw(st.lists(st.sampled_from(DESCRIPTION_KEYS), max_size=2, unique=True)):
        if draw(st.booleans()):
            description.pop(key, None)
        else:
            description[key] = draw(values)
    return description


valid_host_attributes = dict(db_path="unused.sqlite", trace_id="trc_01HZZZZZZZZZZZZZZZZZZZZZZZ", source="s")


class ConfiguredHost:
    def __init__(self, config: Any, one_trace_per_test: bool) -> None:
        self.config = config
        self.one_trace_per_test = one_trace_per_test
        for name, value in valid_host_attributes.items():
            setattr(self, name, value)

    def __call__(self) -> None:
        pass


QuorInternalError = internal_error_type()


@pytest.fixture(scope="module")
def hostile_work(tmp_path_factory):
    """The program run under every successfully registered profiler."""
    directory = tmp_path_factory.mktemp("hostile")
    (directory / "hostile_work.py").write_text(
        "def inner(value):\n"
        "    return [value] * 2\n"
        "\n"
        "def work(count):\n"
        "    return sum(len(inner(index)) for index in range(count))\n"
    )
    sys.path.insert(0, str(directory))
    import hostile_work

    yield hostile_work
    sys.path.remove(str(directory))


@pytest.fixture(scope="module")
def saved_documents():
    """Test-end markers made by hostile plugins save traces: keep them in memory."""

    class Saved(list):
        def __repr__(self) -> str:
            return f"<{len(self)} saved documents>"

    saved = Saved()
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(
            "quor.db.save_trace_in_sqlite",
            lambda db_path, trace_id, *, timeout, msgpack: saved.append(msgpack),
        )
        yield saved


def register_and_judge(host: Any, hostile_work: Any) -> None:
    """The property every hostile registration must satisfy."""
    _quor.register_noop_profiler()
    threading.setprofile(None)  # type: ignore[arg-type]
    unraisable: list[Any] = []
    previous_hook = sys.unraisablehook
    sys.unraisablehook = unraisable.append
    try:
        try:
            _quor.register_profiler(host)
        except DOCUMENTED as error:
            event(f"refused with {type(error).__name__}")
            succeeded = False
        except BaseException as error:
            assert isinstance(error, QuorInternalError), repr(error)
            assert str(error).startswith(DOCUMENTED_ASSERTIONS), str(error)
            event("refused by an internal assertion")
            succeeded = False
        else:
            event("registered")
            succeeded = True

        if not succeeded:
            assert sys.getprofile() is None
            assert threading.getprofile() is None
            assert "native_profiler" not in getattr(host, "__dict__", {})
            return

        native = host.native_profiler
        assert thread_recorder() is native
        # The program's own results are the same as without a profiler.
        assert hostile_work.work(3) == 6
        _quor.register_noop_profiler()
        threading.setprofile(None)  # type: ignore[arg-type]
        document = decode_document(native.build_trace())
        # A test-start marker of a hostile plugin renews the trace id.
        assert document["trace_id"] == host.trace_id or (
            document["trace_id"].startswith("trc_") and len(document["trace_id"]) == 30
        )
    finally:
        sys.unraisablehook = previous_hook
        _quor.register_noop_profiler()
        threading.setprofile(None)  # type: ignore[arg-type]


HYPOTHESIS = settings(
    max_examples=200,
    deadline=None,
    database=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)


def test_the_internal_error_is_no_ordinary_exception():
    assert QuorInternalError.__name__ == "QuorInternalError"
    assert not issubclass(QuorInternalError, Exception)


@HYPOTHESIS
@given(host=host_profilers())
def test_hostile_host_profilers(host, hostile_work, saved_documents):
    register_and_judge(host, hostile_work)


@HYPOTHESIS
@given(config=configs(), one_trace_per_test=st.booleans())
def test_hostile_configurations(config, one_trace_per_test, hostile_work, saved_documents):
    register_and_judge(ConfiguredHost(config, one_trace_per_test), hostile_work)


@HYPOTHESIS
@given(
    plugins=st.one_of(st.lists(descriptions(), max_size=3), values),
    one_trace_per_test=st.booleans(),
    lightweight_repr=st.booleans(),
)
def test_hostile_plugin_descriptions(
    plugins, one_trace_per_test, lightweight_repr, hostile_work, saved_documents
):
    host = ConfiguredHost({"lightweight_repr": lightweight_repr}, one_trace_per_test)
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr("quor.plugins.load_plugin_data", lambda config: plugins)
        if not isinstance(plugins, list):
            # A loader that breaks its own contract is an internal assertion, not a user error.
            with pytest.raises(QuorInternalError, match="load_plugin_data should return a list"):
                _quor.register_profiler(host)
            assert sys.getprofile() is None
            return
        register_and_judge(host, hostile_work)
