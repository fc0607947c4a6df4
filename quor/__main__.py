"""The quor command line: `python -m quor --help`."""

from __future__ import annotations

import sys


def main(argv: list[str] | None = None) -> int:
    import argparse

    parser = argparse.ArgumentParser(prog="quor", description="A tracing profiler for Python.")
    parser.parse_args(argv)
    return 0


if __name__ == "__main__":
    sys.exit(main())
