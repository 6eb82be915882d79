#!/usr/bin/python3
"""Checks our JPEG 2000 decodes against independent references, one line per corpus file.

For every input below <corpus>/{jp2,j2k} the picture that `iedecode convert FILE OUT.pam` writes is compared
with two references:

- OpenJPEG's command-line decoder: `opj_decompress -o X.pgx` writes every component as decoded (after its
  own colour conversions: sYCC to RGB with chroma upsampling, ICC profiles), `opj_dump` gives the component
  steps. The script builds from these the picture our reader is meant to give: components 0 to 2 (RGB) or 0
  (grey, fewer than 3 components), subsampled components mapped by floor(position / step), signed samples
  moved up by half their range, samples aligned to the top of 32 bits and their top 8 bits taken (top 16
  bits for grey of more than 8 bits), grey of 1 bit as 0 or 255; when our picture has an alpha channel, the
  component after the colour ones (3, or 1 for grey) as its top 8 bits.
- Pillow's decode, as 8-bit RGB, or RGBA when ours has alpha (it keeps no more than 8 bits; pictures above 8
  bits are shown by it as it chooses, so only a rough check).

    tools/reference/jpeg2000_reference.py [--iedecode PATH] [--corpus DIR]

Verdicts: MATCH (every sample equal), CLOSE<d> (no sample differs by more than d, at most 8), DIFF<n>/<d>
(n samples differ, by up to d), SIZE (the sizes differ), FAIL (this reference cannot decode the file), BAD
(our load failed), "-" (no such reference). The last line counts the files whose OpenJPEG verdict is each
kind.

Needs Debian's libopenjp2-tools, python3-pil and python3-numpy (run with the system /usr/bin/python3).
"""
import argparse
import glob
import os
import re
import subprocess
import sys
import tempfile
import warnings

import numpy as np
from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bmp_reference import SOURCE, corpus_files  # noqa: E402

FOLDERS = ["jp2", "j2k"]


def read_pam_raw(path):
    """The PAM as written, samples kept at their depth: (array h x w x depth, maxval)."""
    with open(path, "rb") as f:
        data = f.read()
    end = data.index(b"ENDHDR\n") + len(b"ENDHDR\n")
    fields = dict(line.split(b" ", 1) for line in data[:end].split(b"\n")[1:-2])
    w, h, depth, maxval = (int(fields[k]) for k in (b"WIDTH", b"HEIGHT", b"DEPTH", b"MAXVAL"))
    dtype = ">u2" if maxval > 255 else "u1"
    return np.frombuffer(data[end:], dtype=dtype, count=w * h * depth).reshape(h, w, depth), maxval


def read_pgx(path):
    with open(path, "rb") as f:
        data = f.read()
    m = re.match(rb"PG\s*(ML|LM)\s*([+-]?)\s*(\d+)\s+(\d+)\s+(\d+)\s", data)
    order, sign, prec, w, h = m.group(1), m.group(2), int(m.group(3)), int(m.group(4)), int(m.group(5))
    size = 1 if prec <= 8 else 2 if prec <= 16 else 4
    kind = ("i" if sign == b"-" else "u") + str(size)
    dtype = np.dtype(kind).newbyteorder(">" if order == b"ML" else "<")
    a = np.frombuffer(data[m.end():], dtype=dtype, count=w * h).reshape(h, w).astype(np.int64)
    return a, prec, sign == b"-"


def dump_info(path):
    """Image offset and the step of every component, from opj_dump."""
    out = subprocess.run(["opj_dump", "-i", path], capture_output=True, text=True).stdout
    x0 = re.search(r"x0=(\d+), y0=(\d+)", out)
    steps = [(int(a), int(b)) for a, b in re.findall(r"dx=(\d+), dy=(\d+)", out)]
    return (int(x0.group(1)), int(x0.group(2))) if x0 else (0, 0), steps


def scaled(comp, prec, signed, bits):
    v = comp + ((1 << (prec - 1)) if signed else 0)
    return ((v << (32 - prec)) & 0xFFFFFFFF) >> (32 - bits)


def cover(origin, length, step, count):
    first = -(-origin // step)
    return np.clip((origin + np.arange(length)) // step - first, 0, count - 1)


def openjpeg_expected(path, ours_shape, ours_maxval, tmp):
    for f in glob.glob(os.path.join(tmp, "ref*.pgx")):
        os.remove(f)
    if subprocess.run(["opj_decompress", "-i", path, "-o", os.path.join(tmp, "ref.pgx")],
                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300).returncode:
        return None
    files = sorted(glob.glob(os.path.join(tmp, "ref_*.pgx")), key=lambda p: int(p.rsplit("_", 1)[1][:-4]))
    if not files:
        return None
    comps = [read_pgx(f) for f in files]
    (ox, oy), steps = dump_info(path)
    h, w = ours_shape[:2]
    colours = 3 if len(comps) >= 3 else 1
    alpha = ours_shape[2] in (2, 4)
    used = comps[:colours + 1] if alpha else comps[:colours]
    planes = []
    for i, (a, prec, signed) in enumerate(used):
        if a.shape != (h, w):
            dx, dy = steps[i] if i < len(steps) and len(steps) == len(comps) else (1, 1)
            a = a[cover(oy, h, dy, a.shape[0])][:, cover(ox, w, dx, a.shape[1])]
        planes.append((a, prec, signed))
    opacity = [scaled(*planes.pop(), 8)[:, :, None]] if alpha else []
    if len(planes) == 1 and ours_maxval > 255:
        return np.concatenate([scaled(*planes[0], 16)[:, :, None]] + [o * 257 for o in opacity], axis=2)
    out = np.stack([scaled(a, p, s, 8) for a, p, s in planes], axis=2)
    if len(planes) == 1 and planes[0][1] == 1:
        out = out * 255 // 128
    if len(planes) == 1 and ours_shape[2] - len(opacity) == 3:
        out = np.concatenate([out] * 3, axis=2)
    return np.concatenate([out] + opacity, axis=2)


def compare(ours, ref):
    if ref is None:
        return "FAIL"
    if ours is None:
        return "BAD"
    if ours.shape != ref.shape:
        return "SIZE"
    diff = np.abs(ours.astype(np.int64) - ref.astype(np.int64))
    if not diff.any():
        return "MATCH"
    if diff.max() <= 8:
        return f"CLOSE{diff.max()}"
    return f"DIFF{int((diff > 0).sum())}/{diff.max()}"


def pillow_rgb(path, mode):
    try:
        with Image.open(path) as im:
            return np.asarray(im.convert(mode))
    except Exception:  # the reference refuses the file
        return None


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--iedecode", default=os.path.join(SOURCE, "build", "tools", "iedecode"))
    p.add_argument("--corpus", default=os.path.join(SOURCE, "..", "shared", "corpus"))
    args = p.parse_args()
    corpus = os.path.abspath(args.corpus)
    counts = {}
    warnings.simplefilter("ignore")
    Image.MAX_IMAGE_PIXELS = None
    with tempfile.TemporaryDirectory() as tmp:
        for folder in FOLDERS:
            for rel in sorted(corpus_files(corpus, folder)):
                path = os.path.join(corpus, rel)
                out = os.path.join(tmp, "out.pam")
                if os.path.exists(out):
                    os.remove(out)
                ok = subprocess.run([args.iedecode, "convert", path, out], stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL).returncode == 0
                ours, maxval = read_pam_raw(out) if ok else (None, 0)
                expected = openjpeg_expected(path, ours.shape, maxval, tmp) if ours is not None else None
                if ours is None:
                    ref_ok = subprocess.run(["opj_decompress", "-i", path, "-o", os.path.join(tmp, "x.pgx")],
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
                    verdict = "BAD" if ref_ok else "FAIL"
                else:
                    verdict = compare(ours, expected)
                alpha = ours is not None and ours.shape[2] in (2, 4)
                pil = pillow_rgb(path, "RGBA" if alpha else "RGB")
                if ours is not None and maxval <= 255:
                    grey = ours.shape[2] <= 2
                    rgb = np.concatenate([ours[:, :, :1]] * 3 + [ours[:, :, 1:]], axis=2) if grey else ours
                    pil_verdict = compare(rgb, pil)
                else:
                    pil_verdict = "BAD" if ours is None and pil is not None else "FAIL" if pil is None else "-"
                kind = verdict.rstrip("0123456789/")
                counts[kind] = counts.get(kind, 0) + 1
                print(f"{verdict:13s} {pil_verdict:13s} {rel}", flush=True)
    print(" ".join(f"{k} {v}" for k, v in sorted(counts.items())), file=sys.stderr)


if __name__ == "__main__":
    main()
