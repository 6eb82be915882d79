#!/usr/bin/env bash
# Peak memory (maximum resident set size, from /usr/bin/time) of `iedecode info` and of `iedecode convert` to
# PAM on an 8000 x 6000 picture of every landed format that has a writer at hand (Pillow, DCMTK's img2dcm, or a
# few lines here), against the decoded bitmap: its pixel format and alpha channel as `info` reports them. The
# goal: at most 1.2 times the bitmap plus 16 MiB, that is the bitmap and a few rows. Further files (formats
# without a writer here) can be named after the program; their bitmap is worked out the same way.
# A metafile is measured too when the benchmarks are built beside iedecode: metafile_bench's drawing (20,000
# shapes and 2,000 text runs) rendered at the same width as the other pictures, with the default
# transparency by `info` and `convert`, in the native format (`info --native`, 32 bits), and over a
# background (24 bits, no alpha; through `metafile_bench --load opaque`, since iedecode has no background
# option).
# Usage: bench/peak_memory.sh [IEDECODE [FILE...]]    (default: build/tools/iedecode, as scripts/run.sh builds it)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
iedecode=${1:-$top/build/tools/iedecode}
shift || true
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
width=${IE_BENCH_WIDTH:-8000} height=${IE_BENCH_HEIGHT:-6000}

# Shaded noise in every channel, so that the compressed formats have real work and nothing is constant.
/usr/bin/python3 - "$work" $width $height <<'PY'
import os, struct, sys
from PIL import Image, ImageChops
out, w, h = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
def channel(sigma, angle):
    ramp = Image.linear_gradient('L').rotate(angle).resize((w, h))
    return ImageChops.add(ramp, Image.effect_noise((w, h), sigma), scale=2.0)
r, g, b = channel(40, 0), channel(30, 90), channel(50, 45)
rgb = Image.merge('RGB', (r, g, b))
rgba = Image.merge('RGBA', (r, g, b, Image.linear_gradient('L').resize((w, h))))
pal = ImageChops.add(r, b, scale=2.0).convert('P')
pal.putpalette([(i * 37) & 255 for i in range(768)])
bw = g.convert('1')
f = lambda name: os.path.join(out, name)
rgb.save(f('rgb-24.bmp')); rgba.save(f('rgba-32.bmp')); pal.save(f('palette-8.bmp'))
rgb.save(f('rgb.ppm')); g.save(f('grey.pgm')); bw.save(f('bw.pbm'))
pal.save(f('palette.gif'))
rgb.save(f('rgb-24.pcx')); pal.save(f('palette-8.pcx'))
rgb.save(f('rgb-rle.tga'), compression='tga_rle'); rgba.save(f('rgba-32.tga')); pal.save(f('palette-8.tga'))
rgb.save(f('rgb.png'), compress_level=1); rgba.save(f('rgba.png'), compress_level=1)
rgb.save(f('rgb.tif')); rgb.save(f('rgb.jpg'), quality=90)
try:
    rgb.save(f('rgb.jp2'))  # lossless, when Pillow has OpenJPEG
except Exception:
    pass
# WBMP: type 0, fixed header 0, width and height as 7-bit groups, rows of bits with 1 for white.
def multibyte(v):
    groups = [v & 0x7F]
    while v > 0x7F:
        v >>= 7
        groups.append(0x80 | (v & 0x7F))
    return bytes(reversed(groups))
with open(f('bw.wbmp'), 'wb') as o:
    o.write(b'\0\0' + multibyte(w) + multibyte(h) + bw.point(lambda v: 255 - v).tobytes())
PY

# DICOM through DCMTK's img2dcm, uncompressed, from the 24-bit BMP.
if command -v img2dcm >/dev/null; then img2dcm -q -i BMP "$work/rgb-24.bmp" "$work/rgb.dcm" || true; fi

metafile_bench=${IE_METAFILE_BENCH:-$(dirname "$iedecode")/../bench/metafile_bench}
# In a folder of its own: the loop below takes every file of $work at its own size.
mkdir -p "$work/metafile"
[ -x "$metafile_bench" ] && "$metafile_bench" --write "$work/metafile/drawing.wmf" || metafile_bench=

bitmap_bytes() {  # width, height, pixel format, alpha (true/false) from info's JSON on stdin
  /usr/bin/python3 -c '
import json, sys
i = json.load(sys.stdin)
bits = {"ie1g": 1, "ie8p": 8, "ie8g": 8, "ie16g": 16, "ie24RGB": 24, "ie32f": 32, "ieCMYK": 32, "ie48RGB": 48,
        "ieCIELab": 24, "ie32RGB": 32}.get(i.get("PixelFormat"), 0)
print(i["Width"] * i["Height"] * (bits + (8 if i.get("Alpha") else 0)) // 8 if i.get("Loaded") else 0)'
}
peak() { /usr/bin/time -f '%M' "$@" 2>&1 >/dev/null | tail -n1; }  # KiB
mib() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1048576 }'; }
ratio() { awk -v k="$1" -v b="$2" 'BEGIN { printf "%.2f", k * 1024 / b }'; }

printf '%-16s %-8s %10s %10s %6s %10s %6s %10s\n' file format bitmap info x convert x goal
status=0
for file in "$work"/*.* "$@"; do
  [ -f "$file" ] || continue
  name=$(basename "$file")
  json=$("$iedecode" info "$file" 2>/dev/null || true)
  bitmap=$(bitmap_bytes <<<"$json" 2>/dev/null || echo 0)
  format=$(/usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin).get("PixelFormat","-"))' <<<"$json" \
    2>/dev/null || echo -)
  if [ "$bitmap" -le 0 ]; then
    printf '%-16s not decoded\n' "$name"
    continue
  fi
  goal=$((bitmap * 12 / 10 + 16 * 1024 * 1024))
  info=$(peak "$iedecode" info "$file")
  convert=$(peak "$iedecode" convert "$file" "$work/out.pam")
  rm -f "$work/out.pam"
  verdict=
  for kib in $info $convert; do [ $((kib * 1024)) -le $goal ] || verdict="  OVER THE GOAL"; done
  [ -z "$verdict" ] || status=1
  printf '%-16s %-8s %10s %10s %6s %10s %6s %10s%s\n' "$name" "$format" "$(mib "$bitmap")" \
    "$(mib $((info * 1024)))" "$(ratio "$info" "$bitmap")" "$(mib $((convert * 1024)))" \
    "$(ratio "$convert" "$bitmap")" "$(mib $goal)" "$verdict"
done
# The metafile at the pictures' width (its height follows its 4:3 box), in its three results.
if [ -n "$metafile_bench" ]; then
  drawing=$work/metafile/drawing.wmf
  mh=$((width * 3 / 4))
  for mode in alpha native opaque; do
    convert=- convertx=-
    case $mode in
      alpha)
        format=ie24RGB bitmap=$((width * mh * 4)) kib=$(peak "$iedecode" info --width "$width" "$drawing")
        ckib=$(peak "$iedecode" convert --width "$width" "$drawing" "$work/out.pam")
        rm -f "$work/out.pam"
        convert=$(mib $((ckib * 1024))) convertx=$(ratio "$ckib" "$bitmap") ;;
      native) format=ie32RGB bitmap=$((width * mh * 4)) kib=$(peak "$iedecode" info --native --width "$width" "$drawing") ;;
      opaque) format=ie24RGB bitmap=$((width * mh * 3)) kib=$(peak "$metafile_bench" --load opaque "$drawing" "$width") ;;
    esac
    goal=$((bitmap * 12 / 10 + 16 * 1024 * 1024))
    verdict=
    for k in $kib ${ckib:-}; do [ $((k * 1024)) -le $goal ] || verdict="  OVER THE GOAL"; done
    [ -z "$verdict" ] || status=1
    unset ckib
    printf '%-16s %-8s %10s %10s %6s %10s %6s %10s%s\n' "wmf $mode" "$format" "$(mib "$bitmap")" \
      "$(mib $((kib * 1024)))" "$(ratio "$kib" "$bitmap")" "$convert" "$convertx" "$(mib $goal)" "$verdict"
  done
fi
echo "(MiB; x: times the bitmap; goal: 1.2 times the bitmap plus 16 MiB)"
exit $status
