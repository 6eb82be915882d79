#!/usr/bin/python3
"""Checks our PSD decodes against independent references, one line per corpus file.

For every input below <corpus>/psd the merged image that `iedecode convert FILE OUT.pam` writes is compared, as
RGBA, with Pillow's decode of the file (its first frame, the merged image) and ImageMagick's `FILE[0]`.

    tools/reference/psd_reference.py [--iedecode PATH] [--corpus DIR] [--command TEMPLATE]

Verdicts as in bmp_reference.py: MATCH, ALPHA, OPAQUE, CLOSE<d>, DIFF<n>/<d>, SIZE, FAIL (the reference cannot
decode the file), BAD (our load failed). The last line counts the files whose best verdict is each kind.

Needs Debian's python3-pil, python3-numpy and imagemagick (run with the system /usr/bin/python3).
"""
import argparse
import os
import subprocess
import sys
import tempfile
import warnings

import numpy as np
from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bmp_reference import SOURCE, VERDICT_ORDER, compare, corpus_files, magick_rgba, read_pam  # noqa: E402


def pillow_merged(path):
    try:
        with Image.open(path) as im:
            return np.asarray(im.convert("RGBA"))
    except Exception:  # the reference refuses the file
        return None


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--iedecode", default=os.path.join(SOURCE, "build", "tools", "iedecode"))
    p.add_argument("--corpus", default=os.path.join(SOURCE, "..", "shared", "corpus"))
    p.add_argument("--command", help="decoder command with {file} and {out}")
    args = p.parse_args()
    template = args.command or f"{args.iedecode} convert {{file}} {{out}}"
    corpus = os.path.abspath(args.corpus)
    counts = {}
    warnings.simplefilter("ignore")
    with tempfile.TemporaryDirectory() as tmp:
        for rel in sorted(corpus_files(corpus, "psd")):
            if not rel.endswith((".psd", ".psb")):
                continue
            path = os.path.join(corpus, rel)
            out = os.path.join(tmp, "out.pam")
            if os.path.exists(out):
                os.remove(out)
            ok = subprocess.run(template.format(file=path, out=out), shell=True, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL).returncode == 0
            ours = read_pam(out) if ok else None
            verdicts = [compare(ours, pillow_merged(path)), compare(ours, magick_rgba(f"{path}[0]", tmp))]
            best = min(verdicts, key=lambda v: VERDICT_ORDER.index(v.rstrip("0123456789/")))
            kind = best.rstrip("0123456789/")
            counts[kind] = counts.get(kind, 0) + 1
            print(" ".join(f"{v:13s}" for v in verdicts) + " " + rel)
    print(" ".join(f"{k} {counts[k]}" for k in VERDICT_ORDER if k in counts), file=sys.stderr)


if __name__ == "__main__":
    main()
