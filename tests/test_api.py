"""The Python API: quor.trace as a context manager and a decorator, quor.capture for the bytes of
a block's trace, settings from pyproject.toml with keyword overrides."""

from __future__ import annotations

import asyncio
import inspect
import sys
import threading

import pytest
from conftest import (
    all_records,
    decode_document,
    frame_records,
    internal_error_type,
    sqlite_connection,
    stored_bytes,
)

import quor
from quor.config import ConfigError, ConfigWarning, Settings, load_settings


@pytest.fixture
def fixture_module(write_module):
    return write_module(
        """
        def double(value):
            return value * 2

        def fail():
            raise KeyError("missing")
        """
    )


def stored(db) -> dict[str, list[dict]]:
    """Frame records of every stored trace, by trace id, decoded with msgpack."""
    with sqlite_connection(db) as connection:
        rows = [
            (trace_id, stored_bytes(blob, encoding))
            for trace_id, blob, encoding in connection.execute(
                "SELECT trace_id, msgpack, encoding FROM documents ORDER BY trace_id, seq"
            )
        ]
    traces: dict[str, list[dict]] = {}
    for trace_id, blob in rows:
        traces.setdefault(trace_id, []).extend(frame_records(decode_document(blob), path_part="quor_fixture"))
    return traces


def sources(db) -> dict[str, str]:
    with sqlite_connection(db) as connection:
        return dict(connection.execute("SELECT id, source FROM traces").fetchall())


def calls(records):
    return [(r["event"], r["co_name"], r["arg"]) for r in records]


@pytest.fixture(autouse=True)
def in_tmp_path(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)


def test_context_manager_stores_the_block(fixture_module, tmp_path):
    with quor.trace(db=tmp_path / "t.sqlite") as profiler:
        fixture_module.double(21)
    fixture_module.double(1)  # after the block: not recorded
    traces = stored(tmp_path / "t.sqlite")
    assert calls(traces[profiler.trace_id]) == [("call", "double", None), ("return", "double", 42)]
    assert sources(tmp_path / "t.sqlite") == {profiler.trace_id: "api"}


def test_an_exception_leaves_the_block_unchanged_and_the_trace_is_saved(fixture_module, tmp_path):
    with pytest.raises(KeyError, match="missing"):
        with quor.trace(db=tmp_path / "t.sqlite") as profiler:
            fixture_module.fail()
    assert calls(stored(tmp_path / "t.sqlite")[profiler.trace_id]) == [
        ("call", "fail", None),
        ("return", "fail", None),
    ]


def test_decorator_stores_one_trace_per_call(fixture_module, tmp_path):
    traced = quor.trace(db=tmp_path / "t.sqlite")(fixture_module.double)
    assert traced.__name__ == "double"
    assert (traced(1), traced(2)) == (2, 4)
    traces = stored(tmp_path / "t.sqlite")
    assert sorted(calls(records)[1][2] for records in traces.values()) == [2, 4]
    assert set(sources(tmp_path / "t.sqlite").values()) == {"api double"}


def test_bare_decorator_uses_the_default_database(fixture_module, tmp_path):
    assert quor.trace(fixture_module.double)(5) == 10
    [records] = stored(tmp_path / ".quor" / "traces.sqlite").values()
    assert calls(records)[-1] == ("return", "double", 10)


def test_a_nested_trace_joins_the_enclosing_one(fixture_module, tmp_path):
    traced = quor.trace(db=tmp_path / "t.sqlite")(fixture_module.double)
    with quor.trace(db=tmp_path / "t.sqlite") as outer:
        traced(3)
        with quor.trace(db=tmp_path / "t.sqlite") as inner:
            fixture_module.double(4)
        fixture_module.double(5)
    assert inner.trace_id == outer.trace_id
    traces = stored(tmp_path / "t.sqlite")
    assert list(traces) == [outer.trace_id]
    assert [r["arg"] for r in traces[outer.trace_id] if r["event"] == "return"] == [6, 8, 10]


def test_capture_gives_the_document_without_storing(fixture_module, tmp_path):
    with quor.capture() as profiler:
        fixture_module.double(8)
    document = decode_document(profiler.document)
    assert document["trace_id"] == profiler.trace_id
    assert calls(frame_records(document, path_part="quor_fixture"))[-1] == ("return", "double", 16)
    assert not (tmp_path / ".quor").exists()


class TestSettings:
    def test_pyproject_settings_and_keyword_overrides(self, fixture_module, tmp_path):
        (tmp_path / "pyproject.toml").write_text(
            '[tool.quor]\nignore = ["quor_fixture"]\nlightweight_repr = true\n'
        )
        with quor.capture() as ignored:
            fixture_module.double(1)
        with quor.capture(ignore=[]) as kept:
            fixture_module.double([1])
        assert frame_records(decode_document(ignored.document), path_part="quor_fixture") == []
        assert calls(frame_records(decode_document(kept.document), path_part="quor_fixture"))[-1] == (
            "return",
            "double",
            [1, 1],
        )

    def test_defaults_without_a_pyproject(self):
        assert load_settings() == Settings()
        assert Settings().profiler_config() == {
            "threading": True,
            "lightweight_repr": False,
            "sqlite_busy_timeout": 60,
            "filters": {"include_frames": [], "ignore_frames": []},
            "flush_bytes": 16 << 20,
        }

    def test_configured_plugins_produce_their_events(self, write_module, tmp_path):
        fixture = write_module(
            """
            def checkout(total):
                return total * 2

            PLUGINS = [{"co_names": ["checkout"], "path_fragment": "", "call_type": "checkout_started",
                        "return_type": "checkout_finished"}]
            """
        )
        (tmp_path / "pyproject.toml").write_text(f'[tool.quor]\nplugins = ["{fixture.__name__}:PLUGINS"]\n')
        with quor.capture() as profiler:
            fixture.checkout(3)
        types = [r["type"] for r in all_records(decode_document(profiler.document))]
        assert types.count("checkout_started") == 1 and types.count("checkout_finished") == 1

    def test_unknown_keys_warn_and_are_ignored(self, tmp_path):
        (tmp_path / "pyproject.toml").write_text("[tool.quor]\nthreads = false\nbusy_timeout = 5\n")
        with pytest.warns(ConfigWarning, match="'threads'"):
            settings = load_settings()
        assert settings == Settings(busy_timeout=5)

    @pytest.mark.parametrize(
        "toml, message",
        [
            ("[tool.quor]\nthreading = 1\n", r"\[tool.quor\] threading: expected true or false"),
            (
                '[tool.quor]\ninclude = ["a", 2]\n',
                r"\[tool.quor\] include: every path fragment must be a string",
            ),
            ("[tool.quor]\nbusy_timeout = 1.5\n", r"\[tool.quor\] busy_timeout: expected a whole number"),
            ("[tool.quor]\ndb = 3\n", r"\[tool.quor\] db: expected a database file path"),
            ('[tool.quor]\nplugins = "m:P"\n', r"\[tool.quor\] plugins: expected a list"),
            ('[tool.quor]\nplugins = ["no_attribute"]\n', r"\[tool.quor\] plugins: every plugin must be"),
            ("[tool]\nquor = 3\n", r"\[tool.quor\] must be a table"),
            ("[tool.quor\n", "not valid TOML"),
        ],
    )
    def test_bad_values_name_the_key(self, tmp_path, toml, message):
        (tmp_path / "pyproject.toml").write_text(toml)
        with pytest.raises(ConfigError, match=message):
            load_settings()

    def test_bad_keyword_names_the_key(self):
        with pytest.raises(ConfigError, match="lightweight_repr: expected true or false"):
            quor.capture(lightweight_repr="yes")
        with pytest.raises(ConfigError, match="colour: unknown setting"):
            quor.trace(colour="blue")


def test_a_failed_save_is_logged_and_never_raised_into_the_traced_code(fixture_module, tmp_path, caplog):
    (tmp_path / "blocker").write_text("a file where the database directory should be")
    with pytest.raises(KeyError, match="missing"):  # the block's own exception, unchanged
        with quor.trace(db=tmp_path / "blocker" / "t.sqlite"):
            fixture_module.fail()
    assert quor.trace(db=tmp_path / "blocker" / "t.sqlite")(fixture_module.double)(4) == 8
    warnings = [r for r in caplog.records if r.name == "quor" and "could not save trace" in r.getMessage()]
    assert len(warnings) == 2 and all(r.exc_info for r in warnings)


def test_an_internal_error_at_the_save_is_logged_and_never_raised(fixture_module, tmp_path, caplog):
    """The extension's internal error is a BaseException; at a block's end it only means that the
    trace could not be saved."""
    error_type = internal_error_type()

    class BrokenNativeProfiler:
        def save_request_in_db(self) -> None:
            raise error_type("A lock was left broken by an earlier internal error")

    with quor.trace(db=tmp_path / "t.sqlite") as profiler:
        fixture_module.double(2)
        profiler.native_profiler = BrokenNativeProfiler()
    [warning] = [r for r in caplog.records if r.name == "quor" and "could not save trace" in r.getMessage()]
    assert isinstance(warning.exc_info[1].__cause__, error_type)


def test_decorated_coroutine_is_traced_while_it_runs(write_module, tmp_path):
    import asyncio

    module = write_module(
        """
        import asyncio

        async def fetch(value):
            await asyncio.sleep(0)
            return value + 1
        """
    )
    traced = quor.trace(db=tmp_path / "t.sqlite")(module.fetch)
    assert asyncio.run(traced(1)) == 2
    [records] = stored(tmp_path / "t.sqlite").values()
    assert [r["arg"] for r in records if r["event"] == "return"][-1] == 2  # the final resumption's return


BODIES = """
import asyncio
import threading

def double(value):
    return value * 2

def consumer_side(value):
    return value

def numbers(count):
    for index in range(count):
        yield double(index)
    return "done"

async def fetch(value):
    await asyncio.sleep(0)
    return double(value)

async def stream(count):
    for index in range(count):
        await asyncio.sleep(0)
        yield double(index)

def spawning(value):
    worker = threading.Thread(target=double, args=(value,))
    worker.start()
    worker.join()
    yield value
"""

FUNCTION_KINDS = (inspect.isgeneratorfunction, inspect.iscoroutinefunction, inspect.isasyncgenfunction)


def drain(generator, module):
    """Every item, each handed to the consumer's own code, and the return value."""
    items = []
    while True:
        try:
            items.append(module.consumer_side(next(generator)))
        except StopIteration as stop:
            return items, stop.value


def close_midway(generator, module):
    items = [module.consumer_side(next(generator)) for _ in range(2)]
    generator.close()
    return items


async def collect(stream, module):
    return [module.consumer_side(item) async for item in stream]


@pytest.mark.parametrize(
    ("name", "drive", "result", "doubled"),
    [
        pytest.param(
            "numbers",
            lambda traced, m: drain(traced(3), m),
            ([0, 2, 4], "done"),
            [[0, 2, 4]],
            id="generator exhausted",
        ),
        pytest.param(
            "numbers",
            lambda traced, m: close_midway(traced(5), m),
            [0, 2],
            [[0, 2]],
            id="generator closed midway",
        ),
        pytest.param(
            "numbers",
            lambda traced, m: [m.consumer_side(a + b) for a, b in zip(traced(2), traced(2))],
            [0, 4],
            [[0, 2], [0, 2]],
            id="two generators interleaved",
        ),
        pytest.param("fetch", lambda traced, m: asyncio.run(traced(4)), 8, [[8]], id="coroutine"),
        pytest.param(
            "fetch",
            lambda traced, m: asyncio.run(gather(traced(1), traced(2))),
            [2, 4],
            [[2], [4]],
            id="coroutines interleaved",
        ),
        pytest.param(
            "stream",
            lambda traced, m: asyncio.run(collect(traced(3), m)),
            [0, 2, 4],
            [[0, 2, 4]],
            id="async generator",
        ),
    ],
)
def test_decorated_generators_and_coroutines_record_their_body(
    write_module, tmp_path, name, drive, result, doubled
):
    """Each call's trace holds the body's own steps, from the first to the end (exhaustion, close,
    completion), and nothing of what runs while it is suspended."""
    module = write_module(BODIES)
    traced = quor.trace(db=tmp_path / "t.sqlite")(getattr(module, name))
    assert [kind(traced) for kind in FUNCTION_KINDS] == [
        kind(getattr(module, name)) for kind in FUNCTION_KINDS
    ]

    assert drive(traced, module) == result
    traces = stored(tmp_path / "t.sqlite").values()
    assert (
        sorted(
            [r["arg"] for r in records if r["co_name"] == "double" and r["event"] == "return"]
            for records in traces
        )
        == doubled
    )
    for records in traces:
        assert {r["co_name"] for r in records} == {name, "double"}
        assert [r["event"] for r in records].count("call") == [r["event"] for r in records].count("return")


def test_a_decorated_generator_follows_the_threads_its_body_starts(write_module, tmp_path):
    module = write_module(BODIES)
    generator = quor.trace(db=tmp_path / "t.sqlite", threading=True)(module.spawning)(3)
    assert next(generator) == 3
    # Suspended: nothing is hooked, and a thread started now is not part of the trace.
    assert (sys.getprofile(), threading.getprofile()) == (None, None)
    outside = threading.Thread(target=module.double, args=(5,))
    outside.start()
    outside.join()
    assert list(generator) == []
    [records] = stored(tmp_path / "t.sqlite").values()
    assert sorted(((r["co_name"], r["arg"]) for r in records if r["event"] == "return"), key=repr) == [
        ("double", 6),
        ("spawning", 3),
        ("spawning", None),
    ]


async def gather(*awaitables):
    return list(await asyncio.gather(*awaitables))


def test_a_profiler_decorates_functions_only():
    with pytest.raises(TypeError, match="one function"):
        quor.Profiler()(1, 2)
