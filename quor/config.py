"""Configuration: `[tool.quor]` in the nearest pyproject.toml (the working directory's, or its
parents', as other tools look for it), then overrides.

The keys a user writes:

    [tool.quor]
    db = ".quor/traces.sqlite"   # where traces are stored
    threading = true             # trace threads started while tracing
    include = ["vendored/mylib/"]  # path fragments always traced
    ignore = ["/migrations/"]    # path fragments never traced
    lightweight_repr = false     # values as type and identity only (no __repr__ calls)
    busy_timeout = 60            # seconds to wait for a locked database
    flush_bytes = "16M"          # records buffered before they go to the store as one piece
    max_size = "1G"              # stop recording once the records reach this size (default: none)
    max_seconds = 600            # stop recording this many seconds after the start (default: none)
    plugins = ["myapp.tracing:PLUGINS"]  # extra plugin descriptions ("module:attribute")

`Settings.profiler_config()` turns them into the configuration dictionary the extension reads.
A relative `db` (and the default one) is taken from the directory of the pyproject.toml found, so
every subdirectory of a project uses the project's database.
"""

from __future__ import annotations

import dataclasses
import os
import tomllib
import warnings
from collections.abc import Callable, Mapping
from pathlib import Path
from typing import Any

DEFAULT_DB_PATH = Path(".quor") / "traces.sqlite"
# Memory a trace holds at most before its records go to the store: large enough that a save is
# rare, small enough to be a modest addition to the traced program's own memory.
DEFAULT_FLUSH_BYTES = 16 << 20
_SIZE_UNITS = {"": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30}


class ConfigError(ValueError):
    """A configuration value that cannot be used; the message names the key."""


class ConfigWarning(UserWarning):
    """A configuration entry that quor does not know and ignores."""


@dataclasses.dataclass(frozen=True)
class Settings:
    db: Path = DEFAULT_DB_PATH
    threading: bool = True
    include: tuple[str, ...] = ()
    ignore: tuple[str, ...] = ()
    lightweight_repr: bool = False
    busy_timeout: int = 60
    plugins: tuple[str, ...] = ()
    flush_bytes: int = DEFAULT_FLUSH_BYTES
    max_size: int | None = None
    max_seconds: float | None = None

    def profiler_config(self) -> dict[str, Any]:
        """The configuration dictionary handed to the extension."""
        config: dict[str, Any] = {
            "threading": self.threading,
            "lightweight_repr": self.lightweight_repr,
            "sqlite_busy_timeout": self.busy_timeout,
            "filters": {"include_frames": list(self.include), "ignore_frames": list(self.ignore)},
        }
        if self.plugins:
            config["plugins"] = list(self.plugins)
        config["flush_bytes"] = self.flush_bytes
        if self.max_size is not None:
            config["max_bytes"] = self.max_size
        if self.max_seconds is not None:
            config["max_seconds"] = self.max_seconds
        return config

    def replace(self, overrides: Mapping[str, Any], origin: str = "setting") -> Settings:
        """These settings with the given keys changed; None values are left out, so unset
        command-line options keep the file's values."""
        values = {key: value for key, value in overrides.items() if value is not None}
        return dataclasses.replace(self, **_validated(values, origin))


def _check_bool(key: str, value: Any) -> bool:
    if not isinstance(value, bool):
        raise ConfigError(f"{key}: expected true or false, got {value!r}")
    return value


def _check_fragments(key: str, value: Any) -> tuple[str, ...]:
    if isinstance(value, str) or not isinstance(value, (list, tuple)):
        raise ConfigError(f"{key}: expected a list of path fragments, got {value!r}")
    for item in value:
        if not isinstance(item, str):
            raise ConfigError(f"{key}: every path fragment must be a string, got {item!r}")
    return tuple(value)


def _check_timeout(key: str, value: Any) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or value < 0 or value >= 1 << 63:
        raise ConfigError(f"{key}: expected a whole number of seconds (0 or more), got {value!r}")
    return value


def parse_size(text: str) -> int:
    """Bytes from "1000", "64K", "16M", "2G" (binary units; a trailing "B" or "iB" is allowed)."""
    cleaned = text.strip().upper().removesuffix("IB").removesuffix("B")
    number, unit = (cleaned[:-1], cleaned[-1]) if cleaned[-1:] in _SIZE_UNITS else (cleaned, "")
    try:
        value = float(number)
    except ValueError:
        raise ValueError(f"expected a size such as 500M or 2G, got {text!r}") from None
    if not value > 0 or value * _SIZE_UNITS[unit] >= 1 << 63:
        raise ValueError(f"expected a size above 0 such as 500M or 2G, got {text!r}")
    return int(value * _SIZE_UNITS[unit])


def _check_size(key: str, value: Any) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, str)):
        raise ConfigError(f'{key}: expected a size in bytes or text such as "500M", got {value!r}')
    try:
        return parse_size(str(value))
    except ValueError as error:
        raise ConfigError(f"{key}: {error}") from None


def _check_seconds(key: str, value: Any) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not 0 < value < 1e12:
        raise ConfigError(f"{key}: expected a number of seconds above 0, got {value!r}")
    return float(value)


def _check_plugins(key: str, value: Any) -> tuple[str, ...]:
    if isinstance(value, str) or not isinstance(value, (list, tuple)):
        raise ConfigError(f"{key}: expected a list of 'module:attribute' references, got {value!r}")
    for item in value:
        module, _, attribute = item.partition(":") if isinstance(item, str) else ("", "", "")
        if not module or not attribute:
            raise ConfigError(f"{key}: every plugin must be a 'module:attribute' reference, got {item!r}")
    return tuple(value)


def _check_db(key: str, value: Any) -> Path:
    if not isinstance(value, (str, os.PathLike)) or not str(value):
        raise ConfigError(f"{key}: expected a database file path, got {value!r}")
    return Path(value)


_CHECKS: dict[str, Callable[[str, Any], Any]] = {
    "db": _check_db,
    "threading": _check_bool,
    "include": _check_fragments,
    "ignore": _check_fragments,
    "lightweight_repr": _check_bool,
    "busy_timeout": _check_timeout,
    "plugins": _check_plugins,
    "flush_bytes": _check_size,
    "max_size": _check_size,
    "max_seconds": _check_seconds,
}
KNOWN_KEYS = tuple(_CHECKS)


def _validated(values: Mapping[str, Any], origin: str) -> dict[str, Any]:
    result = {}
    for key, value in values.items():
        check = _CHECKS.get(key)
        if check is None:
            raise ConfigError(f"{origin} {key}: unknown setting (known: {', '.join(KNOWN_KEYS)})")
        result[key] = check(f"{origin} {key}", value)
    return result


def _warn(message: str) -> None:
    warnings.warn(message, ConfigWarning, stacklevel=3)


def find_pyproject(directory: str | os.PathLike[str]) -> Path | None:
    """The pyproject.toml of `directory` or of its nearest parent that has one."""
    start = Path(directory).absolute()
    for candidate in (start, *start.parents):
        pyproject = candidate / "pyproject.toml"
        if pyproject.is_file():
            return pyproject
    return None


def load_settings(
    directory: str | os.PathLike[str] | None = None,
    overrides: Mapping[str, Any] | None = None,
    *,
    warn: Callable[[str], None] = _warn,
    search_parents: bool = True,
) -> Settings:
    """Settings from `[tool.quor]` of the pyproject.toml of `directory` (default: the working
    directory) or, with `search_parents`, of its nearest parent that has one; then `overrides`
    (None values ignored). Unknown keys in the file are reported through `warn` and ignored;
    unusable values raise ConfigError."""
    settings = Settings()
    here = Path(directory if directory is not None else os.getcwd())
    pyproject = find_pyproject(here) if search_parents else here / "pyproject.toml"
    table = _read_table(pyproject) if pyproject is not None else {}
    if table and pyproject is not None:
        known = {key: value for key, value in table.items() if key in _CHECKS}
        for key in table:
            if key not in _CHECKS:
                warn(
                    f"{pyproject.name}: unknown key [tool.quor] "
                    f"{key!r} ignored (known: {', '.join(KNOWN_KEYS)})"
                )
        settings = settings.replace(known, origin="[tool.quor]")
    if (
        pyproject is not None
        and not settings.db.is_absolute()
        and pyproject.parent.absolute() != here.absolute()
    ):
        settings = dataclasses.replace(settings, db=pyproject.parent / settings.db)
    if overrides:
        settings = settings.replace(overrides)
    return settings


def _read_table(pyproject: Path) -> dict[str, Any]:
    try:
        with pyproject.open("rb") as file:
            document = tomllib.load(file)
    except FileNotFoundError:
        return {}
    except (OSError, UnicodeDecodeError) as error:
        raise ConfigError(f"{pyproject.name}: cannot be read: {error}") from None
    except tomllib.TOMLDecodeError as error:
        raise ConfigError(f"{pyproject.name}: not valid TOML: {error}") from None
    tool = document.get("tool", {})
    table = tool.get("quor", {}) if isinstance(tool, dict) else {}
    if not isinstance(table, dict):
        raise ConfigError(f"{pyproject.name}: [tool.quor] must be a table, got {table!r}")
    return table
