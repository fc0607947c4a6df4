"""A small shop: orders, a price calculation and a worker thread that ships orders."""

import threading

from shop.orders import Order, coupon_rate
from shop.shipping import ship_all


def main() -> None:
    orders = [Order("ada", {"tea": 2, "cake": 1}), Order("grace", {"coffee": 3})]
    totals = [order.total() for order in orders]
    for code in ("WELCOME", "SPRING"):
        try:
            coupon_rate(code)
        except ValueError:
            pass  # an unknown coupon is simply not applied
    worker = threading.Thread(target=ship_all, args=(orders,), name="shipper")
    worker.start()
    worker.join()
    print("totals:", totals)


if __name__ == "__main__":
    main()
