"""The benchmark driver: every workload under every profiling mode, each measurement in a fresh
process, the modes interleaved round by round; then a table on the terminal and JSON on disk.

    python bench/run.py [--repetitions 5] [--scale 1.0] [--output bench/results/latest.json]

Per mode and workload it reports the median wall time, the ratio to the unprofiled run, the
overhead per Python call/return event (events counted once per workload, by a separate run), the
trace bytes per kept event, the peak resident memory and the time of `build_trace()`. The scaling
section repeats one short workload at two stack depths and two thread counts, and `--instructions`
adds instruction counts from callgrind, which machine noise does not move. Last, bench/wsgi.py
serves a Flask application under gunicorn with and without quor's WSGI middleware
(`--no-wsgi` skips it).

What quor's kept events cost beyond what any profiler must do, in the instruction counts: the mode
floor keeps every event as cheaply as it can be kept (the frame's variables read as a dict, the
time taken, a small record appended; a C callback on the profile hook on 3.11, on the monitoring
API from 3.12), and each workload's line gives quor_nil's count above it.

What quor costs where it records nothing, in the instruction counts:
- filtered events: the mode quor_filtered is quor (nil serialisers) with the bench's own files
  ignored, so that it keeps nothing while the same code runs; its instructions per event are the
  steady cost of an event the filters drop, without the share of the events quor_nil keeps. Each
  workload's line also gives its ratio to the bare hook's (noop on 3.11, from 3.12 the DISABLE
  floor).
- first sight: the workload first_sight compiles N distinct functions in a library file and calls
  each once; counted at two N, the difference over the difference of N gives the instructions per
  code object (its verdict and memo, its first call and return, and from 3.12 the interpreter's
  instrumentation of it), beside the floors' (`--no-first-sight` skips it).
"""

from __future__ import annotations

import argparse
import collections
import datetime
import json
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
from pathlib import Path
from typing import Any

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from child import MODES  # noqa: E402
from workloads import NAMES  # noqa: E402

CHILD = HERE / "child.py"
# What each scaling experiment varies, and the two values compared.
SCALING = {"depth": (5, 500), "threads": (1, 4)}
# Instruction counts: the workloads counted (mixed is left out for time), at these two scales.
INSTRUCTION_WORKLOADS = ("user_heavy", "library_heavy", "framework", "stack_machine", "orders")
INSTRUCTION_SCALES = (0.05, 0.1)
SLOW_US = 50  # the bound on one event's values (see slowest_events)


def run_child(
    mode: str,
    workload: str,
    scale: float,
    param: int | None = None,
    wrapper: list[str] | None = None,
) -> dict[str, Any]:
    command = [*(wrapper or []), sys.executable, str(CHILD), mode, workload, "--scale", str(scale)]
    if wrapper:
        command.append("--no-report")
    if param is not None:
        command += ["--param", str(param)]
    environment = {**os.environ, "PYTHONHASHSEED": "0"}
    completed = subprocess.run(command, capture_output=True, text=True, env=environment, timeout=600)
    if completed.returncode != 0:
        raise SystemExit(f"{mode} on {workload} failed:\n{completed.stderr}")
    result = json.loads(completed.stdout.strip().splitlines()[-1])
    result["stderr"] = completed.stderr
    return result


def rounds(workloads: list[str], modes: list[str], repetitions: int, scale: float) -> dict[str, Any]:
    """Every (workload, mode) pair once per round, in an order rotated from round to round."""
    pairs = [(workload, mode) for workload in workloads for mode in modes]
    samples: dict[tuple[str, str], list[dict[str, Any]]] = {pair: [] for pair in pairs}
    for repetition in range(repetitions):
        shift = (repetition * (len(modes) + 1)) % len(pairs)
        order = pairs[shift:] + pairs[:shift]
        for workload, mode in order:
            samples[(workload, mode)].append(run_child(mode, workload, scale))
        print(f"  round {repetition + 1}/{repetitions} done", file=sys.stderr, flush=True)
    return samples


def summarise(samples: list[dict[str, Any]]) -> dict[str, Any]:
    def median_of(key: str) -> float | None:
        values = [sample[key] for sample in samples if key in sample]
        return statistics.median(values) if values else None

    digests = sorted({sample["digest"] for sample in samples})
    return {
        "seconds": median_of("seconds"),
        "all_seconds": [sample["seconds"] for sample in samples],
        "peak_rss_mib": median_of("peak_rss_mib"),
        "build_trace_seconds": median_of("build_trace_seconds"),
        "trace_bytes": median_of("trace_bytes"),
        "kept_events": median_of("kept_events"),
        "stored_bytes": median_of("stored_bytes"),
        "saves": median_of("saves"),
        "seconds_per_save": median_of("seconds_per_save"),
        "digests": digests,
    }


def analyse(
    workloads: list[str],
    modes: list[str],
    samples: dict[tuple[str, str], list[dict[str, Any]]],
    events: dict[str, int],
) -> dict[str, Any]:
    results: dict[str, Any] = {}
    for workload in workloads:
        baseline = statistics.median(sample["seconds"] for sample in samples[(workload, "none")])
        rows = {}
        for mode in modes:
            row = summarise(samples[(workload, mode)])
            row["ratio"] = row["seconds"] / baseline
            row["overhead_ns_per_event"] = (row["seconds"] - baseline) / events[workload] * 1e9
            if row["kept_events"]:
                row["bytes_per_kept_event"] = row["trace_bytes"] / row["kept_events"]
                if row["stored_bytes"]:
                    row["stored_bytes_per_kept_event"] = row["stored_bytes"] / row["kept_events"]
                row["build_trace_ns_per_byte"] = row["build_trace_seconds"] / row["trace_bytes"] * 1e9
            rows[mode] = row
        all_digests = {digest for row in rows.values() for digest in row["digests"]}
        results[workload] = {
            "events": events[workload],
            "baseline_seconds": baseline,
            "digests_agree": len(all_digests) == 1,
            "modes": rows,
        }
    return results


def scaling(repetitions: int, scale: float) -> dict[str, Any]:
    """Overhead per event of quor's own work (nil serialiser) at two depths and two thread counts."""
    results: dict[str, Any] = {}
    for workload, values in SCALING.items():
        for value in values:
            events = run_child("count", workload, scale, value)["events"]
            times: dict[str, list[float]] = {"none": [], "quor_nil": []}
            for _ in range(repetitions):
                for mode in times:
                    times[mode].append(run_child(mode, workload, scale, value)["seconds"])
            baseline = statistics.median(times["none"])
            results[f"{workload}={value}"] = {
                "events": events,
                **{
                    f"{mode}_ns_per_event": (statistics.median(seconds) - baseline) / events * 1e9
                    for mode, seconds in times.items()
                    if mode != "none"
                },
            }
    return results


def callgrind_total(mode: str, workload: str, scale: float, param: int | None) -> int:
    """The instructions callgrind counts for one child run (start-up and warm-up included)."""
    wrapper = ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"]
    stderr = run_child(mode, workload, scale, param, wrapper=wrapper)["stderr"]
    found = re.search(r"Collected : (\d+)", stderr)
    if found is None:
        raise SystemExit(f"callgrind printed no total for {mode} on {workload}:\n{stderr}")
    return int(found.group(1))


def callgrind_instructions(
    workloads: list[tuple[str, int | None]],
    modes: list[str],
    scales: tuple[float, float],
) -> dict[str, Any]:
    """Instructions executed per event above the unprofiled run, by the scale-difference method:
    each mode runs at two scales, and the difference of the counts over the difference of the
    events leaves out what does not grow with the work (start-up, imports, first sight of each
    code object and class), which at these small scales would otherwise weigh more than the
    events themselves."""
    if shutil.which("valgrind") is None:
        return {"error": "valgrind is not installed"}
    small, large = scales
    results: dict[str, Any] = {}
    for workload, param in workloads:
        events = {scale: run_child("count", workload, scale, param)["events"] for scale in scales}
        grown = events[large] - events[small]
        totals = {
            mode: {scale: callgrind_total(mode, workload, scale, param) for scale in scales}
            for mode in ("none", *modes)
        }
        base = totals["none"][large] - totals["none"][small]
        name = workload if param is None else f"{workload}={param}"
        results[name] = {
            "scales": list(scales),
            "events": events[large],
            "instructions_per_event": {
                mode: (totals[mode][large] - totals[mode][small] - base) / grown for mode in modes
            },
        }
    return results


def callgrind_first_sight(modes: list[str], scales: tuple[float, float]) -> dict[str, Any]:
    """Instructions per code object met for the first time, above the unprofiled run: the
    first_sight workload at two scales, the difference of the counts over the difference of the
    code objects it creates (each called once: its first call and return are included)."""
    if shutil.which("valgrind") is None:
        return {"error": "valgrind is not installed"}
    from workloads.first_sight import code_objects

    small, large = scales
    grown = code_objects(large) - code_objects(small)
    totals = {
        mode: {scale: callgrind_total(mode, "first_sight", scale, None) for scale in scales}
        for mode in ("none", *modes)
    }
    base = totals["none"][large] - totals["none"][small]
    return {
        "scales": list(scales),
        "code_objects": [code_objects(small), code_objects(large)],
        "instructions_per_code_object": {
            mode: (totals[mode][large] - totals[mode][small] - base) / grown for mode in modes
        },
    }


def slowest_events(workloads: list[str], scale: float, runs: int = 3) -> dict[str, Any]:
    """The slowest kept event per workload (bench/child.py's quor_timed): the time of its values'
    dumps, and the longest time between two consecutive records of a thread (an upper bound of
    a whole event, program work included). Each event's least time over `runs` runs is taken, so
    that a moment the shared machine gave the processor elsewhere does not count as the event's."""
    results: dict[str, Any] = {}
    for workload in workloads:
        samples = [run_child("quor_timed", workload, scale) for _ in range(runs)]
        row: dict[str, Any] = {}
        for key in ("value_ns", "gap_ns"):
            series = [sample[key] for sample in samples]
            if len({len(values) for values in series}) != 1:
                row[key] = None  # the runs differ: no event-by-event comparison
                continue
            least = sorted(min(times) for times in zip(*series))
            row[key] = {
                "events": len(least),
                "median_us": least[len(least) // 2] / 1e3 if least else None,
                "p999_us": least[int(len(least) * 0.999)] / 1e3 if least else None,
                "max_us": least[-1] / 1e3 if least else None,
            }
        if row["value_ns"] is not None:
            row["slow"] = slow_events(
                [sample["value_ns"] for sample in samples], [s["causes"] for s in samples]
            )
        results[workload] = row
    return results


def slow_events(series: list[list[int]], causes: list[dict[str, list[str]]]) -> dict[str, Any]:
    """The events whose values took over SLOW_US in every run: how many, and the slowest with what
    their quickest run went through besides the native dumper (the converter, a class met for the
    first time, a value's text form, a garbage collection), or the value the native dumper wrote."""
    slow = []
    for event, times in enumerate(zip(*series)):
        least = min(times)
        if least > SLOW_US * 1e3:
            run = times.index(least)
            slow.append((least / 1e3, event, causes[run].get(str(event), [])))
    slow.sort(reverse=True)
    # How many went through each kind of work: "native" (the native dumper alone), "gc" (a
    # collection ran inside), "class", "text" or "converter" (Python code of the serialiser).
    kinds = collections.Counter(
        kind for _, _, found in slow for kind in {c.split()[0] for c in found} or {"native"}
    )
    return {
        "above_us": SLOW_US,
        "count": len(slow),
        "kinds": dict(kinds),
        "slowest": [{"us": round(us, 1), "event": event, "causes": found} for us, event, found in slow[:10]],
    }


def machine() -> str:
    cpu = "unknown CPU"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    return (
        f"{cpu}, {os.cpu_count()} cores, {platform.system()} "
        f"{platform.release()}, Python {platform.python_version()}"
    )


def fmt(value: float | None, digits: int = 0) -> str:
    return "-" if value is None else f"{value:,.{digits}f}"


def table(results: dict[str, Any]) -> str:
    header = ("workload", "mode", "median s", "ratio", "ns/event", "B/kept", "peak MiB", "build_trace s")
    lines = []
    for workload, result in results.items():
        for mode, row in result["modes"].items():
            lines.append(
                (
                    workload,
                    mode,
                    fmt(row["seconds"], 3),
                    fmt(row["ratio"], 2),
                    fmt(row["overhead_ns_per_event"]),
                    fmt(row.get("bytes_per_kept_event")),
                    fmt(row["peak_rss_mib"]),
                    fmt(row["build_trace_seconds"], 3),
                )
            )
    widths = [max(len(str(cell)) for cell in column) for column in zip(header, *lines)]
    out = [
        "| " + " | ".join(cell.ljust(width) for cell, width in zip(header, widths)) + " |",
        "|" + "|".join("-" * (width + 2) for width in widths) + "|",
    ]
    out += [
        "| " + " | ".join(cell.ljust(width) for cell, width in zip(line, widths)) + " |" for line in lines
    ]
    storage = [
        (
            workload,
            fmt(row["seconds"], 3),
            fmt(row["seconds"] - result["modes"]["quor"]["seconds"], 3) if "quor" in result["modes"] else "-",
            fmt(row["saves"]),
            fmt(row["seconds_per_save"] * 1e3, 2),
            fmt(row.get("stored_bytes_per_kept_event"), 1),
            fmt(row["build_trace_seconds"], 3),
        )
        for workload, result in results.items()
        if (row := result["modes"].get("quor_store"))
    ]
    if storage:
        header = ("workload", "quor_store s", "vs quor s", "saves", "ms/save", "disk B/kept", "last save s")
        widths = [max(len(str(cell)) for cell in column) for column in zip(header, *storage)]
        out += [
            "",
            'Storage (quor_store: streamed to SQLite while running; "vs quor" is the cost of streaming):',
            "| " + " | ".join(cell.ljust(width) for cell, width in zip(header, widths)) + " |",
            "|" + "|".join("-" * (width + 2) for width in widths) + "|",
        ]
        out += [
            "| " + " | ".join(cell.ljust(width) for cell, width in zip(line, widths)) + " |"
            for line in storage
        ]
    notes = []
    for workload, result in results.items():
        kept = result["modes"].get("quor", {}).get("kept_events")
        share = f", {kept / result['events']:.1%} kept by quor" if kept else ""
        agree = "digests agree" if result["digests_agree"] else "DIGESTS DIFFER"
        notes.append(f"{workload}: {result['events']:,} call/return events{share}; {agree}")
    return "\n".join(out + [""] + notes)


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--workloads", nargs="+", default=list(NAMES), choices=NAMES)
    parser.add_argument("--modes", nargs="+", default=list(MODES), choices=MODES)
    parser.add_argument("--no-scaling", action="store_true", help="skip the depth and thread experiments")
    parser.add_argument(
        "--instructions",
        action="store_true",
        help="add callgrind instruction counts (with quor_filtered: the steady cost per filtered event)",
    )
    parser.add_argument(
        "--no-first-sight",
        action="store_true",
        help="skip the instructions per code object at first sight (first_sight workload)",
    )
    parser.add_argument(
        "--no-slowest", action="store_true", help="skip the slowest-event measurement (quor_timed)"
    )
    parser.add_argument(
        "--no-wsgi", action="store_true", help="skip the WSGI server benchmark (bench/wsgi.py)"
    )
    parser.add_argument("--output", type=Path, default=HERE / "results" / "latest.json")
    arguments = parser.parse_args(argv)
    modes = ["none", *[mode for mode in arguments.modes if mode != "none"]]

    started = datetime.datetime.now(datetime.UTC)
    print(f"counting events ({', '.join(arguments.workloads)})", file=sys.stderr, flush=True)
    events = {
        workload: run_child("count", workload, arguments.scale)["events"] for workload in arguments.workloads
    }
    print(
        f"timing {len(modes)} modes x {len(arguments.workloads)} workloads x {arguments.repetitions} rounds",
        file=sys.stderr,
        flush=True,
    )
    samples = rounds(arguments.workloads, modes, arguments.repetitions, arguments.scale)
    results = analyse(arguments.workloads, modes, samples, events)
    report: dict[str, Any] = {
        "date": started.strftime("%Y-%m-%d %H:%M UTC"),
        "machine": machine(),
        "repetitions": arguments.repetitions,
        "scale": arguments.scale,
        "workloads": results,
    }
    if not arguments.no_scaling:
        print("scaling: stack depth and threads", file=sys.stderr, flush=True)
        report["scaling"] = scaling(3, 0.5 * arguments.scale)
    if not arguments.no_slowest:
        print("slowest events", file=sys.stderr, flush=True)
        report["slowest_events"] = slowest_events(arguments.workloads, arguments.scale)
    if arguments.instructions:
        print("callgrind instruction counts", file=sys.stderr, flush=True)
        import importlib.util

        peers = (
            ["cprofile", "viztracer", "viztracer_args"]
            if importlib.util.find_spec("viztracer")
            else ["cprofile"]
        )
        counted = [mode for mode in MODES if mode.startswith("noop")] + [
            "floor",
            *peers,
            "quor_nil",
            "quor_filtered",
            "quor",
        ]
        report["instructions"] = callgrind_instructions(
            [(name, None) for name in arguments.workloads if name in INSTRUCTION_WORKLOADS],
            [mode for mode in counted if mode in modes],
            INSTRUCTION_SCALES,
        )
        if not arguments.no_scaling:
            scaling_runs = [(workload, value) for workload, values in SCALING.items() for value in values]
            report["instructions"].update(
                callgrind_instructions(scaling_runs, ["quor_nil"], INSTRUCTION_SCALES)
            )

        if not arguments.no_first_sight:
            floors = [mode for mode in MODES if mode.startswith("noop") and mode != "noop_monitoring"]
            report["first_sight"] = callgrind_first_sight(
                [*[mode for mode in floors if mode in modes], "quor_filtered"], INSTRUCTION_SCALES
            )

    if not arguments.no_wsgi:
        print("WSGI middleware under gunicorn", file=sys.stderr, flush=True)
        import wsgi

        report["wsgi"] = wsgi.main(["--rounds", str(arguments.repetitions)])

    arguments.output.parent.mkdir(parents=True, exist_ok=True)
    arguments.output.write_text(json.dumps(report, indent=2) + "\n")
    print(f"\n{report['date']} on {report['machine']}; median of {arguments.repetitions} runs\n")
    print(table(results))
    for name, row in report.get("scaling", {}).items():
        print(
            f"scaling {name}: {row['events']:,} events, quor (nil serialiser) "
            f"{fmt(row['quor_nil_ns_per_event'])} ns/event"
        )
    for workload, row in report.get("instructions", {}).items():
        if isinstance(row, dict):
            counts = ", ".join(
                f"{mode} {fmt(value)}" for mode, value in row["instructions_per_event"].items()
            )
            scales = " minus ".join(str(scale) for scale in reversed(row["scales"]))
            print(f"instructions per event on {workload} (scale {scales}): {counts}")
            # The bare hook quor's filtered events are held to: the profile hook's on 3.11, the
            # DISABLE floor's where quor records through the monitoring API.
            per_event = row["instructions_per_event"]
            floor = "noop_monitoring_disable" if "noop_monitoring_disable" in per_event else "noop"
            if per_event.get("quor_filtered") is not None and per_event.get(floor):
                ratio = per_event["quor_filtered"] / per_event[floor]
                print(f"  filtered events on {workload}: {ratio:.2f} x {floor}")
            if per_event.get("quor_nil") is not None and per_event.get("floor") is not None:
                above = per_event["quor_nil"] - per_event["floor"]
                print(f"  kept events on {workload}: quor_nil {fmt(above)} above the floor")
    first_sight = report.get("first_sight", {})
    if "instructions_per_code_object" in first_sight:
        counts = ", ".join(
            f"{mode} {fmt(value)}" for mode, value in first_sight["instructions_per_code_object"].items()
        )
        objects = " minus ".join(str(number) for number in reversed(first_sight["code_objects"]))
        print(f"instructions per code object at first sight ({objects} code objects): {counts}")
    for workload, row in report.get("slowest_events", {}).items():
        parts = []
        for key, label in (("value_ns", "values"), ("gap_ns", "between records")):
            stats = row[key]
            if stats:
                parts.append(
                    f"{label}: median {fmt(stats['median_us'], 1)} µs, 99.9th percentile "
                    f"{fmt(stats['p999_us'], 1)} µs, slowest {fmt(stats['max_us'], 1)} µs"
                )
        print(f"slowest events on {workload} (least of 3 runs each): " + "; ".join(parts))
        if row.get("slow"):
            kinds = ", ".join(f"{kind} {count}" for kind, count in row["slow"]["kinds"].items())
            print(f"  events above {row['slow']['above_us']} µs: {row['slow']['count']} ({kinds})")
            for event in row["slow"]["slowest"]:
                print(f"    {event['us']:,.1f} µs: {'; '.join(event['causes']) or 'native'}")
    print(f"\nJSON written to {arguments.output}")
    if "wsgi" in report:
        wsgi_report = report["wsgi"]
        print(
            f"WSGI: plain {wsgi_report['plain_requests_per_second']:,.0f} req/s, with quor's middleware "
            f"{wsgi_report['traced_requests_per_second']:,.0f} "
            f"req/s ({wsgi_report['traced_share_of_plain']:.0%}); "
            f"traces lost: {wsgi_report['traces_lost']}"
        )
    if not all(result["digests_agree"] for result in results.values()):
        raise SystemExit("a workload's digest differs between modes")
    if report.get("wsgi", {}).get("traces_lost"):
        raise SystemExit("the WSGI benchmark lost traces")


if __name__ == "__main__":
    main()
