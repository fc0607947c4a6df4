"""Failed events are reported as one warning on the "quor" logger, and reporting never reaches the
traced program, even when the logging machinery itself fails."""

from __future__ import annotations

import logging
import subprocess
import sys
from pathlib import Path
from typing import Any

import pytest
from conftest import frame_records, trace_call

import quor.serialize

MESSAGE = (
    "Unexpected exception in native code.\n"
    "    co_filename: %s\n"
    "    co_name: %s\n"
    "    event: %s\n"
    "    frame locals: %s\n"
)

FIXTURE = """
def poisoned(x):
    return "poison"

def fine():
    return 1

def run():
    poisoned(7)
    return fine()
"""


@pytest.fixture
def refuse_poison(monkeypatch):
    original = quor.serialize.dump_msgpack

    def dump(value: Any) -> bytes:
        if value == "poison":
            raise RuntimeError("refused to serialise")
        return original(value)

    monkeypatch.setattr(quor.serialize, "dump_msgpack", dump)


class Collect(logging.Handler):
    def __init__(self) -> None:
        super().__init__(logging.DEBUG)
        self.records: list[logging.LogRecord] = []

    def emit(self, record: logging.LogRecord) -> None:
        self.records.append(record)


@pytest.fixture
def quor_handler():
    handler = Collect()
    logger = logging.getLogger("quor")
    logger.addHandler(handler)
    yield handler
    logger.removeHandler(handler)


def test_warning_record(host_profiler, write_module, refuse_poison, quor_handler):
    module = write_module(FIXTURE)
    results: list[int] = []
    document = trace_call(host_profiler(), lambda: results.append(module.run()))
    assert results == [1]
    (record,) = quor_handler.records
    assert record.name == "quor"
    assert record.levelno == logging.WARNING
    assert record.msg == MESSAGE
    assert record.args == (module.__file__, "poisoned", "return", {"x": 7})
    exc_type, error, traceback = record.exc_info
    assert exc_type is RuntimeError and str(error) == "refused to serialise"
    assert traceback is not None and error.__traceback__ is traceback
    assert record.getMessage() == MESSAGE % (module.__file__, "poisoned", "return", {"x": 7})
    # Only the failed event is missing.
    records = frame_records(document, path_part=module.__name__)
    assert [(r["event"], r["co_name"]) for r in records] == [
        ("call", "run"),
        ("call", "poisoned"),
        ("call", "fine"),
        ("return", "fine"),
        ("return", "run"),
    ]


@pytest.mark.parametrize("silence", ["level", "disabled"])
def test_silenced_logger_is_not_a_failure(host_profiler, write_module, refuse_poison, quor_handler, silence):
    module = write_module(FIXTURE)
    logger = logging.getLogger("quor")
    reported: list[Any] = []
    previous_hook, previous_level = sys.unraisablehook, logger.level
    sys.unraisablehook = reported.append
    if silence == "level":
        logger.setLevel(logging.ERROR)
    else:
        logger.disabled = True
    try:
        document = trace_call(host_profiler(), module.run)
    finally:
        sys.unraisablehook = previous_hook
        logger.setLevel(previous_level)
        logger.disabled = False
    assert quor_handler.records == [] and reported == []
    assert len(frame_records(document, path_part=module.__name__)) == 5


def test_failing_logging_filter_goes_to_the_unraisable_hook(
    host_profiler, write_module, refuse_poison, quor_handler
):
    module = write_module(FIXTURE)

    def refuse(record: logging.LogRecord) -> bool:
        raise ValueError("filter failed")

    logger = logging.getLogger("quor")
    logger.addFilter(refuse)
    reported: list[Any] = []
    previous = sys.unraisablehook
    sys.unraisablehook = reported.append
    results: list[int] = []
    try:
        document = trace_call(host_profiler(), lambda: results.append(module.run()))
    finally:
        sys.unraisablehook = previous
        logger.removeFilter(refuse)
    assert results == [1]
    assert quor_handler.records == []
    (hook,) = reported
    assert isinstance(hook.exc_value, ValueError) and str(hook.exc_value) == "filter failed"
    assert hook.object.f_code.co_name == "poisoned"
    assert len(frame_records(document, path_part=module.__name__)) == 5


SCRIPT = """
import logging, sys
sys.path.insert(0, {tests!r})
import quor.serialize
from conftest import HostProfiler, decode_document, frame_records
from quor import _quor

{setup}
original = quor.serialize.dump_msgpack

def dump(value):
    if value == "poison":
        raise RuntimeError("refused to serialise")
    return original(value)

quor.serialize.dump_msgpack = dump
{fixture}
host = HostProfiler()
_quor.register_profiler(host)
run()
_quor.register_noop_profiler()
records = frame_records(decode_document(host.native_profiler.build_trace()), path_part="script.py")
print(len(records))
"""


def run_script(tmp_path: Path, setup: str = "") -> subprocess.CompletedProcess[str]:
    script = tmp_path / "script.py"
    script.write_text(
        SCRIPT.format(tests=str(Path(__file__).parent), setup=setup, fixture=FIXTURE), encoding="utf-8"
    )
    return subprocess.run(
        [sys.executable, str(script)], cwd=tmp_path, capture_output=True, text=True, timeout=60
    )


def test_last_resort_output_without_logging_configuration(tmp_path):
    result = run_script(tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "5"
    expected = MESSAGE % (tmp_path / "script.py", "poisoned", "return", {"x": 7})
    assert result.stderr.startswith(expected + "Traceback (most recent call last):\n")
    assert result.stderr.endswith("RuntimeError: refused to serialise\n")
    assert result.stderr.count("Unexpected exception") == 1


def test_logger_above_warning_prints_nothing(tmp_path):
    result = run_script(tmp_path, setup='logging.getLogger("quor").setLevel(logging.ERROR)')
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "5"
    assert result.stderr == ""
