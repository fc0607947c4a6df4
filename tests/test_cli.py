"""The command line, driven in subprocesses: `quor run` runs programs as python would and stores
their traces; `quor traces` lists, shows, exports and deletes them; every error is one line."""

from __future__ import annotations

import io
import json
import subprocess
import sys
import textwrap
from pathlib import Path

import msgpack
import pytest
from conftest import sqlite_connection, stored_bytes


def other_programs_database(path: Path) -> None:
    with sqlite_connection(path) as connection:
        connection.execute("CREATE TABLE users (name TEXT)")


def quor(*args: str, cwd: Path, timeout: float = 60) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-m", "quor", *args], cwd=cwd, capture_output=True, text=True, timeout=timeout
    )


def python(*args: str, cwd: Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, *args], cwd=cwd, capture_output=True, text=True, timeout=60)


def write(directory: Path, name: str, source: str) -> Path:
    path = directory / name
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(textwrap.dedent(source), encoding="utf-8")
    return path


def stored_ids(db: Path) -> list[str]:
    with sqlite_connection(db) as connection:
        return [row[0] for row in connection.execute("SELECT id FROM traces ORDER BY created_at")]


def stored_records(db: Path, trace_id: str) -> list[dict]:
    with sqlite_connection(db) as connection:
        blobs = [
            stored_bytes(*row)
            for row in connection.execute(
                "SELECT msgpack, encoding FROM documents WHERE trace_id = ? ORDER BY seq", (trace_id,)
            )
        ]
    records = []
    for blob in blobs:
        document = msgpack.unpackb(blob, raw=False, strict_map_key=False)
        records.extend(document["frames_of_interest"])
        for thread_records in document["frames"].values():
            records.extend(thread_records)
    return records


def assert_one_line_error(result: subprocess.CompletedProcess[str], exit_code: int, *fragments: str) -> None:
    assert result.returncode == exit_code, result.stderr
    lines = result.stderr.strip().splitlines()
    assert len(lines) == 1, result.stderr
    assert lines[0].startswith("quor: ")
    assert "Traceback" not in result.stderr
    for fragment in fragments:
        assert fragment in lines[0]


PROBE = """
    import os, pickle, sys

    class Point:
        def __init__(self, x):
            self.x = x

    def describe():
        print("argv", sys.argv)
        print("name", __name__)
        print("file", __file__)
        print("path0", sys.path[0])
        print("main is this module", sys.modules["__main__"].__dict__ is globals())
        print("pickles", pickle.loads(pickle.dumps(Point(3))).x)

    describe()
    sys.exit(int(sys.argv[1]) if len(sys.argv) > 1 else 0)
"""


@pytest.fixture
def project(tmp_path: Path) -> Path:
    write(tmp_path, "probe.py", PROBE)
    write(tmp_path, "app/__init__.py", "")
    write(tmp_path, "app/tool.py", PROBE)
    write(tmp_path, "app/__main__.py", "import sys\nprint('package main', sys.argv[1:])\n")
    return tmp_path


class TestRunIsFaithful:
    @pytest.mark.parametrize(
        "command",
        [
            ["probe.py"],
            ["probe.py", "3", "--db", "-m", "x"],
            ["-m", "app.tool", "4", "--threading"],
            ["-m", "app", "a", "b"],
            ["app"],
        ],
    )
    def test_output_and_exit_code_match_python(self, project, command):
        plain = python(*command, cwd=project)
        traced = quor("run", "--db", "t.sqlite", *command, cwd=project)
        assert traced.stdout == plain.stdout
        assert traced.returncode == plain.returncode
        assert "saved to t.sqlite" in traced.stderr
        assert len(stored_ids(project / "t.sqlite")) == 1

    RECURSES = """
        def deeper(depth):
            try:
                return deeper(depth + 1)
            except RecursionError:
                return depth

        print("deepest", deeper(1))
    """

    @pytest.mark.parametrize(
        ("files", "command"),
        [
            ({"closes.py": "import sys\nprint('out')\nsys.stderr.close()\n"}, ["closes.py"]),
            ({"closes.py": "import sys\nprint('out')\nsys.stdout.close()\n"}, ["closes.py"]),
            ({"recurses.py": RECURSES}, ["recurses.py"]),
            ({"recurses.py": RECURSES}, ["-m", "recurses"]),
            ({"pack/__main__.py": RECURSES}, ["pack"]),
        ],
    )
    def test_what_the_program_does_to_its_interpreter_ends_as_under_python(self, tmp_path, files, command):
        for name, source in files.items():
            write(tmp_path, name, source)
        plain = python(*command, cwd=tmp_path)
        traced = quor("run", "--db", "t.sqlite", *command, cwd=tmp_path)
        assert (traced.stdout, traced.returncode) == (plain.stdout, plain.returncode), traced.stderr
        assert "saved to t.sqlite" in traced.stderr

    def test_uncaught_exception_is_printed_like_python_and_still_traced(self, tmp_path):
        write(
            tmp_path,
            "fails.py",
            """
            def explode(value):
                raise ValueError(f"bad {value}")

            explode(7)
        """,
        )
        plain = python("fails.py", cwd=tmp_path)
        traced = quor("run", "fails.py", cwd=tmp_path)
        assert traced.returncode == plain.returncode == 1
        traceback_text = traced.stderr.split("quor: trace")[0]
        assert traceback_text == plain.stderr
        assert "quor" not in traceback_text
        [trace_id] = stored_ids(tmp_path / ".quor" / "traces.sqlite")
        names = [
            r["co_name"]
            for r in stored_records(tmp_path / ".quor" / "traces.sqlite", trace_id)
            if r["type"] == "frame"
        ]
        assert names.count("explode") == 2  # its call, and its return by the exception

    def test_exit_with_message_is_printed_and_exits_one(self, tmp_path):
        write(tmp_path, "quits.py", "import sys\nsys.exit('giving up')\n")
        traced = quor("run", "quits.py", cwd=tmp_path)
        assert traced.returncode == 1
        assert traced.stderr.startswith("giving up\n")

    @pytest.mark.parametrize(
        "source, same_text", [(b"def f(:\n", True), (b"x = 1\0\n", False)], ids=["syntax error", "null byte"]
    )
    def test_uncompilable_source_is_reported_like_python_without_a_trace(self, tmp_path, source, same_text):
        (tmp_path / "broken.py").write_bytes(source)
        plain = python("broken.py", cwd=tmp_path)
        traced = quor("run", "broken.py", cwd=tmp_path)
        assert traced.returncode == plain.returncode == 1
        assert "Traceback" not in traced.stderr and "quor" not in traced.stderr
        assert (
            traced.stderr.strip().splitlines()[-1].split(":")[0]
            == plain.stderr.strip().splitlines()[-1].split(":")[0]
        )
        assert (traced.stderr == plain.stderr) or not same_text
        assert not (tmp_path / ".quor").exists()

    def test_threads_are_waited_for_and_recorded(self, tmp_path):
        write(
            tmp_path,
            "threads.py",
            """
            import threading, time

            def work(n):
                time.sleep(0.05)
                return n * 2

            threading.Thread(target=work, args=(21,), name="worker").start()
        """,
        )
        result = quor("run", "--db", "t.sqlite", "threads.py", cwd=tmp_path)
        assert result.returncode == 0, result.stderr
        [trace_id] = stored_ids(tmp_path / "t.sqlite")
        returns = [
            r
            for r in stored_records(tmp_path / "t.sqlite", trace_id)
            if r.get("co_name") == "work" and r["event"] == "return"
        ]
        assert [(r["thread"], r["arg"]) for r in returns] == [("worker", 42)]


class TestRunOptions:
    SCRIPT = """
        import threading
        from helpers import Box

        def child():
            return Box(1)

        thread = threading.Thread(target=child, name="child")
        thread.start()
        thread.join()
        Box(2)
    """

    @pytest.fixture
    def script_dir(self, tmp_path):
        write(tmp_path, "main.py", self.SCRIPT)
        write(
            tmp_path,
            "helpers.py",
            """
            class Box:
                def __init__(self, value):
                    self.value = value
                def __repr__(self):
                    return "Box!"
        """,
        )
        return tmp_path

    def records(self, directory, *options):
        result = quor("run", "--db", "t.sqlite", *options, "main.py", cwd=directory)
        assert result.returncode == 0, result.stderr
        [trace_id] = stored_ids(directory / "t.sqlite")
        return [r for r in stored_records(directory / "t.sqlite", trace_id) if r["type"] == "frame"]

    def test_threads_are_traced_by_default_and_not_with_no_threading(self, script_dir):
        assert any(r["co_name"] == "child" for r in self.records(script_dir))
        (script_dir / "t.sqlite").unlink()
        assert not any(r["co_name"] == "child" for r in self.records(script_dir, "--no-threading"))

    def test_ignore_and_include_fragments(self, script_dir):
        paths = {r["path"].split(":")[0] for r in self.records(script_dir, "--ignore", "helpers")}
        assert paths == {"main.py"}
        (script_dir / "t.sqlite").unlink()
        paths = {
            r["path"].split(":")[0]
            for r in self.records(script_dir, "--ignore", ".py", "--include", "helpers")
        }
        assert paths == {"helpers.py"}

    def test_lightweight_repr_never_calls_user_repr(self, script_dir):
        [box] = [
            r
            for r in self.records(script_dir, "--lightweight-repr")
            if r["co_name"] == "__init__" and r["event"] == "call" and r["locals"]["value"] == 2
        ]
        assert box["locals"]["self"]["__type__"] == "helpers.Box"
        assert "id" in box["locals"]["self"]

    def test_pyproject_settings_apply_and_options_override_them(self, script_dir):
        write(script_dir, "pyproject.toml", '[tool.quor]\nthreading = false\ndb = "from-config.sqlite"\n')
        result = quor("run", "main.py", cwd=script_dir)
        assert "from-config.sqlite" in result.stderr
        [trace_id] = stored_ids(script_dir / "from-config.sqlite")
        assert not any(
            r.get("co_name") == "child" for r in stored_records(script_dir / "from-config.sqlite", trace_id)
        )
        assert any(r["co_name"] == "child" for r in self.records(script_dir, "--threading"))

    def test_unknown_pyproject_key_is_warned_about(self, script_dir):
        write(script_dir, "pyproject.toml", "[tool.quor]\nthreads = true\n")
        result = quor("run", "--db", "t.sqlite", "main.py", cwd=script_dir)
        assert result.returncode == 0
        assert "warning" in result.stderr and "'threads'" in result.stderr

    @pytest.mark.parametrize(
        "table, key",
        [
            ('threading = "yes"', "threading"),
            ('include = "src/"', "include"),
            ("ignore = [1]", "ignore"),
            ("busy_timeout = -1", "busy_timeout"),
            ("lightweight_repr = 1", "lightweight_repr"),
        ],
    )
    def test_bad_pyproject_values_are_rejected_naming_the_key(self, script_dir, table, key):
        write(script_dir, "pyproject.toml", f"[tool.quor]\n{table}\n")
        result = quor("run", "main.py", cwd=script_dir)
        assert_one_line_error(result, 2, f"[tool.quor] {key}:")
        assert "Box" not in result.stdout

    def test_bad_option_value_is_a_usage_error(self, script_dir):
        result = quor("run", "--busy-timeout", "soon", "main.py", cwd=script_dir)
        assert result.returncode == 2
        assert "--busy-timeout" in result.stderr


@pytest.fixture
def traced_project(tmp_path: Path) -> tuple[Path, str]:
    write(
        tmp_path,
        "shop.py",
        """
        import threading

        class Cart:
            def __init__(self, items):
                self.items = items

            def total(self):
                return sum(price(item) for item in self.items)

        def price(item):
            return {"tea": 2, "cake": 3}[item]

        def main():
            cart = Cart(["tea", "cake"])
            worker = threading.Thread(target=cart.total, name="pricer")
            worker.start()
            worker.join()
            return cart.total()

        main()
    """,
    )
    result = quor("run", "shop.py", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    [trace_id] = stored_ids(tmp_path / ".quor" / "traces.sqlite")
    return tmp_path, trace_id


class TestTraces:
    def test_list_shows_each_trace_with_its_source(self, traced_project):
        directory, trace_id = traced_project
        result = quor("traces", "list", cwd=directory)
        assert result.returncode == 0
        [header, row] = result.stdout.strip().splitlines()
        assert row.startswith(trace_id) and row.endswith("run shop.py")

    def test_show_prints_the_call_tree_per_thread(self, traced_project):
        directory, trace_id = traced_project
        result = quor("traces", "show", trace_id, cwd=directory)
        assert result.returncode == 0, result.stderr
        lines = result.stdout.splitlines()
        main_thread = lines.index(next(line for line in lines if line.startswith("Thread MainThread")))
        pricer = lines.index(next(line for line in lines if line.startswith("Thread pricer")))
        main_part, pricer_part = lines[main_thread:pricer], lines[pricer:]
        call = next(line for line in main_part if "Cart.__init__" in line)
        assert "items=['tea', 'cake']" in call and "→ None" in call and "shop.py:5" in call
        assert call.split("  ")[-1].endswith(("µs", "ms"))
        # nesting: price is drawn deeper than total, which is deeper than main
        indent = {
            name: next(line for line in main_part if f"__main__.{name}(" in line).index("__main__.")
            for name in ("main", "Cart.total", "price")
        }
        assert indent["main"] < indent["Cart.total"] < indent["price"]
        assert any("__main__.price(item='tea') → 2" in line for line in pricer_part)

    def test_show_depth_folds_deeper_calls(self, traced_project):
        directory, _ = traced_project
        lines = quor("traces", "show", "--depth", "2", cwd=directory).stdout.splitlines()
        main_thread = lines[
            lines.index(next(line for line in lines if line.startswith("Thread MainThread"))) :
        ]
        assert any("__main__.main() → 5" in line for line in main_thread)
        assert not any("__main__.price(" in line for line in main_thread)
        assert any(
            line.strip(" │").startswith("└─ … ") and line.endswith("more calls") for line in main_thread
        )

    def test_show_defaults_to_the_latest_trace_and_accepts_a_prefix(self, traced_project):
        directory, trace_id = traced_project
        latest = quor("traces", "show", cwd=directory)
        by_prefix = quor("traces", "show", trace_id[:12].lower(), cwd=directory)
        by_ulid_prefix = quor("traces", "show", trace_id[4:14], cwd=directory)
        assert latest.stdout == by_prefix.stdout == by_ulid_prefix.stdout
        assert latest.stdout.startswith(f"Trace {trace_id}")

    def test_show_places_plugin_events_in_the_tree(self, tmp_path):
        db = tmp_path / "t.sqlite"

        def record(**fields):
            return msgpack.packb(
                {"thread": "MainThread", "thread_native_id": 1, "user_code_call_site": None, **fields}
            )

        def frame(event, frame_id, ts, arg=None):
            return record(
                path="t.py:1",
                co_name="test_a",
                qualname="t.test_a",
                event=event,
                frame_id=frame_id,
                arg=arg,
                locals={},
                timestamp=ts,
                type="frame",
            )

        records = [
            record(type="start_test", frame_id="frm_s", timestamp=1.0, nodeid="t.py::test_a"),
            frame("call", "frm_a", 1.1),
            frame("return", "frm_a", 1.2),
            record(type="end_test", frame_id="frm_e", timestamp=1.3, outcome="passed"),
        ]
        document = msgpack.packb(
            {
                "command_line_args": [],
                "current_commit_sha": None,
                "frames": {},
                "frames_of_interest": [msgpack.unpackb(r) for r in records],
                "main_thread_id": 1,
                "meta": {"version": "0", "source": "pytest", "use_frame_boundaries": True},
                "timestamp": 1.0,
                "trace_id": "trc_T",
            }
        )
        from quor.db import save_trace_in_sqlite

        save_trace_in_sqlite(db, "trc_T", timeout=5, msgpack=document)
        lines = quor("traces", "show", "trc_T", "--db", str(db), cwd=tmp_path).stdout.splitlines()
        body = [line for line in lines if line.startswith(("├", "└"))]
        assert body == [
            "├─ ● start_test  nodeid='t.py::test_a'",
            "├─ t.test_a() → None  t.py:1  100.00 ms",
            "└─ ● end_test  outcome='passed'",
        ]

    def test_show_tells_apart_threads_that_reused_a_native_id(self, tmp_path):
        db = tmp_path / "t.sqlite"

        def call_and_return(thread, frame_id, name, start):
            common = {
                "thread": thread,
                "thread_native_id": 7,
                "user_code_call_site": None,
                "path": "t.py:1",
                "co_name": name,
                "qualname": f"t.{name}",
                "frame_id": frame_id,
                "locals": {},
                "type": "frame",
            }
            return [
                {**common, "event": "call", "arg": None, "timestamp": start},
                {**common, "event": "return", "arg": None, "timestamp": start + 0.1},
            ]

        # The operating system gave the second thread the id of the first, which had ended.
        document = msgpack.packb(
            {
                "command_line_args": [],
                "current_commit_sha": None,
                "frames": {
                    7: call_and_return("worker-a", "frm_a", "first", 1.0)
                    + call_and_return("worker-b", "frm_b", "second", 2.0)
                },
                "frames_of_interest": [],
                "main_thread_id": 1,
                "meta": {"version": "0", "source": "api", "use_frame_boundaries": True},
                "timestamp": 1.0,
                "trace_id": "trc_T",
            }
        )
        from quor.db import save_trace_in_sqlite

        save_trace_in_sqlite(db, "trc_T", timeout=5, msgpack=document)
        lines = quor("traces", "show", "trc_T", "--db", str(db), cwd=tmp_path).stdout.splitlines()
        threads = [line for line in lines if line.startswith("Thread ")]
        assert threads == ["Thread worker-a (native id 7)", "Thread worker-b (native id 7)"]

    def test_show_nests_each_greenlet_s_calls_under_their_own_callers(self, tmp_path):
        pytest.importorskip("greenlet")
        write(
            tmp_path,
            "switches.py",
            """
            from greenlet import greenlet

            def leaf(tag):
                return tag

            def other():
                leaf("b1")
                main.switch()
                leaf("b2")

            def first():
                leaf("a1")
                worker.switch()
                leaf("a2")
                worker.switch()
                leaf("a3")

            main = greenlet.getcurrent()
            worker = greenlet(other)
            first()
        """,
        )
        assert quor("run", "--db", "t.sqlite", "switches.py", cwd=tmp_path).returncode == 0
        lines = quor("traces", "show", "--db", "t.sqlite", cwd=tmp_path).stdout.splitlines()
        body = [line.rsplit("  ", 1)[0] for line in lines if line.startswith(("├", "└", "│", " "))]
        # The greenlet's function appears where it was first switched to; each call of either
        # greenlet is under its own caller, whatever ran in between.
        assert body == [
            "└─ __main__.<module>  switches.py:0",
            "   └─ __main__.first() → None  switches.py:12",
            "      ├─ __main__.leaf(tag='a1') → 'a1'  switches.py:4",
            "      ├─ __main__.other() → None  switches.py:7",
            "      │  ├─ __main__.leaf(tag='b1') → 'b1'  switches.py:4",
            "      │  └─ __main__.leaf(tag='b2') → 'b2'  switches.py:4",
            "      ├─ __main__.leaf(tag='a2') → 'a2'  switches.py:4",
            "      └─ __main__.leaf(tag='a3') → 'a3'  switches.py:4",
        ]

    def test_delete_removes_only_that_trace(self, traced_project):
        directory, trace_id = traced_project
        assert quor("run", "shop.py", cwd=directory).returncode == 0
        result = quor("traces", "delete", trace_id, cwd=directory)
        assert result.returncode == 0 and trace_id in result.stdout
        remaining = stored_ids(directory / ".quor" / "traces.sqlite")
        assert len(remaining) == 1 and trace_id not in remaining
        assert_one_line_error(quor("traces", "show", trace_id, cwd=directory), 1, "no trace matches")


class TestChromeExport:
    def test_export_nests_like_the_call_tree(self, traced_project):
        directory, trace_id = traced_project
        result = quor(
            "traces", "export", trace_id[:10], "--format", "chrome", "-o", "out.json", cwd=directory
        )
        assert result.returncode == 0, result.stderr
        exported = json.loads((directory / "out.json").read_text(encoding="utf-8"))
        events = exported["traceEvents"]
        thread_names = {
            e["tid"]: e["args"]["name"] for e in events if e["ph"] == "M" and e["name"] == "thread_name"
        }
        assert sorted(thread_names.values()) == ["MainThread", "pricer"]
        slices = [e for e in events if e["ph"] == "X"]
        assert {e["tid"] for e in slices} == set(thread_names)
        for e in slices:
            assert (
                e["pid"] == 1 and e["dur"] >= 0 and e["ts"] >= 0 and e["args"]["path"].startswith("shop.py:")
            )

        # The expected parent of each call, from the stored records' call/return order.
        expected_parent = {}
        for records in self.records_by_thread(directory, trace_id).values():
            stack = []
            for r in records:
                if r["event"] == "call":
                    expected_parent[r["frame_id"]] = stack[-1] if stack else None
                    stack.append(r["frame_id"])
                elif r["frame_id"] in stack:
                    del stack[stack.index(r["frame_id"]) :]
        # The parent by time: the innermost earlier slice on the same track that contains it.
        for e in slices:
            containing = [
                o
                for o in slices
                if o is not e
                and o["tid"] == e["tid"]
                and o["ts"] <= e["ts"]
                and e["ts"] + e["dur"] <= o["ts"] + o["dur"]
                and slices.index(o) < slices.index(e)
            ]
            parent = max(containing, key=lambda o: o["ts"], default=None)
            assert (parent and parent["args"]["frame_id"]) == expected_parent[e["args"]["frame_id"]]
        assert len(slices) == len(expected_parent)
        total = next(
            e for e in slices if e["name"] == "__main__.Cart.total" and thread_names[e["tid"]] == "MainThread"
        )
        assert total["args"]["return"] == "5" and "self" in total["args"]["arguments"]

    @staticmethod
    def records_by_thread(directory, trace_id):
        by_thread = {}
        for r in stored_records(directory / ".quor" / "traces.sqlite", trace_id):
            if r["type"] == "frame":
                by_thread.setdefault(r["thread_native_id"], []).append(r)
        return by_thread


class TestErrors:
    def test_missing_database(self, tmp_path):
        for command in (["list"], ["show"], ["export", "-o", "x.json"], ["delete", "trc_X"]):
            assert_one_line_error(
                quor("traces", *command, "--db", "nowhere.sqlite", cwd=tmp_path),
                1,
                "no trace database at nowhere.sqlite",
            )
        assert not (tmp_path / "nowhere.sqlite").exists()

    @pytest.mark.parametrize("content", [b"this is not sqlite" * 100, b""])
    def test_corrupt_database(self, tmp_path, content):
        (tmp_path / "bad.sqlite").write_bytes(content)
        for command in (["list"], ["show", "trc_X"], ["delete", "trc_X"]):
            assert_one_line_error(
                quor("traces", *command, "--db", "bad.sqlite", cwd=tmp_path), 1, "bad.sqlite"
            )

    def test_corrupt_document(self, tmp_path):
        from quor.db import save_trace_in_sqlite

        save_trace_in_sqlite(tmp_path / "t.sqlite", "trc_BROKEN", timeout=5, msgpack=b"\xc1 not msgpack")
        assert_one_line_error(
            quor("traces", "show", "trc_BROKEN", "--db", "t.sqlite", cwd=tmp_path),
            1,
            "trc_BROKEN",
            "cannot be decoded",
        )

    def test_unknown_and_ambiguous_ids(self, traced_project):
        directory, trace_id = traced_project
        assert quor("run", "shop.py", cwd=directory).returncode == 0
        assert_one_line_error(
            quor("traces", "show", "trc_NOPE", cwd=directory), 1, "no trace matches 'trc_NOPE'"
        )
        assert_one_line_error(quor("traces", "export", "trc_", cwd=directory), 1, "matches several traces")
        assert_one_line_error(quor("traces", "delete", "zzz", cwd=directory), 1, "no trace matches")

    def test_unreadable_script(self, tmp_path):
        assert_one_line_error(
            quor("run", "missing.py", cwd=tmp_path), 2, "can't open file", "missing.py", "No such file"
        )
        assert not (tmp_path / ".quor").exists()

    def test_missing_module(self, tmp_path):
        assert_one_line_error(quor("run", "-m", "no_such_module_here", cwd=tmp_path), 1, "No module named")

    @pytest.mark.parametrize(
        "args", [[], ["run"], ["run", "--db"], ["bogus"], ["traces"], ["traces", "show", "--depth", "x"]]
    )
    def test_usage_errors(self, tmp_path, args):
        result = quor(*args, cwd=tmp_path)
        assert result.returncode == 2
        assert "Traceback" not in result.stderr and result.stderr.strip()

    def test_unwritable_export(self, traced_project):
        directory, _ = traced_project
        assert_one_line_error(
            quor("traces", "export", "-o", "no/such/dir/x.json", cwd=directory), 1, "cannot write"
        )

    def test_unsavable_trace_keeps_the_program_exit_code(self, tmp_path):
        # The store's directory is fine when the program starts; the program itself puts a file
        # in its way.
        write(
            tmp_path,
            "ok.py",
            "open('blocker', 'w').write('a file, not a directory')\nprint('ran')\nraise SystemExit(5)\n",
        )
        result = quor("run", "--db", "blocker/t.sqlite", "ok.py", cwd=tmp_path)
        assert result.stdout == "ran\n" and result.returncode == 5
        assert_one_line_error(result, 5, "could not be saved")

    @pytest.mark.parametrize(
        "setup, db, cause",
        [
            (
                lambda tmp_path: (tmp_path / "blocker").write_text("a file"),
                "blocker/t.sqlite",
                "Not a directory",
            ),
            (lambda tmp_path: other_programs_database(tmp_path / "app.db"), "app.db", "not a trace database"),
        ],
        ids=["directory is a file", "another program's database"],
    )
    def test_a_store_that_cannot_take_the_trace_is_refused_before_the_program_runs(
        self, tmp_path, setup, db, cause
    ):
        setup(tmp_path)
        write(tmp_path, "ok.py", "print('ran')\n")
        result = quor("run", "--db", db, "ok.py", cwd=tmp_path)
        assert result.stdout == ""
        assert_one_line_error(result, 1, cause)
        if db == "app.db":
            with sqlite_connection(tmp_path / db) as connection:
                assert [row[0] for row in connection.execute("SELECT name FROM sqlite_master")] == ["users"]
            connection.close()

    @pytest.mark.parametrize(
        "args", [["--help"], ["run", "--help"], ["traces", "--help"], ["traces", "export", "--help"]]
    )
    def test_help(self, tmp_path, args):
        result = quor(*args, cwd=tmp_path)
        assert result.returncode == 0 and result.stdout.startswith("usage: quor")


class TestPolish:
    def test_a_program_that_closes_stdout_ends_as_under_python(self, tmp_path):
        write(tmp_path, "closes.py", "import sys\nprint('out')\nsys.stdout.close()\n")
        expected, traced = python("closes.py", cwd=tmp_path), quor("run", "closes.py", cwd=tmp_path)
        assert (traced.returncode, traced.stdout) == (expected.returncode, expected.stdout) == (0, "out\n")
        assert "Traceback" not in traced.stderr and "saved to" in traced.stderr

    def test_the_hint_names_the_database_given(self, tmp_path):
        write(tmp_path, "p.py", "def f():\n    return 1\nf()\n")
        result = quor("run", "--db", "x.sqlite", "p.py", cwd=tmp_path)
        hint = result.stderr.strip().splitlines()[-1]
        assert hint.startswith("quor: view it with: quor traces show --db x.sqlite trc_")
        assert (
            quor(*hint.split(": ", 2)[2].split()[1:], cwd=tmp_path).returncode == 0
        )  # the hint works as given

    @pytest.mark.parametrize(
        "args, exit_code, fragment",
        [
            (["run", "--db", "dir", "p.py"], 2, "--db: dir is a directory"),
            (["traces", "list", "--db", "dir"], 2, "--db: dir is a directory"),
            (
                ["run", "p.py"],
                2,
                "plugin 'no_such_plugin_module:PLUGINS' cannot be loaded: ModuleNotFoundError",
            ),
        ],
    )
    def test_bad_databases_and_plugins_are_one_line(self, tmp_path, args, exit_code, fragment):
        write(tmp_path, "p.py", "print('ran')\n")
        (tmp_path / "dir").mkdir()
        write(tmp_path, "pyproject.toml", '[tool.quor]\nplugins = ["no_such_plugin_module:PLUGINS"]\n')
        result = quor(*args, cwd=tmp_path)
        assert_one_line_error(result, exit_code, fragment)
        assert result.stdout == ""  # nothing ran

    @pytest.mark.parametrize("depth", ["0", "-1"])
    def test_depth_must_be_positive(self, tmp_path, depth):
        result = quor("traces", "show", "--depth", depth, cwd=tmp_path)
        assert result.returncode == 2 and "expected 1 or more" in result.stderr

    def test_the_default_directory_ignores_itself_in_git(self, tmp_path):
        write(tmp_path, "p.py", "print('ran')\n")
        assert quor("run", "p.py", cwd=tmp_path).returncode == 0
        assert (tmp_path / ".quor" / ".gitignore").read_text(encoding="utf-8").splitlines()[-1] == "*"
        assert quor("run", "--db", "mine/t.sqlite", "p.py", cwd=tmp_path).returncode == 0
        assert not (tmp_path / "mine" / ".gitignore").exists()  # a directory the user chose is theirs

    @pytest.mark.parametrize(
        "program, says_why", [("import json\njson.dumps([1])\n", False), ("-m json.tool", True)]
    )
    def test_a_run_that_keeps_nothing_says_why(self, tmp_path, program, says_why):
        write(tmp_path, "p.py", program)
        write(tmp_path, "in.json", "[1]")
        args = program.split() + ["in.json"] if program.startswith("-m") else ["p.py"]
        result = quor("run", *args, cwd=tmp_path)
        assert result.returncode == 0
        said = [line for line in result.stderr.splitlines() if "no calls were recorded" in line]
        assert len(said) == says_why and all("--include FRAGMENT" in line for line in said)

    def test_settings_come_from_the_nearest_pyproject_upward(self, tmp_path):
        write(tmp_path, "pyproject.toml", '[tool.quor]\ndb = "dbs/t.sqlite"\n')
        write(tmp_path, "pkg/sub/p.py", "def f():\n    return 1\nf()\n")
        assert quor("run", "p.py", cwd=tmp_path / "pkg" / "sub").returncode == 0
        assert len(stored_ids(tmp_path / "dbs" / "t.sqlite")) == 1
        assert len(quor("traces", "list", cwd=tmp_path / "pkg").stdout.splitlines()) == 2


class TestPrune:
    def test_keep_and_older_than(self, tmp_path):
        write(tmp_path, "p.py", "print('ran')\n")
        for _ in range(4):
            assert quor("run", "p.py", cwd=tmp_path).returncode == 0
        db = tmp_path / ".quor" / "traces.sqlite"
        newest = stored_ids(db)[-2:]
        assert quor("traces", "prune", "--keep", "2", cwd=tmp_path).stdout.startswith("deleted 2 traces")
        assert stored_ids(db) == newest
        assert quor("traces", "prune", "--older-than", "1h", cwd=tmp_path).stdout.startswith(
            "deleted 0 traces"
        )
        with sqlite_connection(db) as connection:
            connection.execute("UPDATE traces SET created_at = created_at - 7200")
        assert quor("traces", "prune", "--older-than", "1h", cwd=tmp_path).stdout.startswith(
            "deleted 2 traces"
        )

    @pytest.mark.parametrize("args", [[], ["--keep", "0"], ["--older-than", "3 days"]])
    def test_usage(self, tmp_path, args):
        assert quor("traces", "prune", *args, cwd=tmp_path).returncode == 2


class TestProgress:
    class Terminal(io.StringIO):
        def isatty(self):
            return True

    def test_long_work_on_a_terminal_shows_progress_and_clears_it(self, monkeypatch):
        from quor.__main__ import Progress

        stream = self.Terminal()
        progress = Progress("reading documents", 3, stream)
        progress.update(1)  # too early to be worth showing
        monkeypatch.setattr(progress, "started", progress.started - 1)
        progress.update(2)
        progress.finish()
        assert stream.getvalue() == "\rreading documents 2/3\r\033[K"

    def test_pipes_stay_quiet(self, monkeypatch):
        from quor.__main__ import Progress

        stream = io.StringIO()
        progress = Progress("reading documents", 3, stream)
        monkeypatch.setattr(progress, "started", progress.started - 1)
        progress.update(2)
        progress.finish()
        assert stream.getvalue() == ""


class TestDemo:
    """The example application that `make demo` traces: its call tree and its Chrome export."""

    APP = Path(__file__).resolve().parent.parent / "examples" / "demo_app"

    def test_demo_app_traces_shows_and_exports(self, tmp_path):
        db = str(tmp_path / "demo.sqlite")
        run = quor("run", "--db", db, "main.py", cwd=self.APP)
        assert run.returncode == 0 and run.stdout == "totals: [8.0, 6.0]\n", run.stderr
        show = quor("traces", "show", "--db", db, cwd=self.APP).stdout
        assert "Thread MainThread" in show and "Thread shipper" in show
        assert "shop.orders.line_price(name='tea', count=2) → 5.0" in show
        assert "shop.shipping.label(" in show.split("Thread shipper")[1]
        output = tmp_path / "demo.json"
        assert quor("traces", "export", "--db", db, "-o", str(output), cwd=self.APP).returncode == 0
        events = json.loads(output.read_text(encoding="utf-8"))["traceEvents"]
        tracks = {e["tid"]: e["args"]["name"] for e in events if e["name"] == "thread_name"}
        slices = {(tracks[e["tid"]], e["name"]) for e in events if e["ph"] == "X"}
        assert {("MainThread", "shop.orders.Order.total"), ("shipper", "shop.shipping.label")} <= slices


def frame_record(event: str, name: str, frame_id: str | None, timestamp: float, arg=None, **fields) -> dict:
    return {
        "path": f"m.py:{len(name)}",
        "co_name": name,
        "qualname": f"m.{name}",
        "event": event,
        "frame_id": frame_id,
        "arg": arg,
        "locals": fields.pop("locals", {}),
        "thread": fields.pop("thread", "MainThread"),
        "thread_native_id": fields.pop("native_id", 1),
        "timestamp": timestamp,
        "type": "frame",
        "user_code_call_site": None,
    }


def trace_document(records: list[dict], frames: dict | None = None, source: str = "tests") -> bytes:
    return msgpack.packb(
        {
            "command_line_args": ["m.py"],
            "current_commit_sha": None,
            "frames": frames or {},
            "frames_of_interest": records,
            "main_thread_id": 1,
            "meta": {"version": "0", "source": source, "use_frame_boundaries": True},
            "timestamp": 0.5,
            "trace_id": "trc_T",
        }
    )


class TestCallTree:
    """How `show` and `export` pair calls with returns, as the recorder's own stack does."""

    def tree(self, *documents: bytes):
        from quor.viewer import build_tree

        return build_tree(documents, "trc_T")

    def test_a_return_closes_its_call_and_every_call_left_open_above_it(self):
        tree = self.tree(
            trace_document(
                [
                    frame_record("call", "outer", "frm_1", 1.0),
                    frame_record(
                        "call", "inner", "frm_2", 1.1
                    ),  # left by a frame whose return was not recorded
                    frame_record("return", "outer", "frm_1", 1.5, arg=7),
                    frame_record("call", "after", "frm_3", 1.6),
                    frame_record("return", "after", "frm_3", 1.7),
                ]
            )
        )
        [thread] = tree.threads
        outer, after = thread.nodes
        assert (outer.name, outer.return_value, outer.duration) == ("m.outer", 7, 0.5)
        [inner] = outer.children
        assert inner.ret is None and inner.duration is None
        assert after.name == "m.after" and after.children == []

    def test_a_return_without_its_call_stands_alone(self):
        tree = self.tree(trace_document([frame_record("return", "started_before", None, 1.0, arg=1)]))
        [node] = tree.threads[0].nodes
        assert node.call is None and node.return_value == 1
        from quor.viewer import render

        assert "m.started_before → 1  m.py:14  (call not recorded)" in "\n".join(render(tree))

    def test_documents_of_one_trace_continue_each_other(self):
        first = trace_document([frame_record("call", "long", "frm_1", 1.0)])
        second = trace_document([frame_record("return", "long", "frm_1", 3.0, arg="done")])
        tree = self.tree(first, second)
        [node] = tree.threads[0].nodes
        assert (node.duration, node.return_value, tree.documents, tree.records) == (2.0, "done", 2, 2)

    def test_threads_come_from_both_record_lists_main_thread_first(self):
        worker = [frame_record("call", "work", "frm_w", 0.9, thread="worker", native_id=7)]
        tree = self.tree(trace_document([frame_record("call", "main", "frm_m", 1.0)], frames={7: worker}))
        assert [(t.name, t.native_id) for t in tree.threads] == [("MainThread", 1), ("worker", 7)]


class TestValueDisplay:
    @pytest.mark.parametrize(
        "value, text",
        [
            (
                {"__type__": "datetime.datetime", "value": "2024-01-02T00:00:00"},
                "datetime(2024-01-02T00:00:00)",
            ),
            ({"__type__": "decimal.Decimal", "value": "Decimal('1.5')"}, "Decimal('1.5')"),
            ({"__type__": "int", "value": "1180591620717411303424"}, "1180591620717411303424"),
            ({"__type__": "set", "items": [1, 2]}, "{1, 2}"),
            ({"__type__": "set", "items": []}, "set()"),
            ({"__type__": "tuple", "items": [1, 2]}, "(1, 2)"),
            ({"__type__": "tuple", "items": ["a"]}, "('a',)"),
            ({"__type__": "tuple", "items": []}, "()"),
            ({"__type__": "tuple", "items": [1, {"__more__": 4}]}, "(1, …+4)"),
            ({"__type__": "tuple", "items": [{"__more__": 4}]}, "(…+4)"),
            ([{"__type__": "tuple", "items": [[1], {"__type__": "set", "items": [2]}]}], "[([1], {2})]"),
            ({"__type__": "frozenset", "items": [1]}, "frozenset({1})"),
            # stored before tuples were marked: an array, shown as a list
            ([1, [2, 3]], "[1, [2, 3]]"),
            ({"__deep__": "tuple", "length": 3}, "(…)"),
            ({"__type__": "frozenset", "items": []}, "frozenset()"),
            ({"__type__": "app.Point", "x": 1, "y": [2]}, "Point(x=1, y=[2])"),
            ({"__type__": "app.Big", "a": 1, "__more__": 3}, "Big(a=1, …+3)"),
            ({"__type__": "app.Box", "id": "0x10"}, "<Box at 0x10>"),
            ({"__type__": "KeyError", "repr": "KeyError('a')"}, "KeyError('a')"),
            ([1, {"__cycle__": "list"}], "[1, [...]]"),
            ([1, {"__more__": 99}], "[1, …+99]"),
            ({"a": 1, "__more__": 5}, "{'a': 1, …+5}"),
            ({"__deep__": "dict", "length": 3}, "{…}"),
            ({"__type__": "bytes", "value": b"ab", "length": 900}, "b'ab'…(900 bytes)"),
            ("x" * 100, "'" + "x" * 38 + "…"),
        ],
    )
    def test_recorded_values_read_like_python(self, value, text):
        from quor.viewer import format_value

        assert format_value(value, 40) == text


def _shown_values(directory: Path, reader: str) -> list[str]:
    """The arguments and return values a reader of the latest trace shows, as `name=text`."""
    if reader == "show":
        return quor("traces", "show", "--width", "200", cwd=directory).stdout.splitlines()
    output = directory / ("out.html" if reader == "view" else "out.json")
    result = quor("traces", reader, "-o", str(output), cwd=directory)
    assert result.returncode == 0, result.stderr
    text = output.read_text(encoding="utf-8")
    if reader == "view":
        data = text.split('<script type="application/json" id="trace-data">')[1].split("</script>")[0]
        nodes = [node for thread in json.loads(data)["threads"] for node in thread["nodes"]]
        pairs = []
        while nodes:
            node = nodes.pop()
            pairs.append((node.get("arguments", {}), node.get("returned")))
            nodes.extend(node.get("children", []))
    else:
        events = [e for e in json.loads(text)["traceEvents"] if e["ph"] == "X"]
        pairs = [(e["args"].get("arguments", {}), e["args"].get("return")) for e in events]
    return [f"{key}={value}" for arguments, _ in pairs for key, value in arguments.items()] + [
        f"→ {returned}" for _, returned in pairs
    ]


@pytest.mark.parametrize("reader", ["show", "export", "view"])
def test_tuples_lists_and_sets_read_as_what_they_were(tmp_path, reader):
    write(
        tmp_path,
        "kinds.py",
        """
        def pack(pair, single, empty, items, tags):
            return (pair, [single], frozenset(tags))

        pack((1, 2), ("a",), (), [3, 4], {5})
    """,
    )
    assert quor("run", "kinds.py", cwd=tmp_path).returncode == 0
    text = "\n".join(_shown_values(tmp_path, reader))
    for shown in ("pair=(1, 2)", "single=('a',)", "empty=()", "items=[3, 4]", "tags={5}"):
        assert shown in text, (shown, text)
    assert "→ ((1, 2), [('a',)], frozenset({5}))" in text


class TestOutputSafety:
    """Recorded text comes from the traced program and the requests it served: printed, it must not
    drive the terminal; a stored trace id must not choose where an export is written."""

    # What a request to /%1b]0;OWNED%07%1b[2Jhello leaves in its source: a title change and a
    # screen clear; then a line break, a C1 control and a bidirectional override.
    HOSTILE = "/\x1b]0;OWNED\x07\x1b[2Jhello\nnext\x9b\u202e"
    ESCAPED = "/\\x1b]0;OWNED\\x07\\x1b[2Jhello\\nnext\\x9b\\u202e"

    @pytest.mark.parametrize("place", ["source", "trace id", "thread name", "repr", "argument name"])
    def test_list_and_show_escape_control_characters(self, tmp_path, place):
        from quor.db import save_trace_in_sqlite

        hostile = self.HOSTILE
        value = {"__type__": "app.Page", "repr": hostile} if place == "repr" else 1
        call = frame_record(
            "call",
            "handle",
            "frm_1",
            1.0,
            locals={hostile if place == "argument name" else "page": value},
            thread=hostile if place == "thread name" else "MainThread",
        )
        ret = {**call, "event": "return", "timestamp": 1.5, "arg": value}
        trace_id = "trc_" + hostile if place == "trace id" else "trc_T"
        document = trace_document([call, ret], source=f"wsgi GET {hostile}" if place == "source" else "tests")
        save_trace_in_sqlite(tmp_path / "t.sqlite", trace_id, timeout=5, msgpack=document)
        for command in (["list"], ["show", "trc_"]):
            result = quor("traces", *command, "--db", "t.sqlite", cwd=tmp_path)
            assert result.returncode == 0, result.stderr
            assert not any(
                ord(c) < 0x20 and c != "\n" or 0x7F <= ord(c) <= 0x9F or c == "\u202e" for c in result.stdout
            )
            if command == ["show", "trc_"] or place in ("source", "trace id"):
                assert self.ESCAPED in result.stdout

    @pytest.mark.parametrize(
        ("stored_id", "file_name"),
        [
            ("trc_01ABC", "trc_01ABC.json"),
            ("../x", "_x.json"),
            ("..", "trace.json"),
            ("{outside}/abs", "{outside_name}_abs.json"),
            ("sub/dir/\x1b[2J", "sub_dir___2J.json"),
        ],
    )
    def test_export_names_its_file_safely_in_the_working_directory(self, tmp_path, stored_id, file_name):
        from quor.db import save_trace_in_sqlite

        work, outside = tmp_path / "work", tmp_path / "outside"
        work.mkdir(), outside.mkdir()
        stored_id = stored_id.format(outside=outside)
        file_name = file_name.format(outside_name=str(outside).replace("/", "_"))
        save_trace_in_sqlite(
            work / "t.sqlite",
            stored_id,
            timeout=5,
            msgpack=trace_document([frame_record("call", "f", "frm_1", 1.0)]),
        )
        result = quor("traces", "export", "--db", "t.sqlite", cwd=work)  # the latest, whatever its id
        assert result.returncode == 0, result.stderr
        # (The store's write-ahead log and index stay beside it while this process keeps it open.)
        written = {path.name for path in work.iterdir()} - {"t.sqlite-wal", "t.sqlite-shm"}
        assert sorted(written) == sorted(["t.sqlite", file_name])
        assert list(outside.iterdir()) == [] and not (tmp_path / "x.json").exists()
        assert (
            json.loads((work / file_name).read_text(encoding="utf-8"))["otherData"]["trace_id"] == stored_id
        )

    def test_export_replaces_an_existing_file_only_with_force(self, tmp_path):
        from quor.db import save_trace_in_sqlite

        save_trace_in_sqlite(
            tmp_path / "t.sqlite",
            "trc_T",
            timeout=5,
            msgpack=trace_document([frame_record("call", "f", "frm_1", 1.0)]),
        )
        (tmp_path / "kept.txt").write_text("kept")
        (tmp_path / "trc_T.json").symlink_to(tmp_path / "kept.txt")
        assert_one_line_error(
            quor("traces", "export", "--db", "t.sqlite", cwd=tmp_path),
            1,
            "trc_T.json exists already",
            "--force",
        )
        assert (tmp_path / "kept.txt").read_text() == "kept"
        (tmp_path / "trc_T.json").unlink()
        (tmp_path / "trc_T.json").write_text("old")
        assert_one_line_error(quor("traces", "export", "--db", "t.sqlite", cwd=tmp_path), 1, "exists already")
        assert (tmp_path / "trc_T.json").read_text() == "old"
        assert quor("traces", "export", "--force", "--db", "t.sqlite", cwd=tmp_path).returncode == 0
        assert json.loads((tmp_path / "trc_T.json").read_text())["otherData"]["trace_id"] == "trc_T"
