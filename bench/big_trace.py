"""Record a big trace for measuring `quor traces show`, `stats` and `export`.

    python bench/big_trace.py /tmp/big [--iterations 120000]

writes a small program into the directory and runs it under `quor run`, into DIRECTORY/.quor/
traces.sqlite, in pieces of up to 256 MiB. Each iteration makes seven calls (14 records of about
350 bytes: dataclass, object, tuple and list values); 120,000 iterations give about 480 MiB.
Then, in that directory: `/usr/bin/time -v quor traces show --depth 3` and so on.
"""

from __future__ import annotations

import argparse
import subprocess
import sys
import textwrap
from pathlib import Path

PROGRAM = textwrap.dedent(
    """
    import dataclasses
    import sys


    @dataclasses.dataclass
    class Point:
        x: int
        y: int


    class Acc:
        def __init__(self):
            self.total = 0
            self.name = "acc"

        def add(self, p, tag=("a", 1)):
            self.total += p.x + p.y
            return self.total


    def leaf(i, s, pair):
        return {"i": i, "s": s, "pair": pair}


    def middle(i, items):
        out = []
        for k in items[:3]:
            out.append(leaf(i, "value-%d" % k, (k, k + 1)))
        return out


    def work(i, acc):
        p = Point(i, i * 2)
        acc.add(p)
        return middle(i, [i, i + 1, i + 2, i + 3])


    def main(n):
        acc = Acc()
        for i in range(n):
            work(i, acc)
        return acc.total


    print(main(int(sys.argv[1])))
    """
)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("directory", type=Path)
    parser.add_argument("--iterations", type=int, default=120_000)
    options = parser.parse_args()
    options.directory.mkdir(parents=True, exist_ok=True)
    (options.directory / "big.py").write_text(PROGRAM, encoding="utf-8")
    (options.directory / "pyproject.toml").write_text('[tool.quor]\nflush_bytes = "256M"\n', encoding="utf-8")
    command = [sys.executable, "-m", "quor", "run", "big.py", str(options.iterations)]
    return subprocess.run(command, cwd=options.directory, check=False).returncode


if __name__ == "__main__":
    sys.exit(main())
