"""First sight: code objects that each run once. Every run compiles a module of distinct small
functions, as if a library had just been imported, and calls each function once. Its file name
lies in a library directory, so a profiler that keeps only the user's own code filters all of
them; what it does the first time it meets a code object (its verdict, remembered in the code
object, and the interpreter's instrumentation of it on 3.12+) is most of what each one costs.

Not one of the timing workloads: bench/run.py counts its instructions per code object."""

from __future__ import annotations

import sys

from workloads import digest

# A library's path, as the interpreter's own site-packages directory would give it.
FILENAME = (
    f"{sys.prefix}/lib/python{sys.version_info[0]}.{sys.version_info[1]}/site-packages/first_sight_library.py"
)

TEMPLATE = "def function_{0}(value):\n    return value + {0}\n\n"


def code_objects(scale: float) -> int:
    """How many functions a run at this scale compiles and calls."""
    return max(1, int(20_000 * scale))


def run(scale: float = 1.0) -> str:
    count = code_objects(scale)
    source = "".join(map(TEMPLATE.format, range(count)))  # no Python frame per function
    namespace: dict[str, object] = {}
    exec(compile(source, FILENAME, "exec"), namespace)
    total = 0
    for number in range(count):
        total += namespace[f"function_{number}"](number)  # type: ignore[operator]
    return digest(total)
