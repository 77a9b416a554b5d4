#!/usr/bin/python3
"""Documents written by python3-ubjson go through recompact, and
python3-ubjson reads the output back to the values it wrote.

Usage: recompact_roundtrip.py PATH_TO_RECOMPACT

The documents come from a fixed seed: nested objects and arrays, integers
of every width, floats, texts of length 0, 1 and more, high-precision
numbers, empty containers, and runs of one type that recompact turns into
typed containers; each is written with and without container counts.
"""
import math
import random
import subprocess
import sys
from decimal import Decimal

import ubjson

SEED = 20240604
DOCUMENTS = 300

INTEGER_EDGES = [0, 1, -1, 127, -128, 128, 255, 256, -129, 32767, -32768, 32768, 65535,
                 2**31 - 1, -2**31, 2**31, 2**32, 2**63 - 1, -2**63, 2**63, 2**70, -2**70]
WIDTHS = [(-2**7, 2**7 - 1), (0, 255), (-2**15, 2**15 - 1), (-2**31, 2**31 - 1), (-2**63, 2**63 - 1)]
FLOATS = [0.0, -0.0, 1.5, -2.5, 0.1, 1e308, -1e-308, 5e-324, 3.4028234663852886e38, float("inf"), -float("inf")]
DECIMALS = [Decimal("3.14159265358979323846264338327950288419716939937510"), Decimal("-1E+400"),
            Decimal("0.000000000000000000000000000001"), Decimal("123456789012345678901234567890")]
ALPHABET = "abcxyz0189 _-\u0000\u00e9\u00fc\u4e2d\U0001f600"


def random_text(rng):
    length = rng.choice([0, 1, 1, 2, 5, 17, 300])
    return "".join(rng.choice(ALPHABET) for _ in range(length))


def random_int(rng):
    if rng.random() < 0.3:
        return rng.choice(INTEGER_EDGES)
    low, high = rng.choice(WIDTHS)
    return rng.randint(low, high)


def random_scalar(rng):
    kind = rng.randrange(8)
    if kind == 0:
        return rng.choice([None, True, False])
    if kind in (1, 2):
        return random_int(rng)
    if kind == 3:
        return rng.choice(FLOATS) if rng.random() < 0.4 else rng.uniform(-1e6, 1e6)
    if kind == 4:
        return rng.choice(DECIMALS)
    return random_text(rng)


def uniform_run(rng):
    """A run of values of one kind, which recompact writes as a typed container."""
    length = rng.choice([1, 2, 3, 10, 300])
    kind = rng.randrange(8)
    if kind == 0:
        low, high = rng.choice(WIDTHS)
        return [rng.randint(low, high) for _ in range(length)]
    if kind == 1:
        return [rng.choice("abc\u00e9") for _ in range(length)]
    if kind == 2:
        return [rng.choice(["", "a", "bc"]) for _ in range(length)]
    if kind == 3:
        return [rng.choice([None] * 3) for _ in range(length)]
    if kind == 4:
        return [True] * length if rng.random() < 0.5 else [False] * length
    if kind == 5:
        return [rng.uniform(-10, 10) for _ in range(length)]
    if kind == 6:
        return [[random_int(rng) for _ in range(rng.randrange(3))] for _ in range(length)]
    return [{random_text(rng): random_int(rng)} for _ in range(length)]


def random_value(rng, depth):
    roll = rng.random()
    if depth <= 0 or roll < 0.35:
        return random_scalar(rng)
    if roll < 0.5:
        return rng.choice([[], {}])
    if roll < 0.65:
        return uniform_run(rng)
    if roll < 0.82:
        return [random_value(rng, depth - 1) for _ in range(rng.randrange(6))]
    return {random_text(rng) + str(i): random_value(rng, depth - 1) for i in range(rng.randrange(6))}


def same(a, b):
    """Equal values of the same kind: bool is not int, -0.0 is not 0.0,
    object members in the same order."""
    if isinstance(a, bool) or isinstance(b, bool) or a is None or b is None:
        return type(a) is type(b) and a == b
    if isinstance(a, float) and isinstance(b, float):
        if math.isnan(a) or math.isnan(b):
            return math.isnan(a) and math.isnan(b)
        return a == b and math.copysign(1, a) == math.copysign(1, b)
    if isinstance(a, dict) and isinstance(b, dict):
        return list(a.keys()) == list(b.keys()) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if type(a) is not type(b):
        return False
    return a == b


def main():
    recompact = sys.argv[1]
    rng = random.Random(SEED)
    failures = 0
    checked = 0
    for index in range(DOCUMENTS):
        value = random_value(rng, 4)
        for counted in (False, True):
            document = ubjson.dumpb(value, container_count=counted)
            # What python reads back from its own bytes is the reference:
            # floats it cannot write (infinities) come back as null.
            reference = ubjson.loadb(document, no_bytes=True)
            run = subprocess.run([recompact, "--"], input=document, capture_output=True, check=False)
            problem = None
            if run.returncode != 0 or run.stderr:
                problem = "recompact exited %d: %r" % (run.returncode, run.stderr)
            else:
                try:
                    back = ubjson.loadb(run.stdout, no_bytes=True)
                    if not same(back, reference):
                        problem = "decoded value differs: %r" % (back,)
                except Exception as error:  # pylint: disable=broad-except
                    problem = "python3-ubjson cannot read the output: %s" % error
            checked += 1
            if problem:
                failures += 1
                print("FAIL document %d (container_count=%s): %s" % (index, counted, problem))
                print("  value:  %r" % (reference,))
                print("  input:  %s" % document.hex(" "))
                print("  output: %s" % run.stdout.hex(" "))
    print("%d passed, %d failed" % (checked - failures, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
