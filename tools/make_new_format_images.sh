#!/bin/sh
# Makes the small WebP, AVIF, HEIF and JPEG XL files of tests/data/made/ that the public suites lack (animations
# with every blend and dispose rule, lossy pictures with an alpha plane, metadata chunks, 10- and 12-bit AVIF,
# several top-level HEIF images, animated and 16-bit JPEG XL), and beside each, in tests/data/made/reference/,
# every frame as the format makers' decoders (through Pillow, dwebp, avifdec, heif-convert, djxl) give it, as
# 8-bit RGBA PAM files <file>.<frame>.pam. The tests decode every file and compare it with its references.
#
#   tools/make_new_format_images.sh
#
# Needs Debian's webp, libavif-bin, libheif-examples, libjxl-tools and python3-pil (run by /usr/bin/python3).
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
out=$src/tests/data/made
ref=$out/reference
py=/usr/bin/python3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$ref"

# Source frames, deterministic: gradients with opaque, half transparent and clear parts.
"$py" - "$tmp" <<'PY'
import sys
from PIL import Image
d = sys.argv[1]
def frame(w, h, f):
    im = Image.new("RGBA", (w, h))
    im.putdata([f(x, y) for y in range(h) for x in range(w)])
    return im
frame(40, 30, lambda x, y: (x * 6, y * 8, 200, 255)).save(f"{d}/f1.png")
frame(20, 16, lambda x, y: (255, x * 12, 0, 0 if x < 4 else 128 if y < 8 else 255)).save(f"{d}/f2.png")
frame(24, 20, lambda x, y: (0, 255, y * 12, 60 + x * 8)).save(f"{d}/f3.png")
frame(16, 12, lambda x, y: (x * 16, 0, 255, 0 if (x + y) % 3 == 0 else 200)).save(f"{d}/f4.png")
frame(40, 30, lambda x, y: (255, 255, x * 6, 255)).save(f"{d}/f5.png")
frame(33, 21, lambda x, y: (x * 7, 255 - y * 12, (x * y) % 256, 255 if x < 16 else 90)).save(f"{d}/alpha.png")
frame(33, 21, lambda x, y: (x * 7, 255 - y * 12, (x * y) % 256, 255)).save(f"{d}/opaque.png")
# 16-bit RGB and grey for the deeper formats.
im = Image.new("RGB", (37, 23))
im.putdata([(x * 7, y * 11, (x + y) * 4) for y in range(23) for x in range(37)])
im.save(f"{d}/rgb8.png")
# 16-bit RGB and RGBA PNG files, written chunk by chunk (Pillow writes no 16-bit colour PNG).
import struct, zlib
def png16(path, w, h, channels, f):
    raw = b"".join(b"\0" + b"".join(struct.pack(">" + "H" * channels, *f(x, y)) for x in range(w)) for y in range(h))
    def chunk(t, data):
        return struct.pack(">I", len(data)) + t + data + struct.pack(">I", zlib.crc32(t + data))
    head = struct.pack(">IIBBBBB", w, h, 16, 6 if channels == 4 else 2, 0, 0, 0)
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", head) + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))
png16(f"{d}/rgb16.png", 37, 23, 3, lambda x, y: (x * 1771, y * 2849, 65535 - x * y * 70))
png16(f"{d}/rgba16.png", 37, 23, 4, lambda x, y: (x * 1771, y * 2849, 40000, 65535 if x < 20 else y * 2849))
# An animated GIF (a transparent colour, frames disposed to the background and kept), grey floats as a PFM, and
# a JPEG with an EXIF orientation and an XMP packet.
frames = [frame(30, 20, lambda x, y, k=k: ((x * 8 + k * 60) % 256, y * 12, k * 80, 0 if (x + y + k) % 7 == 0 else 255))
          for k in range(4)]
frames[0].save(f"{d}/anim.gif", save_all=True, append_images=frames[1:], duration=[100, 50, 70, 120], loop=2,
               disposal=[1, 2, 1, 1], transparency=0)
with open(f"{d}/grey.pfm", "wb") as out:
    out.write(b"Pf\n19 13\n-1.0\n")
    out.write(b"".join(struct.pack("<f", (x * 13 + y) / 260.0) for y in range(13) for x in range(19)))
exif = Image.Exif()
exif[0x0112] = 6
Image.open(f"{d}/opaque.png").convert("RGB").save(f"{d}/meta.jpg", exif=exif, quality=90)
xmp = b"http://ns.adobe.com/xap/1.0/\0" + b'<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF/></x:xmpmeta>'
jpeg = open(f"{d}/meta.jpg", "rb").read()
open(f"{d}/meta.jpg", "wb").write(jpeg[:2] + b"\xff\xe1" + struct.pack(">H", len(xmp) + 2) + xmp + jpeg[2:])
PY

# WebP: an animation over every blend and dispose rule (offsets are even), a lossy picture with an alpha plane,
# a lossless one, and a lossy one carrying ICC, EXIF and XMP chunks.
for f in f1 f2 f3 f4 f5; do cwebp -quiet -lossless -exact "$tmp/$f.png" -o "$tmp/$f.webp"; done
cwebp -quiet -q 60 "$tmp/f3.png" -o "$tmp/f3q.webp"
webpmux -frame "$tmp/f1.webp" +100+0+0+0-b -frame "$tmp/f2.webp" +80+6+4+1+b -frame "$tmp/f3q.webp" +60+10+8+0+b \
  -frame "$tmp/f4.webp" +40+2+2+1-b -frame "$tmp/f2.webp" +50+20+12+0+b -frame "$tmp/f5.webp" +70+0+0+0+b \
  -frame "$tmp/f4.webp" +90+24+18+0+b -loop 3 -bgcolor 255,10,20,30 -o "$out/anim.webp" 2> /dev/null
cwebp -quiet -q 70 -alpha_q 90 "$tmp/alpha.png" -o "$out/lossy-alpha.webp"
cwebp -quiet -lossless "$tmp/alpha.png" -o "$out/lossless-alpha.webp"
cwebp -quiet -q 80 "$tmp/opaque.png" -o "$tmp/meta.webp"
printf 'II*\000\010\000\000\000\001\000\022\001\003\000\001\000\000\000\006\000\000\000\000\000\000\000' > "$tmp/exif.bin"
printf '<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF/></x:xmpmeta>' > "$tmp/meta.xmp"
webpmux -set exif "$tmp/exif.bin" "$tmp/meta.webp" -o "$tmp/meta2.webp" 2> /dev/null
webpmux -set xmp "$tmp/meta.xmp" "$tmp/meta2.webp" -o "$tmp/meta3.webp" 2> /dev/null
webpmux -set icc "$src/tests/data/icc/colormatch-rgb.icc" "$tmp/meta3.webp" -o "$out/meta.webp" 2> /dev/null

# AVIF by libavif: 8-bit with alpha, 10 and 12 bits (the 12-bit one with alpha), a turned, mirrored and cropped
# picture, Display P3 and BT.2020 PQ colour. HEIF by libheif over x265: two top-level images, and 10 bits.
avifenc -j 1 -s 8 --min 20 --max 30 "$tmp/alpha.png" "$out/alpha.avif" > /dev/null
avifenc -j 1 -s 8 --min 20 --max 30 -d 10 "$tmp/rgb16.png" "$out/ten.avif" > /dev/null
avifenc -j 1 -s 8 --min 20 --max 30 -d 12 "$tmp/rgba16.png" "$out/twelve-alpha.avif" > /dev/null
avifenc -j 1 -s 8 --min 20 --max 30 --irot 1 --imir 1 --crop 2,4,30,16 "$tmp/rgb8.png" "$out/turned.avif" > /dev/null
avifenc -j 1 -s 8 --min 20 --max 30 --cicp 12/13/6 "$tmp/rgb8.png" "$out/p3.avif" > /dev/null
avifenc -j 1 -s 8 --min 20 --max 30 -d 10 --cicp 9/16/9 "$tmp/rgb16.png" "$out/pq.avif" > /dev/null
heif-enc -q 70 "$tmp/rgb8.png" "$tmp/alpha.png" -o "$out/two.heic" > /dev/null
heif-enc -q 70 -b 10 "$tmp/rgb16.png" -o "$out/ten.heic" > /dev/null

# JPEG XL by libjxl: a lossless animation, 16-bit colour, grey floats, lossy colour with alpha, and a JPEG
# recompressed losslessly, its EXIF (orientation 6) and XMP in Brotli-compressed boxes.
cjxl -d 0 --quiet "$tmp/anim.gif" "$out/anim.jxl" 2> /dev/null
cjxl -d 0 --quiet "$tmp/rgb16.png" "$out/deep.jxl" 2> /dev/null
cjxl -d 0 --quiet "$tmp/grey.pfm" "$out/float.jxl" 2> /dev/null
cjxl -d 1 --quiet "$tmp/alpha.png" "$out/alpha.jxl" 2> /dev/null
cjxl --lossless_jpeg=1 --quiet "$tmp/meta.jpg" "$out/meta.jxl" 2> /dev/null
for f in "$out"/*.jxl; do
  case $f in
    *float.jxl) djxl --quiet "$f" "$tmp/$(basename "$f").pfm" > /dev/null ;;  # floats do not go into a PNG
    *) djxl --quiet "$f" "$tmp/$(basename "$f").png" > /dev/null ;;
  esac
done

# References: heif-convert (libheif, which applies the transformations) writes PNG files, every top-level image
# as <name>-<n>.png when there are several.
for f in "$out"/*.avif "$out"/*.heic; do
  heif-convert --quiet "$f" "$tmp/$(basename "$f").png" > /dev/null
done

# References: Pillow decodes WebP (animations through libwebp's animation decoder) frame by frame.
"$py" - "$out" "$ref" "$tmp" <<'PY'
import sys, os, struct
from PIL import Image
out, ref = sys.argv[1], sys.argv[2]
def pam(im, path):
    im = im.convert("RGBA")
    with open(path, "wb") as f:
        f.write(b"P7\nWIDTH %d\nHEIGHT %d\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n" % im.size)
        f.write(im.tobytes())
for name in sorted(os.listdir(out)):
    if not name.endswith(".webp"):
        continue
    im = Image.open(os.path.join(out, name))
    for n in range(getattr(im, "n_frames", 1)):
        im.seek(n)
        pam(im, os.path.join(ref, f"{name}.{n}.pam"))
tmp = sys.argv[3]
for name in sorted(os.listdir(tmp)):
    if name.endswith(".jxl.pfm"):
        with open(os.path.join(tmp, name), "rb") as f:
            kind, size, scale = f.readline(), f.readline().split(), float(f.readline())
            w, h = int(size[0]), int(size[1])
            channels = 1 if kind.strip() == b"Pf" else 3
            values = struct.unpack(("<" if scale < 0 else ">") + "f" * (w * h * channels), f.read(4 * w * h * channels))
        rows = [values[y * w * channels:(y + 1) * w * channels] for y in range(h)][::-1]  # PFM rows are bottom up
        im = Image.new("RGB", (w, h))
        im.putdata([tuple(round(min(max(v, 0.0), 1.0) * 255) for v in (row[x * channels:(x + 1) * channels] * 3)[:3])
                    for row in rows for x in range(w)])
        pam(im, os.path.join(ref, f"{name[:-4]}.0.pam"))
    elif name.endswith(".jxl.png"):
        im = Image.open(os.path.join(tmp, name))
        for n in range(getattr(im, "n_frames", 1)):
            im.seek(n)
            pam(im, os.path.join(ref, f"{name[:-4]}.{n}.pam"))
    elif ".avif" in name or ".heic" in name:
        base, _, rest = name.rpartition(".png")[0].rpartition(".")
        stem, dash, n = rest.rpartition("-")
        file = base + "." + (stem if dash else rest)
        pam(Image.open(os.path.join(tmp, name)), os.path.join(ref, f"{file}.{int(n) - 1 if dash else 0}.pam"))
PY
