"""Serialisation of Python values into MessagePack for trace records.

The extension calls `dump_msgpack` (or `dump_msgpack_lightweight_repr`) for every recorded
argument, return value and locals mapping, inside the profile callback. Neither may raise, and
both must stay cheap for the common small values.

What a value becomes:

- None, bool, int (64-bit range), float, str and bytes: the MessagePack value of the same kind.
- list: an array; tuple: {"__type__": "tuple", "items": [...]}, so that it reads back as a tuple
  (traces written before tuples were marked hold them as arrays); dict: a map (keys that
  MessagePack cannot key on become their text); set and frozenset: {"__type__": "set", "items":
  [...]}, the first items in the set's own iteration order (never sorted: sorting would cost the
  whole set). A subclass of these names its own class in "__type__".
- Objects: a map whose "__type__" names the class ("module.QualName") and whose other entries are
  the object's fields (dataclasses, named tuples, instance `__dict__`, `__slots__`). An object
  inside an opened object's fields (at any container depth) is shown as {"__type__": ..., "id":
  "0x..."} instead, so a value never drags in its object graph: a method's `self` is opened, the
  objects `self` refers to are named.
- Values with a natural text form (datetimes, Decimal, UUID, paths, enums, complex, huge ints):
  {"__type__": ..., "value": text}. Anything else: {"__type__": ..., "repr": text}, where the text
  is the interpreter's own repr for code, classes, functions and the like, and otherwise the
  default "<module.QualName object at 0x...>".
- In lightweight mode, every object that is not a plain container or scalar becomes
  {"__type__": ..., "id": "0x..."}.

Nothing of the program's own code ever runs to record a value: the class is `type(value)` (never
`__class__`, which a lazy proxy may compute), fields are read from the instance's own storage
(its `__dict__` through the object's dict pointer, slots through their member descriptors), never
through properties, other descriptors, `__getattr__`/`__getattribute__` or metaclass hooks, and
no `__repr__`, `__str__`, `__len__`, `__iter__`, `__hash__` or `__eq__` of the program's classes is
called. A recording can therefore neither trigger a lazy query nor take a lock the program holds.

Cost follows what is written, never a value's size: texts, bytes and buffers are cut before they
are copied, containers are read up to their first 100 items, objects up to their first 100 fields.

Everything is turned into plain built-in values first and then packed by one reused Packer, so
packing itself runs no Python code and cannot switch threads halfway through a value.

What depends only on a value's class (how it is converted, its type name, its dataclass fields and
slots) is worked out once per class object and kept while the class lives (see `_CLASS_INFO`).
"""

from __future__ import annotations

import array
import collections
import contextvars
import dataclasses
import datetime
import decimal
import enum
import fractions
import itertools
import pathlib
import sys
import types
import uuid
import weakref
from collections.abc import Callable, Iterator
from operator import itemgetter
from typing import TYPE_CHECKING, Any, Literal

import msgpack

from quor import _serialize
from quor.document import CYCLE_MARKER, DEEP_MARKER, ITEMS, MORE_MARKER, TYPE_MARKER

# The limits are the native fast path's, so that both cut values at the same places.
MAX_STRING: int = _serialize.MAX_STRING
MAX_BYTES: int = _serialize.MAX_BYTES
MAX_ITEMS: int = _serialize.MAX_ITEMS
MAX_DEPTH: int = _serialize.MAX_DEPTH
MAX_OBJECT_LEVELS = 1  # objects opened one inside another; deeper ones are shown by identity
# (`_simple_object` relies on this being 1)
MAX_INNER_ITEMS: int = (
    _serialize.MAX_INNER_ITEMS
)  # items of a container inside an opened object (a method's `self`)
MAX_NODES: int = _serialize.MAX_NODES  # values converted for one dump; past it, containers are only named

_INT_MIN = -(1 << 63)
_INT_MAX = (1 << 64) - 1

_packer = msgpack.Packer(autoreset=True, strict_types=True, unicode_errors="backslashreplace")

_SCALARS = (type(None), bool, int, float, str)
_CONTAINERS = (list, tuple, dict, set, frozenset)

# Kinds best shown by a text (code, interpreter machinery, exceptions), never opened up.
_OPAQUE = (
    type,
    types.ModuleType,
    types.FunctionType,
    types.BuiltinFunctionType,
    types.MethodType,
    types.MethodWrapperType,
    types.WrapperDescriptorType,
    types.MethodDescriptorType,
    types.ClassMethodDescriptorType,
    types.GetSetDescriptorType,
    types.MemberDescriptorType,
    types.CodeType,
    types.FrameType,
    types.TracebackType,
    types.GeneratorType,
    types.CoroutineType,
    types.AsyncGeneratorType,
    types.CellType,
    property,
    classmethod,
    staticmethod,
    BaseException,  # shown with its arguments, which its __dict__ does not hold
)


# The program's own interrupts (Ctrl-C, sys.exit from a signal handler) are never turned into a value:
# the extension hands them back to the traced program.
_INTERRUPTS = (KeyboardInterrupt, SystemExit)

# A class's facts are read through `type`'s own descriptors, so that no metaclass (a property, a
# `__getattr__`) is asked.
_class_mro = type.__dict__["__mro__"].__get__
_class_namespace = type.__dict__["__dict__"].__get__
_class_module = type.__dict__["__module__"].__get__
_class_qualname = type.__dict__["__qualname__"].__get__
_class_short_name = type.__dict__["__name__"].__get__
_class_dict_offset = type.__dict__["__dictoffset__"].__get__
_exception_args = BaseException.__dict__["args"].__get__
_instance_dict = _serialize.instance_dict  # the object's own `__dict__`, or None; runs no user code
_MISSING = object()


def _class_lookup(cls: type, name: str, default: Any = None) -> Any:
    """The class attribute as stored in the first class of the MRO that has it, not bound."""
    for base in _class_mro(cls):
        namespace = _class_namespace(base)
        if name in namespace:
            return namespace[name]
    return default


def _base_ids(cls: type) -> set[int]:
    """The identities of the classes of the MRO: issubclass() is read from them, so that neither
    a `__subclasscheck__` nor a metaclass's `__eq__` runs."""
    return set(map(id, _class_mro(cls)))


def _among(bases: set[int], kinds: type | tuple[type, ...]) -> bool:
    """Whether one of `kinds` is among the classes of `_base_ids`."""
    return not bases.isdisjoint(map(id, kinds)) if type(kinds) is tuple else id(kinds) in bases


def _derives(cls: type, kinds: type | tuple[type, ...]) -> bool:
    return _among(_base_ids(cls), kinds)


def _type_name(cls: type) -> str:
    try:
        module = _class_module(cls)
        qualname = _class_qualname(cls)
        if type(qualname) is not str:
            qualname = _class_short_name(cls)
        if type(module) is str and module != "builtins":
            return f"{module}.{qualname}"
        return str.__str__(qualname)
    except _INTERRUPTS:
        raise
    except BaseException:
        return "object"


def _cut_text(text: str) -> str:
    if len(text) <= MAX_STRING:
        return text
    return f"{text[:MAX_STRING]}…[+{len(text) - MAX_STRING} chars]"


def _decimal_context_variable() -> contextvars.ContextVar[Any] | None:
    """The context variable that holds a thread's decimal context, found in a context of its own
    (no thread gains a decimal context by it); None when decimal keeps its contexts otherwise."""
    scratch = contextvars.Context()
    scratch.run(decimal.getcontext)
    return next((variable for variable in scratch if variable.name == "decimal_context"), None)


_DECIMAL_CONTEXT = _decimal_context_variable()


def _decimal_text(value: decimal.Decimal) -> str:
    """repr() of a Decimal as the thread's decimal context writes it, or, in a thread that has
    none, as the default context would (repr() would create the thread's context, where the
    program could see it)."""
    if _DECIMAL_CONTEXT is not None and _DECIMAL_CONTEXT.get(None) is not None:
        return repr(value)
    return _decimal_repr(value)


def _decimal_repr(value: decimal.Decimal) -> str:
    """repr() of a Decimal as the default context writes it (a capital "E"), made from the value's
    own sign, digits and exponent, reading no decimal context."""
    sign, digits, exponent = decimal.Decimal.as_tuple(value)
    text = "-" if sign else ""
    coefficient = "".join(map(str, digits))
    if exponent == "F":
        text += "Infinity"
    elif exponent in ("n", "N"):
        text += ("NaN" if exponent == "n" else "sNaN") + coefficient
    elif isinstance(exponent, int):
        # The standard scientific form: no exponent while the value needs no more than six
        # leading zeros after the point, else one digit before the point.
        left = exponent + len(coefficient)  # the coefficient's digits before the point
        point = left if exponent <= 0 and left > -6 else 1
        if point <= 0:
            text += "0." + "0" * -point + coefficient
        elif point >= len(coefficient):
            text += coefficient + "0" * (point - len(coefficient))
        else:
            text += coefficient[:point] + "." + coefficient[point:]
        if left != point:
            text += f"E{left - point:+d}"
    return f"Decimal('{text}')"


def _default_repr(value: Any) -> str:
    """object.__repr__: the class's name and the value's identity, whatever the class defines."""
    return _cut_text(object.__repr__(value))


# The reprs the interpreter itself defines and that read nothing but the value's own type and
# identity or the interpreter's own objects: run as they are. Any other class (the program's
# `__repr__`, but also the reprs of C types that walk their whole content) gets the default form.
_BUILTIN_REPRS = frozenset(
    id(kind.__dict__["__repr__"])
    for kind in (
        object,
        type,
        types.FunctionType,
        types.BuiltinFunctionType,
        types.CodeType,
        types.FrameType,
        types.GeneratorType,
        types.CoroutineType,
        types.AsyncGeneratorType,
        types.CellType,
        types.MethodWrapperType,
        types.WrapperDescriptorType,
        types.MethodDescriptorType,
        types.ClassMethodDescriptorType,
        types.GetSetDescriptorType,
        types.MemberDescriptorType,
    )
)
_EXCEPTION_REPR = BaseException.__dict__["__repr__"]
_PLAIN_REPR_TYPES = frozenset((type(None), bool, int, float, str, bytes))


def safe_repr(value: Any) -> str:
    """A text for the value that runs none of the program's code: the interpreter's own repr where
    that is safe (see `_BUILTIN_REPRS`), a module's name, a bound method's function and receiver,
    an exception's plain arguments, and otherwise the default "<module.QualName object at 0x...>"."""
    try:
        return _cut_text(_safe_text(value, 0))
    except _INTERRUPTS:
        raise
    except BaseException as error:
        return f"<{_type_name(type(value))} object at {id(value):#x}; repr raised {_type_name(type(error))}>"


def _safe_text(value: Any, depth: int) -> str:
    cls = type(value)
    if cls in _PLAIN_REPR_TYPES:
        return repr(value[: MAX_STRING + 1] if cls is str or cls is bytes else value)
    if cls is tuple and depth < 3:
        parts = [_safe_text(item, depth + 1) for item in itertools.islice(value, MAX_ITEMS)]
        return f"({parts[0]},)" if len(value) == 1 else f"({', '.join(parts)})"
    if cls is types.ModuleType:
        namespace = _instance_dict(value)
        name = namespace.get("__name__") if type(namespace) is dict else None
        return f"<module {name!r}>" if type(name) is str else _default_repr(value)
    if cls is types.MethodType:
        function = value.__func__
        receiver = value.__self__
        name = function.__qualname__ if type(function) is types.FunctionType else _type_name(type(function))
        return f"<bound method {name} of {_default_repr(receiver)}>"
    representation = _class_lookup(cls, "__repr__")
    if representation is _EXCEPTION_REPR:
        arguments = _exception_args(value)
        parts = [
            _safe_text(item, 3) if type(item) in _PLAIN_REPR_TYPES else _default_repr(item)
            for item in arguments[:MAX_ITEMS]
        ]
        return f"{_class_short_name(cls)}({', '.join(parts)})"
    if id(representation) in _BUILTIN_REPRS:
        return representation(value)
    return _default_repr(value)


def _identity(value: Any) -> dict[str, Any]:
    return {TYPE_MARKER: _type_name(type(value)), "id": f"{id(value):#x}"}


class _ClassInfo:
    """What the converter needs to know about one class. It depends only on the class, so it is
    worked out when the class is first met and kept until the class is freed."""

    __slots__ = (
        "convert",
        "name",
        "kind",
        "opaque",
        "settled",
        "text",
        "fields",
        "slots",
        "has_dict",
        "class_ref",
    )

    def __init__(self, cls: type, convert: Any) -> None:
        self.convert = convert  # the _Converter method for values of the class
        self.name = _type_name(cls)
        # Containers: the built-in container the class derives from, whose own slot methods
        # (`kind.__len__`, `kind.__iter__`) read its values.
        self.kind: Any = object
        # Objects: the rest is worked out on the first full (not lightweight) conversion and used
        # only when `settled`, that is when the class's facts were all read without error;
        # otherwise each value is shown by its text.
        self.opaque = False
        self.settled: bool | None = None  # None: not examined yet
        self.text: Callable[[Any], str] | None = None
        self.fields: tuple[str, ...] | None = None  # a dataclass's field names
        self.slots: tuple[str, ...] = ()
        self.has_dict = True
        self.class_ref: weakref.ref[type] | None = None


# Keyed by id(cls), so that the cache never keeps a class alive: the entry's weak reference drops
# the entry when the class is freed, before its memory (and so its id) can be reused. A class's
# answers are taken when it is first met; a class changed afterwards (renamed, given new bases or
# fields) keeps them.
_CLASS_INFO: dict[int, _ClassInfo] = {}


def _learn_class(cls: type) -> _ClassInfo:
    bases = _base_ids(cls)  # read once for all the questions below

    def derives(kinds: type | tuple[type, ...]) -> bool:
        return _among(bases, kinds)

    # The order matters: an IntEnum is an int, a named tuple is a tuple.
    if derives(enum.Enum):
        info = _ClassInfo(cls, _Converter.enum_member)
    elif derives(int):
        info = _ClassInfo(cls, _Converter.int_subclass)
    elif derives(float):
        info = _ClassInfo(cls, _Converter.float_subclass)
    elif derives(str):
        info = _ClassInfo(cls, _Converter.str_subclass)
    elif derives((bytes, bytearray)):
        info = _ClassInfo(cls, _Converter.binary)
        info.kind = bytes if derives(bytes) else bytearray
    elif derives(tuple) and _class_lookup(cls, "_fields", _MISSING) is not _MISSING:
        info = _ClassInfo(cls, _Converter.named_tuple)
        info.kind = tuple
    elif derives(_CONTAINERS):
        info = _ClassInfo(cls, _Converter.container)
        info.kind = next(kind for kind in _CONTAINERS if derives(kind))
    elif derives((array.array, collections.deque)):
        info = _ClassInfo(cls, _Converter.item_sequence)
        info.kind = array.array if derives(array.array) else collections.deque
    else:
        info = _ClassInfo(cls, _Converter.object)
        info.opaque = derives(_OPAQUE)
    key = id(cls)

    def forget(_: object, key: int = key, cache: dict[int, _ClassInfo] = _CLASS_INFO) -> None:
        cache.pop(key, None)

    info.class_ref = weakref.ref(cls, forget)
    _CLASS_INFO[key] = info
    return info


_TIME_FIELDS = {
    datetime.datetime: ("year", "month", "day", "hour", "minute", "second", "microsecond"),
    datetime.time: ("hour", "minute", "second", "microsecond"),
}


def _zone_info_class() -> type | None:
    """zoneinfo.ZoneInfo once the program has imported it (none of its values exist before), so
    that recording never imports it."""
    module = sys.modules.get("zoneinfo")
    namespace = _instance_dict(module) if module is not None else None
    return namespace.get("ZoneInfo") if type(namespace) is dict else None


def _isoformat(kind: Any) -> Callable[[Any], str]:
    # The standard class's own descriptors, read once.
    tzinfo_of = kind.tzinfo.__get__
    readers = [getattr(kind, name).__get__ for name in _TIME_FIELDS[kind]]

    def text(value: Any) -> str:
        tzinfo = tzinfo_of(value)
        if tzinfo is None or type(tzinfo) is datetime.timezone or type(tzinfo) is _zone_info_class():
            return kind.isoformat(value)
        # The offset would come from the program's own tzinfo: shown by its class instead.
        naive = kind(*(read(value) for read in readers))
        return f"{kind.isoformat(naive)} ({_type_name(type(tzinfo))})"

    return text


# Text forms: the standard library's own text, read through the standard class's own methods.
# The value types beyond datetime's are taken only as they are (a subclass may change what their
# text reads, so it is opened up by its fields like any other object).
_TEXT_FORMS: tuple[tuple[type, bool, Callable[[Any], str]], ...] = (
    (datetime.datetime, True, _isoformat(datetime.datetime)),
    (datetime.date, True, datetime.date.isoformat),
    (datetime.time, True, _isoformat(datetime.time)),
    (datetime.timedelta, True, datetime.timedelta.__str__),
    (decimal.Decimal, False, lambda value: _cut_text(_decimal_text(value))),
    *(
        (kind, False, lambda value: _cut_text(repr(value)))
        for kind in (
            fractions.Fraction,
            uuid.UUID,
            pathlib.PurePosixPath,
            pathlib.PureWindowsPath,
            pathlib.PosixPath,
            pathlib.WindowsPath,
            complex,
            range,
        )
    ),
)


def _text_form_of(cls: type) -> Callable[[Any], str] | None:
    bases = _base_ids(cls)
    for kind, subclasses, form in _TEXT_FORMS:
        if cls is kind or subclasses and id(kind) in bases:
            return form
    return None


def _examine_object_class(cls: type, info: _ClassInfo) -> bool:
    try:
        info.text = _text_form_of(cls)
        dataclass_fields = _class_lookup(cls, "__dataclass_fields__")
        if type(dataclass_fields) is dict:
            info.fields = tuple(
                name
                for name, field in dataclass_fields.items()
                if type(name) is str
                and type(field) is dataclasses.Field
                and field._field_type is dataclasses._FIELD  # type: ignore[attr-defined]
            )
        info.slots = tuple(_slots(cls))
        info.has_dict = _class_dict_offset(cls) != 0
    except _INTERRUPTS:
        raise
    except BaseException:
        info.settled = False
        return False
    info.settled = True
    return True


def _slots(cls: type) -> Iterator[str]:
    """The attribute names of the slots the classes of the MRO declare (private names mangled)."""
    for base in _class_mro(cls):
        slots = _class_namespace(base).get("__slots__", ())
        for name in (slots,) if type(slots) is str else slots:
            if type(name) is str and name not in ("__dict__", "__weakref__"):
                yield _mangled(base, name)


def _mangled(cls: type, name: str) -> str:
    """A private name as the compiler mangles it (not at all in a class named only by underscores)."""
    if name.startswith("__") and not name.endswith("__"):
        class_name = _class_short_name(cls).lstrip("_")
        return f"_{class_name}{name}" if class_name else name
    return name


def _read_slot(value: Any, name: str) -> Any:
    """A slot read through the member descriptor of the class that declares it (the first class of
    the MRO holding one of that name), so no property or other descriptor is asked."""
    for base in _class_mro(type(value)):
        descriptor = _class_namespace(base).get(name)
        if type(descriptor) is types.MemberDescriptorType and descriptor.__objclass__ is base:
            try:
                return descriptor.__get__(value)
            except AttributeError:  # not set
                return _MISSING
    return _MISSING


class _Converter:
    """Turns one value into plain built-ins, within the depth, size and node limits."""

    __slots__ = ("lightweight", "nodes", "open_containers", "object_level")

    def __init__(self, lightweight: bool) -> None:
        self.lightweight = lightweight
        self.nodes = 0
        self.open_containers: set[int] = set()
        self.object_level = 0  # opened objects enclosing the value being converted

    def convert(self, value: Any, depth: int) -> Any:
        self.nodes += 1
        cls = type(value)
        if cls is str:
            return _cut_text(value)
        if cls is int:
            return value if _INT_MIN <= value <= _INT_MAX else self.big_int(value)
        info = _CLASS_INFO.get(id(cls)) or _learn_class(cls)
        return info.convert(self, value, info, depth)

    def scalar(self, value: Any, info: _ClassInfo, depth: int) -> Any:
        return value

    def int_subclass(self, value: int, info: _ClassInfo, depth: int) -> Any:
        return self.convert(int.__int__(value), depth)

    def float_subclass(self, value: float, info: _ClassInfo, depth: int) -> float:
        return float.__float__(value)

    def str_subclass(self, value: str, info: _ClassInfo, depth: int) -> str:
        # Cut before it is copied out of the subclass.
        length = str.__len__(value)
        if length <= MAX_STRING:
            return str.__str__(value)
        return f"{str.__getitem__(value, slice(0, MAX_STRING))}…[+{length - MAX_STRING} chars]"

    def big_int(self, value: int) -> dict[str, Any]:
        try:
            text = _cut_text(str(value))
        except ValueError:  # more digits than int-to-text conversion allows
            text = f"<int of {value.bit_length()} bits>"
        return {TYPE_MARKER: "int", "value": text}

    def binary(self, value: Any, info: _ClassInfo, depth: int) -> Any:
        # Only the bytes written are copied, never the whole buffer.
        try:
            if info.kind is memoryview:
                length = value.nbytes
                if not value.c_contiguous:
                    return {TYPE_MARKER: info.name, "length": length}
                shown = value.cast("B")[:MAX_BYTES].tobytes()
            else:
                length = info.kind.__len__(value)
                shown = bytes(info.kind.__getitem__(value, slice(0, MAX_BYTES)))
        except _INTERRUPTS:
            raise
        except BaseException:
            return _identity(value)
        if type(value) is bytes and length <= MAX_BYTES:
            return shown
        result: dict[str, Any] = {TYPE_MARKER: info.name, "value": shown}
        if length > MAX_BYTES:
            result["length"] = length
        return result

    def enum_member(self, value: enum.Enum, info: _ClassInfo, depth: int) -> dict[str, Any]:
        namespace = _instance_dict(value)
        name = namespace.get("_name_") if namespace is not None else None
        return {TYPE_MARKER: info.name, "value": f"{_class_short_name(type(value))}.{name}"}

    def container(self, value: Any, info: _ClassInfo, depth: int) -> Any:
        kind = info.kind
        # The built-in length: a subclass's __len__ is not asked.
        length = len(value) if type(value) is kind else kind.__len__(value)
        key = id(value)
        if key in self.open_containers:
            return {CYCLE_MARKER: info.name}
        if depth >= MAX_DEPTH or self.nodes >= MAX_NODES:
            return {DEEP_MARKER: info.name, "length": length}
        self.open_containers.add(key)
        # Inside an opened object a container is shown by its length and first few items: a
        # method's `self` is recorded on every event, and its collections would fill the record.
        limit = MAX_ITEMS if self.object_level == 0 else MAX_INNER_ITEMS
        try:
            if kind is dict:
                return self.mapping(dict.items(value), length, depth, limit)
            if kind is list:
                return self.sequence(list.__iter__(value), length, depth, limit)
            # A tuple is marked so that it reads back as one; a set shows its first items in its
            # own order: sorting would cost the whole set.
            return {TYPE_MARKER: info.name, ITEMS: self.sequence(kind.__iter__(value), length, depth, limit)}
        finally:
            self.open_containers.discard(key)

    def item_sequence(self, value: Any, info: _ClassInfo, depth: int) -> Any:
        """Arrays and deques: their first items, like a set's."""
        if self.lightweight:
            return {TYPE_MARKER: info.name, "id": f"{id(value):#x}"}
        kind = info.kind
        length = kind.__len__(value)
        if depth >= MAX_DEPTH or self.nodes >= MAX_NODES:
            return {DEEP_MARKER: info.name, "length": length}
        limit = MAX_ITEMS if self.object_level == 0 else MAX_INNER_ITEMS
        return {TYPE_MARKER: info.name, "items": self.sequence(kind.__iter__(value), length, depth, limit)}

    def sequence(self, items: Any, length: int, depth: int, limit: int) -> list[Any]:
        result: list[Any] = []
        append = result.append
        item = self.item
        for index, element in enumerate(items):
            if index == limit:
                append({MORE_MARKER: length - limit})
                break
            # The plain leaves that `item` would return as they are, without the call.
            cls = type(element)
            if cls is int and _INT_MIN <= element <= _INT_MAX or cls is str and len(element) <= MAX_STRING:
                self.nodes += 1
                append(element)
            else:
                append(item(element, depth))
        return result

    def mapping(self, items: Any, length: int, depth: int, limit: int) -> dict[Any, Any]:
        result: dict[Any, Any] = {}
        item = self.item
        for index, (key, element) in enumerate(items):
            if index == limit:
                result[MORE_MARKER] = length - limit
                break
            if type(key) is not str or len(key) > MAX_STRING:
                key = self.key(key)
            cls = type(element)  # plain leaves as in `sequence`
            if cls is int and _INT_MIN <= element <= _INT_MAX or cls is str and len(element) <= MAX_STRING:
                self.nodes += 1
                result[key] = element
            else:
                result[key] = item(element, depth)
        return result

    def item(self, item: Any, depth: int) -> Any:
        # The common leaves are settled here, without the cost of a full conversion.
        cls = type(item)
        if cls is str:
            self.nodes += 1
            return item if len(item) <= MAX_STRING else _cut_text(item)
        if cls is int:
            self.nodes += 1
            return item if _INT_MIN <= item <= _INT_MAX else self.big_int(item)
        if cls is float or cls is bool or item is None:
            self.nodes += 1
            return item
        return self.convert(item, depth + 1)

    def key(self, key: Any) -> Any:
        cls = type(key)
        if cls is str:
            return _cut_text(key)
        if cls in _SCALARS or cls is bytes:
            return key if cls is not int or _INT_MIN <= key <= _INT_MAX else str(key)
        if self.lightweight:
            return f"<{_type_name(cls)} object at {id(key):#x}>"
        return safe_repr(key)

    def named_tuple(self, value: tuple[Any, ...], info: _ClassInfo, depth: int) -> Any:
        if self.lightweight:
            return {TYPE_MARKER: info.name, "id": f"{id(value):#x}"}
        fields = _class_lookup(type(value), "_fields", ())
        if (
            type(fields) is not tuple
            or len(fields) != tuple.__len__(value)
            or any(type(name) is not str for name in fields)
        ):
            return self.container(value, info, depth)
        return self.fields(value, info, list(zip(fields, tuple.__iter__(value))), len(fields), depth)

    def object(self, value: Any, info: _ClassInfo, depth: int) -> Any:
        if self.lightweight:
            return {TYPE_MARKER: info.name, "id": f"{id(value):#x}"}
        if info.opaque:
            return {TYPE_MARKER: info.name, "repr": safe_repr(value)}
        settled = info.settled
        if settled is None:
            settled = _examine_object_class(type(value), info)
        if not settled:
            return {TYPE_MARKER: info.name, "repr": safe_repr(value)}
        if info.text is not None:
            try:
                return {TYPE_MARKER: info.name, "value": info.text(value)}
            except _INTERRUPTS:
                raise
            except Exception:
                return {TYPE_MARKER: info.name, "repr": safe_repr(value)}
        if self.object_level >= MAX_OBJECT_LEVELS:
            if id(value) in self.open_containers:
                return {CYCLE_MARKER: info.name}
            # Objects refer to objects: opening every one up would serialise whole object
            # graphs (a tree node and its subtrees) on every event.
            return {TYPE_MARKER: info.name, "id": f"{id(value):#x}"}
        attributes, total = _known_attributes(value, info)
        if not total:
            return {TYPE_MARKER: info.name, "repr": safe_repr(value)}
        return self.fields(value, info, attributes, total, depth)

    def fields(
        self, value: Any, info: _ClassInfo, pairs: list[tuple[str, Any]], total: int, depth: int
    ) -> Any:
        key = id(value)
        if key in self.open_containers:
            return {CYCLE_MARKER: info.name}
        if depth >= MAX_DEPTH or self.nodes >= MAX_NODES:
            return {DEEP_MARKER: info.name}
        self.open_containers.add(key)
        self.object_level += 1
        try:
            result: dict[str, Any] = {TYPE_MARKER: info.name}
            item = self.item
            for name, element in pairs[:MAX_ITEMS]:
                result[name] = item(element, depth)
            if total > MAX_ITEMS:
                result[MORE_MARKER] = total - MAX_ITEMS
            return result
        finally:
            self.object_level -= 1
            self.open_containers.discard(key)


_OBJECT_CONVERT = _Converter.object
# Classes derived from built-in kinds that the native fast path reads from the built-in storage:
# containers, texts and floats.
_NATIVE_KINDS: dict[Any, Literal["container", "str", "float"]] = {
    _Converter.container: "container",
    _Converter.str_subclass: "str",
    _Converter.float_subclass: "float",
}
_NAMED_TUPLE_CONVERT = _Converter.named_tuple


def _field_name(name: Any) -> str:
    """A field's name as written: a text as it is, another key's plain text, never the program's
    own `__str__`."""
    if type(name) is str:
        return name
    if type(name) in _PLAIN_REPR_TYPES:
        return str(name)
    return _default_repr(name)


def _known_attributes(value: Any, info: _ClassInfo) -> tuple[list[tuple[str, Any]], int]:
    """The first MAX_ITEMS fields of an object of a settled class, from its own storage, and how
    many fields it has in all."""
    namespace = _instance_dict(value) if info.has_dict else None
    if type(namespace) is not dict:
        namespace = None
    if info.fields is not None:
        pairs = []
        for name in info.fields:
            item = namespace.get(name, _MISSING) if namespace is not None else _MISSING
            if item is _MISSING and name in info.slots:
                item = _read_slot(value, name)
            if item is not _MISSING:
                pairs.append((name, item))
        return pairs[:MAX_ITEMS], len(pairs)
    pairs = []
    total = 0
    if namespace is not None:
        total = len(namespace)
        pairs = [
            (_field_name(name), item) for name, item in itertools.islice(dict.items(namespace), MAX_ITEMS)
        ]
    for name in info.slots:
        item = _read_slot(value, name)
        if item is not _MISSING:
            total += 1
            if len(pairs) < MAX_ITEMS:
                pairs.append((name, item))
    return pairs, total


def _learn_built_ins() -> None:
    # They live as long as the interpreter, so their entries need no weak reference.
    for scalar in (type(None), bool, float):
        _CLASS_INFO[id(scalar)] = _ClassInfo(scalar, _Converter.scalar)
    for binary in (bytes, bytearray, memoryview):
        info = _ClassInfo(binary, _Converter.binary)
        info.kind = binary
        _CLASS_INFO[id(binary)] = info
    for kind in _CONTAINERS:
        info = _ClassInfo(kind, _Converter.container)
        info.kind = kind
        _CLASS_INFO[id(kind)] = info


_learn_built_ins()

# What the packer writes exactly as the converter would leave it, unless a text is too long or an
# int out of MessagePack's range.
_PLAIN_TYPES = frozenset(_SCALARS)


def _pack_plain(value: dict[Any, Any] | list[Any]) -> bytes | None:
    """The usual locals and argument lists: a small dict or list of plain leaves (keyed by plain
    leaves), packed as it is; None for anything else."""
    if len(value) > MAX_ITEMS:
        return None
    plain = _PLAIN_TYPES
    if type(value) is dict:
        for key, item in dict.items(value):
            if type(item) not in plain or type(key) not in plain:
                return None
    else:
        for item in value:
            if type(item) not in plain:
                return None
    try:
        data = _packer.pack(value)
    except OverflowError:  # an int out of range, which the converter writes as text
        _packer.reset()
        return None
    # At most MAX_STRING bytes in all, so no text in it is longer than MAX_STRING characters.
    return data if len(data) <= MAX_STRING else None


def _is_small_leaf(value: Any) -> bool:
    cls = type(value)
    if cls is str:
        return len(value) <= MAX_STRING
    if cls is int:
        return _INT_MIN <= value <= _INT_MAX
    return cls is float or cls is bool or value is None


def _settled_object_info(value: Any) -> _ClassInfo | None:
    """The class information of an object opened up by its fields, when the class is already known
    and settled; None otherwise."""
    info = _CLASS_INFO.get(id(type(value)))
    if (
        info is None
        or info.settled is not True
        or info.convert is not _OBJECT_CONVERT
        or info.opaque
        or info.text is not None
    ):
        return None
    return info


def _simple_object(value: Any) -> dict[str, Any] | None:
    """The converter's form of a local that is an object of a settled class whose fields are small
    plain leaves or objects of settled classes (those are inside an opened object, so shown by type
    and identity), built directly; None for anything else."""
    info = _settled_object_info(value)
    if info is None:
        return None
    try:
        attributes, total = _known_attributes(value, info)
    except Exception:
        return None
    if not total or total > MAX_ITEMS:
        return None
    result: dict[str, Any] = {TYPE_MARKER: info.name}
    for name, element in attributes:
        if _is_small_leaf(element):
            result[name] = element
            continue
        inner = _settled_object_info(element)
        if inner is None:
            return None
        if element is value:
            result[name] = {CYCLE_MARKER: inner.name}
        else:
            result[name] = {TYPE_MARKER: inner.name, "id": f"{id(element):#x}"}
    return result


def _pack_locals(value: dict[Any, Any]) -> bytes | None:
    """A method's usual locals: str names of plain leaves and of small objects (its `self`) whose
    fields are plain leaves, packed as the converter would write them; None for anything else."""
    if len(value) > MAX_ITEMS:
        return None
    result: dict[str, Any] = {}
    for key, item in dict.items(value):
        if type(key) is not str or len(key) > MAX_STRING:
            return None
        if _is_small_leaf(item):
            result[key] = item
            continue
        form = _simple_object(item)
        if form is None:
            return None
        result[key] = form
    return _packer.pack(result)


def _convert(value: Any, lightweight: bool) -> Any:
    cls = type(value)  # a plain leaf is packed as it is
    if cls is str and len(value) <= MAX_STRING or cls is int and _INT_MIN <= value <= _INT_MAX:
        return value
    if cls is float or cls is bool or value is None:
        return value
    return _Converter(lightweight).convert(value, 0)


def _dump(value: Any, lightweight: bool) -> bytes:
    try:
        cls = type(value)
        if cls is dict or cls is list:
            data = _pack_plain(value)
            if data is None and cls is dict and not lightweight:
                data = _pack_locals(value)
            if data is not None:
                return data
        return _packer.pack(_convert(value, lightweight))
    except _INTERRUPTS:
        raise
    except BaseException:
        try:
            _packer.reset()
            return _packer.pack(
                _identity(value)
                if lightweight
                else {TYPE_MARKER: _type_name(type(value)), "repr": safe_repr(value)}
            )
        except _INTERRUPTS:
            raise
        except BaseException:
            return _UNSERIALISABLE


_UNSERIALISABLE = msgpack.packb({TYPE_MARKER: "object", "repr": "<unserialisable value>"})


if TYPE_CHECKING:
    _ClassFactsTuple = tuple[
        Literal["fields", "repr", "identity", "container", "str", "float", "c_repr", "decimal", "fraction"],
        str,
        tuple[str, ...] | None,
        tuple[str, ...],
        bool,
    ]
else:
    _ClassFactsTuple = tuple


class ClassFacts(_ClassFactsTuple):
    """How the converter shows values of one class, for the native fast path, which reads the
    fields by position: how ("fields", "repr", "identity", "container", "str", "float", "c_repr"
    or "fraction"), name (the type name written in TYPE_MARKER), fields (a dataclass's field names,
    or None), slots, has_dict. Made from the tuple of all five. A tuple with item getters: a
    named tuple class costs over a million instructions to make at import, this one a third of
    that."""

    __slots__ = ()
    how = property(itemgetter(0))
    name = property(itemgetter(1))
    fields = property(itemgetter(2))
    slots = property(itemgetter(3))
    has_dict = property(itemgetter(4))


def _settled_info(cls: type, lightweight: bool) -> _ClassInfo:
    """The class's information, worked out now when the class is new, exactly as the converter
    works it out when it meets the class: the native fast path asks for it when it meets a class
    for the first time, and so writes the value itself instead of handing the whole of it to the
    converter. Reads the class alone (its MRO and namespaces), never a value."""
    info = _CLASS_INFO.get(id(cls)) or _learn_class(cls)
    if not lightweight and info.settled is None and info.convert is _OBJECT_CONVERT and not info.opaque:
        _examine_object_class(cls, info)
    return info


# Text forms the native fast path writes itself, by the class whose values have them exactly
# (never a subclass, which may define its own text): "c_repr" for classes whose repr is the
# interpreter's C code reading the value alone (the native path calls that function, and only
# while the class cannot be changed), "decimal" for Decimal's text as _decimal_text makes it (its
# C repr, or the C method as_tuple), "fraction" for Fraction's repr, written from the value's two
# slots.
_FRACTION_REPR = fractions.Fraction.__dict__["__repr__"]
_NATIVE_TEXTS = {
    **{
        id(kind): "c_repr"
        for kind in (complex, range)
        if type(kind.__dict__.get("__repr__")) is types.WrapperDescriptorType
    },
    **(
        {id(decimal.Decimal): "decimal"}
        if type(decimal.Decimal.__dict__.get("as_tuple")) is types.MethodDescriptorType
        else {}
    ),
    id(fractions.Fraction): "fraction",
}
_FRACTION_SLOTS = ("_numerator", "_denominator")


def _native_text(cls: type, info: _ClassInfo) -> ClassFacts | bool:
    how = _NATIVE_TEXTS.get(id(cls))  # the classes named there live as long as the interpreter
    if how == "c_repr":
        return ClassFacts(("c_repr", info.name, None, (), False))
    if how == "decimal":
        return ClassFacts(("decimal", info.name, None, (), False))
    if (
        how == "fraction"
        and _class_lookup(cls, "__repr__") is _FRACTION_REPR
        and info.slots == _FRACTION_SLOTS
    ):
        return ClassFacts(("fraction", info.name, None, _FRACTION_SLOTS, False))
    return False


def _object_facts(cls: type) -> ClassFacts | bool:
    """How the converter shows values of `cls`, for the native fast path: "fields" for a class
    opened up by its fields; "repr" for code, classes and the like; "container", "str" or "float"
    for a class derived from a built-in container, str or float (shown as that built-in value; a
    container named after the class); "c_repr"
    or "fraction" for the text forms it writes itself (see `_NATIVE_TEXTS`); False for any other
    class. A class met for the first time is settled here."""
    info = _settled_info(cls, False)
    if info.convert in _NATIVE_KINDS:
        return ClassFacts((_NATIVE_KINDS[info.convert], info.name, None, (), False))
    if info.convert is not _OBJECT_CONVERT:
        return False
    if info.opaque:
        return ClassFacts(("repr", info.name, None, (), False))
    if info.settled is False:
        return False
    if info.text is not None:
        return _native_text(cls, info)
    return ClassFacts(("fields", info.name, info.fields, info.slots, info.has_dict))


def _lightweight_facts(cls: type) -> ClassFacts | bool:
    """How lightweight mode shows values of `cls`, for the native fast path: "identity" for
    objects and named tuples, which it names by type and identity; "container", "str" and
    "float" as in `_object_facts`; False for any other class.
    A class met for the first time is learnt here."""
    info = _settled_info(cls, True)
    if info.convert in _NATIVE_KINDS:
        return ClassFacts((_NATIVE_KINDS[info.convert], info.name, None, (), False))
    if info.convert is _OBJECT_CONVERT or info.convert is _NAMED_TUPLE_CONVERT:
        return ClassFacts(("identity", info.name, None, (), False))
    return False


# Conversions whose result depends on the value alone, never on where it stands (depth, size
# budget, enclosing objects): each counts as one value, like a leaf.
_CONTEXT_FREE = frozenset(
    (_Converter.enum_member, _Converter.float_subclass, _Converter.str_subclass, _Converter.binary)
)


def _leaf(value: Any, lightweight: bool) -> bytes | None:
    """The bytes of a value whose form does not depend on where it stands, for the native fast path,
    which writes the rest of the value itself; None for any other value."""
    info = _settled_info(type(value), lightweight)
    convert = info.convert
    if convert not in _CONTEXT_FREE:
        if convert is not _OBJECT_CONVERT or lightweight:
            return None
        if not (info.opaque or info.settled is False or info.settled and info.text is not None):
            return None
    try:
        return _packer.pack(convert(_Converter(lightweight), value, info, 0))
    except _INTERRUPTS:
        raise
    except BaseException:
        _packer.reset()
        return None


def _leaf_full(value: Any) -> bytes | None:
    return _leaf(value, False)


def _leaf_lightweight(value: Any) -> bytes | None:
    return _leaf(value, True)


def _dump_full(value: Any) -> bytes:
    return _dump(value, False)


def _dump_lightweight(value: Any) -> bytes:
    return _dump(value, True)


# The classes whose subclasses `_learn_class` and `_examine_object_class` treat in ways of their
# own. The native fast path settles a class deriving from none of them itself, by the rules
# those two apply to the rest (a plain object's name, slots and `__dict__`), and one deriving
# from none but the opaque kinds as those (shown by its repr); it asks `_object_facts` about
# every other class.
SPECIAL_BASES: tuple[type, ...] = (
    enum.Enum,
    int,
    float,
    str,
    bytes,
    bytearray,
    memoryview,
    *_CONTAINERS,
    array.array,
    collections.deque,
    *_OPAQUE,
    *(kind for kind, _, _ in _TEXT_FORMS),
)

# The two entry points the extension calls. The common values (leaves, small containers, objects
# of settled classes) are written natively, exactly as `_dump` writes them; it takes the rest.
# What the native fast path needs to settle most classes itself (see SPECIAL_BASES).
_NATIVE_RULES: dict[str, Any] = {
    "special_bases": SPECIAL_BASES,
    "opaque_bases": _OPAQUE,
    "dataclass_field": (dataclasses.Field, dataclasses._FIELD),  # type: ignore[attr-defined]
    "decimal_context": _DECIMAL_CONTEXT,
}

dump_msgpack = _serialize.Dumper(_dump_full, _object_facts, leaf=_leaf_full, **_NATIVE_RULES)
"""Return a value as one MessagePack value (see the module's description). Never raises."""

dump_msgpack_lightweight_repr = _serialize.Dumper(
    _dump_lightweight,
    _lightweight_facts,
    lightweight=True,
    leaf=_leaf_lightweight,
    **_NATIVE_RULES,
)
"""Like `dump_msgpack`, but objects become their type and identity, so no user code runs."""


def settle_standard_classes(dumper: _serialize.Dumper) -> None:
    """Settle the standard classes with a text form of their own (the converter is asked about
    them) now, so that no event pays for their first value."""
    for kind in (
        *(kind for kind, _, _ in _TEXT_FORMS),
        types.FunctionType,
        types.MethodType,
        types.ModuleType,
    ):
        dumper.settle(kind)


settle_standard_classes(dump_msgpack)
settle_standard_classes(dump_msgpack_lightweight_repr)
