#!/usr/bin/python3
"""py-ubjson's figures for the benchmark table: for each file, MB/s (of the
input size, MB = 10^6 bytes) of ubjson.loadb and of ubjson.dumpb with its
defaults, the median of RUNS samples after a warm-up, as the C++ benchmark
measures (the thread's CPU time, so other load on the machine does not
count). Output: one tab-separated line per file (name, read, write).

Usage: /usr/bin/python3 pyubjson_bench.py [--runs N] FILE...
"""
import argparse
import os
import statistics
import sys
import time

import ubjson

MIN_SAMPLE_SECONDS = 0.02


def median_seconds(runs, operation):
    """Median seconds of one call after a warm-up; small inputs are run many
    times per sample so the clock's resolution does not matter."""
    start = time.thread_time()
    operation()
    warm = time.thread_time() - start
    repeats = 1 if warm >= MIN_SAMPLE_SECONDS else int(MIN_SAMPLE_SECONDS / max(warm, 1e-7)) + 1
    samples = []
    for _ in range(runs):
        start = time.thread_time()
        for _ in range(repeats):
            operation()
        samples.append((time.thread_time() - start) / repeats)
    return statistics.median(samples)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("files", nargs="+")
    args = parser.parse_args()
    if not ubjson.EXTENSION_ENABLED:
        print("pyubjson_bench: the C extension is not enabled; figures would be the pure-python ones",
              file=sys.stderr)
        return 1
    for path in args.files:
        with open(path, "rb") as f:
            data = f.read()
        tree = ubjson.loadb(data)
        read = median_seconds(args.runs, lambda: ubjson.loadb(data))
        write = median_seconds(args.runs, lambda: ubjson.dumpb(tree))
        del tree
        mb = len(data) / 1e6
        print("%s\t%.1f\t%.1f" % (os.path.basename(path), mb / read, mb / write), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
