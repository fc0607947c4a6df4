"""Plugin descriptions handed to the extension when a profiler is registered.

A plugin turns selected calls and returns into events of their own; the built-in ones mark the
start and end of each test ("start_test", "end_test"), which split the recording into one trace
per test when the profiler runs with `one_trace_per_test`.

Configuration keys read here:
- "builtin_plugins": names of the built-in plugins to load (default: all of `BUILTIN_PLUGINS`).
- "plugins": further descriptions, each a description dict or a "module:attribute" reference to
  a description dict, a list of them, or a callable that takes the configuration and returns
  either.

Keep this module a thin entry point: it runs only at registration. The callables the extension
calls while profiling live in `quor.utils`, whose frames are never recorded.
"""

from __future__ import annotations

import importlib
from collections.abc import Callable
from typing import Any

from quor.utils import pytest_test_id, unittest_test_id

PYTEST_PLUGIN_FILE = "/quor/pytest_plugin.py"


def _pytest_markers() -> list[dict[str, Any]]:
    # The marker hooks of quor.pytest_plugin: pytest calls them around each test's set-up, call
    # and tear-down, with the test's node id.
    marker = {
        "path_fragment": PYTEST_PLUGIN_FILE,
        "events": ["call"],
        "subtype": "pytest",
        "process": pytest_test_id,
    }
    return [
        {
            **marker,
            "co_names": ["pytest_runtest_logstart"],
            "call_type": "start_test",
            "return_type": "start_test",
        },
        {
            **marker,
            "co_names": ["pytest_runtest_logfinish"],
            "call_type": "end_test",
            "return_type": "end_test",
        },
    ]


def _unittest_markers() -> list[dict[str, Any]]:
    # `TestCase.run` covers set-up, the test and tear-down of one test (asynchronous test cases
    # reach it through `super().run`); its return is reported even when the run raises.
    return [
        {
            "co_names": ["run"],
            "path_fragment": "/unittest/case.py",
            "call_type": "start_test",
            "return_type": "end_test",
            "subtype": "unittest",
            "process": unittest_test_id,
        }
    ]


BUILTIN_PLUGINS: dict[str, Callable[[], list[dict[str, Any]]]] = {
    "pytest": _pytest_markers,
    "unittest": _unittest_markers,
}


def _resolve(reference: str, config: dict[str, Any]) -> list[Any]:
    module_name, _, attribute = reference.partition(":")
    if not module_name or not attribute:
        raise ValueError(f"plugin reference {reference!r} is not of the form 'module:attribute'")
    target: Any = importlib.import_module(module_name)
    for part in attribute.split("."):
        target = getattr(target, part)
    if callable(target):
        target = target(config)
    return list(target) if isinstance(target, (list, tuple)) else [target]


class PluginError(ValueError):
    """A configured plugin reference that cannot be resolved; the message names it."""


def check_plugin_references(config: dict[str, Any]) -> None:
    """Import each configured "module:attribute" reference, so that a wrong one is reported by
    name before anything runs (the extension would only see that loading failed)."""
    for entry in config.get("plugins") or []:
        if not isinstance(entry, str):
            continue
        module_name, _, attribute = entry.partition(":")
        try:
            target: Any = importlib.import_module(module_name)
            for part in attribute.split("."):
                target = getattr(target, part)
        except Exception as error:
            raise PluginError(f"plugin {entry!r} cannot be loaded: {type(error).__name__}: {error}") from None


def load_plugin_data(config: dict[str, Any]) -> list[Any]:
    """Return the plugin descriptions for this configuration: the built-in ones first, then the
    configured ones, in order. Configured descriptions are passed on as they are; the extension
    validates them and `register_profiler` raises for a bad one."""
    names = config.get("builtin_plugins", list(BUILTIN_PLUGINS))
    if isinstance(names, str) or any(name not in BUILTIN_PLUGINS for name in names):
        raise ValueError(
            f"builtin_plugins must be a list of names out of {sorted(BUILTIN_PLUGINS)}, not {names!r}"
        )
    descriptions: list[Any] = [description for name in names for description in BUILTIN_PLUGINS[name]()]
    for entry in config.get("plugins") or []:
        descriptions.extend(_resolve(entry, config) if isinstance(entry, str) else [entry])
    return descriptions
