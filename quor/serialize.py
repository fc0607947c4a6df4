"""Serialisation of Python values into MessagePack for trace records.

The extension calls `dump_msgpack` (or `dump_msgpack_lightweight_repr`) for every recorded
argument, return value and locals mapping, inside the profile callback. Neither may raise, and
both must stay cheap for the common small values.

What a value becomes:

- None, bool, int (64-bit range), float, str and bytes: the MessagePack value of the same kind.
- list, tuple and other sequences' items: an array; dict: a map (keys that MessagePack cannot
  key on become their text); set and frozenset: {"__type__": "set", "items": [...]}.
- Objects: a map whose "__type__" names the class ("module.QualName") and whose other entries are
  the object's fields (dataclasses, named tuples, instance `__dict__`, `__slots__`). An object
  inside an opened object's fields (at any container depth) is shown as {"__type__": ..., "id":
  "0x..."} instead, so a value never drags in its object graph: a method's `self` is opened, the
  objects `self` refers to are named.
- Values with a natural text form (datetimes, Decimal, UUID, paths, enums, complex, huge ints):
  {"__type__": ..., "value": text}. Anything else: {"__type__": ..., "repr": repr(value)}.
- In lightweight mode, every object that is not a plain container or scalar becomes
  {"__type__": ..., "id": "0x..."} and no user code runs at all.

Cuts are visible: a long text ends with "…[+N chars]"; a long container ends with the marker
{"__more__": N} (in a map, the key "__more__"); a container met again inside itself becomes
{"__cycle__": type name}; one nested too deeply becomes {"__deep__": type name}; long bytes
become {"__type__": "bytes", "value": first bytes, "length": N}.

Everything is turned into plain built-in values first and then packed by one reused Packer, so
packing itself runs no Python code and cannot switch threads halfway through a value.

What depends only on a value's class (how it is converted, its type name, its dataclass fields and
slots) is worked out once per class object and kept while the class lives (see `_CLASS_INFO`).
"""

from __future__ import annotations

import dataclasses
import datetime
import decimal
import enum
import fractions
import pathlib
import types
import uuid
import weakref
from collections.abc import Callable, Iterator
from typing import Any, Literal, NamedTuple

import msgpack

from quor import _serialize
from quor.document import CYCLE_MARKER, DEEP_MARKER, MORE_MARKER, TYPE_MARKER

# The limits are the native fast path's, so that both cut values at the same places.
MAX_STRING: int = _serialize.MAX_STRING
MAX_BYTES: int = _serialize.MAX_BYTES
MAX_ITEMS: int = _serialize.MAX_ITEMS
MAX_DEPTH: int = _serialize.MAX_DEPTH
MAX_OBJECT_LEVELS = 1  # objects opened one inside another; deeper ones are shown by identity
# (`_simple_object` relies on this being 1)
MAX_NODES: int = _serialize.MAX_NODES  # values converted for one dump; past it, containers are only named

_INT_MIN = -(1 << 63)
_INT_MAX = (1 << 64) - 1

_packer = msgpack.Packer(autoreset=True, strict_types=True, unicode_errors="backslashreplace")

_SCALARS = (type(None), bool, int, float, str)
_CONTAINERS = (list, tuple, dict, set, frozenset)

# Kinds best shown by their repr (code, interpreter machinery, exceptions), never opened up.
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
    BaseException,  # its repr shows its arguments, which its __dict__ does not hold
)


# The program's own interrupts (Ctrl-C, sys.exit from a signal handler) are never turned into a value:
# the extension hands them back to the traced program.
_INTERRUPTS = (KeyboardInterrupt, SystemExit)


def _type_name(cls: type) -> str:
    try:
        module = type.__getattribute__(cls, "__module__")
        qualname = type.__getattribute__(cls, "__qualname__")
        if not isinstance(qualname, str):
            qualname = cls.__name__
        if isinstance(module, str) and module != "builtins":
            return f"{module}.{qualname}"
        return str(qualname)
    except _INTERRUPTS:
        raise
    except BaseException:
        return "object"


def _cut_text(text: str) -> str:
    if len(text) <= MAX_STRING:
        return text
    return f"{text[:MAX_STRING]}…[+{len(text) - MAX_STRING} chars]"


def safe_repr(value: Any) -> str:
    """repr(value), cut to size; a repr that raises gives a text naming the failure instead."""
    try:
        text = repr(value)
        if not isinstance(text, str):
            raise TypeError("__repr__ returned a non-string")
        return _cut_text(str.__str__(text))
    except _INTERRUPTS:
        raise
    except BaseException as error:
        return f"<{_type_name(type(value))} object at {id(value):#x}; repr raised {_type_name(type(error))}>"


def _identity(value: Any) -> dict[str, Any]:
    return {TYPE_MARKER: _type_name(type(value)), "id": f"{id(value):#x}"}


class _ClassInfo:
    """What the converter needs to know about one class. It depends only on the class, so it is
    worked out when the class is first met and kept until the class is freed."""

    __slots__ = ("convert", "name", "kind", "opaque", "settled", "text", "fields", "slots", "has_dict", "class_ref")

    def __init__(self, cls: type, convert: Any) -> None:
        self.convert = convert  # the _Converter method for values of the class
        self.name = _type_name(cls)
        self.kind: type = object  # containers: the built-in container the class derives from
        # Objects: the rest is worked out on the first full (not lightweight) conversion, since it
        # may run the class's own code, and used only when `settled`: the class's answers were all
        # read without error and every instance reports the class itself as its `__class__` (so
        # that isinstance() of an instance is issubclass() of the class). Otherwise each value is
        # examined as it comes.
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
    # The order matters: an IntEnum is an int, a named tuple is a tuple. Subclasses are tested on
    # the type, not with isinstance(), which could consult a `__class__` property of the user's class.
    if issubclass(cls, enum.Enum):
        info = _ClassInfo(cls, _Converter.enum_member)
    elif issubclass(cls, int):
        info = _ClassInfo(cls, _Converter.int_subclass)
    elif issubclass(cls, float):
        info = _ClassInfo(cls, _Converter.float_subclass)
    elif issubclass(cls, str):
        info = _ClassInfo(cls, _Converter.str_subclass)
    elif issubclass(cls, tuple) and hasattr(cls, "_fields"):
        info = _ClassInfo(cls, _Converter.named_tuple)
        info.kind = tuple
    elif issubclass(cls, _CONTAINERS):
        info = _ClassInfo(cls, _Converter.container)
        info.kind = next(kind for kind in _CONTAINERS if issubclass(cls, kind))
    else:
        info = _ClassInfo(cls, _Converter.object)
        info.opaque = issubclass(cls, _OPAQUE)
    key = id(cls)
    info.class_ref = weakref.ref(cls, lambda _, key=key, cache=_CLASS_INFO: cache.pop(key, None))
    _CLASS_INFO[key] = info
    return info


_TEXT_FORMS: tuple[tuple[type | tuple[type, ...], Callable[[Any], str]], ...] = (
    (datetime.datetime, datetime.datetime.isoformat),
    (datetime.date, datetime.date.isoformat),
    (datetime.time, datetime.time.isoformat),
    (datetime.timedelta, datetime.timedelta.__str__),
    ((decimal.Decimal, fractions.Fraction, uuid.UUID, pathlib.PurePath, complex, range), lambda value: _cut_text(repr(value))),
)

_OBJECT_CLASS_ATTRIBUTE = object.__dict__["__class__"]


def _examine_object_class(cls: type, info: _ClassInfo) -> bool:
    try:
        if not _reports_own_class(cls):
            info.settled = False
            return False
        info.text = next((form for kinds, form in _TEXT_FORMS if issubclass(cls, kinds)), None)
        if dataclasses.is_dataclass(cls):
            info.fields = tuple(field.name for field in dataclasses.fields(cls))
        mro = cls.__mro__
        info.slots = tuple(_slot_names(mro))
        info.has_dict = cls.__dictoffset__ != 0 or any("__dict__" in base.__dict__ for base in mro)
    except _INTERRUPTS:
        raise
    except BaseException:
        info.settled = False  # each value will be examined as before, failures and all
        return False
    info.settled = True
    return True


# Built-in iterators, the usual locals of generator expressions and loops, name the generic
# attribute lookup as their own, so their `__getattribute__` is not object's but does the same.
_GENERIC_LOOKUP_CLASSES = frozenset(
    type(iterator)
    for iterator in (
        iter([]), iter(()), iter(range(0)), iter({}), iter({}.values()), iter({}.items()), iter(set()), iter(""),
        iter(b""), iter(bytearray()), reversed([]), enumerate(()), zip(), map(len, ()), filter(None, ()),
    )
)


def _reports_own_class(cls: type) -> bool:
    """Whether every instance's `__class__` is `cls`: read through object's own attribute lookup,
    from object's own descriptor."""
    if cls.__getattribute__ is not object.__getattribute__ and cls not in _GENERIC_LOOKUP_CLASSES:
        return False
    for base in cls.__mro__:
        attribute = base.__dict__.get("__class__")
        if attribute is not None:
            return attribute is _OBJECT_CLASS_ATTRIBUTE
    return False


def _slot_names(mro: tuple[type, ...]) -> Iterator[str]:
    for cls in mro:
        slots = cls.__dict__.get("__slots__", ())
        for name in (slots,) if isinstance(slots, str) else slots:
            if name not in ("__dict__", "__weakref__"):
                yield name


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
        return _cut_text(str.__str__(value))

    def big_int(self, value: int) -> dict[str, Any]:
        try:
            text = _cut_text(str(value))
        except ValueError:  # more digits than int-to-text conversion allows
            text = f"<int of {value.bit_length()} bits>"
        return {TYPE_MARKER: "int", "value": text}

    def binary(self, value: bytes | bytearray | memoryview, info: _ClassInfo, depth: int) -> Any:
        try:
            data = value.tobytes() if isinstance(value, memoryview) else bytes(value)
        except _INTERRUPTS:
            raise
        except BaseException:
            return _identity(value)
        if type(value) is bytes and len(data) <= MAX_BYTES:
            return data
        shown = data[:MAX_BYTES]
        result: dict[str, Any] = {TYPE_MARKER: info.name, "value": shown}
        if len(data) > MAX_BYTES:
            result["length"] = len(data)
        return result

    def enum_member(self, value: enum.Enum, info: _ClassInfo, depth: int) -> dict[str, Any]:
        name = object.__getattribute__(value, "_name_")
        return {TYPE_MARKER: info.name, "value": f"{type(value).__name__}.{name}"}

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
        try:
            if kind is dict:
                return self.mapping(dict.items(value), length, depth)
            if kind is set or kind is frozenset:
                return {TYPE_MARKER: info.name, "items": self.sequence(_set_items(value, kind), length, depth)}
            return self.sequence(kind.__iter__(value), length, depth)
        finally:
            self.open_containers.discard(key)

    def sequence(self, items: Any, length: int, depth: int) -> list[Any]:
        result = []
        append = result.append
        item = self.item
        for index, element in enumerate(items):
            if index == MAX_ITEMS:
                append({MORE_MARKER: length - MAX_ITEMS})
                break
            # The plain leaves that `item` would return as they are, without the call.
            cls = type(element)
            if cls is int and _INT_MIN <= element <= _INT_MAX or cls is str and len(element) <= MAX_STRING:
                self.nodes += 1
                append(element)
            else:
                append(item(element, depth))
        return result

    def mapping(self, items: Any, length: int, depth: int) -> dict[Any, Any]:
        result: dict[Any, Any] = {}
        item = self.item
        for index, (key, element) in enumerate(items):
            if index == MAX_ITEMS:
                result[MORE_MARKER] = length - MAX_ITEMS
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
        fields = getattr(type(value), "_fields", ())
        if not isinstance(fields, tuple) or len(fields) != tuple.__len__(value):
            return self.container(value, info, depth)
        return self.fields(value, info, list(zip(fields, tuple.__iter__(value))), depth)

    def object(self, value: Any, info: _ClassInfo, depth: int) -> Any:
        if self.lightweight:
            return {TYPE_MARKER: info.name, "id": f"{id(value):#x}"}
        if info.opaque:
            return {TYPE_MARKER: info.name, "repr": safe_repr(value)}
        settled = info.settled
        if settled is None:
            settled = _examine_object_class(type(value), info)
        try:
            if settled:
                if info.text is not None:
                    return {TYPE_MARKER: info.name, "value": info.text(value)}
                if self.object_level >= MAX_OBJECT_LEVELS:
                    if id(value) in self.open_containers:
                        return {CYCLE_MARKER: info.name}
                    # Objects refer to objects: opening every one up would serialise whole object
                    # graphs (a tree node and its subtrees) on every event.
                    return {TYPE_MARKER: info.name, "id": f"{id(value):#x}"}
                attributes = _known_attributes(value, info)
            else:
                attributes = _examined_attributes(value, info)
        except Exception:
            attributes = []
        if type(attributes) is dict:
            return attributes  # the value's text form
        if not attributes:
            return {TYPE_MARKER: info.name, "repr": safe_repr(value)}
        return self.fields(value, info, attributes, depth)

    def fields(self, value: Any, info: _ClassInfo, pairs: list[tuple[str, Any]], depth: int) -> Any:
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
                result[name if type(name) is str else str(name)] = item(element, depth)
            if len(pairs) > MAX_ITEMS:
                result[MORE_MARKER] = len(pairs) - MAX_ITEMS
            return result
        finally:
            self.object_level -= 1
            self.open_containers.discard(key)


_MISSING_ATTRIBUTE = object()
_OBJECT_CONVERT = _Converter.object
_NAMED_TUPLE_CONVERT = _Converter.named_tuple


def _read_attribute(value: Any, name: str) -> Any:
    try:
        return object.__getattribute__(value, name)
    except AttributeError:
        return _MISSING_ATTRIBUTE


def _known_attributes(value: Any, info: _ClassInfo) -> list[tuple[str, Any]]:
    """The fields of an object whose class is settled (see `_ClassInfo`)."""
    if info.fields is not None:
        pairs = [(name, _read_attribute(value, name)) for name in info.fields]
        return [(name, item) for name, item in pairs if item is not _MISSING_ATTRIBUTE]
    pairs = []
    if info.has_dict:
        try:
            namespace = object.__getattribute__(value, "__dict__")
        except AttributeError:
            namespace = None
        if type(namespace) is dict:
            pairs = list(dict.items(namespace))
            for name in namespace:
                if type(name) is not str:  # rare: then every name becomes its text, as `fields` expects
                    pairs = [(str(name), item) for name, item in pairs]
                    break
    for name in info.slots:
        item = _read_attribute(value, name)
        if item is not _MISSING_ATTRIBUTE:
            pairs.append((name, item))
    return pairs


def _examined_attributes(value: Any, info: _ClassInfo) -> list[tuple[str, Any]] | dict[str, Any]:
    """The fields of an object whose class could not be settled, worked out from the value alone;
    a value with a text form gives its whole result instead."""
    cls = type(value)
    text = _text_form(value)
    if text is not None:
        return {TYPE_MARKER: info.name, "value": text}
    if dataclasses.is_dataclass(cls):
        pairs = [(field.name, _read_attribute(value, field.name)) for field in dataclasses.fields(cls)]
        return [(name, item) for name, item in pairs if item is not _MISSING_ATTRIBUTE]
    return _instance_attributes(value)


def _instance_attributes(value: Any) -> list[tuple[str, Any]]:
    """The instance's own state: its `__dict__` (read without the class's attribute hooks) and
    the slots its classes declare."""
    pairs: list[tuple[str, Any]] = []
    try:
        namespace = object.__getattribute__(value, "__dict__")
    except AttributeError:
        namespace = None
    if type(namespace) is dict:
        pairs.extend((str(name), item) for name, item in dict.items(namespace))
    for name in _slot_names(type(value).__mro__):
        item = _read_attribute(value, name)
        if item is not _MISSING_ATTRIBUTE:
            pairs.append((name, item))
    return pairs


def _learn_built_ins() -> None:
    # They live as long as the interpreter, so their entries need no weak reference.
    for cls in (type(None), bool, float):
        _CLASS_INFO[id(cls)] = _ClassInfo(cls, _Converter.scalar)
    for cls in (bytes, bytearray, memoryview):
        _CLASS_INFO[id(cls)] = _ClassInfo(cls, _Converter.binary)
    for kind in _CONTAINERS:
        info = _ClassInfo(kind, _Converter.container)
        info.kind = kind
        _CLASS_INFO[id(kind)] = info


_learn_built_ins()


def _set_items(value: set[Any] | frozenset[Any], kind: type) -> list[Any]:
    items = list(kind.__iter__(value))
    kinds = {type(item) for item in items}
    if len(kinds) == 1 and kinds <= {int, float, str, bytes}:
        items.sort()  # a stable order for readers; mixed or user types keep iteration order
    return items


def _text_form(value: Any) -> str | None:
    """The standard library's own text for value types that have one; None for other types."""
    for kinds, form in _TEXT_FORMS:
        if isinstance(value, kinds):
            return form(value)
    return None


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
    if info is None or info.settled is not True or info.convert is not _OBJECT_CONVERT or info.opaque or info.text is not None:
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
        attributes = _known_attributes(value, info)
    except Exception:
        return None
    if not attributes or len(attributes) > MAX_ITEMS:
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
            return _packer.pack(_identity(value) if lightweight else {TYPE_MARKER: _type_name(type(value)), "repr": safe_repr(value)})
        except _INTERRUPTS:
            raise
        except BaseException:
            return _UNSERIALISABLE


_UNSERIALISABLE = msgpack.packb({TYPE_MARKER: "object", "repr": "<unserialisable value>"})


class ClassFacts(NamedTuple):
    """How the converter shows values of one class, for the native fast path (which reads the
    fields by position, in this order)."""

    how: Literal["fields", "repr", "identity"]
    name: str  # the type name written in TYPE_MARKER
    fields: tuple[str, ...] | None = None  # a dataclass's field names
    slots: tuple[str, ...] = ()
    has_dict: bool = False


def _object_facts(cls: type) -> ClassFacts | bool | None:
    """How the converter shows values of `cls`, for the native fast path: "fields" for a settled
    class opened up by its fields; "repr" for code, classes and the like; False for any other
    class; None while the class is not known or not settled yet (the converter will settle it)."""
    info = _CLASS_INFO.get(id(cls))
    if info is None:
        return None
    if info.convert is not _OBJECT_CONVERT:
        return False
    if info.opaque:
        return ClassFacts("repr", info.name)
    if info.settled is None:
        return None
    if info.settled is False or info.text is not None:
        return False
    return ClassFacts("fields", info.name, info.fields, info.slots, info.has_dict)


def _lightweight_facts(cls: type) -> ClassFacts | bool | None:
    """How lightweight mode shows values of `cls`, for the native fast path: "identity" for
    objects and named tuples, which it names by type and identity; False for any other class;
    None while the class is not known yet."""
    info = _CLASS_INFO.get(id(cls))
    if info is None:
        return None
    if info.convert is _OBJECT_CONVERT or info.convert is _NAMED_TUPLE_CONVERT:
        return ClassFacts("identity", info.name)
    return False


def _dump_full(value: Any) -> bytes:
    return _dump(value, False)


def _dump_lightweight(value: Any) -> bytes:
    return _dump(value, True)


# The two entry points the extension calls. The common values (leaves, small containers, objects
# of settled classes) are written natively, exactly as `_dump` writes them; it takes the rest.
dump_msgpack = _serialize.Dumper(_dump_full, _object_facts)
"""Return a value as one MessagePack value (see the module's description). Never raises."""

dump_msgpack_lightweight_repr = _serialize.Dumper(_dump_lightweight, _lightweight_facts, lightweight=True)
"""Like `dump_msgpack`, but objects become their type and identity, so no user code runs."""
