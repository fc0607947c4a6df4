"""Object-heavy user code: a small stack-machine interpreter. Its `self` holds a program of about
25 small slotted instructions and a nested frame object; every instruction is one method call, so
every kept event records `self` and a slotted instruction."""

from __future__ import annotations

from workloads import digest


class Instruction:
    __slots__ = ("op", "arg")

    def __init__(self, op: str, arg: int = 0) -> None:
        self.op = op
        self.arg = arg


class Frame:
    def __init__(self, parent: Frame | None = None) -> None:
        self.stack: list[int] = []
        self.variables: dict[str, int] = {}
        self.parent = parent


class Machine:
    def __init__(self, program: list[Instruction]) -> None:
        self.program = program
        self.frame = Frame(Frame())
        self.pc = 0
        self.steps = 0

    def run(self) -> int:
        program = self.program
        while self.pc < len(program):
            instruction = program[self.pc]
            self.pc += 1
            self.steps += 1
            getattr(self, instruction.op)(instruction)
        return self.frame.stack[-1] if self.frame.stack else 0

    def push(self, instruction: Instruction) -> None:
        self.frame.stack.append(instruction.arg)

    def load(self, instruction: Instruction) -> None:
        self.frame.stack.append(self.frame.variables.get(f"v{instruction.arg}", 0))

    def store(self, instruction: Instruction) -> None:
        self.frame.variables[f"v{instruction.arg}"] = self.frame.stack.pop()

    def add(self, instruction: Instruction) -> None:
        right = self.frame.stack.pop()
        self.frame.stack.append(self.frame.stack.pop() + right)

    def multiply(self, instruction: Instruction) -> None:
        right = self.frame.stack.pop()
        self.frame.stack.append(self.frame.stack.pop() * right % 1_000_003)

    def jump_if_positive(self, instruction: Instruction) -> None:
        if self.frame.stack.pop() > 0:
            self.pc = instruction.arg


def program(rounds: int) -> list[Instruction]:
    """v0 counts down from `rounds`; v1 accumulates v1 * 3 + v0 on every round."""
    code = [
        Instruction("push", rounds),
        Instruction("store", 0),
        Instruction("push", 1),
        Instruction("store", 1),
        # the loop starts at 4
        Instruction("load", 1),
        Instruction("push", 3),
        Instruction("multiply"),
        Instruction("load", 0),
        Instruction("add"),
        Instruction("store", 1),
        Instruction("load", 0),
        Instruction("push", -1),
        Instruction("add"),
        Instruction("store", 0),
        Instruction("load", 0),
        Instruction("jump_if_positive", 4),
    ]
    # Padding that runs once, so the program has the size of a small real one.
    code += [Instruction("push", n) for n in range(9)] + [Instruction("load", 1)]
    return code


def run(scale: float = 1.0) -> str:
    results = [Machine(program(20 + n % 7)).run() for n in range(max(1, int(200 * scale)))]
    return digest(results)
