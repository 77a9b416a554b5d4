#!/usr/bin/python3
"""python3-ubjson as a judge of fromjson and tojson: it reads every form
fromjson writes to the value Python's json module reads from the text, and
tojson of python3-ubjson's encoding of that value gives JSON text of the
same value.

Usage: json_converters_peers.py FROMJSON TOJSON [JSON_DIR]

The documents are a fixed table of edge cases and, when JSON_DIR is given,
every .json file in it.
"""
import json
import math
import os
import subprocess
import sys
from decimal import Decimal

import ubjson

EDGE_DOCUMENTS = [
    '[]', '{}', '[[], {}, [[]], {"a": []}]', '""', '0', 'null', 'true', '-0.0', '1.0',
    '["\\u0041\\u00e9\\u4e2d\\ud83d\\ude00", "\\"\\\\\\/\\b\\f\\n\\r\\t", "\\u0000", "a\\u0000b"]',
    '{"\\u0000": 1, "": 2, "\\u00e9": "\\u00fc"}',
    '[-0.0, 1e308, -1e308, 4.9e-324, 2.2250738585072014e-308, 0.1, 0.5, 3.4028234663852886e38, 1e39]',
    '[9223372036854775807, -9223372036854775808, 18446744073709551615, 9223372036854775808]',
    '[-9223372036854775809, 123456789012345678901234567890]',
    '[127, -128, 128, 255, 256, -129, 32767, -32768, 32768, 2147483647, -2147483648, 2147483648]',
    '[1, 2, 3]', '[200, -5]', '[0.5, 1.5]', '["a", "b"]', '["a", ""]', '[null, null, null, null, null, null]',
    '[true, true, true, true, true]', '[[1, 2], [3, 4]]', '[{"a": 1}, {"b": 2}]', '{"x": 1, "y": 300}',
    '[1, "a", null, true, 1.5, [], {}]',
    '[' * 200 + '1' + ']' * 200,
]


def same(a, b):
    """Equal values, strictly: a float never equals an integer or a bool,
    floats keep their sign, high-precision numbers equal the integers they
    spell."""
    if isinstance(a, Decimal) or isinstance(b, Decimal):
        return not isinstance(a, (bool, float)) and not isinstance(b, (bool, float)) and Decimal(a) == Decimal(b)
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return a == b and math.copysign(1, a) == math.copysign(1, b)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    return a == b


def run(command, data):
    done = subprocess.run(command, input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if done.returncode != 0:
        raise RuntimeError("%s exited %d: %s" % (" ".join(command), done.returncode, done.stderr.decode()))
    return done.stdout


def check(fromjson, tojson, name, text):
    failures = []
    expected = json.loads(text)
    for flags in ([], ["--plain"], ["--smallest"]):
        encoded = run([fromjson] + flags + ["-"], text.encode())
        if not same(ubjson.loadb(encoded, no_bytes=True), expected):
            failures.append("%s: fromjson %s: python3-ubjson reads another value" % (name, " ".join(flags)))
    for container_count in (False, True):
        peer = ubjson.dumpb(expected, container_count=container_count)
        back = run([tojson, "-"], peer)
        if not same(json.loads(back), expected):
            failures.append("%s: tojson of python3-ubjson's encoding (counted: %s) reads another value"
                            % (name, container_count))
    return failures


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    fromjson, tojson = sys.argv[1], sys.argv[2]
    documents = [("edge %d" % i, text) for i, text in enumerate(EDGE_DOCUMENTS)]
    if len(sys.argv) > 3:
        if not os.path.isdir(sys.argv[3]):
            sys.exit("no folder of JSON documents at %s" % sys.argv[3])
        for entry in sorted(os.listdir(sys.argv[3])):
            if entry.endswith(".json"):
                with open(os.path.join(sys.argv[3], entry), encoding="utf-8") as f:
                    documents.append((entry, f.read()))
    failures = []
    for name, text in documents:
        failures += check(fromjson, tojson, name, text)
    for failure in failures:
        print(failure)
    print("%d documents, %d failures" % (len(documents), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
