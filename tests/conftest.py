"""Shared fixtures: host profilers, fixture modules written to a temporary directory, decoding of
trace documents with the msgpack package, and subprocess runs with a timeout."""

from __future__ import annotations

import functools
import importlib.util
import itertools
import os
import shutil
import sqlite3
import subprocess
import sys
import sysconfig
import textwrap
import types
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from pathlib import Path
from typing import Any

import msgpack
import pytest
import zstandard

import quor.profiler
from quor import _quor
from quor.document import FRAME, FRAMES, FRAMES_OF_INTEREST, PATH, TYPE, all_records

_module_counter = itertools.count()
REPOSITORY = Path(__file__).resolve().parent.parent

# From 3.12 a list, set or dict comprehension runs inside the function that contains it, with no
# frame (and so no call record) of its own; generator expressions keep theirs.
INLINED_COMPREHENSIONS = sys.version_info >= (3, 12)

# The keys of a frame record, in the order every record writes them (the stored format).
FRAME_RECORD_KEYS = [
    "path",
    "co_name",
    "qualname",
    "event",
    "frame_id",
    "arg",
    "locals",
    "thread",
    "thread_native_id",
    "timestamp",
    "type",
    "user_code_call_site",
]


@contextmanager
def sqlite_connection(path: str | os.PathLike[str]) -> Iterator[sqlite3.Connection]:
    """A connection to read or prepare a database, committed and closed at the end of the block
    (`with sqlite3.connect(...)` only commits; 3.13 warns about the connection left open)."""
    connection = sqlite3.connect(path)
    try:
        with connection:
            yield connection
    finally:
        connection.close()


class HostProfiler(quor.profiler.HostProfiler):
    """A host profiler with defaults for every attribute the extension reads; any attribute can be
    given (or replaced by a hostile value) by keyword."""

    def __init__(self, config: dict[str, Any] | None = None, **attributes: Any) -> None:
        super().__init__(
            {} if config is None else config,
            db_path=attributes.pop("db_path", "unused.sqlite"),
            source=attributes.pop("source", "tests"),
            one_trace_per_test=attributes.pop("one_trace_per_test", False),
            trace_id=attributes.pop("trace_id", "trc_01HZZZZZZZZZZZZZZZZZZZZZZZ"),
        )
        for name, value in attributes.items():
            setattr(self, name, value)


@pytest.fixture
def host_profiler() -> Callable[..., HostProfiler]:
    return HostProfiler


def thread_recorder() -> Any:
    """The quor profiler recording this thread, or None: the thread's profile function with the
    profile hook, quor's own slot for it with the monitoring API (3.12+), where sys.getprofile()
    does not show it."""
    return _quor._thread_profiler()


@pytest.fixture(autouse=True)
def _no_profiler_left_behind():
    """Every test starts and ends without a profile function on this thread."""
    yield
    _quor.register_noop_profiler()
    sys.setprofile(None)
    import threading

    threading.setprofile(None)  # type: ignore[arg-type]


@pytest.fixture
def write_module(tmp_path: Path) -> Callable[[str], types.ModuleType]:
    """Write source into a fresh module under tmp_path (a path the filters keep) and import it."""

    def write(source: str, name: str | None = None) -> types.ModuleType:
        name = name or f"quor_fixture_{next(_module_counter)}"
        path = tmp_path / f"{name}.py"
        path.write_text(textwrap.dedent(source), encoding="utf-8")
        spec = importlib.util.spec_from_file_location(name, path)
        assert spec is not None and spec.loader is not None
        module = importlib.util.module_from_spec(spec)
        sys.modules[name] = module
        spec.loader.exec_module(module)
        return module

    return write


def stored_bytes(blob: bytes, encoding: str | None) -> bytes:
    """A stored document's MessagePack bytes, as read with sqlite3 from the `msgpack` and
    `encoding` columns (the store compresses documents with zstd; rows of earlier versions hold
    them plainly)."""
    return zstandard.ZstdDecompressor().decompress(blob) if encoding == "zstd" else bytes(blob)


def decode_document(document: bytes) -> dict[str, Any]:
    """Decode a whole trace document; embedded records decode as nested maps."""
    return msgpack.unpackb(document, raw=False, strict_map_key=False)


def frame_records(document: dict[str, Any], *, path_part: str | None = None) -> list[dict[str, Any]]:
    """The frame records of a document, optionally only those whose "path" contains path_part."""
    return [
        record
        for record in all_records(document)
        if record.get(TYPE) == FRAME and (path_part is None or path_part in record[PATH])
    ]


def run_python(
    code: str, *, cwd: Path | None = None, timeout: float = 60, env: dict[str, str] | None = None
) -> subprocess.CompletedProcess[str]:
    """Run code in a fresh interpreter (for crash-prone scenarios) and return its result."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        cwd=cwd,
        env=full_env,
        capture_output=True,
        text=True,
        timeout=timeout,
    )


def internal_error_type() -> type[BaseException]:
    """The extension's internal-error exception, which is not a module attribute: a plugin loader
    that returns something other than a list raises it."""
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr("quor.plugins.load_plugin_data", lambda config: None)
        try:
            _quor.register_profiler(HostProfiler())
        except BaseException as error:
            return type(error)
    raise AssertionError("a plugin loader returning None must fail the registration")


def trace_call(host: Any, action: Callable[[], object]) -> dict[str, Any]:
    """Register `host`, run `action`, stop profiling and return the decoded trace document."""
    _quor.register_profiler(host)
    try:
        action()
    finally:
        _quor.register_noop_profiler()
    return decode_document(host.native_profiler.build_trace())


def raw_records(document: bytes) -> list[bytes]:
    """The encoded bytes of every record in a trace document, as stored, without decoding them."""
    unpacker = msgpack.Unpacker(raw=False, strict_map_key=False)
    unpacker.feed(document)
    found: list[bytes] = []

    def take_array() -> None:
        for _ in range(unpacker.read_array_header()):
            start = unpacker.tell()
            unpacker.skip()
            found.append(document[start : unpacker.tell()])

    for _ in range(unpacker.read_map_header()):
        key = unpacker.unpack()
        if key == FRAMES_OF_INTEREST:
            take_array()
        elif key == FRAMES:
            for _ in range(unpacker.read_map_header()):
                unpacker.skip()
                take_array()
        else:
            unpacker.skip()
    return found


_TEST_PROGRAM_FILES = {
    "test_msgpack": "test_msgpack",
    "failing_new": "libfailing_new.so",
    "qualname_probe": f"qualname_probe{sysconfig.get_config_var('EXT_SUFFIX')}",
}


@functools.cache
def _built_test_programs() -> Path:
    """Configure and build tests/CMakeLists.txt (once per session; incremental across sessions)
    for the interpreter running the tests; the directory holding the programs."""
    tools = Path(sys.executable).parent  # the virtual environment brings cmake and ninja
    cmake = shutil.which("cmake", path=str(tools)) or shutil.which("cmake")
    if cmake is None:
        pytest.skip("no cmake to build the C++ test programs")
    build = REPOSITORY / "build" / f"test-programs-{sys.implementation.cache_tag}"
    configure = [
        cmake,
        "-S",
        str(REPOSITORY / "tests"),
        "-B",
        str(build),
        f"-DPython_EXECUTABLE={sys.executable}",
    ]
    ninja = shutil.which("ninja", path=str(tools))
    if ninja is not None and not (build / "CMakeCache.txt").exists():
        configure += ["-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={ninja}"]
    for command in (configure, [cmake, "--build", str(build)]):
        result = subprocess.run(command, capture_output=True, text=True, timeout=300)
        assert result.returncode == 0, result.stdout[-3000:] + result.stderr[-3000:]
    return build


def cpp_program(target: str) -> Path:
    """The file of a C++ test program of tests/CMakeLists.txt, built if needed."""
    path = _built_test_programs() / _TEST_PROGRAM_FILES[target]
    assert path.exists(), path
    return path
