#!/usr/bin/env bash
# Makes the README's screenshots under Xvfb, from pictures drawn here (ImageMagick, and a DICOM file written
# by Python): docs/screenshot.png, the window with a BMP on the left and a GIF in the viewer;
# docs/dicom-zoomed.png, a 16-bit DICOM picture zoomed in the viewer and windowed with a right drag;
# docs/animation.png, three moments of an animated GIF playing in the viewer. Needs a built pictureholders
# (default build/ location below).
# Usage: tools/screenshot.sh [PROGRAM]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
program=${1:-$top/build/pictureholders}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
session() {  # ANSWER... -- STEP...
  local answers=() out
  while [ "$1" != -- ]; do answers+=("$1"); shift; done
  shift
  out=$work/out-$RANDOM
  printf '%s\n' "${answers[@]}" >"$work/answers"
  "$top/tools/with_xvfb.sh" "$top/tools/xvfb_session.sh" "$program" "$work/answers" "$out" "$@" >&2
  echo "$out"
}
mkdir -p "$top/docs"

convert -size 300x240 gradient:orange-navy -type TrueColor "BMP3:$work/left.bmp"
convert -size 320x260 radial-gradient:gold-darkgreen -colors 64 "$work/right.gif"
out=$(session "$work/left.bmp" "$work/right.gif" -- 1 2 shot 5)
convert "$out/shot-1.ppm" "$top/docs/screenshot.png"

# A phantom as a scanner stores it: 12 bits in 16, a disc of soft tissue with a brighter core and a rim,
# in Hounsfield units through the rescale intercept, with the window of soft tissue.
python3 - "$work/phantom.dcm" <<'PY'
import math, struct, sys
w, h = 160, 128
def element(g, e, vr, value):
    if vr == "OW":
        return struct.pack("<HH2sHI", g, e, vr.encode(), 0, len(value)) + value
    if len(value) % 2:
        value += b"\0" if vr == "UI" else b" "
    return struct.pack("<HH2sH", g, e, vr.encode(), len(value)) + value
def us(g, e, v):
    return element(g, e, "US", struct.pack("<H", v))
pixels = bytearray()
for y in range(h):
    for x in range(w):
        r = math.hypot(x - w / 2, y - h / 2)
        hu = -1000 if r > 56 else 700 if r > 52 else 60 + 40 * math.cos(x / 5) * math.cos(y / 7) if r > 20 else 180
        pixels += struct.pack("<H", int(hu + 1024))
data = (b"\0" * 128 + b"DICM" + element(2, 0x10, "UI", b"1.2.840.10008.1.2.1") + us(0x28, 2, 1)
        + element(0x28, 4, "CS", b"MONOCHROME2") + us(0x28, 0x10, h) + us(0x28, 0x11, w) + us(0x28, 0x100, 16)
        + us(0x28, 0x101, 12) + us(0x28, 0x102, 11) + us(0x28, 0x103, 0) + element(0x28, 0x1050, "DS", b"40")
        + element(0x28, 0x1051, "DS", b"400") + element(0x28, 0x1052, "DS", b"-1024") + element(0x28, 0x1053, "DS", b"1")
        + element(0x7FE0, 0x10, "OW", bytes(pixels)))
open(sys.argv[1], "wb").write(data)
PY
out=$(session "$work/phantom.dcm" -- 2 ctrlwheel@420,80 ctrlwheel@420,80 ctrlwheel@420,80 rdrag@500,200,-40,10 shot 5)
convert "$out/shot-1.ppm" "$top/docs/dicom-zoomed.png"

# A ball crossing the picture in four frames of half a second; the viewer side at three moments of play.
frames=()
for x in 40 100 160 220; do
  convert -size 260x140 gradient:skyblue-white -fill orangered -draw "circle $x,70 $((x + 22)),70" "$work/f$x.gif"
  frames+=("$work/f$x.gif")
done
convert -delay 50 -loop 0 "${frames[@]}" -layers optimize "$work/ball.gif"
out=$(session "$work/ball.gif" -- 2 key:p sleep:0.1 shot sleep:0.5 shot sleep:0.5 shot key:p 5)
convert "$out/shot-1.ppm" "$out/shot-2.ppm" "$out/shot-3.ppm" -crop 260x140+361+45 +repage \
  -bordercolor maroon -border 2 +append "$top/docs/animation.png"
echo "wrote $top/docs/screenshot.png, docs/dicom-zoomed.png and docs/animation.png"
