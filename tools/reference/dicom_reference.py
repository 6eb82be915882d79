#!/usr/bin/python3
"""Checks our DICOM decodes against DCMTK's, one line per corpus file and frame.

For every input below <corpus>/dicom the picture that `iedecode convert FILE::N OUT.pam` writes is compared
with the picture built from DCMTK's stored values:

- DCMTK turns the file into uncompressed explicit little-endian (`dcmdrle` for RLE, `dcmdjpeg` for the JPEG
  syntaxes, `dcmdjpls` for JPEG-LS, `dcmconv +te` otherwise); JPEG 2000 fragments, which this DCMTK does not decode, are decoded by
  `opj_decompress`. `dcmdump +W` writes the stored pixel data, `dcmdump +L` gives the elements.
- The script then applies our reader's mapping: the layout's pixel format, palette lookup, YCbCr to RGB,
  rescaling and windowing of grey (window from the data set, else smallest/largest pixel value, else the
  values' own range; colour only by a window of the data set), MONOCHROME1 inversion, 32-bit grey values
  scaled to 0..1, 32-bit RGB by the high half of each sample.

    tools/reference/dicom_reference.py [--iedecode PATH] [--corpus DIR]

Verdicts: MATCH (every sample equal), CLOSE<d> (no sample differs by more than d), DIFF<n>/<d>, SIZE, REF
(the reference cannot build the picture: DCMTK fails, or no pixel data), BAD (our load failed), and
both-failed lines as "BAD REF".

Needs Debian's dcmtk, libopenjp2-tools and python3-numpy (run with the system /usr/bin/python3).
"""
import argparse
import glob
import os
import re
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

NATIVE = {"1.2.840.10008.1.2", "1.2.840.10008.1.2.1", "1.2.840.10008.1.2.2", "1.2.840.10008.1.2.1.99", ""}


def run(args, **kw):
    return subprocess.run(args, capture_output=True, **kw)


def elements(path):
    """Top-level elements as {tag: text} from dcmdump (values of binary elements in full)."""
    out = run(["dcmdump", "-q", "+L", "-M", "-Un", path]).stdout.decode("latin-1")
    tags = {}
    for line in out.splitlines():
        m = re.match(r"^\((\w{4}),(\w{4})\) (\w\w) (.*?)\s+#", line)
        if not m:
            continue
        tag = (m.group(1) + m.group(2)).lower()
        if tag in tags:
            continue
        value = m.group(4)
        if value.startswith("["):
            value = value[1:value.rfind("]")]
        tags[tag] = (m.group(3), value)
    return tags


def number(tags, tag, default, index=0):
    if tag not in tags:
        return default
    parts = tags[tag][1].split("\\")
    try:
        return float(parts[index])
    except (ValueError, IndexError):
        return default


def words(tags, tag):
    if tag not in tags:
        return None
    return np.array([int(v, 16) for v in tags[tag][1].split("\\")], dtype=np.int64)


def stored_values(path, syntax, tmp):
    """The uncompressed pixel data DCMTK gives, as bytes, and the photometric interpretation it reports."""
    plain = os.path.join(tmp, "plain.dcm")
    if syntax == "1.2.840.10008.1.2.5":
        r = run(["dcmdrle", path, plain])
    elif syntax.startswith("1.2.840.10008.1.2.4.5") or syntax.startswith("1.2.840.10008.1.2.4.6") or \
            syntax.startswith("1.2.840.10008.1.2.4.7"):
        r = run(["dcmdjpeg", "+cn", path, plain])
    elif syntax in ("1.2.840.10008.1.2.4.80", "1.2.840.10008.1.2.4.81"):
        r = run(["dcmdjpls", path, plain])
    elif syntax in NATIVE:
        r = run(["dcmconv", "+te", path, plain])
    else:
        return None
    if r.returncode != 0:
        return None
    wdir = os.path.join(tmp, "w")
    os.makedirs(wdir, exist_ok=True)
    for f in glob.glob(os.path.join(wdir, "*")):
        os.unlink(f)
    run(["dcmdump", "-q", "+W", wdir, plain])
    raws = sorted(glob.glob(os.path.join(wdir, "*.raw")))
    if not raws:
        return None
    with open(raws[-1], "rb") as f:
        return f.read(), elements(plain)


def window(tags, values, eight):
    """The window centre and width our reader uses for these (sign-corrected) values."""
    c, w = number(tags, "00281050", None), number(tags, "00281051", None)
    if c is not None and w is not None and w != 0:
        return c, w
    lo, hi = number(tags, "00280106", None), number(tags, "00280107", None)
    if lo is not None and hi is not None:
        return (lo + hi + 1) / 2, hi - lo + 1
    slope, icpt = number(tags, "00281053", 1), number(tags, "00281052", 0)
    mn, mx = float(values.min()), float(values.max())
    lower = icpt + slope * mn
    width = slope * mx + icpt - lower + 1
    return lower + width / 2, width


def apply_window(tags, raw, bits_stored, signed, top, mono1):
    mask = (1 << bits_stored) - 1
    v = raw.astype(np.int64) & mask
    if signed:
        v = np.where(v >> (bits_stored - 1) & 1, v - (1 << bits_stored), v)
    c, w = window(tags, v, top == 255)
    slope, icpt = number(tags, "00281053", 1), number(tags, "00281052", 0)
    a = np.trunc(c - 0.5 - (w - 1) / 2)
    b = np.trunc(c - 0.5 + (w - 1) / 2)
    span = 2 if a == b else b - a
    x = np.clip(v * slope + icpt, min(a, b), max(a, b))
    out = np.clip(np.trunc((x - a) / span * top), 0, top).astype(np.int64)
    return top - out if mono1 else out


def colour_window(tags, rgb, bits_stored, signed):
    """Colour is windowed only by a window of the data set; otherwise it is shown as stored."""
    c, w = number(tags, "00281050", None), number(tags, "00281051", None)
    if c is None or w is None or w == 0:
        return rgb
    return apply_window(tags, rgb, bits_stored, signed, 255, False)


def ybr(y, cb, cr):
    y, cb, cr = (a.astype(np.float64) for a in (y, cb, cr))
    r = y + 1.402 * (cr - 128)
    g = y - 0.34414 * (cb - 128) - 0.71414 * (cr - 128)
    b = y + 1.772 * (cb - 128)
    return np.stack([np.clip(np.trunc(t), 0, 255) for t in (r, g, b)], -1).astype(np.int64)


def expected(path, index, tmp):
    """The picture our reader should give for frame index: (array h x w x channels, maxval), or None."""
    tags = elements(path)
    syntax = tags.get("00020010", ("", ""))[1].strip("\0 ")
    if syntax in ("1.2.840.10008.1.2.4.90", "1.2.840.10008.1.2.4.91"):
        return jpeg2000_expected(path, index, tags, tmp)
    got = stored_values(path, syntax, tmp)
    if got is None:
        return None
    data, tags = got
    rows, cols = int(number(tags, "00280010", 0)), int(number(tags, "00280011", 0))
    spp = int(number(tags, "00280002", 1))
    ba, bs = int(number(tags, "00280100", 0)), int(number(tags, "00280101", 0))
    signed = int(number(tags, "00280103", 0)) == 1
    pi = tags.get("00280004", ("", ""))[1].strip().upper()
    planar = int(number(tags, "00280006", 0))
    if rows == 0 or cols == 0 or ba == 0:
        return None
    n = rows * cols
    if ba == 1:
        bits = np.unpackbits(np.frombuffer(data, np.uint8), bitorder="little")
        frame = bits[index * n:(index + 1) * n].reshape(rows, cols)
        out = frame * 255
        if pi == "MONOCHROME1":
            out = 255 - out
        return out[:, :, None], 255
    if spp == 1 and ba in (8, 16, 32):
        dtype = {8: "<u1", 16: "<u2", 32: "<u4"}[ba]
        v = np.frombuffer(data, dtype)[index * n:(index + 1) * n].reshape(rows, cols).astype(np.int64)
        if pi == "PALETTE COLOR":
            maps = [words(tags, "0028120%d" % c) for c in (1, 2, 3)]
            first = [int(number(tags, "0028110%d" % c, 0, 1)) for c in (1, 2, 3)]
            chans = [m[np.clip(v - f, 0, len(m) - 1)] for m, f in zip(maps, first)]
            rgb = np.stack(chans, -1)
            if ba == 16:
                return rgb, 65535
            rgb = rgb // 257
            return colour_window(tags, rgb, bs, signed), 255
        if ba == 32:
            s = v.astype(np.uint32).view(np.int32).astype(np.float64) if signed else v.astype(np.float64)
            s = s * number(tags, "00281053", 1) + number(tags, "00281052", 0)
            span = 2 if s.max() == s.min() else s.max() - s.min()
            f = ((s - s.min()) / span).astype(np.float32).astype(np.float64)
            return np.floor(f * 65535 + 0.5).astype(np.int64)[:, :, None], 65535
        eight = ba == 8 or bs <= 8
        if eight:
            v = v & 0xFF
        out = apply_window(tags, v, bs, signed, 255 if eight else 65535, pi == "MONOCHROME1")
        return out[:, :, None], 255 if eight else 65535
    if spp == 3 and ba == 8:
        if pi == "YBR_FULL_422" and planar == 0:
            g = np.frombuffer(data, np.uint8)[index * n * 2:(index + 1) * n * 2].reshape(rows, cols // 2, 4)
            y = np.stack([g[:, :, 0], g[:, :, 1]], -1).reshape(rows, cols)
            cb = np.repeat(g[:, :, 2], 2, 1)
            cr = np.repeat(g[:, :, 3], 2, 1)
            rgb = ybr(y, cb, cr)
        else:
            f = np.frombuffer(data, np.uint8)[index * n * 3:(index + 1) * n * 3]
            f = f.reshape(3, rows, cols).transpose(1, 2, 0) if planar == 1 else f.reshape(rows, cols, 3)
            f = f.astype(np.int64)
            rgb = ybr(f[:, :, 0], f[:, :, 1], f[:, :, 2]) if pi == "YBR_FULL" else f
        return colour_window(tags, rgb, bs, signed), 255
    if spp == 3 and ba == 32:
        f = np.frombuffer(data, "<u4")[index * n * 3:(index + 1) * n * 3]
        f = f.reshape(3, rows, cols).transpose(1, 2, 0) if planar == 1 else f.reshape(rows, cols, 3)
        return (f.astype(np.int64) >> 16), 65535
    if spp == 3 and ba == 16:
        f = np.frombuffer(data, "<u2")[index * n * 3:(index + 1) * n * 3]
        f = f.reshape(3, rows, cols).transpose(1, 2, 0) if planar == 1 else f.reshape(rows, cols, 3)
        return f.astype(np.int64), 65535
    return None


def read_pgx(path):
    with open(path, "rb") as f:
        data = f.read()
    m = re.match(rb"PG\s*(ML|LM)\s*([+-]?)\s*(\d+)\s+(\d+)\s+(\d+)\s", data)
    order, sign, prec, w, h = m.group(1), m.group(2), int(m.group(3)), int(m.group(4)), int(m.group(5))
    size = 1 if prec <= 8 else 2 if prec <= 16 else 4
    dtype = np.dtype(("i" if sign == b"-" else "u") + str(size)).newbyteorder(">" if order == b"ML" else "<")
    return np.frombuffer(data[m.end():], dtype, w * h).reshape(h, w).astype(np.int64), prec, sign == b"-"


def jpeg2000_expected(path, index, tags, tmp):
    """Frame index decoded by opj_decompress (one fragment a frame), then the reader's windowing."""
    wdir = os.path.join(tmp, "j")
    os.makedirs(wdir, exist_ok=True)
    for f in glob.glob(os.path.join(wdir, "*")):
        os.unlink(f)
    run(["dcmdump", "-q", "+W", wdir, path])
    frags = sorted(glob.glob(os.path.join(wdir, "*.raw")), key=lambda f: int(f.split(".")[-2]))[1:]
    if int(number(tags, "00280008", 1)) == 1:
        frags = [frags]  # one frame in any number of fragments
    if index >= len(frags):
        return None
    data = b""
    for frag in frags[index] if isinstance(frags[index], list) else [frags[index]]:
        with open(frag, "rb") as f:
            data += f.read()
    ext = "jp2" if data[4:8] == b"jP  " else "j2k"
    src = os.path.join(wdir, "frame." + ext)
    with open(src, "wb") as f:
        f.write(data)
    if run(["opj_decompress", "-i", src, "-o", os.path.join(wdir, "out.pgx")]).returncode != 0:
        return None
    comps = sorted(glob.glob(os.path.join(wdir, "out*.pgx")))
    planes = [read_pgx(c) for c in comps]
    pi = tags.get("00280004", ("", ""))[1].strip().upper()
    v, prec, sgnd = planes[0]
    if len(planes) >= 3:
        rgb = np.stack([p[0] for p in planes[:3]], -1)
        if pi == "YBR_FULL":
            rgb = ybr(rgb[:, :, 0], rgb[:, :, 1], rgb[:, :, 2])
        return colour_window(tags, rgb, 8, False), 255
    raw = v & ((1 << prec) - 1)
    eight = prec <= 8
    sgnd = sgnd or int(number(tags, "00280103", 0)) == 1  # signed when either says so
    return apply_window(tags, raw, prec, sgnd, 255 if eight else 65535, pi == "MONOCHROME1")[:, :, None], 255 if eight else 65535


def read_pam(path):
    with open(path, "rb") as f:
        data = f.read()
    end = data.index(b"ENDHDR\n") + len(b"ENDHDR\n")
    fields = dict(line.split(b" ", 1) for line in data[:end].split(b"\n")[1:-2])
    w, h, depth, maxval = (int(fields[k]) for k in (b"WIDTH", b"HEIGHT", b"DEPTH", b"MAXVAL"))
    dtype = ">u2" if maxval > 255 else "u1"
    return np.frombuffer(data[end:], dtype=dtype, count=w * h * depth).reshape(h, w, depth).astype(np.int64), maxval


def frames(iedecode, path):
    out = run([iedecode, "info", path]).stdout.decode()
    m = re.search(r'"ImageCount": (\d+)', out)
    return max(int(m.group(1)), 1) if m else 1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--iedecode", default=os.path.join(ROOT, "build-asan/tools/iedecode"))
    ap.add_argument("--corpus", default=os.path.join(ROOT, "../shared/corpus"))
    args = ap.parse_args()
    counts = {}
    with tempfile.TemporaryDirectory() as tmp:
        files = sorted(glob.glob(os.path.join(args.corpus, "dicom", "**", "*.dcm"), recursive=True))
        for path in files:
            rel = os.path.relpath(path, args.corpus)
            for index in range(frames(args.iedecode, path)):
                ours_path = os.path.join(tmp, "ours.pam")
                name = path + ("::%d" % index if index else "")
                ok = run([args.iedecode, "convert", name, ours_path]).returncode == 0
                ref = expected(path, index, tmp)
                if not ok or ref is None:
                    verdict = ("BAD " if not ok else "") + ("REF" if ref is None else "")
                else:
                    ours, _ = read_pam(ours_path)
                    want, _ = ref
                    if ours.shape != want.shape:
                        verdict = "SIZE"
                    else:
                        d = np.abs(ours - want)
                        verdict = "MATCH" if d.max() == 0 else "CLOSE%d" % d.max() if d.max() <= 2 else \
                            "DIFF%d/%d" % (int((d > 0).sum()), d.max())
                kind = re.sub(r"[0-9/]+$", "", verdict)
                counts[kind] = counts.get(kind, 0) + 1
                print("%-12s %s%s" % (verdict, rel, "::%d" % index if index else ""))
    print(" ".join("%s %d" % kv for kv in sorted(counts.items())))


if __name__ == "__main__":
    main()
