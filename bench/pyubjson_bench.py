#!/usr/bin/python3
"""py-ubjson's figures for the benchmark table: for each file, MB/s (of the
input size, MB = 10^6 bytes) of ubjson.loadb and of ubjson.dumpb with its
defaults, the median of RUNS samples after a warm-up, as the C++ benchmark
measures (the thread's CPU time, so other load on the machine does not
count).

With --mox LIBRARY (the benchmark's libmox_pybench.so) a mox read from
memory is timed too, in this process and in turn with py-ubjson's: sample k
of every operation before sample k+1 of any, so that the ratio of the two
reads holds even when this shared machine speeds up or slows down.

Output: one tab-separated line per file: name, py read, py write and, with
--mox, mox read.

Usage: /usr/bin/python3 pyubjson_bench.py [--runs N] [--mox LIBRARY] FILE...
"""
import argparse
import ctypes
import os
import statistics
import sys
import time

import ubjson

MIN_SAMPLE_SECONDS = 0.02


def timed(operation):
    """Seconds of one call, as the thread's CPU time."""
    start = time.thread_time()
    operation()
    return time.thread_time() - start


def median_seconds_interleaved(runs, operations):
    """Median seconds of one call of each operation, after a warm-up. Each
    operation returns its own seconds; small inputs are run many times per
    sample so the clock's resolution does not matter."""
    repeats = []
    for operation in operations:
        warm = operation()
        repeats.append(1 if warm >= MIN_SAMPLE_SECONDS else int(MIN_SAMPLE_SECONDS / max(warm, 1e-7)) + 1)
    samples = [[] for _ in operations]
    for _ in range(runs):
        for i, operation in enumerate(operations):
            samples[i].append(sum(operation() for _ in range(repeats[i])) / repeats[i])
    return [statistics.median(s) for s in samples]


def mox_reader(library_path):
    library = ctypes.CDLL(library_path)
    read = library.mox_bench_read_seconds
    read.restype = ctypes.c_double
    read.argtypes = [ctypes.c_char_p, ctypes.c_size_t]

    def read_seconds(data):
        seconds = read(data, len(data))
        if seconds < 0:
            raise RuntimeError("mox did not read the document cleanly")
        return seconds

    return read_seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--mox", help="libmox_pybench.so: time a mox read beside py-ubjson's")
    parser.add_argument("files", nargs="+")
    args = parser.parse_args()
    if not ubjson.EXTENSION_ENABLED:
        print("pyubjson_bench: the C extension is not enabled; figures would be the pure-python ones",
              file=sys.stderr)
        return 1
    mox_read_seconds = mox_reader(args.mox) if args.mox else None
    for path in args.files:
        with open(path, "rb") as f:
            data = f.read()
        tree = ubjson.loadb(data)
        operations = [lambda: timed(lambda: ubjson.loadb(data)), lambda: timed(lambda: ubjson.dumpb(tree))]
        if mox_read_seconds:
            operations.append(lambda: mox_read_seconds(data))
        seconds = median_seconds_interleaved(args.runs, operations)
        del tree
        mb = len(data) / 1e6
        print("\t".join([os.path.basename(path)] + ["%.1f" % (mb / s) for s in seconds]), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
