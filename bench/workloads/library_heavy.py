"""Library-heavy: pure-Python standard library work (difflib, textwrap, email, ast, json's
pure-Python encoder, fractions, statistics). Almost every frame belongs to the library, so a
profiler that keeps only the user's own code filters nearly every event."""

from __future__ import annotations

import ast
import difflib
import email.message
import email.parser
import email.policy
import json
import statistics
import textwrap
from fractions import Fraction

from workloads import digest

WORDS = (
    "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi omicron pi rho "
    "sigma tau upsilon phi chi psi omega"
).split()


def sentence(seed: int, length: int) -> str:
    return " ".join([WORDS[(seed * 7 + i * 13 + i * i) % len(WORDS)] for i in range(length)])


SOURCE = """
class Account:
    def __init__(self, owner, balance=0):
        self.owner = owner
        self.balance = balance

    def deposit(self, amount):
        if amount <= 0:
            raise ValueError("amount must be positive")
        self.balance += amount
        return self.balance

def transfer(source, target, amount):
    source.deposit(-amount) if amount < 0 else target.deposit(amount)
    return [source.balance, target.balance, {"moved": amount}]
"""


def run(scale: float = 1.0) -> str:
    rounds = max(1, int(42 * scale))
    results = []
    encoder = json.JSONEncoder(indent=2, sort_keys=True)  # indent selects the pure-Python encoder
    parser = email.parser.Parser(policy=email.policy.default)
    for round_number in range(rounds):
        old = [sentence(round_number + line, 8) for line in range(60)]
        new = [sentence(round_number + line + (line % 5 == 0), 8) for line in range(60)]
        results.append(len(list(difflib.unified_diff(old, new, lineterm=""))))
        results.append(round(difflib.SequenceMatcher(None, " ".join(old), " ".join(new)).ratio(), 6))

        results.append(textwrap.fill(sentence(round_number, 400), width=50 + round_number % 20)[-40:])

        message = email.message.EmailMessage()
        message["Subject"] = sentence(round_number, 6)
        message["From"] = "bench@example.org"
        message["To"] = ", ".join([word + "@example.org" for word in WORDS[:5]])
        message.set_content(sentence(round_number, 120))
        parsed = parser.parsestr(message.as_string())
        results.append((parsed["Subject"], len(parsed.get_content())))

        tree = ast.parse(SOURCE)
        results.append(len(list(ast.walk(tree))))
        results.append(len(ast.unparse(tree)))

        document = {f"key{i}": [i, str(i), {"nested": [True, None, i / 4]}] for i in range(20)}
        results.append(len(encoder.encode(document)))

        values = [Fraction(i * (round_number + 1), i + 3) for i in range(1, 80)]
        results.append(str(sum(values)))
        results.append(statistics.median([v * 2 for v in range(round_number, round_number + 301)]))
    return digest(results)
