#!/usr/bin/python3
"""Whole-process recompact comparison: mox's recompact against the
nlohmann-json and py-ubjson filters on one document. Each program runs RUNS
times with its output going to a file; the table gives the median wall time,
the median CPU time (user + system, which other load on the machine does not
inflate) and the peak resident memory, and mox's speed-up over each peer.
It also checks once that mox's output decodes to the same value as the input.

Usage: /usr/bin/python3 recompact_compare.py --mox RECOMPACT --nlohmann FILTER
           --py FILTER.py [--runs N] [--scratch DIR] DOCUMENT
"""
import argparse
import os
import statistics
import sys
import tempfile
import time

import ubjson


def as_plain_value(value):
    """py-ubjson decodes a typed uint8 array as bytes; as a list of numbers
    it compares equal to the untyped array it came from."""
    if isinstance(value, (bytes, bytearray)):
        return list(value)
    if isinstance(value, list):
        return [as_plain_value(v) for v in value]
    if isinstance(value, dict):
        return {k: as_plain_value(v) for k, v in value.items()}
    return value


def spawn(command, output):
    """Starts command with its standard output on output. Spawned, not
    forked: a forked child of this Python process would count copying its
    page tables and tearing its memory down at exec (about 5 ms of CPU,
    more than a small conversion takes) as the program's own time, and its
    pages resident at exec in the program's peak memory."""
    return os.posix_spawn(command[0], command, os.environ,
                          file_actions=[(os.POSIX_SPAWN_DUP2, output.fileno(), 1)])


def run_once(command, output_path):
    """Wall seconds, CPU seconds and peak RSS in MB of one run."""
    with open(output_path, "wb") as output:
        start = time.perf_counter()
        pid = spawn(command, output)
        _, status, usage = os.wait4(pid, 0)
        wall = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("recompact_compare: %s failed" % " ".join(command))
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024.0


def measure(command, output_path, runs):
    results = [run_once(command, output_path) for _ in range(runs)]
    return tuple(statistics.median(r[i] for r in results) for i in range(3))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--mox", required=True)
    parser.add_argument("--nlohmann", required=True)
    parser.add_argument("--py", required=True)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--scratch", default=tempfile.gettempdir())
    parser.add_argument("document")
    args = parser.parse_args()

    programs = [("mox recompact", [args.mox, args.document]),
                ("nlohmann filter", [args.nlohmann, args.document]),
                ("py-ubjson filter", ["/usr/bin/python3", args.py, args.document])]
    mox_output = os.path.join(args.scratch, "recompact-mox.ubj")
    figures = []
    for name, command in programs:
        output = mox_output if name.startswith("mox") else os.path.join(args.scratch, "recompact-peer.ubj")
        wall, cpu, rss = measure(command, output, args.runs)
        figures.append((name, wall, cpu, rss, os.path.getsize(output)))

    with open(args.document, "rb") as f:
        original = ubjson.loadb(f.read())
    with open(mox_output, "rb") as f:
        same = as_plain_value(ubjson.loadb(f.read())) == as_plain_value(original)
    del original

    size_mb = os.path.getsize(args.document) / 1e6
    print("recompact of %s (%.1f MB), median of %d runs; mox output decodes to the input's value: %s\n"
          % (os.path.basename(args.document), size_mb, args.runs, "yes" if same else "NO"))
    print("| program | wall s | CPU s | peak RSS MB | output MB | mox speed-up (wall) | mox speed-up (CPU) |")
    print("|---|--:|--:|--:|--:|--:|--:|")
    mox_wall, mox_cpu = figures[0][1], figures[0][2]
    for name, wall, cpu, rss, out_size in figures:
        print("| %s | %.2f | %.2f | %.0f | %.1f | %.1f | %.1f |"
              % (name, wall, cpu, rss, out_size / 1e6, wall / mox_wall, cpu / mox_cpu))
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
