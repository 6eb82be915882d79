#!/usr/bin/python3
"""Checks our PNG decodes against independent references, one line per corpus file.

For every input below <corpus>/png the picture that `iedecode convert FILE OUT.pam` writes is compared, as
8-bit RGBA, with four references: the suite's own decode (PngSuite's JSON arrays, image-rs's renderings, as
the corpus README lists them), Pillow's decode, ImageMagick's and netpbm's pngtopam (libpng underneath;
16-bit samples are cut to their high byte, as the reader does). Pillow turns 16-bit grey into 8 bits by
clipping, so its verdicts on those files say little.

With --native the files are loaded with `--native` as well: 16-bit grey pictures then keep their 16-bit
samples, and grey pictures with a tRNS chunk their alpha, which are compared with pngtopam's exactly (a line
"NATIVE16 <verdict> FILE" or "NATIVE8 <verdict> FILE" each).

    tools/reference/png_reference.py [--iedecode PATH] [--corpus DIR] [--native]

Verdicts as in bmp_reference.py: MATCH, ALPHA, OPAQUE, CLOSE<d>, DIFF<n>/<d>, SIZE, FAIL (the reference
cannot decode the file), BAD (our load failed), "-" (no such reference). The last line counts the files
whose best verdict is each kind.

Needs Debian's python3-pil, python3-numpy, imagemagick and netpbm (run with the system /usr/bin/python3).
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
from bmp_reference import SOURCE, VERDICT_ORDER, compare, corpus_files, load_rgba, magick_rgba, read_pam  # noqa: E402


def suite_reference(corpus, rel, shape):
    """The suite's decode of a corpus file as RGBA, or None."""
    parts = rel.split("/")
    name = parts[-1]
    if parts[1] == "pngsuite":
        path = os.path.join(corpus, "png/pngsuite/reference", os.path.splitext(name)[0] + ".json")
        if not os.path.isfile(path) or shape is None:
            return None
        with open(path) as f:
            values = np.array(json.load(f), dtype="u1")
        return values.reshape(shape[0], shape[1], 4) if values.size == shape[0] * shape[1] * 4 else None
    if parts[1] == "image-rs":
        path = os.path.join(corpus, "png/image-rs/reference", *parts[2:-1], name + ".png")
        return load_rgba(path) if os.path.isfile(path) else None
    return None


def run_pam(cmd, out):
    """Runs a decoder command that writes the PAM out; out, or None when the command failed."""
    if os.path.exists(out):
        os.remove(out)
    failed = subprocess.run(cmd, shell=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
    return None if failed or not os.path.exists(out) else out


def raw_pam(path):
    """Header fields and samples (16-bit ones as integers) of a PAM file."""
    with open(path, "rb") as f:
        data = f.read()
    end = data.index(b"ENDHDR\n") + len(b"ENDHDR\n")
    fields = dict(line.split(b" ", 1) for line in data[:end].split(b"\n")[1:-2])
    w, h, depth, maxval = (int(fields[k]) for k in (b"WIDTH", b"HEIGHT", b"DEPTH", b"MAXVAL"))
    dtype = ">u2" if maxval > 255 else "u1"
    return maxval, np.frombuffer(data[end:], dtype=dtype, count=w * h * depth).reshape(h, w, depth)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--iedecode", default=os.path.join(SOURCE, "build", "tools", "iedecode"))
    p.add_argument("--corpus", default=os.path.join(SOURCE, "..", "shared", "corpus"))
    p.add_argument("--native", action="store_true")
    args = p.parse_args()
    corpus = os.path.abspath(args.corpus)
    counts = {}
    warnings.simplefilter("ignore")
    with tempfile.TemporaryDirectory() as tmp:
        out, ref = os.path.join(tmp, "out.pam"), os.path.join(tmp, "netpbm.pam")
        for rel in sorted(corpus_files(corpus, "png")):
            path = os.path.join(corpus, rel)
            ours = run_pam(f"'{args.iedecode}' convert '{path}' '{out}'", out)
            ours = read_pam(ours) if ours else None
            netpbm = run_pam(f"pngtopam -alphapam < '{path}' > '{ref}'", ref)
            try:
                netpbm = read_pam(netpbm) if netpbm else None
            except Exception:  # netpbm wrote no picture
                netpbm = None
            shape = ours.shape if ours is not None else None
            suite = suite_reference(corpus, rel, shape)
            verdicts = [compare(ours, suite) if suite is not None else "-", compare(ours, load_rgba(path)),
                        compare(ours, magick_rgba(path, tmp)), compare(ours, netpbm)]
            best = min(verdicts, key=lambda v: VERDICT_ORDER.index(v.rstrip("0123456789/")))
            kind = best.rstrip("0123456789/")
            counts[kind] = counts.get(kind, 0) + 1
            print(" ".join(f"{v:13s}" for v in verdicts) + " " + rel)
            if args.native and run_pam(f"'{args.iedecode}' convert --native '{path}' '{out}'", out):
                maxval, samples = raw_pam(out)
                alpha = "-alphapam " if samples.shape[2] == 2 else ""
                if (maxval == 65535 or alpha) and samples.shape[2] <= 2 and \
                        run_pam(f"pngtopam {alpha}< '{path}' | pamtopam > '{ref}'", ref):
                    refmax, refs = raw_pam(ref)
                    same = refmax == maxval and refs.shape == samples.shape and (refs == samples).all()
                    print(f"NATIVE{16 if maxval == 65535 else 8} {'MATCH' if same else 'DIFF'} {rel}")
    print(" ".join(f"{k} {counts[k]}" for k in VERDICT_ORDER if k in counts), file=sys.stderr)


if __name__ == "__main__":
    main()
