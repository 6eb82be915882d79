#!/usr/bin/python3
# Checks every OK line of the WebP, AVIF, HEIF and JPEG XL manifests against the format makers' decoders:
# Pillow (libwebp, frames composed by libwebp's animation decoder) for WebP, avifdec for AVIF (it applies no
# transformations, as a load without orientation adjustment), heif-convert for HEIF, djxl for JPEG XL. The
# picture `iedecode convert` writes is compared as 8-bit RGBA; colour under alpha 0 does not count.
#
#   tools/reference/newformats_reference.py build/tools/iedecode [CORPUS]
import os, subprocess, sys, tempfile
from PIL import Image

iedecode = sys.argv[1]
src = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
corpus = sys.argv[2] if len(sys.argv) > 2 else os.path.join(src, "..", "shared", "corpus")
tmp = tempfile.mkdtemp()

def rgba(im):
    if im.mode in ("I", "I;16"):  # 16-bit grey: its high byte, as the RGB of 16-bit files
        im = im.point(lambda v: v / 256).convert("L")
    im = im.convert("RGBA")
    return im.size, im.tobytes()

# A PAM file (Pillow reads none) as 8-bit RGBA.
def read_pam(path):
    data = open(path, "rb").read()
    end = data.index(b"ENDHDR\n")
    fields = dict(l.split(b" ", 1) for l in data[:end].split(b"\n")[1:] if b" " in l)
    w, h, depth, maxval = (int(fields[k]) for k in (b"WIDTH", b"HEIGHT", b"DEPTH", b"MAXVAL"))
    raw = data[end + 7:]
    wide = maxval > 255
    samples = [raw[2 * i] if wide else raw[i] for i in range(w * h * depth)]  # the high byte of 16-bit ones
    out = bytearray()
    for i in range(w * h):
        px = samples[i * depth:(i + 1) * depth]
        colour = px[:3] if depth >= 3 else px[:1] * 3
        alpha = px[3] if depth == 4 else px[1] if depth == 2 else 255
        out += bytes(colour) + bytes([alpha])
    return (w, h), bytes(out)

def ours(path, index):
    out = os.path.join(tmp, "ours.pam")
    if subprocess.run([iedecode, "convert", "--index", str(index), path, out], capture_output=True).returncode:
        return None
    return read_pam(out)

def reference(kind, path, index):
    if kind == "webp":
        im = Image.open(path)
        im.seek(index)
        return rgba(im)
    out = os.path.join(tmp, "ref.png")
    for f in os.listdir(tmp):
        if f.startswith("ref"): os.remove(os.path.join(tmp, f))
    if kind == "avif":
        cmd = ["avifdec", "-j", "1", path, out]
    elif kind == "heif":
        cmd = ["heif-convert", "--quiet", path, out]
    else:
        cmd = ["djxl", "--quiet", path, out]
    if subprocess.run(cmd, capture_output=True).returncode:
        return None
    if kind == "heif" and not os.path.exists(out):
        out = os.path.join(tmp, "ref-%d.png" % (index + 1))
    im = Image.open(out)
    if kind == "jxl":
        im.seek(index)
    return rgba(im)

def differ(a, b):
    if a[0] != b[0]: return "size %s against %s" % (a[0], b[0])
    most = 0
    for i in range(0, len(a[1]), 4):
        if a[1][i + 3] == 0 and b[1][i + 3] == 0: continue
        most = max(most, max(abs(a[1][i + k] - b[1][i + k]) for k in range(4)))
    return "" if most == 0 else "samples differ by up to %d" % most

for kind in ["webp", "avif", "heif", "jxl"]:
    counts = {}
    for line in open(os.path.join(src, "tests", "data", "conformance", kind + ".manifest")):
        if not line.startswith("OK"): continue
        name = line.split()[2]
        file, _, index = name.partition("::")
        index = int(index or 0)
        path = os.path.join(corpus, file)
        a, b = ours(path, index), reference(kind, path, index)
        verdict = "reference fails" if b is None else "we fail" if a is None else differ(a, b) or "equal"
        counts[verdict] = counts.get(verdict, 0) + 1
        if verdict != "equal": print("%s: %s" % (name, verdict))
    print(kind, counts)
