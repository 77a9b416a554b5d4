#!/usr/bin/python3
"""Draws the benchmark's throughput ratios as an SVG bar chart (standard
library only): one group of bars per document, one bar per ratio, on a
logarithmic scale with a line at 1x.

Usage: /usr/bin/python3 chart.py MOX.tsv OUT.svg
The converters' table (a TSV with a "fromjson" column) gets their ratios.
"""
import csv
import math
import sys

# (label, numerator column, denominator column, colour)
RATIOS = [
    ("read: mox / nlohmann", "mox_read", "nlohmann_read", "#1f77b4"),
    # mox's read timed in turn with py-ubjson's in one process
    ("read: mox / py-ubjson", "mox_read_beside_py", "py_read", "#aec7e8"),
    ("read: stream / memory", "mox_stream", "mox_read", "#2ca02c"),
    ("read: mox / memcpy", "mox_read", "memcpy", "#7f7f7f"),
    ("write: mox / nlohmann", "mox_write", "nlohmann_write", "#ff7f0e"),
    ("write: mox / py-ubjson", "mox_write", "py_write", "#ffbb78"),
]
# The converters' table (bench/converters_compare.py --tsv) holds CPU
# seconds: a peer's time over mox's is mox's speed-up.
CONVERTER_RATIOS = [
    ("fromjson: mox / nlohmann", "nlohmann_fromjson", "fromjson", "#1f77b4"),
    ("fromjson: mox / py-ubjson", "py_fromjson", "fromjson", "#aec7e8"),
    ("fromjson: mox / simdjson parse", "simdjson_parse", "fromjson", "#7f7f7f"),
    ("tojson: mox / nlohmann", "nlohmann_tojson", "tojson", "#ff7f0e"),
    ("tojson: mox / py-ubjson", "py_tojson", "tojson", "#ffbb78"),
]
LOW, HIGH = 0.001, 1000.0  # the scale's ends
BAR, GAP, LABEL_WIDTH, PLOT_WIDTH = 9, 10, 190, 560


def ratio(row, top, bottom):
    a, b = float(row[top]), float(row[bottom])
    return a / b if a > 0 and b > 0 else None


def x_of(value):
    value = min(max(value, LOW), HIGH)
    return LABEL_WIDTH + PLOT_WIDTH * (math.log10(value) - math.log10(LOW)) / (math.log10(HIGH) - math.log10(LOW))


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    with open(sys.argv[1]) as f:
        rows = list(csv.DictReader(f, delimiter="\t"))
    ratios = CONVERTER_RATIOS if rows and "fromjson" in rows[0] else RATIOS
    group = len(ratios) * BAR + GAP
    legend_height = 18 * len(ratios)
    top = 30
    height = top + group * len(rows) + 40 + legend_height
    width = LABEL_WIDTH + PLOT_WIDTH + 60
    out = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" font-family="sans-serif" font-size="11">'
           % (width, height), '<rect width="100%" height="100%" fill="white"/>',
           '<text x="%d" y="18" font-size="13">mox throughput ratios (log scale; higher is better for mox)</text>'
           % LABEL_WIDTH]
    plot_bottom = top + group * len(rows)
    for tick in [0.001, 0.01, 0.1, 1, 10, 100, 1000]:
        x = x_of(tick)
        out.append('<line x1="%.1f" y1="%d" x2="%.1f" y2="%d" stroke="%s" stroke-width="%s"/>'
                   % (x, top, x, plot_bottom, "black" if tick == 1 else "#ddd", "1.5" if tick == 1 else "1"))
        out.append('<text x="%.1f" y="%d" text-anchor="middle">%gx</text>' % (x, plot_bottom + 14, tick))
    for i, row in enumerate(rows):
        y = top + i * group
        out.append('<text x="%d" y="%d" text-anchor="end">%s</text>'
                   % (LABEL_WIDTH - 6, y + group // 2, row["file"].replace(".ubj", "").replace(".json", "")))
        for j, (label, a, b, colour) in enumerate(ratios):
            value = ratio(row, a, b)
            if value is None:
                continue
            x0, x1 = x_of(1.0), x_of(value)
            out.append('<rect x="%.1f" y="%d" width="%.1f" height="%d" fill="%s"><title>%s %s: %.3g</title></rect>'
                       % (min(x0, x1), y + j * BAR, abs(x1 - x0), BAR - 1, colour, row["file"], label, value))
    for j, (label, _, _, colour) in enumerate(ratios):
        y = plot_bottom + 30 + 18 * j
        out.append('<rect x="%d" y="%d" width="12" height="12" fill="%s"/>' % (LABEL_WIDTH, y, colour))
        out.append('<text x="%d" y="%d">%s</text>' % (LABEL_WIDTH + 18, y + 10, label))
    out.append("</svg>")
    with open(sys.argv[2], "w") as f:
        f.write("\n".join(out) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
