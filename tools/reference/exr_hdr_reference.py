#!/usr/bin/python3
# Checks the OpenEXR manifest's OK lines and Radiance HDR files made here against oiiotool (OpenImageIO), and
# the HDR files against ImageMagick too. Both sides are compared as 16-bit samples after the display transform:
#   EXR: oiiotool FILE --croptofull --origin +0+0 --fullpixels --colorconvert linear sRGB -d uint16
#        (alpha: --unpremult --colorconvert:unpremult=0 on the colour, the A channel on its own)
#   HDR: oiiotool FILE --colorconvert linear sRGB -d uint16; convert FILE -colorspace sRGB -depth 16
# The reference's TIFF is read back with `iedecode convert` (the TIFF reader is checked against libtiff).
# Prints, per file, the largest difference of a colour sample (and of alpha) and how many differ by more than 4.
#
#   tools/reference/exr_hdr_reference.py build/tools/iedecode [CORPUS]
import array, os, subprocess, sys, tempfile

iedecode = sys.argv[1]
src = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
corpus = sys.argv[2] if len(sys.argv) > 2 else os.path.join(src, "..", "shared", "corpus")
tmp = tempfile.mkdtemp()

def read_pam(path):
    data = open(path, "rb").read()
    end = data.index(b"ENDHDR\n")
    fields = dict(l.split(b" ", 1) for l in data[:end].split(b"\n")[1:] if b" " in l)
    w, h, depth, maxval = (int(fields[k]) for k in (b"WIDTH", b"HEIGHT", b"DEPTH", b"MAXVAL"))
    body = data[end + 7:]
    if maxval > 255:
        a = array.array("H")
        a.frombytes(body[:w * h * depth * 2])
        a.byteswap()
    else:
        a = array.array("H", (v * 257 for v in body[:w * h * depth]))
    return w, h, depth, a

def run(*args):
    return subprocess.run(args, capture_output=True, text=True).returncode == 0

def ours(path):
    out = os.path.join(tmp, "ours.pam")
    return read_pam(out) if run(iedecode, "convert", path, out) else None

def via_tiff(tiff):
    out = os.path.join(tmp, "ref.pam")
    return read_pam(out) if run(iedecode, "convert", tiff, out) else None

def compare(a, b, channels, alpha=None):
    (w, h, d, s), (w2, h2, d2, t) = a, b
    if (w, h) != (w2, h2):
        return "size %dx%d, reference %dx%d" % (w, h, w2, h2)
    worst = over = 0
    for p in range(w * h):
        for c in range(channels):
            diff = abs(s[p * d + c] - t[p * d2 + c])
            worst = max(worst, diff)
            over += diff > 4
    text = "max %d, %d of %d samples over 4" % (worst, over, w * h * channels)
    if alpha:
        _, _, da, ta = alpha
        text += ", alpha max %d" % max(abs(s[p * d + 3] - ta[p * da]) for p in range(w * h))
    return text

def exr_reference(path):
    ref, refa = os.path.join(tmp, "ref.tif"), os.path.join(tmp, "refa.tif")
    header = subprocess.run(["exrheader", path], capture_output=True, text=True).stdout
    frame = ["--croptofull", "--origin", "+0+0", "--fullpixels"]
    if "\n    A, " in header:
        if not run("oiiotool", path, *frame, "--unpremult", "--colorconvert:unpremult=0", "linear", "sRGB",
                   "--ch", "R,G,B", "-d", "uint16", "-o", ref):
            return None, None
        run("oiiotool", path, *frame, "--ch", "A", "-d", "uint16", "-o", refa)
        return via_tiff(ref), read_pam(os.path.join(tmp, "refa.pam")) if run(iedecode, "convert", refa, os.path.join(tmp, "refa.pam")) else None
    if not run("oiiotool", path, *frame, "--colorconvert", "linear", "sRGB", "-d", "uint16", "-o", ref):
        return None, None
    return via_tiff(ref), None

manifest = os.path.join(src, "tests", "data", "conformance", "exr.manifest")
for line in open(manifest):
    if not line.startswith("OK"):
        continue
    rel = line.split()[2]
    path = os.path.join(corpus, rel)
    mine = ours(path)
    ref, alpha = exr_reference(path)
    if ref is None:
        print(rel, ": oiiotool cannot read it")
        continue
    channels = 1 if ref[2] == 1 or mine[2] == 1 else 3
    print(rel, ":", compare(mine, ref, channels, alpha))

# HDR files: made by oiiotool from OpenEXR corpus pictures (run-length scan lines), by ImageMagick, and by
# hand (flat, old-style runs, a rotated orientation, XYZE).
exr = os.path.join(corpus, "exr", "openexr-images")
made = []
for name, source in (("cannon", "ScanLines/Cannon.exr"), ("rings", "TestImages/BrightRings.exr"),
                     ("wide", "TestImages/WideColorGamut.exr")):
    out = os.path.join(tmp, name + ".hdr")
    if run("oiiotool", os.path.join(exr, source), "-o", out):
        made.append(out)
im = os.path.join(tmp, "magick.hdr")
if run("convert", "-size", "300x200", "gradient:red-blue", "-colorspace", "RGB", im):
    made.append(im)
def hand(name, resolution, lines, fmt="32-bit_rle_rgbe"):
    path = os.path.join(tmp, name)
    with open(path, "wb") as f:
        f.write(b"#?RADIANCE\nFORMAT=" + fmt.encode() + b"\n\n" + resolution.encode() + b"\n")
        for l in lines:
            f.write(l)
    made.append(path)
px = lambda x, y: bytes([(x * 37) % 256, (y * 53) % 256, (x * y) % 256, 120 + (x + y) % 16])
hand("flat.hdr", "-Y 40 +X 6", [b"".join(px(x, y) for x in range(6)) for y in range(40)])
hand("oldruns.hdr", "-Y 20 +X 50", [px(0, y) + bytes([1, 1, 1, 49]) for y in range(20)])
hand("rotated.hdr", "+X 30 +Y 20", [b"".join(px(s, i) for i in range(20)) for s in range(30)])
hand("xyze.hdr", "-Y 20 +X 6", [b"".join(px(x, y) for x in range(6)) for y in range(20)], "32-bit_rle_xyze")
for path in made:
    mine = ours(path)
    ref = os.path.join(tmp, "ref.tif")
    a = via_tiff(ref) if run("oiiotool", path, "--colorconvert", "linear", "sRGB", "-d", "uint16", "-o", ref) else None
    b = via_tiff(ref) if run("convert", path, "-colorspace", "sRGB", "-depth", "16", ref) else None
    print(os.path.basename(path), ": oiiotool", compare(mine, a, 3) if a else "cannot read it",
          "; ImageMagick", compare(mine, b, 3) if b else "cannot read it")
