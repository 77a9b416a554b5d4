#!/usr/bin/python3
"""The recompact filter written with py-ubjson, for the whole-process
comparison: read the file, decode it, encode it counted, write the result to
standard output. py-ubjson has no typed containers, so counting is all of
the re-typing it can do."""
import sys

import ubjson


def main():
    if len(sys.argv) < 2:
        return 0
    with open(sys.argv[1], "rb") as f:
        tree = ubjson.loadb(f.read())
    sys.stdout.buffer.write(ubjson.dumpb(tree, container_count=True))
    return 0


if __name__ == "__main__":
    sys.exit(main())
