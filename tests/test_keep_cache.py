"""The keep decision remembered per code object: each profiler decides with its own fragments, and
the attrs check still looks at the caller of every event."""

from __future__ import annotations

from pathlib import Path

import pytest
from conftest import decode_document, frame_records

from quor import _quor


def recorded_events(host, path_part: str) -> list[str]:
    document = decode_document(host.native_profiler.build_trace())
    return [record["event"] for record in frame_records(document, path_part=path_part)]


def test_each_profiler_decides_with_its_own_fragments(host_profiler, write_module):
    module = write_module(
        """
        def work(x):
            return x + 1
        """
    )
    name = Path(module.__file__).name
    # The same code object under profilers whose fragments disagree, one after the other.
    configs = [
        ({}, True),
        ({"filters": {"ignore_frames": [name]}}, False),
        ({}, True),
        ({"filters": {"ignore_frames": ["/"], "include_frames": [name]}}, True),
        ({"filters": {"ignore_frames": ["/"]}}, False),
    ]
    for config, kept in configs:
        host = host_profiler(config)
        _quor.register_profiler(host)
        module.work(1)
        module.work(2)  # the second call finds the verdict of the first
        _quor.register_noop_profiler()
        assert recorded_events(host, name) == (["call", "return"] * 2 if kept else [])


@pytest.mark.parametrize(
    ("callers", "expected_calls"),
    [
        (["plain", "attrs", "plain"], 2),
        (["attrs", "plain", "attrs"], 1),
    ],
)
def test_attrs_caller_is_checked_on_every_event(
    host_profiler, write_module, tmp_path, callers, expected_calls
):
    module = write_module(
        """
        def target():
            return 1
        """
    )
    attrs_file = tmp_path / "attr" / "_make.py"
    namespace = {"target": module.target, "__name__": "attr._make"}
    exec(compile("def make():\n    return target()\n", str(attrs_file), "exec"), namespace)
    call_from = {"plain": module.target, "attrs": namespace["make"]}

    host = host_profiler()
    _quor.register_profiler(host)
    for caller in callers:
        call_from[caller]()
    _quor.register_noop_profiler()
    events = recorded_events(host, Path(module.__file__).name)
    assert events == ["call", "return"] * expected_calls
