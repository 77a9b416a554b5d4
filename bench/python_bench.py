#!/usr/bin/python3
"""mox's Python package against python3-ubjson (its C extension), in one
process: for each corpus file, loadb of the file and dumpb of its value
(with container_count for the *.counted files, as they were written), the
median of RUNS samples of the thread's CPU time after a warm-up, the
samples of all operations on a file taken in turn so that a slow spell of
this shared machine falls on all of them alike (a sample of many calls
comes after one untimed call, and each after a collection, so that it does
not pay for the garbage and the heap the other operations left). Before timing, it checks
that both give the same value and write the same bytes.

With --peak, the most memory a loadb takes, value included (the rise of
the peak resident set of a fresh process over what it held before the
call), for each.

For the typed float64 array (ndarray-f64.ubj): loadb(numpy=True) and dumpb
of the numpy array against a copy of the same bytes (numpy's copy, a
memcpy).

Usage: PYTHONPATH=... /usr/bin/python3 bench/python_bench.py [--runs N] [--peak] [--markdown] FILE...
Run it with the package installed (a virtual environment's python, or
PYTHONPATH set to a --target folder).
"""
import argparse
import gc
import os
import statistics
import subprocess
import sys
import time

import numpy as np
import ubjson

import mox

MIN_SAMPLE_SECONDS = 0.02


def seconds_of(operation):
    start = time.thread_time()
    operation()
    return time.thread_time() - start


def repeat(operation, count):
    for _ in range(count):  # each result dropped before the next call, as a caller would
        operation()


def medians(runs, operations):
    """Median seconds of one call of each operation, sampled in turn."""
    repeats = []
    for operation in operations:
        warm = seconds_of(operation)
        repeats.append(1 if warm >= MIN_SAMPLE_SECONDS else int(MIN_SAMPLE_SECONDS / max(warm, 1e-7)) + 1)
    samples = [[] for _ in operations]
    for _ in range(runs):
        for i, operation in enumerate(operations):
            count = repeats[i]
            # untimed: the garbage and the heap the other operations left
            # (collections due, arenas given back, pages to fault in again)
            # are not this one's cost
            gc.collect()
            if count > 1:
                operation()
            samples[i].append(seconds_of(lambda: repeat(operation, count)) / count)
    return [statistics.median(s) for s in samples]


# Linux keeps a process's peak resident set (VmHWM); writing 5 to
# clear_refs sets it back to the current one, so the peak after the load,
# less the resident set before it, is what the load took at its most.
PEAK_PROBE = r'''
import sys
import {module}
data = open(sys.argv[1], 'rb').read()
def status(field):
    for line in open('/proc/self/status'):
        if line.startswith(field):
            return int(line.split()[1])
open('/proc/self/clear_refs', 'w').write('5')
before = status('VmRSS:')
value = {module}.loadb(data)
print(status('VmHWM:') - before)
'''


def peak_kib(module, path):
    """The most memory one loadb took, in a fresh process."""
    out = subprocess.run([sys.executable, '-c', PEAK_PROBE.format(module=module), path], check=True,
                         capture_output=True, text=True)
    return int(out.stdout)


def file_row(path, runs, peak):
    data = open(path, 'rb').read()
    options = dict(container_count='.counted.' in os.path.basename(path))
    value = ubjson.loadb(data)
    if mox.loadb(data) != value:
        raise SystemExit('%s: mox.loadb gives another value than ubjson.loadb' % path)
    if mox.dumpb(value, **options) != ubjson.dumpb(value, **options):
        raise SystemExit('%s: mox.dumpb writes other bytes than ubjson.dumpb' % path)
    mox_load, py_load, mox_dump, py_dump = medians(runs, [
        lambda: mox.loadb(data), lambda: ubjson.loadb(data),
        lambda: mox.dumpb(value, **options), lambda: ubjson.dumpb(value, **options)])
    mb = len(data) / 1e6
    row = dict(file=os.path.basename(path), mb=mb, mox_load=mb / mox_load, py_load=mb / py_load,
               load_ratio=py_load / mox_load, mox_dump=mb / mox_dump, py_dump=mb / py_dump,
               dump_ratio=py_dump / mox_dump)
    if peak:
        row['mox_peak'] = peak_kib('mox', path) / 1024
        row['py_peak'] = peak_kib('ubjson', path) / 1024
    return row


def numpy_row(path, runs):
    data = open(path, 'rb').read()
    array = mox.loadb(data, numpy=True)
    if not isinstance(array, np.ndarray) or array.dtype != np.float64:
        raise SystemExit('%s: not read as a float64 numpy array' % path)
    if mox.dumpb(array) != data:
        raise SystemExit('%s: dumpb of the array gives other bytes' % path)
    raw = np.frombuffer(data, dtype=np.uint8)
    load, dump, copy = medians(runs, [lambda: mox.loadb(data, numpy=True), lambda: mox.dumpb(array),
                                      lambda: raw.copy()])
    mb = len(data) / 1e6
    return dict(file=os.path.basename(path), mb=mb, load=mb / load, dump=mb / dump, memcpy=mb / copy,
                load_ratio=copy / load, dump_ratio=copy / dump)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--runs', type=int, default=5)
    parser.add_argument('--peak', action='store_true')
    parser.add_argument('files', nargs='+')
    args = parser.parse_args()
    columns = ['file', 'MB', 'mox loadb', 'py loadb', 'loadb mox/py', 'mox dumpb', 'py dumpb', 'dumpb mox/py']
    if args.peak:
        columns += ['peak MiB mox', 'peak MiB py']
    print('| ' + ' | '.join(columns) + ' |')
    print('|---|' + '--:|' * (len(columns) - 1))
    for path in args.files:
        r = file_row(path, args.runs, args.peak)
        cells = [r['file'], '%.2f' % r['mb'], '%.0f' % r['mox_load'], '%.0f' % r['py_load'],
                 '%.2f' % r['load_ratio'], '%.0f' % r['mox_dump'], '%.0f' % r['py_dump'], '%.2f' % r['dump_ratio']]
        if args.peak:
            cells += ['%.1f' % r['mox_peak'], '%.1f' % r['py_peak']]
        print('| ' + ' | '.join(cells) + ' |', flush=True)
    typed = [p for p in args.files if os.path.basename(p) == 'ndarray-f64.ubj']
    if typed:
        r = numpy_row(typed[0], args.runs)
        print()
        print('| file | MB | loadb(numpy=True) | dumpb(array) | memcpy | loadb/memcpy | dumpb/memcpy |')
        print('|---|--:|--:|--:|--:|--:|--:|')
        print('| %s | %.2f | %.0f | %.0f | %.0f | %.2f | %.2f |' % (r['file'], r['mb'], r['load'], r['dump'],
                                                                 r['memcpy'], r['load_ratio'], r['dump_ratio']))
    print()
    print('MB/s of the input (MB = 10^6 bytes), median thread CPU time of %d samples; ratios in the same run.'
          % args.runs)


if __name__ == '__main__':
    main()
