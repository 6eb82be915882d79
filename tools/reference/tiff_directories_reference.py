#!/usr/bin/env python3
"""Checks tests/data/conformance/tiff-directories.manifest against libtiff's tiffdump (Debian libtiff-tools).

For every file: the byte order, the BigTIFF flag, the number of directories with entries and, per directory,
the width, height, compression, photometric interpretation, bits per sample, samples per pixel, planar
configuration and tile tags that tiffdump prints. Prints each line that differs; exit status 1 when any does.
"""
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CORPUS = os.path.join(ROOT, "..", "shared", "corpus")
MANIFEST = os.path.join(ROOT, "tests", "data", "conformance", "tiff-directories.manifest")


def dump(path):
    """(little-endian, BigTIFF, [directory tags]) as tiffdump reports them, or None without a header."""
    try:
        out = subprocess.run(["tiffdump", path], capture_output=True, timeout=20).stdout.decode("latin-1")
    except subprocess.TimeoutExpired:
        return None
    magic = re.search(r"Magic: 0x(\w+) .*Version: 0x(\w+)", out)
    if not magic:
        return None
    dirs, current = [], None
    for line in out.splitlines():
        if line.startswith("Directory "):
            current = {}
            dirs.append(current)
            continue
        m = re.match(r"\S+ \((\d+)\) \S+ \(\d+\) (\d+)<([^>]*)>", line)
        if m and current is not None:
            values = m.group(3).split()
            current.setdefault(int(m.group(1)), values)  # the first entry of a tag, as FindTAG takes it
    dirs = [d for d in dirs if d]  # directories without entries are not pages
    return magic.group(1) == "4949", magic.group(2) == "2b", dirs


def describe(result):
    if result is None:
        return "no header"
    little, big, dirs = result
    text = f"{len(dirs)} page{'' if len(dirs) == 1 else 's'}{' BigTIFF' if big else ''} {'II' if little else 'MM'}"
    for d in dirs:
        first = lambda tag, default: d[tag][0] if tag in d and d[tag] else default
        text += (f" | {first(256, '0')}x{first(257, '0')} c{first(259, '1')} p{first(262, '-')}"
                 f" b{first(258, '1')} s{first(277, '1')} pl{first(284, '1')}"
                 f" {'tiles' if 322 in d and 323 in d else 'strips'}")
    return text


def main():
    differences = 0
    for line in open(MANIFEST):
        if line.startswith("#") or not line.strip():
            continue
        name, ours = re.split(r"  (?=\d+ page|no header)", line.rstrip("\n"), maxsplit=1)
        theirs = describe(dump(os.path.join(CORPUS, name)))
        if theirs != ours:
            differences += 1
            print(f"{name}\n  ours:     {ours}\n  tiffdump: {theirs}")
    print(f"{differences} differences")
    return 1 if differences else 0


if __name__ == "__main__":
    sys.exit(main())
