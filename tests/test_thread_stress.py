"""Several threads record user code while another thread builds and saves traces in a loop: every
record lands in exactly one trace document, whole, and each thread's calls and returns still
nest. Runs in a subprocess with a timeout, so a deadlock is a red test and not a hung run."""

from __future__ import annotations

import pickle
from collections import Counter, defaultdict
from pathlib import Path
from typing import Any

from conftest import FRAME_RECORD_KEYS, decode_document, run_python

WORKERS = 6
ROUNDS = 150
TESTS = 40

WORK_MODULE = """
def fib(n):
    if n < 2:
        return n
    return fib(n - 1) + fib(n - 2)


def step(thread_index, round_index):
    value = fib(4)
    return thread_index * 100000 + round_index * 10 + value


def worker(thread_index, rounds):
    done = 0
    for round_index in range(rounds):
        if step(thread_index, round_index) % 10 == 3:
            done += 1
    return done


def test_case(number):
    return step(-1, number)
"""

# Runs in the subprocess: the profiler with threading on, WORKERS recording threads, one thread
# building and saving in a loop and, with one trace per test, TESTS test cases on the main thread.
# Every document (built or saved) is pickled to the output file in the order it was produced.
DRIVER = """
import pickle, sys, threading
sys.path.insert(0, {work_dir!r})
import quor.db, quor.plugins
from quor import _quor
import stress_work

sys.setswitchinterval(1e-5)  # hand the interpreter lock around as often as it allows
documents = []

def save_trace_in_sqlite(db_path, trace_id, *, timeout, msgpack):
    documents.append(("saved", threading.current_thread().name, trace_id, msgpack))

def busy_filter(frame, event, arg, context):
    # Python work under the plugins lock, so other threads meet it taken.
    context["calls"] = context.get("calls", 0) + 1
    return sum(range(20)) > 0

quor.db.save_trace_in_sqlite = save_trace_in_sqlite
quor.plugins.load_plugin_data = lambda config: [
    {{"co_names": ["test_case"], "path_fragment": "stress_work", "call_type": "start_test",
      "return_type": "end_test"}},
    {{"co_names": ["step"], "path_fragment": "stress_work", "call_type": "step_call",
      "return_type": "step_return", "call": busy_filter}},
]

class Host:
    config = {{"threading": True}}
    db_path = "unused.sqlite"
    one_trace_per_test = {one_trace_per_test}
    trace_id = "trc_01HZZZZZZZZZZZZZZZZZZZZZZZ"
    source = "stress"
    def __call__(self):
        pass

host = Host()
_quor.register_profiler(host)
native = host.native_profiler
finished = threading.Event()

def build_and_save():
    turn = 0
    while not finished.is_set():
        if turn % 2:
            documents.append(("built", "builder", None, native.build_trace()))
        else:
            native.save_request_in_db()
        turn += 1

builder = threading.Thread(target=build_and_save, name="builder")
workers = [threading.Thread(target=stress_work.worker, args=(index, {rounds}), name=f"worker-{{index}}")
           for index in range({workers})]
builder.start()
for thread in workers:
    thread.start()
if {one_trace_per_test}:
    for number in range({tests}):
        stress_work.test_case(number)
for thread in workers:
    thread.join()
finished.set()
builder.join()
_quor.register_noop_profiler()
threading.setprofile(None)
documents.append(("built", "main", None, native.build_trace()))
with open("documents.pickle", "wb") as out:
    pickle.dump(documents, out)
"""


def run_stress(
    tmp_path: Path, *, one_trace_per_test: bool
) -> list[tuple[str, str, str | None, dict[str, Any]]]:
    (tmp_path / "stress_work.py").write_text(WORK_MODULE)
    driver = DRIVER.format(
        work_dir=str(tmp_path),
        one_trace_per_test=one_trace_per_test,
        rounds=ROUNDS,
        workers=WORKERS,
        tests=TESTS,
    )
    result = run_python(driver, cwd=tmp_path, timeout=120)
    assert result.returncode == 0, result.stderr
    assert "Unexpected exception" not in result.stderr
    with open(tmp_path / "documents.pickle", "rb") as stored:
        raw = pickle.load(stored)
    # A torn record or a bad count would make the whole document undecodable.
    return [(kind, thread, trace_id, decode_document(document)) for kind, thread, trace_id, document in raw]


def records_of(document: dict[str, Any]) -> list[dict[str, Any]]:
    """Every record of a document, checking that each thread's list sits under its own id."""
    records = list(document["frames_of_interest"])
    for native_id, thread_records in document["frames"].items():
        assert {record["thread_native_id"] for record in thread_records} == {native_id}
        records.extend(thread_records)
    return records


def assert_whole(record: dict[str, Any]) -> None:
    if record["type"] == "frame":
        assert list(record) == FRAME_RECORD_KEYS
        assert record["frame_id"] is None or len(record["frame_id"]) == 30
    else:
        assert record["type"] in {"start_test", "end_test", "step_call", "step_return"}
        assert record["frame_id"].startswith("frm_")


def assert_calls_nest(frames: list[dict[str, Any]]) -> None:
    """Replays one thread's frame records: each return closes the innermost open call, with the
    value the function computed."""
    stack: list[dict[str, Any]] = []
    for record in frames:
        if record["event"] == "call":
            stack.append(record)
            continue
        call = stack.pop()
        assert record["frame_id"] == call["frame_id"]
        assert record["co_name"] == call["co_name"]
        assert record["timestamp"] >= call["timestamp"]
        if record["co_name"] == "step":
            expected = record["locals"]["thread_index"] * 100000 + record["locals"]["round_index"] * 10 + 3
            assert record["arg"] == expected
        if record["co_name"] == "fib":
            assert record["arg"] == {0: 0, 1: 1, 2: 1, 3: 2, 4: 3}[record["locals"]["n"]]
    assert stack == []


def by_thread(documents) -> dict[str, list[dict[str, Any]]]:
    """Each thread's records of the work module, ordered by time (they come from one thread, so
    their timestamps never go back)."""
    threads: dict[str, list[dict[str, Any]]] = defaultdict(list)
    for _, _, _, document in documents:
        for record in records_of(document):
            assert_whole(record)
            if record["type"] == "frame" and "stress_work" in record["path"]:
                threads[record["thread"]].append(record)
    for records in threads.values():
        records.sort(key=lambda record: record["timestamp"])
    return threads


def test_every_record_lands_in_exactly_one_document(tmp_path):
    documents = run_stress(tmp_path, one_trace_per_test=False)
    threads = by_thread(documents)
    print(f"{len(documents)} documents, {sum(len(r) for r in threads.values())} frame records")

    calls = Counter(
        record["frame_id"] for records in threads.values() for record in records if record["event"] == "call"
    )
    assert set(calls.values()) == {1}
    # worker() itself, then per round step() and the nine calls of fib(4).
    assert sorted(threads) == [f"worker-{index}" for index in range(WORKERS)]
    for name, records in threads.items():
        assert len(records) == 2 * (1 + ROUNDS * 10), name
        assert_calls_nest(records)
    plugin_events = Counter(
        record["type"]
        for _, _, _, document in documents
        for record in records_of(document)
        if record["type"] != "frame"
    )
    assert plugin_events == {"step_call": WORKERS * ROUNDS, "step_return": WORKERS * ROUNDS}
    assert sum(kind == "saved" for kind, *_ in documents) > 1
    assert sum(kind == "built" for kind, *_ in documents) > 1


def test_one_trace_per_test_cuts_under_concurrent_builds(tmp_path):
    documents = run_stress(tmp_path, one_trace_per_test=True)
    threads = by_thread(documents)
    print(f"{len(documents)} documents, {sum(len(r) for r in threads.values())} frame records")

    # A test start drops what other threads had buffered, so their ids appear at most once; the
    # test thread records only inside tests, so each of its records appears exactly once.
    calls = Counter(
        record["frame_id"] for records in threads.values() for record in records if record["event"] == "call"
    )
    assert set(calls.values()) == {1}
    main = threads["MainThread"]
    assert len(main) == TESTS * 2 * (1 + 1 + 9)
    assert_calls_nest(main)

    # Every document holding a test's records carries the id made at that test's start, and no
    # two tests share one.
    trace_of_test: dict[int, set[str]] = defaultdict(set)
    for _, _, _, document in documents:
        for record in records_of(document):
            if record["type"] == "frame" and record["co_name"] == "test_case":
                trace_of_test[record["locals"]["number"]].add(document["trace_id"])
    assert sorted(trace_of_test) == list(range(TESTS))
    assert all(len(ids) == 1 for ids in trace_of_test.values())
    assert len(set().union(*trace_of_test.values())) == TESTS
    saved_at_test_end = [
        trace_id for kind, thread, trace_id, _ in documents if kind == "saved" and thread == "MainThread"
    ]
    assert len(saved_at_test_end) == TESTS
    assert set(saved_at_test_end) == set().union(*trace_of_test.values())
