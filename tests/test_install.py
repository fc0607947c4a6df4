"""The Makefile's set-up: it refuses an interpreter other than CPython 3.11-3.13 before making
anything, and makes a .venv again when an earlier set-up did not finish."""

from __future__ import annotations

import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent

pytestmark = pytest.mark.skipif(shutil.which("make") is None, reason="make is not installed")


def make(*args: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        ["make", "--no-print-directory", "-C", str(ROOT), *args], capture_output=True, text=True, timeout=60
    )


@pytest.mark.parametrize("goal", ["install", "demo", "test"])
def test_another_python_is_refused_before_anything_is_made(tmp_path, goal):
    fake = tmp_path / "python3.10"
    fake.write_text('#!/bin/sh\ncase "$1" in -V) echo "Python 3.10.13";; *) exit 1;; esac\n')
    fake.chmod(0o755)
    venv = tmp_path / "venv"
    result = make(goal, f"PYTHON={fake}", f"VENV={venv}")
    assert result.returncode != 0
    assert (
        f"quor needs CPython 3.11, 3.12 or 3.13, but {fake} is Python 3.10.13;"
        f" run: make {goal} PYTHON=python3.11" in result.stderr
    )
    assert not venv.exists()


@pytest.mark.parametrize("ready, rebuilt", [(False, True), (True, False)])
def test_an_unfinished_venv_is_made_again(tmp_path, ready, rebuilt):
    venv = tmp_path / "venv"
    (venv / "bin").mkdir(parents=True)
    (venv / "bin" / "python").write_text("#!/bin/sh\nexit 1\n")  # what a failed set-up can leave
    if ready:
        (venv / ".quor-ready").touch()
    planned = make("-n", "install", f"VENV={venv}").stdout
    assert (f"-m venv --clear {venv}" in planned) == rebuilt
