"""An application on the standard library: an order-processing service. Its `self` holds an
inventory object (a dict of stock), a pricing object and a growing list of accepted orders;
`handle(self, query)` runs once per request, and most of each request's calls are the standard
library's (query parsing, decimals, JSON), whose frames a profiler of the user's code does not keep."""

from __future__ import annotations

import json
import urllib.parse
from decimal import Decimal

from workloads import digest


class Inventory:
    def __init__(self) -> None:
        self.stock = {f"sku{i:03d}": 40 + i % 11 for i in range(150)}

    def reserve(self, sku: str, quantity: int) -> bool:
        available = self.stock.get(sku, 0)
        if available < quantity:
            return False
        self.stock[sku] = available - quantity
        return True


class Pricing:
    def __init__(self) -> None:
        self.prices = {f"sku{i:03d}": Decimal(100 + i * 7) / 10 for i in range(150)}
        self.discount = Decimal("0.95")

    def unit_price(self, sku: str) -> Decimal:
        return self.prices[sku]

    def total(self, sku: str, quantity: int) -> Decimal:
        total = self.unit_price(sku) * quantity
        return (total * self.discount if quantity >= 5 else total).quantize(Decimal("0.01"))


class OrderService:
    def __init__(self) -> None:
        self.inventory = Inventory()
        self.pricing = Pricing()
        self.accepted: list[dict[str, object]] = []

    def handle(self, query: str) -> str:
        params = urllib.parse.parse_qs(query)
        sku, quantity = self.validate(params)
        if not self.inventory.reserve(sku, quantity):
            return self.reply({"ok": False, "sku": sku})
        order = {
            "sku": sku,
            "quantity": quantity,
            "total": str(self.pricing.total(sku, quantity)),
            "customer": params.get("customer", ["anonymous"])[0],
        }
        self.record(order)
        return self.reply({"ok": True, "order": len(self.accepted), **order})

    def validate(self, params: dict[str, list[str]]) -> tuple[str, int]:
        quantity = int(params["qty"][0])
        if quantity <= 0:
            raise ValueError("quantity must be positive")
        return params["sku"][0], quantity

    def record(self, order: dict[str, object]) -> None:
        self.accepted.append(order)

    def reply(self, body: dict[str, object]) -> str:
        return json.dumps(body, sort_keys=True)


def run(scale: float = 1.0) -> str:
    service = OrderService()
    replies = []
    for n in range(max(1, int(2000 * scale))):
        query = urllib.parse.urlencode(
            {"sku": f"sku{n * 37 % 150:03d}", "qty": 1 + n % 7, "customer": f"c{n % 23}"}
        )
        replies.append(json.loads(service.handle(query))["ok"])
    return digest([sum(replies), len(service.accepted)])
