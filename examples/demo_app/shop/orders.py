PRICES = {"tea": 2.5, "cake": 3.0, "coffee": 2.0}
COUPONS = {"WELCOME": 0.1}


class Order:
    def __init__(self, customer: str, items: dict[str, int]) -> None:
        self.customer = customer
        self.items = items

    def total(self) -> float:
        return sum(line_price(name, count) for name, count in self.items.items())


def line_price(name: str, count: int) -> float:
    return PRICES[name] * count


def coupon_rate(code: str) -> float:
    if code not in COUPONS:
        raise ValueError(f"unknown coupon {code!r}")
    return COUPONS[code]
