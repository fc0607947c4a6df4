"""The same program gives the same records on every interpreter quor builds for (3.11, 3.12,
3.13): what each records is compared with one expected file, which CI checks on all three. The
only difference allowed is the interpreter's own: list, set and dict comprehensions have no frame
from 3.12 (README, "Install"). Only frame records are compared: from 3.12 the exception records
carry the exception's type and args, which the profile hook of 3.11 never sees
(tests/test_exception_detail.py covers both).

To write the expected file again after a deliberate change of the records, run this file with
QUOR_WRITE_EXPECTED=1 on one interpreter, then the suite on the others."""

from __future__ import annotations

import json
import os
import re
from pathlib import Path
from typing import Any

from conftest import INLINED_COMPREHENSIONS, frame_records, trace_call

EXPECTED = Path(__file__).parent / "data" / "records_across_interpreters.json"

PROGRAM = """
class Account:
    def __init__(self, owner, balance=0):
        self.owner = owner
        self.balance = balance

    def deposit(self, amount):
        self.balance += amount
        return self.balance

    @property
    def rich(self):
        return self.balance > 100

    @staticmethod
    def fee(amount):
        return amount // 10

    @classmethod
    def opened(cls, owner):
        return cls(owner)


def fib(n):
    return n if n < 2 else fib(n - 1) + fib(n - 2)


def running_totals(limit):
    total = 0
    for step in range(limit):
        total += step
        yield total


def recovering():
    try:
        yield "first"
    except KeyError:
        yield "recovered"


def thrown_into():
    steps = recovering()
    return [next(steps), steps.throw(KeyError("k"))]


def closure(x):
    def add(y):
        return x + y
    return add(1)


def fails(value):
    raise ValueError(value)


def catches():
    try:
        fails("no")
    except ValueError as error:
        return str(error)


def squares(n):
    found = [i * i for i in range(n)]
    return found


def main():
    account = Account.opened("ada")
    account.deposit(Account.fee(500))
    flags = (account.rich, fib(4), list(running_totals(3)), closure(2), catches(), squares(3), thrown_into())
    return {"owner": account.owner, "flags": flags}
"""

COMPREHENSIONS = ("<listcomp>", "<setcomp>", "<dictcomp>")


def normalised(records: list[dict[str, Any]]) -> list[dict[str, Any]]:
    """The records without what differs from run to run (time, thread, the fixture's directory,
    object addresses in reprs); frame ids become their order of first appearance."""
    ordinals: dict[str, int] = {}

    def ordinal(frame_id: str) -> int:
        return ordinals.setdefault(frame_id, len(ordinals))

    result = []
    for record in records:
        site = record["user_code_call_site"]
        result.append(
            {
                "event": record["event"],
                "co_name": record["co_name"],
                "qualname": record["qualname"],
                "frame": ordinal(record["frame_id"]),
                "arg": record["arg"],
                "locals": record["locals"],
                "call_site": None if site is None else [ordinal(site["call_frame_id"]), site["line_number"]],
            }
        )
    return json.loads(re.sub(r"0x[0-9a-f]+", "0x...", json.dumps(result)))


def test_records_are_the_same_on_every_interpreter(host_profiler, write_module):
    module = write_module(PROGRAM, name="across_interpreters")
    document = trace_call(host_profiler(), module.main)
    records = frame_records(document, path_part="across_interpreters.py")
    comprehensions = [record for record in records if record["co_name"] in COMPREHENSIONS]
    assert [(record["event"], record["co_name"]) for record in comprehensions] == (
        [] if INLINED_COMPREHENSIONS else [("call", "<listcomp>"), ("return", "<listcomp>")]
    )
    found = normalised([record for record in records if record["co_name"] not in COMPREHENSIONS])
    if os.environ.get("QUOR_WRITE_EXPECTED"):
        EXPECTED.parent.mkdir(exist_ok=True)
        EXPECTED.write_text(json.dumps(found, indent=1) + "\n", encoding="utf-8")
    assert found == json.loads(EXPECTED.read_text(encoding="utf-8"))
