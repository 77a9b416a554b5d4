#!/usr/bin/python3
"""Generates a benchmark corpus for a checkout that has no ../shared/bench-data
beside it: documents of the same shapes as the full corpus, made here instead
of converted from its JSON files. Deterministic (a fixed seed per document),
so the same command gives the same bytes. Needs only python3-ubjson.

Usage: /usr/bin/python3 bench/make-fallback-corpus.py OUTDIR [--mb N]

  records.{plain,counted}.ubj  a few hundred record-like objects in an array
  numbers.{plain,counted}.ubj  coordinate rings (floats) and index lists (ints)
  mixed.{plain,counted}.ubj    about N MiB of record-like objects
  ndarray-f64.ubj              "[$D#l" count, then N MiB of float64
  ndarray-i32.ubj              "[$l#l" count, then N MiB of int32
  ndarray-f64.plain.ubj        the same float64 values, untyped and uncounted
  MANIFEST.tsv                 name and size of each file

"plain" files use py-ubjson's defaults (untyped, uncounted containers),
"counted" ones give every container its count. N defaults to 64.
"""
import argparse
import os
import random
import struct

import ubjson

WORDS = ("time year people way day man thing woman life child world school state family "
         "student group country problem hand part place case week company system program "
         "question work government number night point home water room mother area money "
         "story fact month lot right study book eye job word business issue side kind head").split()
NON_ASCII = ["caf\u00e9", "\u65e5\u672c", "\u0434\u043e\u043c", "\u00fcber", "\U0001F600", "\u03b1\u03b2"]


def sentence(rng, shortest, longest):
    words = rng.choices(WORDS, k=rng.randint(shortest, longest))
    if words and rng.random() < 0.2:
        words[rng.randrange(len(words))] = rng.choice(NON_ASCII)
    return " ".join(words)


def record(rng, index):
    """One object with a value of every kind: texts long and short, a char,
    integers of each width, floats, truth values, nulls and nested containers."""
    bits = rng.getrandbits
    ident = 300000000000000000 + index * 7919 + bits(12)
    return {
        "id": ident,
        "id_str": str(ident),
        "index": index,
        "text": sentence(rng, 4, 40),
        "lang": rng.choice(["en", "de", "ja", "fr", "und"]),
        "grade": "ABCDF"[bits(3) % 5],
        "active": bool(bits(1)),
        "parent": None if bits(1) else ident - bits(20),
        "small": bits(7),
        "negative": -1 - bits(7),
        "short": rng.randint(-32768, 32767),
        "wide": rng.randint(-2**31, 2**31 - 1),
        "huge": rng.randint(-2**63, 2**63 - 1),
        "score": rng.random() * 1000.0,
        "ratio": round(rng.random(), 3),
        "author": {
            "id": bits(31),
            "name": sentence(rng, 1, 3),
            "followers": bits(bits(4) + 1),
            "bio": sentence(rng, 0, 20),
            "links": [],
            "settings": {} if bits(1) else {"theme": bits(16)},
        },
        "tags": [rng.choice(WORDS) for _ in range(bits(3))],
        "samples": [bits(7) for _ in range(bits(4))],
        "weights": [rng.random() for _ in range(bits(3))],
        "grid": [[bits(15) - 16384 for _ in range(3)] for _ in range(bits(2))],
        "mixed": [bits(8), "s", 1.5, None, True, [], {}][:bits(3)],
    }


def records_array(rng, target_bytes):
    """Encoded records (plain, counted) until the plain ones reach target_bytes."""
    plain, counted = [], []
    total = 0
    while total < target_bytes:
        value = record(rng, len(plain))
        plain.append(ubjson.dumpb(value))
        counted.append(ubjson.dumpb(value, container_count=True))
        total += len(plain[-1])
    # The same bytes as encoding the list of records in one call.
    return (b"[" + b"".join(plain) + b"]",
            b"[#" + ubjson.dumpb(len(counted)) + b"".join(counted))


def numbers(rng, target_bytes):
    """Geometry-like numbers: rings of float pairs, and lists of small ints."""
    rings, indexes = [], []
    size = 0
    while size < target_bytes:
        rings.append([[rng.uniform(-180, 180), rng.uniform(-90, 90)] for _ in range(rng.randint(8, 200))])
        indexes.append([rng.randrange(65536) for _ in range(rng.randint(8, 200))])
        size += 22 * len(rings[-1]) + 3 * len(indexes[-1])
    return {"type": "FeatureCollection", "rings": rings, "indexes": indexes}


def ndarrays(rng, target_bytes):
    """Typed float64 and int32 arrays, and the float64 one untyped."""
    count = target_bytes // 8
    # Random bytes with the sign and top exponent bits of each value chosen so
    # that every value is finite and normal.
    payload = bytearray(rng.randbytes(8 * count))
    high = bytes((b & 0x80) | (0x3F if b & 1 == 0 else 0x40) for b in range(256))
    payload[0::8] = bytes(payload[0::8]).translate(high)
    typed_f64 = b"[$D#l" + struct.pack(">i", count) + payload
    plain_f64 = bytearray(9 * count + 2)
    plain_f64[0:1], plain_f64[-1:] = b"[", b"]"
    plain_f64[1:1 + 9 * count:9] = b"D" * count
    for byte in range(8):
        plain_f64[2 + byte:2 + 9 * count:9] = payload[byte::8]
    int_count = target_bytes // 4
    typed_i32 = b"[$l#l" + struct.pack(">i", int_count) + rng.randbytes(4 * int_count)
    return typed_f64, typed_i32, bytes(plain_f64)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("outdir")
    parser.add_argument("--mb", type=float, default=64, help="size of the large documents in MiB")
    args = parser.parse_args()
    target = int(args.mb * (1 << 20))
    os.makedirs(args.outdir, exist_ok=True)

    sizes = []

    def write(name, data):
        with open(os.path.join(args.outdir, name), "wb") as out:
            out.write(data)
        sizes.append((name, len(data)))

    # Written as they are made, so that only one large document is held at once.
    plain, counted = records_array(random.Random(1), target // 64)
    write("records.plain.ubj", plain)
    write("records.counted.ubj", counted)
    geometry = numbers(random.Random(2), target // 16)
    write("numbers.plain.ubj", ubjson.dumpb(geometry))
    write("numbers.counted.ubj", ubjson.dumpb(geometry, container_count=True))
    plain, counted = records_array(random.Random(3), target)
    write("mixed.plain.ubj", plain)
    write("mixed.counted.ubj", counted)
    del plain, counted
    typed_f64, typed_i32, plain_f64 = ndarrays(random.Random(4), target)
    write("ndarray-f64.ubj", typed_f64)
    write("ndarray-i32.ubj", typed_i32)
    write("ndarray-f64.plain.ubj", plain_f64)

    with open(os.path.join(args.outdir, "MANIFEST.tsv"), "w") as manifest:
        manifest.writelines("%s\t%d\t-\n" % entry for entry in sizes)

if __name__ == "__main__":
    main()
