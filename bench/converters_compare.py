#!/usr/bin/python3
"""Whole-process comparison of fromjson and tojson with their peers, input
file to output file. For each JSON document: fromjson against nlohmann-json
(json::parse then to_ubjson), python3-ubjson (`python3 -m ubjson fromjson`)
and simdjson's parse alone; for its UBJSON form: tojson against
nlohmann-json (from_ubjson then dump) and `python3 -m ubjson tojson`. Each
program runs RUNS times in turn with the others; the figures are the median
CPU time (user + system) and the ratios are peer time / mox time, so above 1
means mox is faster. Every output is checked once to hold the input's value.

Usage: /usr/bin/python3 converters_compare.py --fromjson P --tojson P
           --peers JSON_PEERS --ubjson-dir DIR [--runs N] [--scratch DIR]
           [--tsv OUT.tsv] NAME.json...

The UBJSON form of NAME.json is DIR/NAME.counted.ubj; documents without one
are left out.
"""
import argparse
import json
import os
import statistics
import sys
import tempfile

import ubjson

from recompact_compare import as_plain_value, spawn

PYTHON = "/usr/bin/python3"


def cpu_seconds(command, output_path):
    with open(output_path, "wb") as output:
        pid = spawn(command, output)
        _, status, usage = os.wait4(pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("converters_compare: %s failed" % " ".join(command))
    return usage.ru_utime + usage.ru_stime


def measure(programs, runs, scratch):
    """Median CPU seconds of each program, the runs taken in turn."""
    samples = {name: [] for name, _ in programs}
    for _ in range(runs):
        for name, command in programs:
            samples[name].append(cpu_seconds(command, os.path.join(scratch, name + ".out")))
    return {name: statistics.median(values) for name, values in samples.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--fromjson", required=True)
    parser.add_argument("--tojson", required=True)
    parser.add_argument("--peers", required=True)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--scratch", default=tempfile.gettempdir())
    parser.add_argument("--tsv")
    parser.add_argument("--ubjson-dir", required=True)
    parser.add_argument("documents", nargs="+")
    args = parser.parse_args()

    rows = []
    all_same = True
    for text_path in args.documents:
        name = os.path.basename(text_path)[:-len(".json")]
        ubj_path = os.path.join(args.ubjson_dir, name + ".counted.ubj")
        if not os.path.exists(ubj_path):
            continue
        s = args.scratch
        forward = measure([("fromjson", [args.fromjson, text_path]),
                           ("nlohmann-fromjson", [args.peers, "nlohmann-fromjson", text_path]),
                           ("py-fromjson", [PYTHON, "-m", "ubjson", "fromjson", text_path]),
                           ("simdjson-parse", [args.peers, "simdjson-parse", text_path])], args.runs, s)
        backward = measure([("tojson", [args.tojson, ubj_path]),
                            ("nlohmann-tojson", [args.peers, "nlohmann-tojson", ubj_path]),
                            ("py-tojson", [PYTHON, "-m", "ubjson", "tojson", ubj_path])], args.runs, s)
        with open(text_path, encoding="utf-8") as f:
            expected = json.load(f)
        with open(os.path.join(s, "fromjson.out"), "rb") as f:
            same = as_plain_value(ubjson.loadb(f.read())) == expected
        with open(os.path.join(s, "tojson.out"), encoding="utf-8") as f:
            same = same and json.load(f) == as_plain_value(ubjson.loadb(open(ubj_path, "rb").read()))
        all_same = all_same and same
        rows.append((name, os.path.getsize(text_path) / 1e6, forward, backward, same))

    print("fromjson and tojson against their peers, whole process, input file to output file; "
          "median CPU seconds of %d runs; ratios are peer / mox (above 1: mox faster)\n" % args.runs)
    print("| document | JSON MB | fromjson s | vs nlohmann | vs python | vs simdjson parse | "
          "tojson s | vs nlohmann | vs python | outputs hold the input's value |")
    print("|---|--:|--:|--:|--:|--:|--:|--:|--:|---|")
    tsv = ["file\tjson_mb\tfromjson\tnlohmann_fromjson\tpy_fromjson\tsimdjson_parse\ttojson\tnlohmann_tojson\tpy_tojson"]
    for name, mb, f, b, same in rows:
        print("| %s | %.2f | %.4f | %.1f | %.1f | %.2f | %.4f | %.1f | %.1f | %s |"
              % (name, mb, f["fromjson"], f["nlohmann-fromjson"] / f["fromjson"], f["py-fromjson"] / f["fromjson"],
                 f["simdjson-parse"] / f["fromjson"], b["tojson"], b["nlohmann-tojson"] / b["tojson"],
                 b["py-tojson"] / b["tojson"], "yes" if same else "NO"))
        tsv.append("\t".join([name + ".json", "%.3f" % mb] + ["%.6f" % v for v in (
            f["fromjson"], f["nlohmann-fromjson"], f["py-fromjson"], f["simdjson-parse"],
            b["tojson"], b["nlohmann-tojson"], b["py-tojson"])]))
    if args.tsv:
        with open(args.tsv, "w") as out:
            out.write("\n".join(tsv) + "\n")
    return 0 if all_same else 1


if __name__ == "__main__":
    sys.exit(main())
