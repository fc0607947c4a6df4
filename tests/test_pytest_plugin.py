"""`pytest --quor`: a sample suite run in a subprocess stores exactly one trace per test."""

from __future__ import annotations

import re
import subprocess
import sys
import textwrap
from pathlib import Path
from typing import Any

import pytest
from conftest import all_records, decode_document

import quor.db

SAMPLE_CONFTEST = """
import sys
import threading

import pytest


def collected(count):
    return count


def between_tests(nodeid):
    return nodeid


def fixture_value():
    return 41


def cleaned_up():
    return None


@pytest.fixture
def prepared():
    yield fixture_value() + 1
    cleaned_up()


def pytest_collection_modifyitems(items):
    collected(len(items))


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_protocol(item, nextitem):
    yield
    between_tests(item.nodeid)  # after the test's end marker


def pytest_unconfigure(config):
    with open("profile_after_session.txt", "w") as out:
        out.write(repr((sys.getprofile(), threading.getprofile())))
"""

SAMPLE_TESTS = """
import threading
import unittest


def helper(value):
    return value * 2


def loaded_at_import():
    return helper(0)


loaded_at_import()


def test_passes():
    assert helper(2) == 4


def test_fails():
    assert helper(3) == 7


def test_uses_fixture(prepared):
    assert helper(prepared) == 84


def worker(out):
    out.append(helper(5))


def test_starts_thread():
    out = []
    thread = threading.Thread(target=worker, args=(out,))
    thread.start()
    thread.join()
    assert out == [10]


class CaseStyle(unittest.TestCase):
    def test_in_test_case(self):
        self.assertEqual(helper(1), 2)
"""

NODE_IDS = {
    "test_sample.py::test_passes": "test_passes",
    "test_sample.py::test_fails": "test_fails",
    "test_sample.py::test_uses_fixture": "test_uses_fixture",
    "test_sample.py::test_starts_thread": "test_starts_thread",
    "test_sample.py::CaseStyle::test_in_test_case": "test_in_test_case",
}


def run_pytest(directory: Path, *arguments: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", *arguments],
        cwd=directory,
        capture_output=True,
        text=True,
        timeout=60,
    )


def stored_traces(db_path: Path) -> dict[str, list[dict[str, Any]]]:
    """Every stored trace id with its decoded documents."""
    return {
        trace.id: [decode_document(document) for document in quor.db.load_documents(db_path, trace.id)]
        for trace in quor.db.list_traces(db_path)
    }


def is_marker(record: dict[str, Any]) -> bool:
    return record["type"] in ("start_test", "end_test")


@pytest.fixture(scope="module")
def sample_run(tmp_path_factory: pytest.TempPathFactory) -> tuple[subprocess.CompletedProcess[str], Path]:
    directory = tmp_path_factory.mktemp("sample_suite")
    (directory / "conftest.py").write_text(textwrap.dedent(SAMPLE_CONFTEST), encoding="utf-8")
    (directory / "test_sample.py").write_text(textwrap.dedent(SAMPLE_TESTS), encoding="utf-8")
    result = run_pytest(directory, "--quor")
    return result, directory


@pytest.fixture(scope="module")
def traces(sample_run) -> dict[str, dict[str, Any]]:
    """The stored traces of the sample run, by the node id in their markers."""
    result, directory = sample_run
    assert result.returncode == 1, result.stdout + result.stderr  # exactly the one failing test
    assert "1 failed, 4 passed" in result.stdout
    by_test: dict[str, dict[str, Any]] = {}
    for trace_id, documents in stored_traces(directory / ".quor" / "traces.sqlite").items():
        assert len(documents) == 1, f"{trace_id} was saved more than once"
        (document,) = documents
        assert (document["trace_id"], document["meta"]["source"]) == (trace_id, "pytest")
        test_ids = {record["test_id"] for record in all_records(document) if is_marker(record)}
        assert len(test_ids) == 1, test_ids
        by_test[test_ids.pop()] = document
    return by_test


class TestOneTracePerTest:
    def test_every_test_has_exactly_one_trace(self, traces):
        assert set(traces) == set(NODE_IDS)

    def test_a_trace_runs_from_its_start_marker_to_its_end_marker(self, traces):
        for node_id, document in traces.items():
            main_records = document["frames_of_interest"]
            assert (main_records[0]["type"], main_records[-1]["type"]) == ("start_test", "end_test"), node_id
            assert [r for r in all_records(document) if is_marker(r)] == [main_records[0], main_records[-1]]
            assert main_records[0]["subtype"] == main_records[-1]["subtype"] == "pytest"

    def test_a_trace_holds_its_own_test_and_no_other(self, traces):
        for node_id, document in traces.items():
            test_functions = {
                r["co_name"] for r in all_records(document) if r.get("co_name") in NODE_IDS.values()
            }
            assert test_functions == {NODE_IDS[node_id]}

    @pytest.mark.parametrize(
        ("node_id", "expected"),
        [
            (
                "test_sample.py::test_passes",
                {("test_passes", "call"), ("helper", "call"), ("helper", "return")},
            ),
            (
                "test_sample.py::test_fails",
                {("test_fails", "call"), ("test_fails", "return"), ("helper", "return")},
            ),
            ("test_sample.py::test_uses_fixture", {("fixture_value", "return"), ("cleaned_up", "call")}),
            (
                "test_sample.py::CaseStyle::test_in_test_case",
                {("test_in_test_case", "call"), ("helper", "call")},
            ),
        ],
    )
    def test_set_up_call_and_tear_down_are_recorded(self, traces, node_id, expected):
        seen = {
            (r["co_name"], r["event"]) for r in traces[node_id]["frames_of_interest"] if r["type"] == "frame"
        }
        assert expected <= seen

    def test_threads_started_by_a_test_are_in_its_trace(self, traces):
        document = traces["test_sample.py::test_starts_thread"]
        main_id = document["main_thread_id"]
        (thread_records,) = [
            records for thread_id, records in document["frames"].items() if thread_id != main_id
        ]
        assert [(r["co_name"], r["event"]) for r in thread_records] == [
            ("worker", "call"),
            ("helper", "call"),
            ("helper", "return"),
            ("worker", "return"),
        ]
        for other, other_document in traces.items():
            if other != "test_sample.py::test_starts_thread":
                assert all(r.get("co_name") != "worker" for r in all_records(other_document))

    def test_what_runs_between_tests_is_dropped(self, traces):
        names = {r.get("co_name") for document in traces.values() for r in all_records(document)}
        assert names.isdisjoint({"collected", "between_tests", "loaded_at_import", "<module>"})

    def test_nothing_stays_installed_after_the_session(self, sample_run, traces):
        _, directory = sample_run
        assert (directory / "profile_after_session.txt").read_text() == "(None, None)"


def test_tracing_is_off_unless_asked_for(tmp_path):
    (tmp_path / "test_tiny.py").write_text("def test_tiny():\n    assert True\n", encoding="utf-8")
    result = run_pytest(tmp_path)

    assert result.returncode == 0, result.stdout + result.stderr
    assert not (tmp_path / ".quor").exists()


def test_a_test_interrupted_before_its_end_marker_is_saved_as_far_as_it_got(tmp_path):
    (tmp_path / "test_interrupted.py").write_text(
        textwrap.dedent(
            """
            def reached(value):
                return value


            def test_first():
                reached(1)


            def test_interrupted():
                reached(2)
                raise KeyboardInterrupt


            def test_never_run():
                reached(3)
            """
        ),
        encoding="utf-8",
    )
    # A relative database path is taken from the directory pytest was started in.
    result = run_pytest(tmp_path, "--quor", "--quor-db", "out/traces.sqlite")
    assert result.returncode == 2, result.stdout + result.stderr  # pytest's "interrupted"

    by_test = {}
    for (document,) in stored_traces(tmp_path / "out" / "traces.sqlite").values():
        records = document["frames_of_interest"]
        markers_and_reached = [r for r in records if r.get("co_name") in ("reached", None)]
        by_test[records[0]["test_id"]] = [(r["type"], r.get("arg")) for r in markers_and_reached]
    assert by_test == {
        "test_interrupted.py::test_first": [
            ("start_test", None),
            ("frame", None),
            ("frame", 1),
            ("end_test", None),
        ],
        "test_interrupted.py::test_interrupted": [("start_test", None), ("frame", None), ("frame", 2)],
    }


def quor_cli(*args: str, cwd: Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-m", "quor", *args], cwd=cwd, capture_output=True, text=True, timeout=60
    )


class TestOutcomes:
    def test_end_markers_carry_outcome_and_duration(self, traces):
        ends = {node_id: document["frames_of_interest"][-1] for node_id, document in traces.items()}
        assert {node_id: end["outcome"] for node_id, end in ends.items()} == {
            node_id: "failed" if node_id.endswith("test_fails") else "passed" for node_id in NODE_IDS
        }
        assert all(isinstance(end["duration"], float) and end["duration"] >= 0 for end in ends.values())
        assert ends["test_sample.py::test_fails"]["error"].startswith("assert")

    def test_list_shows_each_test_and_its_outcome(self, sample_run, traces):
        _, directory = sample_run
        listing = quor_cli("traces", "list", cwd=directory).stdout.splitlines()[1:]
        rows = {line.split()[-1]: line for line in listing}
        assert set(rows) == set(NODE_IDS)
        assert (
            "failed" in rows["test_sample.py::test_fails"] and "passed" in rows["test_sample.py::test_passes"]
        )
        assert all(
            re.search(r"\d (µs|ms|s)\s+(passed|failed)\s", line) for line in listing
        )  # duration, outcome
        [only] = quor_cli("traces", "list", "--grep", "::test_fails", cwd=directory).stdout.splitlines()[1:]
        assert only.endswith("test_sample.py::test_fails")
        assert len(quor_cli("traces", "list", "--last", "2", cwd=directory).stdout.splitlines()) == 3


TINY_SUITE = """
import helpers

def test_one():
    assert helpers.double(2) == 4
"""


class TestSettings:
    @pytest.fixture
    def suite(self, tmp_path: Path) -> Path:
        (tmp_path / "test_tiny.py").write_text(TINY_SUITE, encoding="utf-8")
        (tmp_path / "helpers.py").write_text("def double(x):\n    return 2 * x\n", encoding="utf-8")
        return tmp_path

    def test_tool_quor_sets_database_and_filters(self, suite):
        (suite / "pyproject.toml").write_text(
            '[tool.quor]\ndb = "custom/t.sqlite"\nignore = ["helpers.py"]\n', encoding="utf-8"
        )
        result = run_pytest(suite, "--quor")
        assert result.returncode == 0, result.stdout + result.stderr
        assert not (suite / ".quor").exists()
        [(document,)] = stored_traces(suite / "custom" / "t.sqlite").values()
        assert {r.get("co_name") for r in all_records(document)} >= {"test_one"}
        assert all(r.get("co_name") != "double" for r in all_records(document))

    def test_a_save_failure_is_reported_in_the_summary(self, suite):
        # The store is checked before the session runs; the session itself then puts a file where
        # its directory should be.
        (suite / "conftest.py").write_text(
            "def pytest_sessionstart(session):\n"
            "    open('blocker', 'w').write('a file where the database directory should be')\n",
            encoding="utf-8",
        )
        result = run_pytest(suite, "--quor", "--quor-db", "blocker/t.sqlite")
        assert result.returncode == 0, result.stdout + result.stderr  # the tests' own result
        summary = result.stdout.split("quor", 1)[-1]
        assert "1 trace could not be saved" in summary and "blocker" in summary

    def test_a_store_that_cannot_take_the_traces_stops_the_session_before_it_runs(self, suite):
        (suite / "blocker").write_text("a file where the database directory should be", encoding="utf-8")
        result = run_pytest(suite, "--quor", "--quor-db", "blocker/t.sqlite")
        assert result.returncode == 4, result.stdout + result.stderr  # a usage error: no test ran
        assert "cannot store traces in" in result.stderr and "Not a directory" in result.stderr
        assert "passed" not in result.stdout

    def test_clear_removes_earlier_traces_first(self, suite):
        for _ in range(2):
            assert run_pytest(suite, "--quor").returncode == 0
        assert len(stored_traces(suite / ".quor" / "traces.sqlite")) == 2
        assert run_pytest(suite, "--quor", "--quor-clear").returncode == 0
        assert len(stored_traces(suite / ".quor" / "traces.sqlite")) == 1
