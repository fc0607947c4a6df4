"""The application of the WSGI benchmark (bench/wsgi.py): a small Flask shop whose views do a
little work of their own (kept by quor) around Flask's routing and JSON (filtered).

gunicorn loads `application`; with QUOR_BENCH_DB set, it is wrapped in quor's WSGI middleware
and every request is stored as a trace in that database."""

from __future__ import annotations

import os
from typing import Any

from flask import Flask, abort, jsonify

STOCK = {f"sku{i:03d}": {"name": f"Item {i}", "price": 100 + i * 7, "stock": i % 13} for i in range(200)}


def price_with_tax(price: int, rate: float = 0.2) -> float:
    return round(price * (1 + rate), 2)


def describe(sku: str) -> dict[str, Any]:
    item = STOCK[sku]
    return {
        "sku": sku,
        "name": item["name"],
        "price": price_with_tax(item["price"]),
        "available": item["stock"] > 0,
    }


def create_app() -> Flask:
    app = Flask(__name__)

    @app.get("/items/<sku>")
    def show_item(sku: str) -> Any:
        if sku not in STOCK:
            abort(404)
        return jsonify(describe(sku))

    @app.get("/items")
    def list_items() -> Any:
        return jsonify([describe(sku) for sku in sorted(STOCK)[:10]])

    return app


application: Any = create_app()
if os.environ.get("QUOR_BENCH_DB"):
    from quor.middleware import QuorMiddleware

    application = QuorMiddleware(application, db=os.environ["QUOR_BENCH_DB"])
