"""The benchmark suite at a tiny scale: every workload gives the same digest under every profiling
mode, and each workload keeps the share of frames it claims to (so the figures mean what the
table says). No timing is asserted."""

from __future__ import annotations

import importlib.util
import sys
from pathlib import Path
from typing import Any

import pytest

BENCH = Path(__file__).resolve().parent.parent / "bench"
sys.path.insert(0, str(BENCH))

from child import MODES, measure  # noqa: E402
from workloads import NAMES  # noqa: E402

SCALE = 0.02
NEEDS = {"viztracer": "viztracer", "viztracer_args": "viztracer", "framework": "flask"}


def available(name: str) -> bool:
    needed = NEEDS.get(name)
    return needed is None or importlib.util.find_spec(needed) is not None


@pytest.fixture(autouse=True)
def _host_serialisers_restored(monkeypatch: pytest.MonkeyPatch) -> None:
    """The nil-serialiser mode replaces the host serialisers; put them back after each test."""
    import quor.serialize

    for name in ("dump_msgpack", "dump_msgpack_lightweight_repr"):
        monkeypatch.setattr(quor.serialize, name, getattr(quor.serialize, name))


NIL_MODES = ("quor_nil", "quor_filtered")


def run_all_modes(workload: str) -> dict[str, dict[str, Any]]:
    if not available(workload):
        pytest.skip(f"{NEEDS[workload]} is not installed (make bench installs it)")
    # The nil-serialiser modes stay in force for the rest of the process, so they run last.
    modes = [mode for mode in (*MODES, "count") if mode not in NIL_MODES and available(mode)] + list(
        NIL_MODES
    )
    return {mode: measure(mode, workload, SCALE, None) for mode in modes}


# (workload, least share of events kept, greatest share kept)
KEPT_SHARES = [
    ("user_heavy", 0.95, 1.01),
    ("library_heavy", 0.0, 0.10),
    ("mixed", 0.2, 0.8),
    ("framework", 0.0, 0.05),
    ("stack_machine", 0.95, 1.01),
    ("orders", 0.10, 0.25),
]


@pytest.mark.parametrize(("workload", "least", "greatest"), KEPT_SHARES)
def test_workload_is_deterministic_and_keeps_its_share(workload: str, least: float, greatest: float) -> None:
    results = run_all_modes(workload)
    digests = {mode: result["digest"] for mode, result in results.items()}
    assert len(set(digests.values())) == 1, digests

    # The serialiser does not take part in the keep decision.
    assert results["quor"]["kept_events"] == results["quor_nil"]["kept_events"]
    share = results["quor"]["kept_events"] / results["count"]["events"]
    assert least <= share <= greatest
    assert results["quor"]["trace_bytes"] > results["quor_nil"]["trace_bytes"]
    # The same code runs with nothing kept: the events it costs are all filtered ones.
    assert results["quor_filtered"]["kept_events"] == 0


def test_first_sight_makes_fresh_code_objects_that_quor_filters() -> None:
    from workloads import first_sight

    results = run_all_modes("first_sight")
    assert len({result["digest"] for result in results.values()}) == 1
    assert results["quor_nil"]["kept_events"] > 0  # its own driver function is the user's
    assert results["quor_filtered"]["kept_events"] == 0
    # A call and a return per function, beside the few of the module and the driver.
    functions = first_sight.code_objects(SCALE)
    assert 2 * functions <= results["count"]["events"] <= 2 * functions + 10


def test_workload_names_match_modules() -> None:
    assert sorted(NAMES) == sorted(
        path.stem
        for path in (BENCH / "workloads").glob("*.py")
        if path.stem not in {"__init__", "depth", "threads", "first_sight"}
    )
