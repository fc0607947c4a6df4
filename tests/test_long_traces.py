"""Traces of any size and any ending: records streamed to the store in pieces with bounded memory,
user limits, stops by signal, kill -9 and a full disk, and memory running out.

Every scenario runs `quor run` (or a small host) in a subprocess with a timeout; stored traces are
read back with sqlite3 and decoded with msgpack."""

from __future__ import annotations

import os
import resource
import signal
import subprocess
import sys
import textwrap
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any

import msgpack
import pytest
from conftest import sqlite_connection, stored_bytes

# The sanitizer's allocator reserves terabytes of address space and keeps freed memory in
# quarantine: memory limits and resident sizes mean nothing under it, and it runs 5-10x slower.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
QUOR = [sys.executable, "-m", "quor"]

WORKLOAD = """
import sys, threading

def f(x):
    return x + 1

def g(x):
    return x * 2

def worker(n):
    for i in range(n):
        g(i)

def main(n):
    threads = [threading.Thread(target=worker, args=(n // 4,), name=f"worker-{k}") for k in range(2)]
    for thread in threads:
        thread.start()
    total = 0
    for i in range(n):
        total = f(total)
    for thread in threads:
        thread.join()
    print(total)

main(int(sys.argv[1]))
"""

SERVER = """
import sys, time

def handle(request):
    return request * 2

print("ready", flush=True)
request = 0
while True:
    handle(request)
    request += 1
    if request % 200 == 0:
        time.sleep(0.002)
"""


def write(directory: Path, name: str, source: str) -> Path:
    path = directory / name
    path.write_text(textwrap.dedent(source), encoding="utf-8")
    return path


def configure(directory: Path, **settings: Any) -> None:
    lines = [f"{key} = {value!r}".replace("'", '"') for key, value in settings.items()]
    (directory / "pyproject.toml").write_text("[tool.quor]\n" + "\n".join(lines) + "\n")


def run_measured(
    command: list[str], cwd: Path, preexec: Callable[[], None] | None = None, timeout: float = 120
) -> tuple[subprocess.CompletedProcess[str], int]:
    """Run `command` and return its result and its peak resident size in KiB."""
    out, err = cwd / "stdout.txt", cwd / "stderr.txt"
    with out.open("w") as stdout, err.open("w") as stderr:
        process = subprocess.Popen(command, cwd=cwd, stdout=stdout, stderr=stderr, preexec_fn=preexec)
        deadline = time.monotonic() + timeout
        while True:
            pid, status, usage = os.wait4(process.pid, os.WNOHANG)
            if pid != 0:
                break
            if time.monotonic() > deadline:
                process.kill()
                process.wait()
                pytest.fail(f"{command} did not end within {timeout} s")
            time.sleep(0.02)
    process.returncode = os.waitstatus_to_exitcode(status)
    result = subprocess.CompletedProcess(command, process.returncode, out.read_text(), err.read_text())
    return result, usage.ru_maxrss


def documents(db: Path) -> dict[str, list[dict[str, Any]]]:
    """Every stored document, decoded, by trace id, in saving order."""
    with sqlite_connection(db) as connection:
        rows = connection.execute(
            "SELECT trace_id, msgpack, encoding FROM documents ORDER BY trace_id, seq"
        ).fetchall()
    connection.close()
    found: dict[str, list[dict[str, Any]]] = {}
    for trace_id, blob, encoding in rows:
        found.setdefault(trace_id, []).append(
            msgpack.unpackb(stored_bytes(blob, encoding), raw=False, strict_map_key=False)
        )
    return found


def frames(docs: list[dict[str, Any]], co_name: str) -> list[tuple[Any, dict[str, Any]]]:
    """(where, record) for the frame records of `co_name`: where is "main" for frames_of_interest,
    else the thread key of "frames"."""

    def wanted(record: dict[str, Any]) -> bool:
        return record.get("type") == "frame" and record.get("co_name") == co_name

    found = []
    for document in docs:
        found += [("main", r) for r in document["frames_of_interest"] if wanted(r)]
        for thread_id, records in document["frames"].items():
            found += [(thread_id, r) for r in records if wanted(r)]
    return found


class TestStreaming:
    def test_a_long_run_is_stored_completely_in_pieces_with_bounded_memory(self, tmp_path):
        write(tmp_path, "work.py", WORKLOAD)
        configure(tmp_path, flush_bytes="1M")
        calls = 20_000 if SANITIZED else 200_000
        small, small_peak = run_measured([*QUOR, "run", "--db", "small.sqlite", "work.py", "2000"], tmp_path)
        large, large_peak = run_measured(
            [*QUOR, "run", "--db", "t.sqlite", "work.py", str(calls)], tmp_path, timeout=300
        )
        assert (small.returncode, large.returncode, large.stdout) == (0, 0, f"{calls}\n"), large.stderr
        [docs] = documents(tmp_path / "t.sqlite").values()
        assert len(docs) > 10  # streamed, not saved at the end in one piece
        assert len({d["trace_id"] for d in docs}) == 1

        # Every call and return present exactly once, in the list of the thread that made it.
        main_calls = frames(docs, "f")
        assert {where for where, _ in main_calls} == {"main"}
        worker_calls = frames(docs, "g")
        assert all(where == record["thread_native_id"] for where, record in worker_calls)
        for records, expected in ((main_calls, calls), (worker_calls, 2 * (calls // 4))):
            events = [(r["frame_id"], r["event"]) for _, r in records]
            assert len(events) == len(set(events)) == 2 * expected
            assert {e for _, e in events[:1]} == {"call"}
        if not SANITIZED:
            # 1 MiB of records buffered at most, plus the document being saved and its
            # compressed copy: the run ten times as long may take a few MiB more, not hundreds.
            assert large_peak - small_peak < 16 * 1024, (small_peak, large_peak)

    def test_a_captured_trace_is_never_streamed(self, tmp_path, write_module):
        import quor

        module = write_module("def f(x):\n    return x + 1\n")
        with quor.capture(flush_bytes=1024) as profiler:
            for i in range(500):
                module.f(i)
        assert profiler.document is not None
        document = msgpack.unpackb(profiler.document, raw=False, strict_map_key=False)
        assert len([r for r in document["frames_of_interest"] if r.get("co_name") == "f"]) == 1000


LIMIT_PROGRAM = """
import time

def f(x):
    return x + 1

started = time.monotonic()
total = 0
while time.monotonic() - started < 1.5:
    total = f(total)
print("done")
"""


class TestLimits:
    @pytest.mark.parametrize(
        "option, value, phrase",
        [
            ("--max-size", "300K", "size limit of 307200 bytes"),
            ("--max-seconds", "0.4", "time limit of 0.4 seconds"),
        ],
    )
    def test_recording_stops_at_a_limit_with_one_message_and_keeps_what_it_recorded(
        self, tmp_path, option, value, phrase
    ):
        write(tmp_path, "work.py", LIMIT_PROGRAM)
        result = subprocess.run(
            [*QUOR, "run", "--db", "t.sqlite", option, value, "work.py"],
            cwd=tmp_path,
            capture_output=True,
            text=True,
            timeout=120,
        )
        assert (result.returncode, result.stdout) == (0, "done\n")
        stopped = [line for line in result.stderr.splitlines() if "recording stopped" in line]
        assert len(stopped) == 1 and phrase in stopped[0], result.stderr
        [docs] = documents(tmp_path / "t.sqlite").values()
        records = [r for _, r in frames(docs, "f")]
        assert records and records[0]["event"] == "call"
        if option == "--max-size":
            stored = sum(len(msgpack.packb(r)) for _, r in frames(docs, "f"))
            assert stored <= 300 * 1024 + 4096
        else:
            assert records[-1]["timestamp"] - records[0]["timestamp"] < 1.2


class TestStops:
    @pytest.mark.parametrize("stop", [signal.SIGTERM, signal.SIGHUP, signal.SIGINT], ids=lambda s: s.name)
    def test_a_stop_signal_saves_the_trace_and_ends_as_python_would(self, tmp_path, stop):
        write(tmp_path, "server.py", SERVER)

        def default_disposition() -> None:
            # A suite run under nohup or as a background job hands its children SIGHUP or SIGINT
            # ignored, which the plain run would then ignore too: both start with the default.
            signal.signal(stop, signal.SIG_DFL)

        def stopped(command: list[str]) -> subprocess.CompletedProcess[str]:
            process = subprocess.Popen(
                command,
                cwd=tmp_path,
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
                text=True,
                preexec_fn=default_disposition,
            )
            assert process.stdout is not None and process.stdout.readline() == "ready\n"
            time.sleep(0.3)
            process.send_signal(stop)
            out, err = process.communicate(timeout=60)
            return subprocess.CompletedProcess(command, process.returncode, out, err)

        plain = stopped([sys.executable, "server.py"])
        traced = stopped([*QUOR, "run", "--db", "t.sqlite", "server.py"])
        assert traced.returncode == plain.returncode == -stop
        assert "saved to t.sqlite" in traced.stderr
        [docs] = documents(tmp_path / "t.sqlite").values()
        events = [(r["frame_id"], r["event"]) for _, r in frames(docs, "handle")]
        assert len(events) > 100 and len(set(events)) == len(events)

    def test_kill_9_during_saves_leaves_a_store_every_command_reads(self, tmp_path):
        write(tmp_path, "server.py", SERVER)
        configure(tmp_path, flush_bytes="32K")  # a save every few milliseconds
        for delay in (0.2, 0.45, 0.7):
            process = subprocess.Popen(
                [*QUOR, "run", "--db", "t.sqlite", "server.py"],
                cwd=tmp_path,
                stdout=subprocess.PIPE,
                stderr=subprocess.DEVNULL,
                text=True,
            )
            assert process.stdout is not None and process.stdout.readline() == "ready\n"
            time.sleep(delay)
            process.kill()
            process.communicate(timeout=30)
        assert (tmp_path / "t.sqlite-wal").exists()  # left for the next reader to recover

        def quor(*args: str) -> subprocess.CompletedProcess[str]:
            return subprocess.run(
                [*QUOR, "traces", *args, "--db", "t.sqlite"],
                cwd=tmp_path,
                capture_output=True,
                text=True,
                timeout=120,
            )

        listed = quor("list")
        assert listed.returncode == 0, listed.stderr
        stored = documents(tmp_path / "t.sqlite")  # every stored document decodes whole
        assert len(stored) == 3 and all(len(docs) >= 1 for docs in stored.values())
        for trace_id in stored:
            assert trace_id in listed.stdout
            shown = quor("show", trace_id, "--depth", "1")
            assert shown.returncode == 0 and f"Trace {trace_id}" in shown.stdout, shown.stderr
            exported = quor("export", trace_id, "-o", f"{trace_id}.json")
            assert exported.returncode == 0, exported.stderr
        last = next(iter(stored))
        assert quor("delete", last).returncode == 0
        assert last not in quor("list").stdout

    def test_a_full_disk_names_the_cause_in_one_line_and_keeps_earlier_documents(self, tmp_path):
        write(tmp_path, "work.py", WORKLOAD)
        configure(tmp_path, flush_bytes="64K")

        def file_size_limit() -> None:
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a write past the limit fails instead
            resource.setrlimit(resource.RLIMIT_FSIZE, (160_000, 160_000))

        result = subprocess.run(
            [*QUOR, "run", "--db", "t.sqlite", "work.py", "40000"],
            cwd=tmp_path,
            capture_output=True,
            text=True,
            timeout=120,
            preexec_fn=file_size_limit,
        )
        assert result.stdout == "40000\n" and result.returncode == 1
        lines = result.stderr.splitlines()
        assert len(lines) == 2 and "Traceback" not in result.stderr, result.stderr
        assert lines[0].startswith("quor: recording stopped: the trace could not be saved")
        assert lines[1].startswith("quor: the trace could not be saved to t.sqlite")
        assert all("file size limit of this process is 160000 bytes" in line for line in lines)
        [docs] = documents(tmp_path / "t.sqlite").values()
        # Which threads' records filled the pieces stored before the limit depends on scheduling:
        # count every kept frame record.
        kept = frames(docs, "f") + frames(docs, "g") + frames(docs, "worker")
        events = [(r["frame_id"], r["event"]) for _, r in kept]
        assert len(events) > 100 and len(set(events)) == len(events)


MEMORY_HOG = """
import resource, sys
sys.path.insert(0, ".")
import quor

def f(x):
    return x + 1

def address_space_limit(extra):
    with open("/proc/self/status") as status:
        peak = next(int(line.split()[1]) for line in status if line.startswith("VmPeak:"))
    limit = (peak << 10) + extra
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
"""


@pytest.mark.skipif(
    SANITIZED, reason="the sanitizer reserves terabytes of address space: no memory limit fits it"
)
class TestMemoryLimits:
    def test_a_program_under_an_address_space_limit_runs_to_its_end(self, tmp_path):
        # Buffered whole, 300,000 calls would need well over 200 MiB; streamed, a few tens.
        write(
            tmp_path,
            "work.py",
            "def f(x):\n    return x + 1\n\ntotal = 0\nfor i in range(300_000):\n"
            "    total = f(total)\nprint(total)\n",
        )

        def limit() -> None:
            resource.setrlimit(resource.RLIMIT_AS, (400 << 20, 400 << 20))

        result = subprocess.run(
            [*QUOR, "run", "--db", "t.sqlite", "work.py"],
            cwd=tmp_path,
            capture_output=True,
            text=True,
            timeout=120,
            preexec_fn=limit,
        )
        assert (result.returncode, result.stdout) == (0, "300000\n"), result.stderr
        [docs] = documents(tmp_path / "t.sqlite").values()
        assert len(frames(docs, "f")) == 600_000

    def test_memory_running_out_drops_events_or_raises_memory_error_but_never_aborts(self, tmp_path):
        write(
            tmp_path,
            "hog.py",
            MEMORY_HOG
            + """
profiler = quor.capture()
profiler.start()
address_space_limit(64 << 20)
total = 0
for i in range(400_000):   # about 200 MiB of records: far past the limit
    total = f(total)
print("program done", total)
try:
    profiler.stop()  # builds the document: it may not fit either
    print("built")
except MemoryError:
    print("build raised MemoryError")
""",
        )
        result = subprocess.run(
            [sys.executable, "hog.py"], cwd=tmp_path, capture_output=True, text=True, timeout=120
        )
        assert result.returncode == 0, result.stderr[-2000:]
        assert result.stdout.splitlines()[0] == "program done 400000"
        assert result.stdout.splitlines()[1] in ("built", "build raised MemoryError")
        # Said once: memory running out while a record is made drops that event (and recording
        # goes on); where records are stored, it ends recording as any internal failure does.
        reports = result.stderr.count("ran out of memory while recording") + result.stderr.count(
            "stopped recording after an internal error"
        )
        assert reports == 1, result.stderr[-2000:]


THREAD_PER_TASK = """
import threading

def task(i):
    return i

def run(count):
    for i in range(count):
        thread = threading.Thread(target=task, args=(i,))
        thread.start()
        thread.join()

def resident_kib():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * 4

run(1000)
before = resident_kib()
run(5000)
print(resident_kib() - before)
"""


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator keeps freed memory in quarantine")
def test_a_thread_per_task_does_not_grow_the_profiler(tmp_path):
    # Each thread's values take about 1 KiB while it records; 5,000 finished threads kept would
    # add about 5 MiB. The store's own page cache grows with the file meanwhile (up to 2 MiB,
    # SQLite's default), so the bound leaves it room.
    write(tmp_path, "tasks.py", THREAD_PER_TASK)
    configure(tmp_path, flush_bytes="64K")
    result = subprocess.run(
        [*QUOR, "run", "--db", "t.sqlite", "tasks.py"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    assert int(result.stdout) < 3072


@pytest.fixture
def read_only_store(tmp_path):
    """A directory on a file system mounted read-only, holding a store with one trace (needs the
    right to mount, as root in a container usually has)."""
    mount_point = tmp_path / "media"
    mount_point.mkdir()
    if (
        subprocess.run(
            ["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", str(mount_point)], capture_output=True
        ).returncode
        != 0
    ):
        pytest.skip("cannot mount a file system here")
    try:
        write(mount_point, "work.py", "def f(x):\n    return x + 1\n\nprint(f(1))\n")
        saved = subprocess.run(
            [*QUOR, "run", "--db", "t.sqlite", "work.py"],
            cwd=mount_point,
            capture_output=True,
            text=True,
            timeout=60,
        )
        assert saved.returncode == 0, saved.stderr
        subprocess.run(["mount", "-o", "remount,ro", str(mount_point)], check=True, capture_output=True)
        yield mount_point
    finally:
        subprocess.run(["umount", str(mount_point)], capture_output=True)


def test_a_store_on_read_only_media_is_read_and_a_run_says_why_it_cannot_save(read_only_store):
    run = subprocess.run(
        [*QUOR, "run", "--db", "t.sqlite", "work.py"],
        cwd=read_only_store,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert (run.returncode, run.stdout) == (1, "")
    assert len(run.stderr.splitlines()) == 1 and "read-only file system" in run.stderr, run.stderr
    listed = subprocess.run(
        [*QUOR, "traces", "list", "--db", "t.sqlite"],
        cwd=read_only_store,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert listed.returncode == 0 and "run work.py" in listed.stdout, listed.stderr
