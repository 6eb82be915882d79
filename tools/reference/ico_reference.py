#!/usr/bin/python3
"""Checks our icon and cursor decodes against independent references, one line per directory entry.

For every entry N of every input below <corpus>/{ico,cur} the picture that `iedecode convert --index N FILE
OUT.pam` writes is compared, as RGBA, with Pillow's decode of the same entry (found by its data offset, since
Pillow orders entries by size; cursors: Pillow reads only its largest entry) and ImageMagick's `FILE[N]`.
Verdicts as in bmp_reference.py.

    tools/reference/ico_reference.py [--iedecode PATH] [--corpus DIR]

Needs Debian's python3-pil, python3-numpy and imagemagick (run with the system /usr/bin/python3).
"""
import argparse
import os
import struct
import subprocess
import sys
import tempfile
import warnings

import numpy as np
from PIL import Image, IcoImagePlugin

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bmp_reference import SOURCE, VERDICT_ORDER, compare, corpus_files, load_rgba, magick_rgba, read_pam  # noqa: E402


def entry_offsets(path):
    """The data offsets of the directory's entries, or [] when the file has no directory."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 6 or data[:2] == b"BM":
        return [0]
    count = struct.unpack_from("<H", data, 4)[0]
    return [struct.unpack_from("<I", data, 6 + 16 * i + 12)[0] if 6 + 16 * i + 16 <= len(data) else None
            for i in range(count)] or [0]


def pillow_entry(path, offset):
    try:
        with open(path, "rb") as f:
            ico = IcoImagePlugin.IcoFile(f)
            for i, e in enumerate(ico.entry):
                if (e["offset"] if isinstance(e, dict) else e.offset) == offset:
                    return np.asarray(ico.frame(i).convert("RGBA"))
    except Exception:  # the reference refuses the file
        return None
    return None


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--iedecode", default=os.path.join(SOURCE, "build", "tools", "iedecode"))
    p.add_argument("--corpus", default=os.path.join(SOURCE, "..", "shared", "corpus"))
    args = p.parse_args()
    corpus = os.path.abspath(args.corpus)
    counts = {}
    warnings.simplefilter("ignore", Image.DecompressionBombWarning)
    with tempfile.TemporaryDirectory() as tmp:
        for rel in sorted(corpus_files(corpus, "ico") + corpus_files(corpus, "cur")):
            path = os.path.join(corpus, rel)
            for index, offset in enumerate(entry_offsets(path)):
                out = os.path.join(tmp, "out.pam")
                if os.path.exists(out):
                    os.remove(out)
                ok = subprocess.run([args.iedecode, "convert", "--index", str(index), path, out],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
                ours = read_pam(out) if ok else None
                pillow = pillow_entry(path, offset) if rel.startswith("ico/") else load_rgba(path)
                verdicts = [compare(ours, pillow), compare(ours, magick_rgba(f"{path}[{index}]", tmp))]
                best = min(verdicts, key=lambda v: VERDICT_ORDER.index(v.rstrip("0123456789/")))
                kind = best.rstrip("0123456789/")
                counts[kind] = counts.get(kind, 0) + 1
                print(f"{verdicts[0]:14s} {verdicts[1]:14s} {rel}::{index}")
    print(" ".join(f"{k} {counts[k]}" for k in VERDICT_ORDER if k in counts), file=sys.stderr)


if __name__ == "__main__":
    main()
