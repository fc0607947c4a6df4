"""Mixed: a small order-processing application (its own classes and functions, kept) that leans
on the standard library (re, statistics, textwrap, json, heapq, collections, dataclasses)
for much of its work."""

from __future__ import annotations

import collections
import heapq
import json
import re
import statistics
import textwrap
from dataclasses import dataclass

from workloads import digest

LINE = re.compile(r"(?P<sku>[A-Z]{3}-\d{3})\s+x(?P<quantity>\d+)\s+@(?P<price>\d+\.\d{2})")
PRODUCTS = ("ABC", "DEF", "GHI", "JKL", "MNO", "PQR")


@dataclass
class Item:
    sku: str
    quantity: int
    price: int  # in cents

    def total(self) -> int:
        return self.price * self.quantity


class Order:
    def __init__(self, number: int, items: list[Item]) -> None:
        self.number = number
        self.items = items

    def total(self) -> int:
        return sum(item.total() for item in self.items)

    def discount(self) -> int:
        total = self.total()
        if total > 50000:
            return total // 10
        if len(self.items) > 4:
            return 500
        return 0

    def summary(self) -> dict[str, object]:
        return {
            "number": self.number,
            "items": len(self.items),
            "total": f"{(self.total() - self.discount()) / 100:.2f}",
        }


def order_text(number: int) -> str:
    lines = []
    for index in range(2 + number % 5):
        product = PRODUCTS[(number + index) % len(PRODUCTS)]
        lines.append(
            f"{product}-{(number * 7 + index) % 1000:03d} x{1 + index % 4} "
            f"@{(number % 90) + index}.{(index * 25) % 100:02d}"
        )
    return "\n".join(lines)


def signature(text: str, rounds: int = 5) -> int:
    """A rolling hash of the order text, as a shop would use to spot resubmitted orders."""
    value = 0
    for round_number in range(rounds):
        for character in text:
            value = (value * 131 + ord(character) + round_number) % 1_000_000_007
    return value


def parse_order(number: int, text: str) -> Order:
    if signature(text) % 9973 == 0:
        text = text.upper()
    items = []
    for match in LINE.finditer(text):
        items.append(Item(match["sku"], int(match["quantity"]), int(match["price"].replace(".", ""))))
    return Order(number, items)


def report(orders: list[Order]) -> str:
    by_product: collections.Counter[str] = collections.Counter()
    for order in orders:
        for item in order.items:
            by_product[item.sku[:3]] += item.quantity
    biggest = heapq.nlargest(5, orders, key=lambda order: order.total())
    lines = [f"{sku}: {count}" for sku, count in sorted(by_product.items())]
    lines.append("largest: " + ", ".join(str(order.number) for order in biggest))
    prices = [item.price for order in orders for item in order.items]
    lines.append(f"mean {statistics.mean(prices):.2f}, spread {statistics.pstdev(prices):.2f}")
    return textwrap.indent(textwrap.fill(" | ".join(lines), width=60), "  ")


def run(scale: float = 1.0) -> str:
    batches = max(1, int(85 * scale))
    encoder = json.JSONEncoder(indent=1)
    results = []
    for batch in range(batches):
        orders = [parse_order(number, order_text(number)) for number in range(batch * 100, batch * 100 + 100)]
        results.append(report(orders))
        results.append(len(encoder.encode([order.summary() for order in orders[::10]])))
    return digest(results)
