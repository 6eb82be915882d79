#!/usr/bin/python3
"""Checks our TIFF decodes against independent references, one line per page of every corpus file.

For every page N of every input below <corpus>/tiff the picture that `iedecode convert FILE::N OUT.pam`
writes is compared, as 8-bit RGBA, with libtiff's RGBA rendering (`tiff2rgba`, Debian libtiff-tools), with
Pillow's decode of page N and with ImageMagick's. libtiff's RGBA images carry associated alpha, so where a
pixel is not opaque its colour differs by design (the OPAQUE verdict).

    tools/reference/tiff_reference.py [--iedecode PATH] [--corpus DIR] [FILE ...]

Verdicts as in bmp_reference.py: MATCH, ALPHA, OPAQUE, CLOSE<d>, DIFF<n>/<d>, SIZE, FAIL (the reference
cannot decode the page), BAD (our load failed). The last line counts the pages whose best verdict is each kind.

Needs Debian's python3-pil, python3-numpy, libtiff-tools and imagemagick (run with the system /usr/bin/python3).
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import warnings

import numpy as np
from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bmp_reference import SOURCE, VERDICT_ORDER, compare, corpus_files, read_pam  # noqa: E402


def pages(iedecode, path):
    done = subprocess.run([iedecode, "info", path], capture_output=True, text=True)
    try:
        return max(1, int(json.loads(done.stdout).get("ImageCount", 1)))
    except ValueError:
        return 1


def libtiff_rgba(path, page, tmp):
    """Page `page` of libtiff's RGBA rendering of every directory of the file."""
    out = os.path.join(tmp, "libtiff-" + str(abs(hash(path))) + ".tif")
    if not os.path.exists(out):
        try:
            subprocess.run(["/usr/bin/tiff2rgba", "-c", "none", path, out], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=60)
        except subprocess.TimeoutExpired:
            return None
    return pillow_rgba(out, page) if os.path.exists(out) else None


def pillow_rgba(path, page):
    try:
        with Image.open(path) as im:
            im.seek(page)
            return np.asarray(im.convert("RGBA"))
    except Exception:
        return None


def magick_rgba(path, page, tmp):
    out = os.path.join(tmp, "magick.png")
    if os.path.exists(out):
        os.remove(out)
    try:
        done = subprocess.run(["/usr/bin/convert", "-limit", "memory", "1GiB", "-limit", "disk", "1GiB",
                               f"{path}[{page}]", "PNG32:" + out], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=60)
    except subprocess.TimeoutExpired:
        return None
    if done.returncode != 0 or not os.path.exists(out):
        return None
    with Image.open(out) as im:
        return np.asarray(im.convert("RGBA"))


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--iedecode", default=os.path.join(SOURCE, "build", "tools", "iedecode"))
    p.add_argument("--corpus", default=os.path.join(SOURCE, "..", "shared", "corpus"))
    p.add_argument("files", nargs="*", help="corpus files (relative to the corpus) instead of all")
    args = p.parse_args()
    corpus = os.path.abspath(args.corpus)
    files = args.files or corpus_files(corpus, "tiff")
    counts = {}
    warnings.simplefilter("ignore")
    with tempfile.TemporaryDirectory() as tmp:
        for rel in sorted(files):
            path = os.path.join(corpus, rel)
            for page in range(pages(args.iedecode, path)):
                out = os.path.join(tmp, "out.pam")
                if os.path.exists(out):
                    os.remove(out)
                ok = subprocess.run([args.iedecode, "convert", f"{path}::{page}", out], stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL, timeout=120).returncode == 0
                ours = read_pam(out) if ok and os.path.exists(out) else None
                verdicts = [compare(ours, libtiff_rgba(path, page, tmp)), compare(ours, pillow_rgba(path, page)),
                            compare(ours, magick_rgba(path, page, tmp))]
                best = min(verdicts, key=lambda v: VERDICT_ORDER.index(v.rstrip("0123456789/")))
                kind = best.rstrip("0123456789/")
                counts[kind] = counts.get(kind, 0) + 1
                print(f"{verdicts[0]:14s} {verdicts[1]:14s} {verdicts[2]:14s} {rel}::{page}", flush=True)
    print(" ".join(f"{k} {counts[k]}" for k in VERDICT_ORDER if k in counts), file=sys.stderr)


if __name__ == "__main__":
    main()
