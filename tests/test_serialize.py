"""The host serialiser: what users see of their values. Readable forms for the usual types,
visible cuts for what is too big or self-referencing, and no exception for anything."""

from __future__ import annotations

import collections
import dataclasses
import datetime
import decimal
import enum
import fractions
import gc
import itertools
import types
import typing
import uuid
import weakref

import msgpack
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from quor import serialize
from quor.serialize import dump_msgpack, dump_msgpack_lightweight_repr


def decoded(data: bytes):
    return msgpack.unpackb(data, raw=False, strict_map_key=False)


@dataclasses.dataclass
class Point:
    x: int
    y: list


class Plain:
    def __init__(self):
        self.name = "plain"
        self.tags = ("a",)


class PlainTuple(tuple):
    pass


class Slotted:
    __slots__ = ("left", "right")

    def __init__(self):
        self.left = 1  # "right" is never set


class Colour(enum.Enum):
    RED = 1


class Status(enum.IntEnum):
    OK = 200


Pair = collections.namedtuple("Pair", "first second")


class ReprRaises:
    def __repr__(self):
        raise RuntimeError("no repr for you")


class ReprReturnsInt:
    def __repr__(self):
        return 5


class ReprExits:
    __slots__ = ()

    def __repr__(self):
        raise SystemExit(3)


class ClaimsToBeADate:
    """Answers isinstance(value, date) with True through `__class__`, as a mock with a spec does."""

    def __init__(self):
        self.field = 1

    @property
    def __class__(self):
        return datetime.date

    def __repr__(self):
        return "<ClaimsToBeADate object>"


class UserZone(datetime.tzinfo):
    def utcoffset(self, dt):
        raise AssertionError("the program's tzinfo is never asked")


class NumberedAttribute:
    def __init__(self):
        self.name = "numbered"
        self.__dict__[1] = "one"


class Ünïcode:
    pass


class TextModule:
    pass


TextModule.__module__ = 5  # type: ignore[assignment]


class LongName:
    pass


LongName.__qualname__ = "L" * 990


class ShadowedSlot(Slotted):
    __slots__ = ()
    right = property(lambda self: "from the property")


class ShoutingDict(dict):
    def items(self):
        raise AssertionError("the serialiser must read the stored items")

    def __len__(self):
        raise AssertionError("nor ask the subclass for its length")


# Program code that no serialiser may run: every call is noted in RAN.
RAN: list[str] = []


class LoudDecimal(decimal.Decimal):
    def __repr__(self):
        RAN.append("LoudDecimal.__repr__")
        return "loud"

    __str__ = __repr__


class LoudFraction(fractions.Fraction):
    def __repr__(self):
        RAN.append("LoudFraction.__repr__")
        return "loud"

    __str__ = __repr__


class LoudStr(str):
    def __str__(self):
        RAN.append("LoudStr.__str__")
        return "loud"

    def __len__(self):
        RAN.append("LoudStr.__len__")
        return 0


class LoudFloat(float):
    def __float__(self):
        RAN.append("LoudFloat.__float__")
        return 0.0

    __repr__ = LoudStr.__str__


class LoudList(list):
    def __iter__(self):
        RAN.append("LoudList.__iter__")
        return iter(())

    def __len__(self):
        RAN.append("LoudList.__len__")
        return 0


class LoudSet(set):
    def __iter__(self):
        RAN.append("LoudSet.__iter__")
        return iter(())


class LoudFrozenSet(frozenset):
    def __len__(self):
        RAN.append("LoudFrozenSet.__len__")
        return 0


def self_list():
    value = [1]
    value.append(value)
    return value


def self_dict():
    value = {"name": "loop"}
    value["me"] = value
    return value


def self_object():
    value = Plain()
    value.me = value
    return value


MORE = serialize.MAX_ITEMS
TEXT = serialize.MAX_STRING


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, None),
        (True, True),
        (-5, -5),
        (2**64 - 1, 2**64 - 1),
        (2**64, {"__type__": "int", "value": str(2**64)}),
        (-(2**63) - 1, {"__type__": "int", "value": str(-(2**63) - 1)}),
        ([2**64, -(2**63)], [{"__type__": "int", "value": str(2**64)}, -(2**63)]),
        ({2**70: 1, 2**64 - 1: 2}, {str(2**70): 1, 2**64 - 1: 2}),
        (1.5, 1.5),
        ("text", "text"),
        (b"\x00\xff", b"\x00\xff"),
        (bytearray(b"ab"), {"__type__": "bytearray", "value": b"ab"}),
        ([1, "a"], [1, "a"]),
        # a tuple is marked, so that it reads back as a tuple and not as a list
        ((1, (2, 3)), {"__type__": "tuple", "items": [1, {"__type__": "tuple", "items": [2, 3]}]}),
        (
            ((), [()]),
            {
                "__type__": "tuple",
                "items": [{"__type__": "tuple", "items": []}, [{"__type__": "tuple", "items": []}]],
            },
        ),
        (tuple(range(MORE + 2)), {"__type__": "tuple", "items": [*range(MORE), {"__more__": 2}]}),
        (
            Pair((1,), 2),
            {"__type__": f"{__name__}.Pair", "first": {"__type__": "tuple", "items": [1]}, "second": 2},
        ),
        (PlainTuple((1, 2)), {"__type__": f"{__name__}.PlainTuple", "items": [1, 2]}),
        ({"a": 1, 2: "b", None: 0}, {"a": 1, 2: "b", None: 0}),
        ({(1, 2): "tuple key"}, {"(1, 2)": "tuple key"}),
        # small dicts and lists of plain leaves are packed as they are, but not these
        (
            {"big": 2**64, 2**64: "big key"},
            {"big": {"__type__": "int", "value": str(2**64)}, str(2**64): "big key"},
        ),
        ({"long": "x" * (TEXT + 1)}, {"long": "x" * TEXT + "…[+1 chars]"}),
        ([2**64, "y" * (TEXT + 1)], [{"__type__": "int", "value": str(2**64)}, "y" * TEXT + "…[+1 chars]"]),
        (
            ["é" * (TEXT // 2 + 1)],
            ["é" * (TEXT // 2 + 1)],
        ),  # more bytes than MAX_STRING, but not more characters
        ([bytearray(b"ab"), True], [{"__type__": "bytearray", "value": b"ab"}, True]),
        ({"key": b"bytes", "tuple": (1,)}, {"key": b"bytes", "tuple": {"__type__": "tuple", "items": [1]}}),
        # a set's first items in its own order: never sorted, which would cost the whole set
        ({3, 1, 2}, {"__type__": "set", "items": list({3, 1, 2})}),
        (frozenset({"b", "a"}), {"__type__": "frozenset", "items": list(frozenset({"b", "a"}))}),
        (
            datetime.datetime(2024, 5, 6, 7, 8, 9),
            {"__type__": "datetime.datetime", "value": "2024-05-06T07:08:09"},
        ),
        (datetime.date(2024, 5, 6), {"__type__": "datetime.date", "value": "2024-05-06"}),
        (
            datetime.datetime(2024, 5, 6, 7, 8, tzinfo=datetime.UTC),
            {"__type__": "datetime.datetime", "value": "2024-05-06T07:08:00+00:00"},
        ),
        (
            datetime.datetime(2024, 5, 6, 7, 8, tzinfo=UserZone()),
            {"__type__": "datetime.datetime", "value": f"2024-05-06T07:08:00 ({__name__}.UserZone)"},
        ),
        (datetime.timedelta(minutes=2), {"__type__": "datetime.timedelta", "value": "0:02:00"}),
        (decimal.Decimal("1.10"), {"__type__": "decimal.Decimal", "value": "Decimal('1.10')"}),
        (uuid.UUID(int=1), {"__type__": "uuid.UUID", "value": f"UUID('{uuid.UUID(int=1)}')"}),
        (Point(1, [2]), {"__type__": f"{__name__}.Point", "x": 1, "y": [2]}),
        (
            Plain(),
            {"__type__": f"{__name__}.Plain", "name": "plain", "tags": {"__type__": "tuple", "items": ["a"]}},
        ),
        (Slotted(), {"__type__": f"{__name__}.Slotted", "left": 1}),
        (NumberedAttribute(), {"__type__": f"{__name__}.NumberedAttribute", "name": "numbered", "1": "one"}),
        (Colour.RED, {"__type__": f"{__name__}.Colour", "value": "Colour.RED"}),
        (Status.OK, {"__type__": f"{__name__}.Status", "value": "Status.OK"}),
        (Pair(1, "two"), {"__type__": f"{__name__}.Pair", "first": 1, "second": "two"}),
        (collections.OrderedDict(b=1, a=2), {"b": 1, "a": 2}),
        (ShoutingDict(k="v"), {"k": "v"}),
        (len, {"__type__": "builtin_function_or_method", "repr": "<built-in function len>"}),
        (Plain, {"__type__": "type", "repr": f"<class '{__name__}.Plain'>"}),
        (KeyError("k"), {"__type__": "KeyError", "repr": "KeyError('k')"}),
        # the class is type(value), never the `__class__` it claims
        (ClaimsToBeADate(), {"__type__": f"{__name__}.ClaimsToBeADate", "field": 1}),
        # cuts and loops, each with a visible marker
        (self_list(), [1, {"__cycle__": "list"}]),
        (self_dict(), {"name": "loop", "me": {"__cycle__": "dict"}}),
        (
            self_object(),
            {
                "__type__": f"{__name__}.Plain",
                "name": "plain",
                "tags": {"__type__": "tuple", "items": ["a"]},
                "me": {"__cycle__": f"{__name__}.Plain"},
            },
        ),
        (list(range(MORE + 5)), [*range(MORE), {"__more__": 5}]),
        ({n: n for n in range(MORE + 1)}, {**{n: n for n in range(MORE)}, "__more__": 1}),
        ("x" * (TEXT + 7), "x" * TEXT + "…[+7 chars]"),
        (
            b"y" * (serialize.MAX_BYTES + 1),
            {"__type__": "bytes", "value": b"y" * serialize.MAX_BYTES, "length": serialize.MAX_BYTES + 1},
        ),
        ([[[[[[[["deep"]]]]]]]], [[[[[[{"__deep__": "list", "length": 1}]]]]]]),
        ("lone \udc80 surrogate", "lone \\udc80 surrogate"),
    ],
    ids=repr,
)
def test_values_come_out_readable(value, expected):
    assert decoded(dump_msgpack(value)) == expected


@pytest.mark.parametrize("fresh", [False, True], ids=["with a decimal context", "without one"])
@pytest.mark.parametrize(
    "dump", [dump_msgpack, lambda value: serialize._dump(value, False)], ids=["native", "converter"]
)
@pytest.mark.parametrize(
    "text",
    ["1.10", "-0", "0E-7", "0.000001", "1E-7", "-123.456E+3", "1E+999999999", "-1E-999999999", "9" * 1200]
    + ["NaN", "-NaN12", "sNaN", "-sNaN123", "Infinity", "-Infinity"]
    # coefficients of one to four words of 19 digits, zeros inside words, the last plain forms
    + ["9" * 19, "1" + "0" * 19, "-1" + "0" * 18 + "1.5", "1234567890123456789.0123456789012345678"]
    + [
        "1" + "0" * 37 + "2",
        "7" * 57,
        "8" * 58,
        "0.0000012345678901234567890123",
        "123E-8",
        "1E+5",
        "0E+3",
        "-0.00",
    ],
    ids=lambda text: text[:12],
)
def test_a_decimal_reads_as_its_repr_in_the_default_context(text, dump, fresh):
    """In a thread without a decimal context (a fresh context) the text is made from the value's
    digits; it reads as repr() does with the default context."""
    import contextvars

    value = decimal.Decimal(text)
    shown = repr(value)
    if len(shown) > 1000:
        shown = f"{shown[:1000]}…[+{len(shown) - 1000} chars]"
    dumped = contextvars.Context().run(dump, value) if fresh else dump(value)
    assert decoded(dumped) == {"__type__": "decimal.Decimal", "value": shown}


def test_a_decimal_follows_a_decimal_context_the_thread_has():
    import contextvars

    def dump_with_small_e():
        decimal.getcontext().capitals = 0
        value = decimal.Decimal("1.5E+12")
        return [
            decoded(dump(value))["value"]
            for dump in (dump_msgpack, lambda item: serialize._dump(item, False))
        ]

    assert contextvars.Context().run(dump_with_small_e) == ["Decimal('1.5e+12')"] * 2


def test_a_decimal_is_written_without_the_threads_decimal_context():
    """repr() of a Decimal reads the thread's decimal context and creates one in a thread that has
    none; neither serialiser may."""
    value = decimal.Decimal("-1.5E+12")
    seen = []

    def dump_in_fresh_thread():
        import contextvars

        before = [var.name for var in contextvars.copy_context()]
        dumped = [dump_msgpack(value), dump_msgpack([value, {"price": value}]), serialize._dump(value, False)]
        seen.append((before, [var.name for var in contextvars.copy_context()], dumped))

    import threading

    thread = threading.Thread(target=dump_in_fresh_thread)
    thread.start()
    thread.join()
    [(before, after, dumped)] = seen
    assert after == before == []
    assert decoded(dumped[0])["value"] == decoded(dumped[2])["value"] == "Decimal('-1.5E+12')"


@pytest.mark.parametrize(
    "value", [ReprRaises(), ReprReturnsInt(), ReprExits()], ids=lambda value: type(value).__name__
)
@pytest.mark.parametrize(
    "dump", [dump_msgpack, lambda value: serialize._dump(value, False)], ids=["native", "converter"]
)
def test_the_programs_repr_is_never_run(value, dump):
    assert decoded(dump(value)) == {
        "__type__": f"{__name__}.{type(value).__name__}",
        "repr": object.__repr__(value),
    }
    assert decoded(dump([value])) == [decoded(dump(value))]


def test_a_dict_subclass_put_in_place_of_an_enum_members_dict_is_never_called():
    calls: list[tuple[object, ...]] = []

    class Spy(dict):
        def get(self, *arguments):
            calls.append(arguments)
            return super().get(*arguments)

    class Shade(enum.Enum):
        DARK = 1

    member = Shade.DARK
    member.__dict__ = Spy(member.__dict__)
    for dump in (dump_msgpack, dump_msgpack_lightweight_repr):
        assert decoded(dump([member])) == [
            {"__type__": f"{__name__}.{Shade.__qualname__}", "value": "Shade.None"}
        ]
    assert calls == []


def test_an_exception_shows_its_arguments_without_the_programs_reprs():
    argument = ReprRaises()
    value = KeyError("k", 2, argument)
    expected = {"__type__": "KeyError", "repr": f"KeyError('k', 2, {object.__repr__(argument)})"}
    assert decoded(dump_msgpack(value)) == expected == decoded(serialize._dump(value, False))


def test_the_programs_interrupts_are_not_turned_into_values(monkeypatch):
    # A Ctrl-C (or a SystemExit from a signal handler) that lands in the serialiser belongs to the
    # traced program, which the extension hands it back to.
    def interrupted(*args):
        raise SystemExit(3)

    monkeypatch.setattr(serialize._Converter, "object", interrupted)
    serialize._CLASS_INFO.pop(id(ReprExits), None)  # learnt afresh, with the patched method
    with pytest.raises(SystemExit):
        serialize._dump(ReprExits(), False)
    with pytest.raises(SystemExit):
        serialize._dump([1, ReprExits()], False)
    serialize._CLASS_INFO.pop(id(ReprExits), None)


def test_two_huge_containers_inside_one_value_stay_bounded():
    value = [[list(range(1000)) for _ in range(1000)] for _ in range(5)]
    assert len(dump_msgpack(value)) < 200_000


def test_a_shared_value_is_not_a_cycle():
    shared = [1]
    assert decoded(dump_msgpack([shared, shared])) == [[1], [1]]


class TestLightweight:
    @pytest.mark.parametrize(
        "value", [ReprRaises(), Plain(), Point(1, []), datetime.date(2024, 1, 1), Pair(1, 2), len]
    )
    def test_objects_are_type_and_identity(self, value):
        assert decoded(dump_msgpack_lightweight_repr(value)) == {
            "__type__": serialize._type_name(type(value)),
            "id": f"{id(value):#x}",
        }

    def test_no_user_code_runs(self):
        calls = []

        class Watched:
            def __repr__(self):
                calls.append("repr")
                return "w"

            def __getattribute__(self, name):
                calls.append(name)
                return object.__getattribute__(self, name)

        class WatchedMeta(type):
            def __getattr__(cls, name):
                calls.append(f"class {name}")
                raise AttributeError(name)

        class WatchedClass(metaclass=WatchedMeta):
            pass

        watched = Watched()
        result = decoded(dump_msgpack_lightweight_repr({"w": [watched], Watched(): 1, "c": WatchedClass()}))
        assert calls == []
        assert result["w"][0]["__type__"].endswith("Watched")

    @pytest.mark.parametrize("value", [None, 3, "s", [1, (2,)], {"a": {1, 2}}, Colour.RED, self_list()])
    def test_plain_values_match_the_full_serialiser(self, value):
        assert dump_msgpack_lightweight_repr(value) == dump_msgpack(value)


class TestClassesMetBefore:
    """What is learnt about a class on first sight is kept for that class object alone."""

    @staticmethod
    def slotted_class(slot):
        cls = type("Dynamic", (), {"__slots__": (slot,)})
        value = cls()
        setattr(value, slot, slot.upper())
        return value

    def test_a_new_class_with_the_same_name_is_learnt_afresh(self):
        # Made and freed one after another, so that a new class may well reuse an old one's address.
        for slot in ("first", "second", "third", "first"):
            assert decoded(dump_msgpack(self.slotted_class(slot))) == {
                "__type__": f"{__name__}.Dynamic",
                slot: slot.upper(),
            }
            gc.collect()

    def test_a_class_is_not_kept_alive(self):
        value = self.slotted_class("only")
        dump_msgpack(value)
        dump_msgpack_lightweight_repr(value)
        class_ref = weakref.ref(type(value))
        del value
        gc.collect()
        assert class_ref() is None

    def test_a_class_met_in_lightweight_mode_is_still_opened_up_later(self):
        fresh = type("Fresh", (Point,), {})
        assert decoded(dump_msgpack_lightweight_repr(fresh(1, [2])))["__type__"] == f"{__name__}.Fresh"
        assert decoded(dump_msgpack(fresh(1, [2]))) == {"__type__": f"{__name__}.Fresh", "x": 1, "y": [2]}


def test_the_packer_is_not_left_broken_by_a_failure(monkeypatch):
    monkeypatch.setattr(serialize, "_convert", lambda value, lightweight: object())  # unpackable
    # The converter's own path (the native dumpers write tuples themselves).
    result = decoded(serialize._dump((5,), False))
    assert result == {"__type__": "tuple", "repr": "(5,)"}
    monkeypatch.undo()
    assert decoded(serialize._dump((1, [2]), False)) == {"__type__": "tuple", "items": [1, [2]]}


_leaves = (
    st.none()
    | st.booleans()
    | st.integers()
    | st.floats()
    | st.text()
    | st.binary()
    | st.datetimes()
    | st.decimals()
)
_values = st.recursive(
    _leaves,
    lambda inner: (
        st.lists(inner)
        | st.tuples(inner, inner)
        | st.dictionaries(st.text() | st.integers() | st.tuples(st.integers()), inner)
        | st.frozensets(st.integers() | st.text())
    ),
    max_leaves=60,
)


@settings(max_examples=80, deadline=None)
@given(_values)
def test_any_value_gives_one_decodable_messagepack_value(value):
    for dump in (dump_msgpack, dump_msgpack_lightweight_repr):
        unpacker = msgpack.Unpacker(raw=False, strict_map_key=False)
        unpacker.feed(dump(value))
        assert len(list(unpacker)) == 1


class Link:
    def __init__(self, name: str, next_link: Link | None = None) -> None:
        self.name = name
        self.next = next_link


def test_objects_inside_an_opened_object_are_shown_by_identity():
    # A linked structure must not be serialised whole on every event.
    third = Link("c")
    second = Link("b", third)
    value = decoded(dump_msgpack(Link("a", second)))
    assert value["name"] == "a"
    assert value["next"] == {"__type__": f"{__name__}.Link", "id": f"{id(second):#x}"}
    # Objects held by a local's containers are opened: only objects inside objects are named.
    local = decoded(dump_msgpack({"links": [second], "node": second}))
    assert [link["name"] for link in local["links"]] == ["b"]
    assert local["node"]["name"] == "b"
    assert local["node"]["next"]["id"] == f"{id(third):#x}"


class Holder:
    def __init__(self, **fields: object) -> None:
        self.__dict__.update(fields)


def _locals_cases() -> list[dict[str, object]]:
    child = Holder(name="child")
    looped = Holder(name="loop")
    looped.me = looped
    return [
        {"self": Holder(x=1, y="two", z=None, w=2.5, flag=True), "n": 3},
        {"self": Holder(left=child, right=None, key=4), "key": 4},
        {"self": looped},
        {"self": Holder(point=Point(1, [2]))},
        {"self": Holder(text="x" * 1001)},
        {"self": Holder(big=1 << 70)},
        {"self": Holder(items=[1, 2])},
        {"self": Holder(), "other": Holder(a=1)},
        {"self": Slotted(), "colour": Colour.RED},
    ]


@pytest.mark.parametrize("value", _locals_cases())
def test_locals_shortcut_writes_what_the_converter_writes(value):
    from quor import serialize

    dump_msgpack(value)  # meet every class once, as a traced program does
    assert dump_msgpack(value) == serialize._packer.pack(serialize._convert(value, False))


class TestNativeFastPath:
    """The native dumpers write the common values themselves; whatever they write must be exactly
    what the Python converter writes, and everything else must reach the converter."""

    @staticmethod
    def dumper(lightweight: bool):
        from quor import _serialize

        handed_over: list[object] = []

        def fallback(value):
            handed_over.append(value)
            return serialize._dump(value, lightweight)

        facts = serialize._lightweight_facts if lightweight else serialize._object_facts
        leaf = serialize._leaf_lightweight if lightweight else serialize._leaf_full
        dumper = _serialize.Dumper(
            fallback,
            facts,
            lightweight=lightweight,
            leaf=leaf,
            **serialize._NATIVE_RULES,
        )
        return dumper, handed_over

    @staticmethod
    def cases() -> list[tuple[str, object, str]]:
        """(name, value, which dumpers write it natively: "both", "full", "light" or "none")"""
        child = Holder(name="child")
        looped = Holder(name="loop")
        looped.me = looped
        vec = Slotted()
        nested = [1]
        for _ in range(6):
            nested = [nested]
        self_containing = [1]
        self_containing.append(self_containing)
        moved_to_end = collections.OrderedDict(a=1, b=2, c=3)
        moved_to_end.move_to_end("a")  # its own order is no longer its dict's
        counter_holding_itself = collections.Counter(a=1)
        counter_holding_itself["me"] = counter_holding_itself
        nameless_module = types.ModuleType("nameless")
        del nameless_module.__name__
        oddly_named_module = types.ModuleType('it\'s "odd"\n' + "é" * 1000)
        oddly_named = types.FunctionType(self_list.__code__, {})
        oddly_named.__qualname__ = "é" * 1200
        oddly_named_method = oddly_named.__get__(Holder())
        # Methods whose text is near the cut: 1,000 characters with the receiver's, then one more.
        near_cut = types.FunctionType(self_list.__code__, {})
        receiver = type("Réceiver", (), {"__module__": "fixture"})()
        receiver_text = len(object.__repr__(receiver))
        near_cut.__qualname__ = "é" * (1000 - len("<bound method  of >") - receiver_text)
        longer = types.FunctionType(self_list.__code__, {})
        longer.__qualname__ = near_cut.__qualname__ + "e"
        in_builtins = type("InBuiltins", (), {"__module__": "builtins"})()
        # Classes shown by type's repr: the usual, and the ones whose text comes another way.
        long_named = type("L" * (1000 - len("<class 'fixture.'>")), (), {"__module__": "fixture"})
        classes = [
            type("Ünïcode", (), {"__module__": "fixtüre"}),
            type(in_builtins),
            type("OddModule", (), {"__module__": 5}),
            type("Meta", (type,), {"__module__": "fixture"})("Made", (), {"__module__": "fixture"}),
            long_named,
            type(long_named.__name__ + "L", (), {"__module__": "fixture"}),
            int,
        ]
        deep_counter = collections.Counter(a=1)
        for _ in range(6):
            deep_counter = [deep_counter]
        return [
            ("none", None, "both"),
            ("bools", [True, False], "both"),
            ("int edges", [0, 127, 128, 255, 256, 65535, 65536, 2**32 - 1, 2**32, 2**63, 2**64 - 1], "both"),
            (
                "negative edges",
                [-1, -32, -33, -128, -129, -32768, -32769, -(2**31), -(2**31) - 1, -(2**63)],
                "both",
            ),
            ("int above 64 bits", 2**64, "both"),
            ("int below -2**63", [-(2**63) - 1], "both"),
            ("int of 1001 digits", 10**1000, "both"),
            ("int beyond the digit limit", 10**5000, "none"),
            ("int key above 64 bits", {2**64: 1}, "none"),
            ("floats", [0.5, -0.0, float("inf"), 1e300], "both"),
            ("text at the limit", "é" * 1000, "both"),
            ("text over the limit", "x" * 1001, "both"),
            ("lone surrogate", "a\ud800b", "none"),
            ("str lengths", ["", "x" * 31, "x" * 32, "x" * 255, "x" * 256], "both"),
            ("list of 100", list(range(100)), "both"),
            ("list of 101", list(range(101)), "both"),
            ("tuple of 300", tuple(range(300)), "both"),
            ("list over 1000 bytes", ["x" * 200] * 6, "both"),
            ("nested containers", [1, (2, [3, {"a": (4,)}])], "both"),
            ("nested six deep", nested, "both"),
            ("list holding itself", self_containing, "both"),
            ("over 2000 values", [[0] * 100] * 25, "both"),
            ("over 2000 values in objects", [Holder(items=list(range(100))) for _ in range(25)], "both"),
            ("list of objects", [child, looped], "both"),
            ("non-str keys", {1: "a", None: 2, 2.5: True, False: 0}, "both"),
            ("non-str keys over 1000 bytes", {i: "x" * 20 for i in range(50)}, "both"),
            ("bytes key", {b"k": 1}, "none"),
            ("bytes", [b"", b"x" * 255, b"x" * 256, b"x" * 257, b"x" * 70000], "both"),
            ("bytearray", bytearray(b"x"), "both"),
            (
                "values of their own form inside containers",
                [
                    Colour.RED,
                    bytearray(b"y" * 300),
                    datetime.date(2024, 1, 2),
                    decimal.Decimal("1.5"),
                    len.__self__,
                ],
                "both",
            ),
            (
                "values of their own form inside an object",
                Holder(when=datetime.datetime(2024, 1, 2, 3, 4), colour=Colour.RED, error=KeyError("k")),
                "both",
            ),
            ("tuple key", {(1,): 1}, "none"),
            ("names over 1000 bytes", {f"n{i}": "x" * 20 for i in range(50)}, "both"),
            ("16 names", {f"k{i}": i for i in range(16)}, "both"),
            ("dict of 101", {f"k{i}": i for i in range(101)}, "both"),
            ("dict of 101 naming __more__", {"__more__": 0, **{f"k{i}": i for i in range(100)}}, "none"),
            ("method locals", {"self": Holder(x=1, y="two", z=None, w=2.5, flag=True), "n": 3}, "both"),
            ("object fields", {"self": Holder(left=child, right=None, key=4), "key": 4}, "both"),
            ("self reference", {"self": looped}, "both"),
            ("slots", {"self": vec}, "both"),
            ("dataclass", {"p": Point(1, 2)}, "both"),
            ("dataclass with a list", {"p": Point(1, [2, child])}, "both"),
            (
                "object holding containers",
                {"self": Holder(items=[1, child, looped], pair=(looped,), d={"k": child})},
                "both",
            ),
            ("object holding itself in a list", {"self": Holder(items=[looped])}, "both"),
            ("empty object", {"self": Holder()}, "both"),
            ("empty objects of odd classes", [Ünïcode(), TextModule()], "both"),
            ("empty object with a repr over the limit", LongName(), "light"),
            ("code and classes", {"f": len, "g": self_list, "cls": Holder}, "both"),
            ("classes named in odd ways", classes, "both"),
            ("generator expression locals", {".0": iter([1, 2]), "item": Holder(a=1)}, "both"),
            ("generator and code", {".0": (n for n in ()), "code": self_list.__code__}, "both"),
            (
                "containers inside an object",
                Holder(items=list(range(10)), names={"a": 1, "b": 2, "c": 3, "d": 4}, tags={1, 2, 3, 4}),
                "both",
            ),
            (
                "containers at the limit inside an object",
                Holder(items=[1, 2, 3], nested=[[1, 2, 3, 4]]),
                "both",
            ),
            ("object with a __type__ field", {"self": Holder(__type__="mine")}, "light"),
            ("object with a long text", {"self": Holder(text="x" * 1001)}, "both"),
            ("object with 101 fields", Holder(**{f"f{i}": i for i in range(101)}), "both"),
            (
                "object with 101 fields naming __more__",
                Holder(__more__=1, **{f"f{i}": i for i in range(100)}),
                "light",
            ),
            ("slot shadowed by a property", {"self": ShadowedSlot()}, "both"),
            ("list of 400 objects", [Holder(a=i) for i in range(400)], "both"),
            ("object with its own repr and no fields", {"self": ReprRaises()}, "both"),
            ("object keyed by int", {1: Holder(a=1)}, "both"),
            ("enum member", {"colour": Colour.RED}, "both"),
            ("module", {"m": gc}, "both"),
            ("modules with odd names", [nameless_module, oddly_named_module], "both"),
            ("bound methods", [Holder().__init__, self_list.__get__(7), "".join, oddly_named_method], "both"),
            (
                "bound methods near the cut",
                [near_cut.__get__(receiver), longer.__get__(receiver), near_cut.__get__(in_builtins)],
                "both",
            ),
            ("returned object", Holder(a=1, b=child), "both"),
            ("returned self reference", looped, "both"),
            ("tuple", (1, 2), "both"),
            ("tuples of every size", [(), (1,), tuple(range(101)), ((1, [2]),), {"t": (None,)}], "both"),
            ("tuple holding a list holding itself", (self_containing,), "both"),
            ("tuple subclass", PlainTuple((1, 2)), "both"),
            ("set", {1, 2}, "both"),
            ("sets of every size", [set(range(101)), frozenset("abc"), set(), {(1, 2)}], "both"),
            ("set of 101", set(range(101)), "both"),
            ("set holding objects", {child, looped}, "both"),
            ("dict subclass", ShoutingDict(a=1), "both"),
            (
                "container subclasses",
                [
                    collections.Counter("abracadabra"),
                    moved_to_end,
                    collections.defaultdict(list, a=[1]),
                    LoudList([1, [2]]),
                    LoudSet({3}),
                    LoudFrozenSet({4, 5}),
                    PlainTuple(range(150)),
                    ShoutingDict({i: i for i in range(101)}),
                ],
                "both",
            ),
            ("dict subclass holding itself", counter_holding_itself, "both"),
            (
                "str and float subclasses",
                [LoudStr("abc"), LoudStr("é" * 1500), LoudFloat(-0.0), LoudFloat("nan"), LoudFloat("-inf")],
                "both",
            ),
            ("str subclass with a lone surrogate", LoudStr("\udfff"), "none"),
            ("dict subclass inside an object", Holder(counts=collections.Counter("aabbbcddd")), "both"),
            ("dict subclass too deep", deep_counter, "both"),
            (
                "texts over the limit",
                [
                    "é" * 5000,
                    "\U0001f600" * 1001,
                    "x" * 100_000,
                    "a" * 999 + "é" * 2,
                    "x" * 1000 + "\U0001f600",
                ],
                "both",
            ),
            ("text over the limit with a lone surrogate", "\ud800" * 1001, "none"),
            ("key over the limit", {"k" * 1001: 1}, "none"),
            ("two keys cut alike", {"k" * 1000 + "a": 1, "k" * 1000 + "b": 2}, "none"),
            (
                "decimals",
                [
                    decimal.Decimal("1.5"),
                    decimal.Decimal("-0"),
                    decimal.Decimal("NaN"),
                    decimal.Decimal("-sNaN123"),
                    decimal.Decimal("Infinity"),
                    decimal.Decimal("-Infinity"),
                    decimal.Decimal("1E+999999999"),
                    decimal.Decimal("-1E-999999999"),
                    decimal.Decimal("9" * 1200),
                ],
                "both",
            ),
            ("decimal subclass with its own repr", LoudDecimal("2.5"), "both"),
            (
                "complex numbers",
                [complex(1, -0.0), complex(float("nan"), float("inf")), -0j, complex(1e308, -1e-308)],
                "both",
            ),
            ("ranges", [range(3), range(-5, 10**30, 7), range(0), range(10**400)], "both"),
            (
                "fractions",
                [
                    fractions.Fraction(1, 3),
                    fractions.Fraction(-7, 2),
                    fractions.Fraction(0),
                    fractions.Fraction(2**64 + 1, 3**50),
                    fractions.Fraction(10**1200, 7),
                ],
                "both",
            ),
            ("fraction subclass with its own repr", LoudFraction(1, 3), "both"),
            ("int enum", Status.OK, "both"),
        ]

    @pytest.mark.parametrize("lightweight", [False, True], ids=["full", "lightweight"])
    def test_writes_what_the_converter_writes(self, lightweight):
        dump, handed_over = self.dumper(lightweight)
        for name, value, native in self.cases():
            dump(value)  # meet every class once, as a traced program does
            handed_over.clear()
            assert dump(value) == serialize._dump(value, lightweight), name
            assert (handed_over == []) == (
                native == "both" or native == ("light" if lightweight else "full")
            ), name

    def test_runs_none_of_the_program_s_methods(self):
        RAN.clear()
        for lightweight in (False, True):
            dump, _ = self.dumper(lightweight)
            for _, value, _ in self.cases():
                dump(value)
                serialize._dump(value, lightweight)
        assert RAN == []

    @pytest.mark.parametrize("lightweight", [False, True], ids=["full", "lightweight"])
    @pytest.mark.parametrize(
        "make",
        [
            pytest.param(lambda: type("Fresh", (), {}), id="object"),
            pytest.param(lambda: type("Fresh", (), {"__slots__": ("a",)}), id="slotted"),
            pytest.param(lambda: dataclasses.make_dataclass("Fresh", ["a"]), id="dataclass"),
            pytest.param(lambda: type("Fresh", (dict,), {}), id="dict subclass"),
            pytest.param(lambda: type("Fresh", (decimal.Decimal,), {}), id="Decimal subclass"),
        ],
    )
    def test_a_class_met_for_the_first_time_is_written_natively(self, make, lightweight):
        cls = make()
        value = cls.__new__(cls) if not issubclass(cls, decimal.Decimal) else cls("1.5")
        if not issubclass(cls, (dict, decimal.Decimal)):
            value.a = 1
        dump, handed_over = self.dumper(lightweight)
        locals_ = {"self": value, "other": cls.__new__(cls)}
        assert dump(locals_) == serialize._dump(locals_, lightweight)
        assert handed_over == []

    @staticmethod
    def class_shapes() -> list[tuple[str, object, str]]:
        """(name, a value of a class never met, which dumpers settle the class alone: "both",
        "light" or "none")"""

        def fresh(namespace: dict[str, object], bases: tuple[type, ...] = (), name: str = "Fresh"):
            cls = type(name, bases, {"__module__": "fixture", **namespace})
            return cls

        def filled(cls: type, **fields: object) -> object:
            value = cls.__new__(cls)
            for name, item in fields.items():
                object.__setattr__(value, name, item)
            return value

        @dataclasses.dataclass
        class FreshDataclass:
            a: int
            shared: typing.ClassVar[int] = 5
            later: dataclasses.InitVar[int] = 0

        base = fresh({"__slots__": ("__secret", "shown")}, name="__Base")
        derived = fresh({"__slots__": "extra"}, (base,))
        slots_changed = fresh({"__slots__": ("a",)})
        slots_changed.__slots__ = 5  # what the class says now, not what made its slots
        slots_removed = fresh({"__slots__": ("a",)})
        del slots_removed.__slots__
        named = collections.namedtuple("Named", "a b")

        class Meta(type):
            def __eq__(cls, other):
                RAN.append("Meta.__eq__")
                return False

            __hash__ = type.__hash__

        return [
            ("plain", filled(fresh({}), a=1, b=[2]), "both"),
            ("slots, private names mangled", filled(base, _Base__secret=1, shown=2), "both"),
            ("slots over two classes", filled(derived, _Base__secret=1, extra=3), "both"),
            (
                "slots with __dict__ and __weakref__",
                filled(fresh({"__slots__": ["a", "__dict__", "__weakref__"]}), a=1, b=2),
                "both",
            ),
            ("named after underscores", filled(fresh({"__slots__": ("__x",)}, name="___"), __x=1), "both"),
            ("in builtins", filled(fresh({"__module__": "builtins"}), a=1), "both"),
            ("a metaclass of its own", filled(Meta("Fresh", (), {"__module__": "fixture"}), a=1), "both"),
            ("a __module__ not a text", filled(fresh({"__module__": 5}), a=1), "none"),
            ("no __slots__ names as texts", filled(fresh({"__slots__": {"a": "doc"}}), a=1), "light"),
            (
                "the same slot twice",
                filled(fresh({"__slots__": ("a",)}, (fresh({"__slots__": ("a",)}),)), a=1),
                "light",
            ),
            (
                "dataclass",
                dataclasses.make_dataclass("Fresh", ["a", ("b", int, dataclasses.field(default=2))])(1),
                "both",
            ),
            ("dataclass with class variables", FreshDataclass(1), "both"),
            (
                "dataclass subclass",
                dataclasses.make_dataclass("Fresh", ["c"], bases=(Point,))(1, 2, 3),
                "both",
            ),
            ("exception", fresh({}, (KeyError,))("k", 2), "both"),
            (
                "exception dataclass",
                dataclasses.make_dataclass("Fresh", ["a"], bases=(Exception,))(1),
                "both",
            ),
            ("a metaclass", fresh({}, (type,))("Made", (), {}), "both"),
            ("enum", enum.Enum("Fresh", "A B").B, "none"),
            ("int subclass", fresh({}, (int,))(3), "none"),
            ("named tuple", collections.namedtuple("Fresh", "a")(1), "none"),
            ("named tuple subclass", fresh({}, (named,))(1, [2]), "none"),
            ("empty __slots__", fresh({"__slots__": ()})(), "both"),
            ("__slots__ no longer a sequence", filled(slots_changed, a=1), "light"),
            ("__slots__ removed from the class", filled(slots_removed, a=1), "both"),
            ("uuid subclass", fresh({}, (uuid.UUID,))(int=5), "none"),
            ("date subclass", fresh({}, (datetime.date,))(2024, 1, 2), "none"),
            ("a C type", iter(range(3)), "both"),
            ("dict subclass", fresh({}, (collections.Counter,))(a=2), "both"),
            ("tuple subclass with fields", fresh({"_fields": 3}, (tuple,))((1, 2)), "none"),
            ("list subclass dataclass", dataclasses.make_dataclass("Fresh", ["a"], bases=(list,))(1), "both"),
            ("str subclass", fresh({}, (str,))("é" * 1200), "both"),
            ("float subclass", fresh({}, (float,))(-0.0), "both"),
            ("str and enum", enum.StrEnum("Fresh", "A B").A, "none"),
            ("a C type of a module", itertools.count(5), "both"),
        ]

    @pytest.mark.parametrize("lightweight", [False, True], ids=["full", "lightweight"])
    def test_a_plain_class_is_settled_natively_as_the_converter_settles_it(self, lightweight):
        from quor import _serialize

        RAN.clear()
        facts = serialize._lightweight_facts if lightweight else serialize._object_facts
        asked: list[type] = []
        for name, value, native in self.class_shapes():
            asked.clear()
            dump = _serialize.Dumper(
                lambda value: serialize._dump(value, lightweight),
                lambda cls: asked.append(cls) or facts(cls),
                lightweight=lightweight,
                **serialize._NATIVE_RULES,
            )
            written = dump({"self": value, "items": [value]})
            assert written == serialize._dump({"self": value, "items": [value]}, lightweight), name
            assert (type(value) not in asked) == (native in ("both", "light" if lightweight else "full")), (
                name
            )
        assert RAN == []

    @pytest.mark.parametrize("lightweight", [False, True], ids=["full", "lightweight"])
    @pytest.mark.parametrize("opened_first", [False, True], ids=["inside an object first", "opened first"])
    def test_a_class_is_settled_alike_wherever_its_first_value_stands(self, lightweight, opened_first):
        """A value inside an opened object is named by type and identity, and opened when it stands
        alone: whichever comes first settles its class for both."""
        RAN.clear()
        for name, value, _ in self.class_shapes():
            dump, _ = self.dumper(lightweight)
            inside = Holder(item=value, items=[value])
            for shown in (value, inside) if opened_first else (inside, value):
                assert dump(shown) == serialize._dump(shown, lightweight), name
        assert RAN == []

    def test_a_class_settled_beforehand_is_not_asked_about_at_its_first_value(self):
        from quor import _serialize

        asked: list[type] = []
        dump = _serialize.Dumper(
            lambda value: serialize._dump(value, False),
            lambda cls: asked.append(cls) or serialize._object_facts(cls),
            **serialize._NATIVE_RULES,
        )
        cls = type("Fresh", (collections.deque,), {})  # a class the converter is asked about
        dump.settle(cls)
        assert asked == [cls]
        value = cls([1, 2])
        assert dump([value]) == serialize._dump([value], False)
        assert asked == [cls]
        with pytest.raises(TypeError):
            dump.settle(value)

    @pytest.mark.parametrize(
        "value",
        [
            pytest.param(decimal.Decimal("-1.50E+7"), id="Decimal"),
            pytest.param(complex(-0.0, float("inf")), id="complex"),
            pytest.param(range(1, 10**20, 3), id="range"),
            pytest.param(fractions.Fraction(-(10**30), 7), id="Fraction"),
            pytest.param(fractions.Fraction(10**1500, 3), id="Fraction over the limit"),
            pytest.param("é" * 1500, id="text over the limit"),
            pytest.param(gc, id="module"),
            pytest.param(Holder().__init__, id="bound method"),
            pytest.param(ReprRaises().__repr__, id="bound method of a class with its own repr"),
            pytest.param(LoudStr("é" * 1500), id="str subclass"),
            pytest.param(LoudFloat(2.5), id="float subclass"),
        ],
    )
    def test_text_forms_are_written_without_the_converter(self, value):
        from quor import _serialize

        asked: list[object] = []

        def ask(function):
            return lambda argument: asked.append(argument) or function(argument)

        dump = _serialize.Dumper(
            ask(serialize._dump_full), serialize._object_facts, leaf=ask(serialize._leaf_full)
        )
        dump(value)  # the class met
        asked.clear()
        assert dump({"value": value}) == serialize._dump({"value": value}, False)
        assert asked == []

    def test_a_fraction_is_written_by_the_class_s_repr_of_the_moment(self, monkeypatch):
        value = fractions.Fraction(2, 3)
        dump, handed_over = self.dumper(False)
        dump(value)
        monkeypatch.setattr(fractions.Fraction, "__repr__", lambda self: "replaced")
        assert decoded(dump([value]))[0]["value"] == "replaced"
        assert dump([value]) == serialize._dump([value], False)
        monkeypatch.undo()
        assert decoded(dump([value]))[0]["value"] == "Fraction(2, 3)"
        assert handed_over == []

    def test_a_dataclass_field_is_read_from_the_instance_not_a_class_property(self):
        @dataclasses.dataclass
        class Lazy:
            a: int

        value = Lazy(1)
        dump, _ = self.dumper(False)
        dump(value)
        runs: list[str] = []
        Lazy.a = property(lambda self: runs.append("query"))
        expected = {"__type__": serialize._type_name(Lazy), "a": 1}
        assert decoded(dump(value)) == expected
        assert decoded(serialize._dump(value, False)) == expected
        assert runs == []

    @pytest.mark.parametrize(
        "change",
        ["property on the class", "property on a subclass's base", "slot replaced by a plain value"],
    )
    def test_a_slotted_class_changed_after_first_sight_is_read_afresh(self, change):
        # Where a slot sits is remembered per class; a class changed afterwards must not be read
        # from the remembered places.
        class Base:
            __slots__ = ("a", "b")

        class Point(Base):
            __slots__ = ("c",)

        value = Point()
        value.a, value.b, value.c = 1, 2, 3
        dump, _ = self.dumper(False)
        assert dump(value) == serialize._dump(value, False)
        runs: list[str] = []
        if change == "property on the class":
            Point.c = property(lambda self: runs.append("query"))
        elif change == "property on a subclass's base":
            Base.a = property(lambda self: runs.append("query"))
        else:
            Base.b = 7
        assert dump(value) == serialize._dump(value, False)
        assert runs == []

    @staticmethod
    def long_shapes() -> list[tuple[str, object]]:
        """Values whose containers are long and whose objects' fields are of classes met together."""

        def deep(name: str, depth: int) -> type:
            cls: type = object
            for level in range(depth):
                cls = type(f"{name}{level}", (cls,), {f"m{i}": i for i in range(20)})
            return cls

        Outer, Inner, Slotted = (
            deep("Outer", 4),
            deep("Inner", 5),
            type("Slotted", (deep("Base", 3),), {"__slots__": ("a", "b")}),
        )
        inner, slotted = Inner(), Slotted()
        inner.x, slotted.a = 1, "a"
        outer = Outer()
        outer.__dict__.update(
            inner=inner, slotted=slotted, cls=Inner, point=Point(1, [2]), items=[inner] * 20
        )
        return [
            ("responses", [(200 + i % 2, "x" * (40 + 37 * i) + str(i)) for i in range(100)]),
            ("non-ASCII texts", tuple(f"é{i}" * (i + 1) for i in range(20))),
            ("cut texts", ["y" * 1001] * 16 + ["z" * 1000]),
            ("long tuples", [(i, "t", None, 1.5, [i], "u" * 70) for i in range(16)]),
            ("objects", [outer, inner, slotted] * 6),
            ("fifteen", [(i, "v" * 100) for i in range(15)]),
            ("object of new classes", outer),
        ]

    @pytest.mark.parametrize("lightweight", [False, True], ids=["full", "lightweight"])
    def test_long_values_and_new_classes_are_written_as_the_converter_writes_them(self, lightweight):
        for name, value in self.long_shapes():
            dump, handed_over = self.dumper(lightweight)  # every class met for the first time
            assert dump(value) == serialize._dump(value, lightweight), name
            assert handed_over == [], name
            assert dump(value) == serialize._dump(value, lightweight), name

    def test_each_call_returns_its_own_value_whatever_the_calls_around_it(self):
        """A dumper writes into a buffer it keeps between calls: a call gives its value alone after a
        larger one, after one past what the buffer keeps, and when the converter's code calls the
        same dumper while a call is writing."""
        from quor import _serialize

        big = [["w" * 1000] * 100 for _ in range(4)]  # 400 KB written
        inner = {"inner": list(range(40)), "text": "i" * 500}
        nested: list[bytes] = []

        def fallback(value):
            nested.append(dump(inner))
            return serialize._dump(value, False)

        dump = _serialize.Dumper(fallback, serialize._object_facts, **serialize._NATIVE_RULES)
        handed_over = {"a" * 900: 1, (1, 2): "a key the converter writes"}
        # The buffer has room for 32 KiB from the start: a record filling it exactly, then one
        # byte longer.
        filling = ["w" * 1000] * 32 + ["x" * 666]
        past = [*filling[:-1], "x" * 667]
        assert [len(serialize._dump(value, False)) for value in (filling, past)] == [32768, 32769]
        values = (
            filling,
            past,
            filling,
            big,
            1,
            [[1] * 100, "s" * 700],
            {},
            handed_over,
            "after",
            handed_over,
            big,
        )
        for value in (*values, None):
            nested.clear()
            assert dump(value) == serialize._dump(value, False), value
            expected_nested = [serialize._dump(inner, False)] if value is handed_over else []
            assert nested == expected_nested

    def test_the_installed_dumpers_are_native(self):
        from quor import _serialize

        assert isinstance(dump_msgpack, _serialize.Dumper) and not dump_msgpack.lightweight
        assert (
            isinstance(dump_msgpack_lightweight_repr, _serialize.Dumper)
            and dump_msgpack_lightweight_repr.lightweight
        )
        with pytest.raises(TypeError):
            dump_msgpack(1, 2)


_native_leaves = (
    st.none()
    | st.booleans()
    | st.integers(min_value=-(2**64), max_value=2**64)
    | st.floats()
    | st.text(max_size=40)
    | st.sampled_from(["x" * 1000, "x" * 1001])
    | st.binary(max_size=300)
)


def _holder(fields: dict[str, object], loop: bool) -> Holder:
    value = Holder(**fields)
    if loop:
        value.me = value
    return value


# Values around the fast path's limits: leaves, containers and objects nested in one another.
_native_values = st.recursive(
    _native_leaves,
    lambda inner: (
        st.lists(inner, max_size=102)
        | st.tuples(inner, inner)
        | st.dictionaries(_native_leaves | st.text(max_size=3), inner, max_size=102)
        | st.builds(
            _holder,
            st.dictionaries(st.sampled_from(["x", "y", "z", "__type__"]), inner, max_size=3),
            st.booleans(),
        )
    ),
    max_leaves=300,
)


@settings(max_examples=300, deadline=None)
@given(_native_values, st.booleans())
def test_native_dumpers_match_the_converter(value, lightweight):
    dump = dump_msgpack_lightweight_repr if lightweight else dump_msgpack
    dump(value)  # classes are settled on first sight
    assert dump(value) == serialize._dump(value, lightweight)


def test_native_dumpers_stay_exact_while_threads_make_and_drop_classes():
    """Classes come and go (a freed class's address is reused by the next one) while other threads
    dump values: every dump still writes what the converter writes for that value."""
    import sys
    import threading

    failures: list[str] = []
    old_interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)  # hand the interpreter lock around as often as possible

    def work(seed: int) -> None:
        for round_number in range(300):
            cls = type(f"Made{seed}", (), {})
            value = cls()
            value.n = round_number
            value.peer = Holder(a=seed)
            locals_like = {"self": value, "i": round_number, "items": [value.peer, round_number]}
            for dump, lightweight in ((dump_msgpack, False), (dump_msgpack_lightweight_repr, True)):
                dump(locals_like)
                if dump(locals_like) != serialize._dump(locals_like, lightweight):
                    failures.append(f"{seed}/{round_number}/{lightweight}")
            del cls, value, locals_like
            if round_number % 50 == 0:
                gc.collect()

    try:
        threads = [threading.Thread(target=work, args=(seed,)) for seed in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        sys.setswitchinterval(old_interval)
    assert failures == []


def test_the_native_class_cache_sheds_freed_classes():
    from quor import _serialize

    dump = _serialize.Dumper(lambda value: serialize._dump(value, False), serialize._object_facts)
    classes = [type(f"Many{i}", (), {}) for i in range(4200)]
    for cls in classes:
        value = cls()
        value.x = 1
        dump(value)
        dump(value)  # the class is settled by now, so the dumper keeps what it learnt
    last = classes[-1]()
    last.x = 2
    del classes
    gc.collect()
    fresh = type("Fresh", (), {})()
    fresh.y = 3
    for value in (fresh, last):
        dump(value)
        assert dump(value) == serialize._dump(value, False)
    # The classes met next take the places of the entries dropped.
    for i in range(50):
        value = type(f"Later{i}", (), {"__slots__": ("a",)})()
        value.a = [i]
        dump(value)
        assert dump(value) == serialize._dump(value, False)


@pytest.mark.parametrize(
    ("facts", "expected"),
    [
        pytest.param(serialize._object_facts, ("fields", ("x", "y")), id="full"),
        pytest.param(serialize._lightweight_facts, ("identity", None), id="lightweight"),
    ],
)
def test_class_facts_name_the_positions_the_native_path_reads(facts, expected):
    dump_msgpack(Point(1, [2]))  # the converter settles the class
    answer = facts(Point)
    assert type(answer) is serialize.ClassFacts and len(answer) == 5
    assert (answer.how, answer.name, answer.fields, answer.slots, answer.has_dict) == tuple(answer)
    assert (answer.how, answer.fields) == expected
    assert answer.name.endswith("Point")


class InPlace:
    """Attributes kept in the instance until something asks for its `__dict__`."""

    def __init__(self, number: int) -> None:
        self.number = number
        self.items = [Plain(), Plain(), Plain(), Plain()] if number % 2 else []
        self.label = f"order {number}" * (1 + number % 3)
        self.pair = (number, str(number), Plain())


class DictSlot:
    __slots__ = ("kept", "__dict__")

    def __init__(self, number: int) -> None:
        self.kept = [number] * 5
        self.extra = str(number)


class PartlySet:
    __slots__ = ("first", "second", "third")

    def __init__(self, number: int) -> None:
        self.first = number * 10**20
        if number % 2:
            self.second = [Plain()] * number


class OddDict(dict):
    pass


def _many_fields(number: int) -> Holder:
    return Holder(
        **{
            f"f{i}": value
            for i, value in enumerate([number, [], [Plain()] * 5, (1, "two", Plain()), "x" * 2000])
        },
        **{f"g{i}": [i] * i for i in range(number % 4, 10)},
    )


def _mixed_classes(number: int) -> object:
    makers = (InPlace, PartlySet, DictSlot, lambda n: Point(n, []))
    return makers[number % len(makers)](number)


def _asked_for_dict(number: int) -> InPlace:
    value = InPlace(number)
    vars(value)  # the instance's dict is made
    return value


def _replaced_dict(number: int) -> Plain:
    value = Plain()
    value.__dict__ = OddDict(n=number, more=[number] * 4) if number % 2 else {"n": number}
    return value


def _changed_slotted_class(number: int) -> PartlySet:
    value = PartlySet(number)
    if number == 7:
        PartlySet.extra = "the class changes while its values are being made"
    return value


class Bare:
    pass


def _sometimes_without_fields(number: int) -> object:
    """Objects with fields between objects without any (shown by repr, also past the budget)."""
    makers = (_many_fields, lambda n: Bare(), lambda n: PartlySet.__new__(PartlySet), InPlace)
    return makers[number % len(makers)](number)


@pytest.mark.parametrize(
    "make",
    [
        InPlace,
        _sometimes_without_fields,
        _asked_for_dict,
        _replaced_dict,
        DictSlot,
        PartlySet,
        _changed_slotted_class,
        lambda number: Point(number, [Plain()] * number),
        _mixed_classes,
        lambda number: ValueError(number),
        _many_fields,
        lambda number: fractions.Fraction(number * 10**number, 7),
        lambda number: decimal.Decimal(number * 10**number) / 8,
    ],
    ids=[
        "attributes in place",
        "some without fields",
        "dict made",
        "dict replaced",
        "slots and dict",
        "slots partly set",
        "class changed meanwhile",
        "dataclass",
        "mixed classes",
        "exceptions",
        "many fields",
        "fractions",
        "decimals",
    ],
)
@pytest.mark.parametrize("count", [16, 101])
@pytest.mark.parametrize(
    "shape", [list, lambda items: {f"k{i}": item for i, item in enumerate(items)}], ids=["list", "dict"]
)
def test_long_lists_of_objects_are_written_as_the_converter_writes_them(make, count, shape):
    """A long list's (or dict's) objects, however they keep their attributes, whether their
    classes were met before or not: each is written as the converter writes it."""
    try:
        dump_msgpack([make(0)])  # the classes met before
        for _ in range(2):  # two lists of new objects
            value = shape(make(number) for number in range(count))
            assert dump_msgpack(value) == serialize._dump(value, False)
            assert dump_msgpack(value) == serialize._dump(value, False)
    finally:
        if hasattr(PartlySet, "extra"):
            del PartlySet.extra
