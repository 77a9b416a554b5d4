"""Encodes a fixed set of values with python3-ubjson, with and without
container counts, and prints one line per document: a canonical text of the
value, a tab, and the encoding in hex. The reader tests decode each document
and compare their own canonical text of the tree."""
from decimal import Decimal

import ubjson


def canon(value):
    if value is None:
        return "null"
    if value is True:
        return "true"
    if value is False:
        return "false"
    if isinstance(value, int):
        if -2**63 <= value < 2**63:
            return str(value)
        return "H" + str(value).encode().hex()  # wider integers travel as text
    if isinstance(value, float):
        return "%.17g" % value
    if isinstance(value, Decimal):
        return "H" + str(value).encode().hex()
    if isinstance(value, str):
        return "S" + value.encode().hex()
    if isinstance(value, (bytes, bytearray)):
        return "[" + ",".join(str(b) for b in value) + "]"
    if isinstance(value, (list, tuple)):
        return "[" + ",".join(canon(v) for v in value) + "]"
    if isinstance(value, dict):
        return "{" + ",".join(k.encode().hex() + ":" + canon(v) for k, v in value.items()) + "}"
    raise TypeError(type(value))


INTEGERS = [0, 1, -1, 127, 128, 255, 256, -128, -129, 32767, 32768, -32768, -32769,
            2**31 - 1, 2**31, -2**31, -2**31 - 1, 2**63 - 1, -2**63, 2**64]
FLOATS = [0.0, 1.5, -2.5, 0.1, 3.141592653589793, 1e300, -1e-300]
TEXTS = ["", "a", "abc", "h\u00e9llo \u4e16\u754c", "x" * 300, "y" * 70000, "\u0000", "a\u0000b"]
VALUES = ([None, True, False] + INTEGERS + FLOATS + TEXTS +
          [Decimal("1.5e3"), Decimal("-0.000123456789012345678901234567890"),
           b"", b"\x00\x01\xff",
           [], {}, [[]], [{}], {"": {}}, [[], [[]]],
           [1, "a", None, True, 2.5, [2, 3], {"k": "v"}],
           list(range(300)), [-1] * 5, ["s"] * 3, [1.5, 2.5],
           {"a": 1, "b": [1, 2], "c": {"d": None, "e": [{"f": False}]}},
           {"k%d" % i: i for i in range(40)},
           {"\u00e9": "\u00e8", "Z": 0, "z": 1}, {"a\u0000b": "\u0000"},
           INTEGERS, TEXTS])

for value in VALUES:
    for counted in (False, True):
        encoding = ubjson.dumpb(value, container_count=counted)
        print(canon(value) + "\t" + encoding.hex())
