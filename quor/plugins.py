"""Plugin descriptions handed to the extension when a profiler is registered.

Keep this module a thin entry point: it runs only at registration. Code that runs while
profiling (plugin callables) lives in modules whose frames the extension never records.
"""

from __future__ import annotations

from typing import Any


def load_plugin_data(config: dict[str, Any]) -> list[dict[str, Any]]:
    """Return the plugin descriptions for this configuration."""
    return []
