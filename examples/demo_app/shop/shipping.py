def label(order) -> str:
    return f"{order.customer}: {sorted(order.items)}"


def ship_all(orders) -> list[str]:
    return [label(order) for order in orders]
