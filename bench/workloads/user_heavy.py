"""User-heavy: recursion, small classes and methods, generators, all defined in this file, so a
profiler that keeps the user's own code records every frame."""

from __future__ import annotations

from collections.abc import Iterator

from workloads import digest


class Vec:
    __slots__ = ("x", "y")

    @classmethod
    def polygon(cls, sides: int) -> list[Vec]:
        corners = []
        x, y = sides, 0
        for _ in range(sides):
            corners.append(cls(x, y))
            x, y = x - y // 3, y + x // 3
        return corners

    def __init__(self, x: int, y: int) -> None:
        self.x = x
        self.y = y

    def add(self, other: Vec) -> Vec:
        return Vec(self.x + other.x, self.y + other.y)

    def dot(self, other: Vec) -> int:
        return self.x * other.x + self.y * other.y

    def rotated(self) -> Vec:
        return Vec(-self.y, self.x)


class Node:
    def __init__(self, key: int) -> None:
        self.key = key
        self.left: Node | None = None
        self.right: Node | None = None

    def insert(self, key: int) -> None:
        if key < self.key:
            if self.left is None:
                self.left = Node(key)
            else:
                self.left.insert(key)
        elif self.right is None:
            self.right = Node(key)
        else:
            self.right.insert(key)

    def in_order(self) -> Iterator[int]:
        if self.left is not None:
            yield from self.left.in_order()
        yield self.key
        if self.right is not None:
            yield from self.right.in_order()

    def height(self) -> int:
        left = self.left.height() if self.left is not None else 0
        right = self.right.height() if self.right is not None else 0
        return 1 + max(left, right)


def fib(n: int) -> int:
    return n if n < 2 else fib(n - 1) + fib(n - 2)


def collatz_length(n: int) -> int:
    steps = 0
    while n != 1:
        n = n // 2 if n % 2 == 0 else 3 * n + 1
        steps += 1
    return steps


def primes(limit: int) -> Iterator[int]:
    for candidate in range(2, limit):
        divisor = 2
        while divisor * divisor <= candidate:
            if candidate % divisor == 0:
                break
            divisor += 1
        else:
            yield candidate


def pseudo_random(seed: int) -> Iterator[int]:
    state = seed
    while True:
        state = (state * 1103515245 + 12345) % 2**31
        yield state


def area(corners: list[Vec]) -> int:
    total = 0
    for index in range(len(corners)):
        here = corners[index]
        there = corners[(index + 1) % len(corners)]
        total += here.x * there.y - there.x * here.y
    return abs(total) // 2


def walk(steps: int) -> tuple[int, int]:
    position = Vec(0, 0)
    heading = Vec(1, 0)
    energy = 0
    for step in range(steps):
        if step % 3 == 0:
            heading = heading.rotated()
        position = position.add(heading)
        energy += position.dot(heading)
    return position.x * 1000 + position.y, energy


def run(scale: float = 1.0) -> str:
    rounds = max(1, int(120 * scale))
    results = []
    randoms = pseudo_random(7)
    for round_number in range(rounds):
        tree = Node(500)
        for _ in range(60):
            tree.insert(next(randoms) % 1000)
        ordered = list(tree.in_order())
        results.append((len(ordered), sum(ordered[::7]), tree.height()))
        results.append(fib(6 + round_number % 3))
        lengths = [collatz_length(n) for n in range(1 + round_number * 300, 301 + round_number * 300)]
        results.append(sum(lengths))
        results.append(sum(primes(3000)))
        results.append(walk(60))
        results.append(area(Vec.polygon(400 + round_number)))
    return digest(results)
