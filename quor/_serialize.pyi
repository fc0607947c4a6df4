"""The host serialiser's native fast path (see quor.serialize)."""

from collections.abc import Callable
from typing import Any, final

MAX_STRING: int
MAX_BYTES: int
MAX_ITEMS: int
MAX_INNER_ITEMS: int
MAX_DEPTH: int
MAX_NODES: int
MARKERS: tuple[str, str, str, str]

def instance_dict(value: object, /) -> dict[str, Any] | None:
    """The value's own __dict__ (through its dict pointer, never a __dict__ attribute), or None."""

@final
class Dumper:
    """Serialise one value to MessagePack: the common values directly, any other through
    `fallback`. `facts(cls)` tells how the converter shows values of a class (see
    quor.serialize.ClassFacts); `leaf(value)` gives the bytes of a value whose form does not
    depend on where it is, or None. A class deriving from none of `special_bases`, or from
    none but `opaque_bases` (those shown by their repr), is settled natively, by the converter's
    rules, without asking `facts` (`dataclass_field`, the Field class and its kind for
    fields, lets it read a dataclass's fields; `decimal_context`, the context variable of the
    thread's decimal context, tells whether a thread has one)."""

    @property
    def lightweight(self) -> bool: ...
    def __init__(
        self,
        fallback: Callable[[Any], bytes],
        facts: Callable[[type], Any],
        lightweight: bool = False,
        leaf: Callable[[Any], bytes | None] | None = None,
        special_bases: tuple[type, ...] | None = None,
        opaque_bases: tuple[type, ...] | None = None,
        dataclass_field: tuple[type, object] | None = None,
        decimal_context: object | None = None,
    ) -> None: ...
    def settle(self, cls: type, /) -> None: ...
    def __call__(self, value: Any, /) -> bytes: ...
