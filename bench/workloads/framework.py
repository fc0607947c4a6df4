"""Framework: a small Flask application driven by Flask's test client. The views live here (kept);
routing, request parsing, response building and JSON handling run inside Flask and Werkzeug, whose
frames a profiler that keeps only the user's own code filters."""

from __future__ import annotations

from typing import Any

from flask import Flask, abort, jsonify, request

from workloads import digest

STOCK = {f"sku{i:03d}": {"name": f"Item {i}", "price": 100 + i * 7, "stock": i % 13} for i in range(200)}


def create_app() -> Flask:
    app = Flask(__name__)

    @app.get("/items")
    def list_items() -> Any:
        limit = request.args.get("limit", default=10, type=int)
        offset = request.args.get("offset", default=0, type=int)
        keys = sorted(STOCK)[offset : offset + limit]
        return jsonify([{"sku": key, **STOCK[key]} for key in keys])

    @app.get("/items/<sku>")
    def show_item(sku: str) -> Any:
        if sku not in STOCK:
            abort(404)
        return jsonify(STOCK[sku])

    @app.post("/orders")
    def place_order() -> Any:
        payload = request.get_json()
        lines = payload["lines"]
        total = sum(STOCK[line["sku"]]["price"] * line["quantity"] for line in lines)
        return jsonify({"lines": len(lines), "total": total}), 201

    return app


_app: Flask | None = None


def run(scale: float = 1.0) -> str:
    # One application per process, as a server has: building it (and compiling its URL rules)
    # is start-up work, not part of the request loop.
    global _app
    if _app is None:
        _app = create_app()
    requests = max(1, int(1700 * scale))
    client = _app.test_client()
    results = []
    for number in range(requests):
        kind = number % 3
        if kind == 0:
            response = client.get(f"/items?limit={5 + number % 10}&offset={number % 150}")
        elif kind == 1:
            response = client.get(f"/items/sku{number % 230:03d}")
        else:
            lines = [{"sku": f"sku{(number + i) % 200:03d}", "quantity": 1 + i} for i in range(3)]
            response = client.post("/orders", json={"customer": number, "lines": lines})
        results.append((response.status_code, response.get_data(as_text=True)))
    return digest(results)
