"""Serialisation of Python values into MessagePack for trace records.

The extension calls `dump_msgpack` (or `dump_msgpack_lightweight_repr`) for every recorded
argument, return value and locals mapping. Neither may raise for any value.
"""

from __future__ import annotations

from typing import Any

import msgpack


def _safe_repr(value: Any) -> str:
    try:
        return repr(value)
    except Exception:
        try:
            name = type(value).__qualname__
        except Exception:
            name = "object"
        return f"<unrepresentable {name} object>"


def _lightweight(value: Any) -> str:
    try:
        name = type(value).__qualname__
    except Exception:
        name = "object"
    return f"<{name} object at {id(value):#x}>"


_packer = msgpack.Packer(default=_safe_repr, strict_types=False, datetime=False)


def dump_msgpack(value: Any) -> bytes:
    """Return `value` as one MessagePack value; unencodable objects become their repr."""
    try:
        return _packer.pack(value)
    except Exception:
        _packer.reset()
        return msgpack.packb(_safe_repr(value))


def dump_msgpack_lightweight_repr(value: Any) -> bytes:
    """Like `dump_msgpack`, but objects msgpack cannot encode become a short type-and-identity
    text, so no user `__repr__` runs."""
    try:
        return msgpack.packb(value, default=_lightweight, datetime=False)
    except Exception:
        return msgpack.packb(_lightweight(value))
