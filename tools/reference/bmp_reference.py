#!/usr/bin/python3
"""Checks our BMP decodes against independent references, one line per corpus file.

For every input below <corpus>/bmp the picture that `iedecode convert FILE OUT.pam` writes is compared, as
RGBA, with three references: the picture the test suite ships for it (BMP Suite's renderings, image-rs's and
wuffs's PNGs, Pillow's expected decodes, as the corpus README lists them), Pillow's decode of the file and
ImageMagick's.

    tools/reference/bmp_reference.py [--iedecode PATH] [--corpus DIR] [--command TEMPLATE]

--command replaces the decoder call; {file} and {out} stand for the input and the PAM to write.
Each line gives one verdict per reference (suite, Pillow, ImageMagick), then the file. Verdicts: MATCH (every
RGBA sample equal), ALPHA (colours equal, alpha differs), OPAQUE (equal where the reference is opaque),
CLOSE<d> (no sample differs by more than d, at most 8), DIFF<n>/<d> (n pixels differ, by up to d), SIZE
(the sizes differ), FAIL (this reference cannot decode the file), BAD (our load failed), "-" (no such
reference). The last line counts the files whose best verdict is each kind.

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

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))

# BMP Suite inputs whose rendering is shared with another picture (corpus README, pillow-bmpsuite/).
SUITE_SHARED = {
    "pal1wb": "pal1", "pal4rle": "pal4", "pal8-0": "pal8", "pal8rle": "pal8", "pal8topdown": "pal8",
    "pal8os2": "pal8", "pal8v4": "pal8", "pal8v5": "pal8", "pal8os2sp": "pal8", "pal8os2v2": "pal8",
    "pal8os2v2-16": "pal8", "pal8nonsquare": "pal8nonsquare-e", "rgb16-565pal": "rgb16-565",
    "rgb24pal": "rgb24", "rgb32": "rgb24", "rgb32bf": "rgb24", "pal8rletrns": "pal8rletrns",
}


def reference_png(corpus, rel):
    """The reference picture the suites ship for a corpus file (paths below <corpus>/bmp), or None."""
    folder = rel.split("/")[0]
    stem = os.path.splitext(os.path.basename(rel))[0]
    candidates = []
    if folder == "pillow-bmpsuite":
        candidates.append(f"pillow-bmpsuite/reference/{SUITE_SHARED.get(stem, stem)}.png")
        candidates.append(f"image-rs/reference/images/{stem}.bmp.png")  # duplicates removed from image-rs
    elif folder == "image-rs":
        candidates.append(f"image-rs/reference/images/{os.path.basename(rel)}.png")
    elif folder == "wuffs":
        candidates.append(f"wuffs/reference/{stem}.png")
    elif rel == "pillow/clipboard.dib":
        candidates.append("pillow/reference/clipboard_target.png")
    elif rel == "pillow/mmap_error.bmp":
        candidates.append("pillow-bmpsuite/reference/pal8.png")
    for c in candidates:
        if os.path.isfile(os.path.join(corpus, "bmp", c)):
            return "bmp/" + c
    return None


def read_pam(path):
    with open(path, "rb") as f:
        data = f.read()
    end = data.index(b"ENDHDR\n") + len(b"ENDHDR\n")
    fields = dict(line.split(b" ", 1) for line in data[:end].split(b"\n")[1:-2])
    w, h, depth, maxval = (int(fields[k]) for k in (b"WIDTH", b"HEIGHT", b"DEPTH", b"MAXVAL"))
    dtype = ">u2" if maxval > 255 else "u1"
    a = np.frombuffer(data[end:], dtype=dtype, count=w * h * depth).reshape(h, w, depth)
    if maxval > 255:
        a = (a >> 8).astype("u1")
    if depth in (1, 2):  # grey, grey + alpha
        a = np.concatenate([a[:, :, :1]] * 3 + ([a[:, :, 1:]] if depth == 2 else []), axis=2)
    if a.shape[2] == 3:
        a = np.concatenate([a, np.full((h, w, 1), 255, "u1")], axis=2)
    return a


VERDICT_ORDER = ["MATCH", "ALPHA", "OPAQUE", "CLOSE", "DIFF", "SIZE", "FAIL", "BAD", "-"]


def compare(ours, ref):
    if ref is None:
        return "FAIL"
    if ours is None:
        return "BAD"
    if ours.shape != ref.shape:
        return "SIZE"
    diff = np.abs(ours.astype(int) - ref.astype(int))
    if not diff.any():
        return "MATCH"
    if not diff[:, :, :3].any():
        return "ALPHA"
    opaque = ref[:, :, 3] == 255
    if not diff[opaque].any():
        return "OPAQUE"
    if diff.max() <= 8:
        return f"CLOSE{diff.max()}"
    return f"DIFF{int((diff.max(axis=2) > 0).sum())}/{diff.max()}"


def load_rgba(path):
    try:
        with Image.open(path) as im:
            return np.asarray(im.convert("RGBA"))
    except Exception:  # the reference refuses the file
        return None


def magick_rgba(path, tmp):
    out = os.path.join(tmp, "magick.png")
    if os.path.exists(out):
        os.remove(out)
    try:
        done = subprocess.run(["/usr/bin/convert", "-limit", "memory", "1GiB", "-limit", "disk", "1GiB", path,
                               "PNG32:" + out], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    except subprocess.TimeoutExpired:
        return None
    return load_rgba(out) if done.returncode == 0 and os.path.exists(out) else None


def corpus_files(corpus, folder):
    """The input files below corpus/folder, relative to corpus, skipping reference/ folders and READMEs."""
    files = []
    for root, dirs, names in os.walk(os.path.join(corpus, folder)):
        dirs[:] = [d for d in dirs if d != "reference"]
        files += [os.path.relpath(os.path.join(root, n), corpus) for n in names if not n.startswith("README")]
    return files


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--iedecode", default=os.path.join(SOURCE, "build", "tools", "iedecode"))
    p.add_argument("--corpus", default=os.path.join(SOURCE, "..", "shared", "corpus"))
    p.add_argument("--command", help="decoder command with {file} and {out}")
    args = p.parse_args()
    template = args.command or f"{args.iedecode} convert {{file}} {{out}}"
    corpus = os.path.abspath(args.corpus)
    files = corpus_files(corpus, "bmp")
    counts = {}
    warnings.simplefilter("ignore", Image.DecompressionBombWarning)
    with tempfile.TemporaryDirectory() as tmp:
        for rel in sorted(files):
            out = os.path.join(tmp, "out.pam")
            if os.path.exists(out):
                os.remove(out)
            path = os.path.join(corpus, rel)
            cmd = template.format(file=path, out=out)
            ok = subprocess.run(cmd, shell=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
            ours = read_pam(out) if ok else None
            ref_name = reference_png(corpus, os.path.relpath(rel, "bmp"))
            verdicts = [compare(ours, load_rgba(os.path.join(corpus, ref_name))) if ref_name else "-",
                        compare(ours, load_rgba(path)), compare(ours, magick_rgba(path, tmp))]
            best = min(verdicts, key=lambda v: VERDICT_ORDER.index(v.rstrip("0123456789/")))
            kind = best.rstrip("0123456789/")
            counts[kind] = counts.get(kind, 0) + 1
            print(f"{verdicts[0]:14s} {verdicts[1]:14s} {verdicts[2]:14s} {rel}")
    print(" ".join(f"{k} {counts[k]}" for k in VERDICT_ORDER if k in counts), file=sys.stderr)

if __name__ == "__main__":
    main()
