"""pytest integration: `pytest --quor` stores one trace per test."""

from __future__ import annotations

import pytest


def pytest_addoption(parser: pytest.Parser) -> None:
    group = parser.getgroup("quor")
    group.addoption("--quor", action="store_true", default=False, help="trace every test with quor")
