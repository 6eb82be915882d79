#!/usr/bin/python3
"""Checks our JPEG decodes against independent references, one line per corpus file.

For every input below <corpus>/jpeg the picture that `iedecode convert FILE OUT.pam` writes (ie24RGB, or with
--native grey as grey and CMYK as the inverted inks the file holds) is compared with libjpeg-turbo's `djpeg`
(same library and IDCT: expected equal, except for CMYK, which djpeg does not convert the way the reader's
colour converter does) and with Pillow (its own libjpeg build: within 2 levels). Both references keep the
file's orientation, as the reader does unless asked to turn pictures upright.

    tools/reference/jpeg_reference.py [--iedecode PATH] [--corpus DIR] [--native]

Verdicts per reference: MATCH, CLOSE<d> (no sample differs by more than d), DIFF<n>/<d>, SIZE, FAIL (the
reference refuses the file: djpeg exits with 1, Pillow raises, truncation included), BAD (our load failed).
The last line counts the files whose best verdict is each kind.

Needs Debian's libjpeg-turbo-progs, python3-pil and python3-numpy (run with the system /usr/bin/python3).
"""
import argparse
import collections
import os
import subprocess
import sys
import tempfile

import numpy as np
from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))


def read_pam(path):
    """The samples of a PAM as written: h x w x depth (a grey PAM gives h x w)."""
    with open(path, "rb") as f:
        data = f.read()
    end = data.index(b"ENDHDR\n") + len(b"ENDHDR\n")
    fields = dict(line.split(b" ", 1) for line in data[:end].split(b"\n")[1:-2] if b" " in line)
    w, h, depth = (int(fields[k]) for k in (b"WIDTH", b"HEIGHT", b"DEPTH"))
    a = np.frombuffer(data[end:], dtype="u1", count=w * h * depth).reshape(h, w, depth)
    return a[:, :, 0] if depth == 1 else a


def ours(iedecode, path, native, tmp):
    out = os.path.join(tmp, "ours.pam")
    args = [iedecode, "convert"] + (["--native"] if native else []) + [path, out]
    if subprocess.run(args, capture_output=True).returncode != 0:
        return None
    return read_pam(out)


def djpeg(path, tmp):
    out = os.path.join(tmp, "ref.pnm")
    if subprocess.run(["djpeg", "-outfile", out, path], capture_output=True).returncode == 1:
        return None
    return np.asarray(Image.open(out))


def pillow(path, native):
    try:
        im = Image.open(path)
        im.load()
        if im.mode == "CMYK" and not native:
            return None  # Pillow's CMYK to RGB is a formula of its own
        return np.asarray(im)
    except Exception:
        return None


def verdict(a, b):
    if b is None:
        return "FAIL"
    if a is None:
        return "BAD"
    if a.ndim == 3 and b.ndim == 2:
        b = np.repeat(b[:, :, None], a.shape[2], axis=2)
    if a.shape != b.shape:
        return "SIZE"
    d = np.abs(a.astype(int) - b.astype(int))
    if d.max() == 0:
        return "MATCH"
    if d.max() <= 8:
        return "CLOSE%d" % d.max()
    return "DIFF%d/%d" % (int((d.reshape(d.shape[0], d.shape[1], -1).max(axis=2) > 0).sum()), d.max())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--iedecode", default=os.path.join(SOURCE, "build-asan", "tools", "iedecode"))
    ap.add_argument("--corpus", default=os.path.join(SOURCE, "..", "shared", "corpus"))
    ap.add_argument("--native", action="store_true")
    a = ap.parse_args()
    root = os.path.join(a.corpus, "jpeg")
    files = sorted(os.path.join(d, f) for d, _, fs in os.walk(root) if "reference" not in d for f in fs
                   if not f.startswith("README"))
    best = collections.Counter()
    with tempfile.TemporaryDirectory() as tmp:
        for f in files:
            mine = ours(a.iedecode, f, a.native, tmp)
            v = [verdict(mine, djpeg(f, tmp)), verdict(mine, pillow(f, a.native))]
            if mine is None:
                v = ["BAD" if x != "FAIL" else "FAIL" for x in v]
            order = ["MATCH", "CLOSE", "DIFF", "SIZE", "BAD", "FAIL"]
            best[min(v, key=lambda x: next(i for i, k in enumerate(order) if x.startswith(k)))[:5]] += 1
            print("%-12s %-12s %s" % (v[0], v[1], os.path.relpath(f, a.corpus)))
    print(" ".join("%s %d" % kv for kv in sorted(best.items())))
    return 0


if __name__ == "__main__":
    sys.exit(main())
