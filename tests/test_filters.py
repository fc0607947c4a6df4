"""The keep decision: which frames become records, by file name, configured fragments and the
attrs rule that looks at the calling frames."""

from __future__ import annotations

import subprocess
import sys
from collections.abc import Callable
from pathlib import Path
from typing import Any

import pytest
from conftest import frame_records, trace_call

PROBE = "def probe():\n    return 1\n"


def load(filename: str, source: str = PROBE, *, write_to: Path | None = None) -> dict[str, Any]:
    """Execute `source` as code whose co_filename is `filename`; write it there first if asked."""
    if write_to is not None:
        write_to.parent.mkdir(parents=True, exist_ok=True)
        write_to.write_text(source, encoding="utf-8")
    namespace: dict[str, Any] = {"__name__": "filtered"}
    exec(compile(source, filename, "exec"), namespace)
    return namespace


def recorded_names(
    host_profiler, action: Callable[[], object], config: dict[str, Any] | None = None
) -> list[str]:
    document = trace_call(host_profiler(config or {}), action)
    return [record["co_name"] for record in frame_records(document) if record["event"] == "call"]


FILE_CASES = [
    # (file name, {tmp} standing for a temporary directory the file is written to; configuration; kept)
    pytest.param("{tmp}/app/mod.py", {}, True, id="user-code"),
    pytest.param("{tmp}/lib/python3.11/json/mod.py", {}, False, id="standard-library"),
    pytest.param(
        "{tmp}/venv/lib/python3.11/site-packages/pkg/mod.py", {}, False, id="site-packages-under-lib"
    ),
    pytest.param("{tmp}/venv/site-packages/pkg/mod.py", {}, False, id="site-packages"),
    pytest.param("{tmp}/opt/lib/python_tools/mod.py", {}, False, id="lib-python-prefix-of-a-name"),
    pytest.param("{tmp}/venv/Site-Packages/mod.py", {}, True, id="case-sensitive"),
    pytest.param("{tmp}/Lib/Python3.11/mod.py", {}, True, id="case-sensitive-lib"),
    pytest.param("site-packages/mod.py", {}, True, id="site-packages-needs-leading-slash"),
    pytest.param(
        "{tmp}/venv/site-packages/pkg/mod.py",
        {"filters": {"include_frames": ["site-packages/pkg/"]}},
        True,
        id="include-overrides-library",
    ),
    pytest.param(
        "{tmp}/venv/site-packages/pkg/mod.py",
        {"filters": {"include_frames": ["site-packages/other/"]}},
        False,
        id="include-not-matching",
    ),
    pytest.param(
        "{tmp}/app/ignored/mod.py", {"filters": {"ignore_frames": ["/ignored/"]}}, False, id="ignore"
    ),
    pytest.param(
        "{tmp}/app/ignored/mod.py",
        {"filters": {"ignore_frames": ["/ignored/"], "include_frames": ["ignored/mod"]}},
        True,
        id="include-overrides-ignore",
    ),
    pytest.param(
        "{tmp}/venv/site-packages/mod.py",
        {"filters": {"include_frames": [""]}},
        True,
        id="empty-include-keeps-all",
    ),
    pytest.param(
        "{tmp}/app/mod.py", {"filters": {"ignore_frames": [""]}}, False, id="empty-ignore-skips-all"
    ),
    pytest.param(
        "{tmp}/app/mod.py",
        {"filters": {"ignore_frames": [""], "include_frames": ["app/mod.py"]}},
        True,
        id="empty-ignore-but-included",
    ),
    pytest.param(
        "{tmp}/app/mod.py", {"filters": {"ignore_frames": ["App/"]}}, True, id="ignore-case-sensitive"
    ),
    pytest.param("{tmp}/myquor/mod.py", {}, True, id="directory-ending-in-quor"),
    pytest.param("{tmp}/myquor/serialize.py", {}, True, id="host-module-name-elsewhere"),
    pytest.param("{tmp}/quor/serialize.py", {}, False, id="host-serialize"),
    pytest.param("{tmp}/quor/profiler.py", {}, False, id="host-profiler"),
    pytest.param("{tmp}/quor/__init__.py", {}, False, id="host-init"),
    pytest.param("{tmp}/quor/filters/mod.py", {}, False, id="host-sub-package"),
    pytest.param("{tmp}/quor/other.py", {}, True, id="not-a-host-module"),
    pytest.param("<stdin>", {}, True, id="stdin"),
    pytest.param("<string>", {}, False, id="string"),
    pytest.param("<string>", {"filters": {"include_frames": ["<string>"]}}, True, id="string-included"),
    pytest.param("<frozen importlib._bootstrap>", {}, False, id="frozen"),
    pytest.param("<frozen>", {}, True, id="frozen-needs-the-space"),
    pytest.param("<pytest match expression>", {}, False, id="match-expression"),
    pytest.param("<pytest match expression 2>", {}, True, id="match-expression-by-equality"),
    pytest.param("<attrs generated init app.Point>", {}, False, id="attrs-generated"),
    pytest.param(" <attrs generated init app.Point>", {}, True, id="attrs-prefix-only"),
]


@pytest.mark.parametrize(("name", "config", "kept"), FILE_CASES)
def test_keep_decision_by_file_name(host_profiler, tmp_path, name, config, kept):
    filename = name.format(tmp=tmp_path)
    namespace = load(filename, write_to=Path(filename) if name.startswith("{tmp}") else None)
    assert recorded_names(host_profiler, namespace["probe"], config) == (["probe"] if kept else [])


@pytest.mark.parametrize("name", ["<string>", "x<string>y"])
def test_string_fragment_anywhere(host_profiler, name):
    assert recorded_names(host_profiler, load(name)["probe"]) == []


MAKE_SOURCE = "def call(function, *args):\n    return function(*args)\n"
# A middle frame compiled without a file name, as attrs does for its generated methods.
MIDDLE_SOURCE = "def middle(function):\n    return function()\n"


class TestAttrsCaller:
    @pytest.fixture
    def make(self, tmp_path) -> Callable[..., Any]:
        return load(
            str(tmp_path / "attr" / "_make.py"), MAKE_SOURCE, write_to=tmp_path / "attr" / "_make.py"
        )["call"]

    def test_called_from_attrs_make(self, host_profiler, make):
        probe = load("app.py")["probe"]
        assert recorded_names(host_profiler, lambda: make(probe)) == ["<lambda>", "call"]

    def test_called_through_a_nameless_frame(self, host_profiler, make):
        probe = load("app.py")["probe"]
        middle = load("", MIDDLE_SOURCE)["middle"]
        # middle itself is called from _make.py and skipped too.
        assert recorded_names(host_profiler, lambda: make(middle, probe)) == ["<lambda>", "call"]

    def test_two_nameless_frames_are_too_far(self, host_profiler, make):
        probe = load("app.py")["probe"]
        middle = load("", MIDDLE_SOURCE)["middle"]
        outer = load("", "def outer(function, inner):\n    return function(inner)\n")["outer"]
        # probe's caller and caller's caller are both nameless: _make.py is three frames up.
        names = recorded_names(host_profiler, lambda: make(outer, middle, probe))
        assert names == ["<lambda>", "call", "probe"]

    def test_nameless_caller_without_attrs(self, host_profiler):
        probe = load("app.py")["probe"]
        middle = load("", MIDDLE_SOURCE)["middle"]
        assert recorded_names(host_profiler, lambda: middle(probe)) == ["<lambda>", "middle", "probe"]

    def test_other_make_module(self, host_profiler, tmp_path):
        other = load(str(tmp_path / "attrs" / "make.py"), MAKE_SOURCE)["call"]
        probe = load("app.py")["probe"]
        assert recorded_names(host_profiler, lambda: other(probe)) == ["<lambda>", "call", "probe"]

    def test_include_overrides_the_attrs_rule(self, host_profiler, make):
        probe = load("app.py")["probe"]
        config = {"filters": {"include_frames": ["app.py"]}}
        assert recorded_names(host_profiler, lambda: make(probe), config) == ["<lambda>", "call", "probe"]


OUTERMOST_SCRIPT = """
import atexit, sys
sys.path.insert(0, {tests!r})
from conftest import HostProfiler, decode_document, frame_records
from quor import _quor

namespace = {{"__name__": "outermost"}}
exec(compile("def probe():\\n    return 1\\n", __file__, "exec"), namespace)
exec(compile("def middle(function):\\n    return function()\\n", "", "exec"), namespace)
host = HostProfiler()

def report():
    _quor.register_noop_profiler()
    document = decode_document(host.native_profiler.build_trace())
    print([(r["co_name"], r["event"]) for r in frame_records(document)])

# Exit functions run after the module, called from C: their frames have no caller.
atexit.register(report)
atexit.register(namespace["middle"], namespace["probe"])
_quor.register_profiler(host)
"""


def test_frames_without_a_caller_pass_the_attrs_check(tmp_path):
    script = tmp_path / "app.py"
    script.write_text(OUTERMOST_SCRIPT.format(tests=str(Path(__file__).parent)), encoding="utf-8")
    result = subprocess.run(
        [sys.executable, str(script)], cwd=tmp_path, capture_output=True, text=True, timeout=60
    )
    assert result.returncode == 0, result.stderr
    # The main module's body returns to nobody; middle (no file name) is called from C; probe's
    # caller has no file name and no caller of its own.
    assert result.stdout.strip() == str(
        [
            ("<module>", "return"),
            ("middle", "call"),
            ("probe", "call"),
            ("probe", "return"),
            ("middle", "return"),
            ("report", "call"),
        ]
    )
