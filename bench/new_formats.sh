#!/usr/bin/env bash
# WebP, HEIF, AVIF, JPEG XL, camera raw and SVG side by side with the makers' decoders, on one photo-like
# picture (shaded noise, W x H, default 4000 x 3000) encoded by the makers' encoders, a DNG of that size (an
# uncompressed RGGB mosaic made by the tests' builder) and a drawing of that size (gradients, 2300 shapes):
#  - in process: bench/newformats_bench, our reader through the table against the library called directly;
#  - whole processes: `iedecode convert` against dwebp, heif-convert, djxl, dcraw_emu and rsvg-convert, median
#    wall time of 5 runs, each writing its raw output (PAM; djxl and dcraw_emu write no PAM, so both write PPM;
#    heif-convert writes neither, so it writes Y4M, which spares it the conversion to RGB, and both write PNG
#    as well; rsvg-convert writes PNG only, so both write PNG, and ours PAM beside it);
#  - peak memory (maximum resident set size) of `iedecode convert` against the decoded picture.
# Usage: bench/new_formats.sh BUILD     (BUILD configured with -DIE_BUILD_BENCH=ON, Release)
set -euo pipefail
build=${1:?usage: bench/new_formats.sh BUILD}
iedecode=$build/tools/iedecode
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
w=${IE_BENCH_WIDTH:-4000} h=${IE_BENCH_HEIGHT:-3000}
/usr/bin/python3 - "$work" "$w" "$h" <<'PY'
import sys
from PIL import Image, ImageChops
out, w, h = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
def channel(sigma, angle):
    ramp = Image.linear_gradient('L').rotate(angle).resize((w, h))
    return ImageChops.add(ramp, Image.effect_noise((w, h), sigma), scale=2.0)
Image.merge('RGB', (channel(40, 0), channel(30, 90), channel(50, 45))).save(f"{out}/photo.png", compress_level=1)
PY
cwebp -quiet -q 80 "$work/photo.png" -o "$work/lossy.webp"
cwebp -quiet -lossless -z 1 "$work/photo.png" -o "$work/lossless.webp"
heif-enc -q 60 "$work/photo.png" -o "$work/photo.heic" > /dev/null
avifenc -j 8 -s 8 --min 25 --max 35 "$work/photo.png" "$work/photo.avif" > /dev/null
cjxl -d 1 -e 3 --quiet "$work/photo.png" "$work/lossy.jxl" 2> /dev/null
cjxl -d 0 -e 1 --quiet "$work/photo.png" "$work/lossless.jxl" 2> /dev/null
"$build/bench/newformats_bench" --write-dng "$work/photo.dng" "$w" "$h"
/usr/bin/python3 - "$work" "$w" "$h" <<'PY'
import sys, random
out, w, h = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
random.seed(1)
svg = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{w}" height="{h}" viewBox="0 0 {w} {h}"><defs>',
       '<linearGradient id="g" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="#08f"/><stop offset="1" stop-color="#f80"/></linearGradient>',
       '<radialGradient id="r"><stop offset="0" stop-color="#fff" stop-opacity=".9"/><stop offset="1" stop-color="#0a4" stop-opacity="0"/></radialGradient>',
       f'</defs><rect width="{w}" height="{h}" fill="url(#g)"/>']
for _ in range(2000):
    svg.append(f'<circle cx="{random.uniform(0, w):.1f}" cy="{random.uniform(0, h):.1f}" r="{random.uniform(10, w / 15):.1f}" '
               f'fill="url(#r)" stroke="#222" stroke-opacity=".4" stroke-width="{random.uniform(1, 8):.1f}"/>')
for _ in range(300):
    points = ' '.join(f'{random.uniform(0, w):.0f},{random.uniform(0, h):.0f}' for _ in range(6))
    svg.append(f'<polygon points="{points}" fill="#{random.randrange(4096):03x}" fill-opacity=".25"/>')
open(f"{out}/drawing.svg", "w").write("\n".join(svg + ['</svg>']))
PY
ls -l "$work"

echo "== In process ($w x $h)"
IE_BENCH_DIR=$work "$build/bench/newformats_bench" --benchmark_min_time=1 2> /dev/null | sed -n '/Speed against/,$p'

median() {  # wall time of 5 runs of a command, median, in ms
  for i in 1 2 3 4 5; do
    local t0 t1; t0=$(date +%s%N); "$@" > /dev/null 2>&1; t1=$(date +%s%N)
    echo $(( (t1 - t0) / 1000000 ))
  done | sort -n | sed -n 3p
}
echo "== Whole processes, median of 5 (ms)"
printf '%-16s %10s %10s %s\n' file iedecode peer "peer command"
row() { printf '%-16s %10s %10s %s\n' "$1" "$(median "$iedecode" convert "$work/$1" "$work/ours.$2")" "$(median "${@:3}")" "$3"; }
row lossy.webp pam dwebp "$work/lossy.webp" -pam -o "$work/peer.pam"
row lossless.webp pam dwebp "$work/lossless.webp" -pam -o "$work/peer.pam"
row photo.heic pam heif-convert --quiet "$work/photo.heic" "$work/peer.y4m"
row photo.heic png heif-convert --quiet "$work/photo.heic" "$work/peer.png"
row photo.avif pam heif-convert --quiet "$work/photo.avif" "$work/peer.y4m"
row photo.avif png heif-convert --quiet "$work/photo.avif" "$work/peer.png"
row lossy.jxl ppm djxl --quiet "$work/lossy.jxl" "$work/peer.ppm"
row lossless.jxl ppm djxl --quiet "$work/lossless.jxl" "$work/peer.ppm"
row photo.dng ppm dcraw_emu -w -6 "$work/photo.dng"
row drawing.svg png rsvg-convert "$work/drawing.svg" -o "$work/peer.png"
row drawing.svg pam rsvg-convert "$work/drawing.svg" -o "$work/peer.png"

echo "== Peak memory (MiB): iedecode convert to PAM, goal 1.2 x the picture + 16 MiB; the peer beside it"
echo "   (the picture: 3 bytes a pixel; DNG 6, its 16-bit RGB; SVG 4, RGB and alpha)"
peak() { /usr/bin/time -f %M "$@" 2>&1 > /dev/null | tail -1; }
mem() {  # bpp=N before it: the picture's bytes a pixel
  local ours peer picture=$(( w * h * ${bpp:-3} ))
  ours=$(peak "$iedecode" convert "$work/$1" "$work/ours.pam"); peer=$(peak "${@:2}")
  awk -v f="$1" -v o="$ours" -v q="$peer" -v p="$picture" -v c="$2" 'BEGIN {
    printf "%-16s %8.1f  picture %6.1f  goal %6.1f  %-6s  %s %8.1f\n", f, o / 1024, p / 1048576,
           1.2 * p / 1048576 + 16, (o * 1024 <= 1.2 * p + 16 * 1048576) ? "met" : "missed", c, q / 1024 }'
}
mem lossy.webp dwebp "$work/lossy.webp" -pam -o "$work/peer.pam"
mem lossless.webp dwebp "$work/lossless.webp" -pam -o "$work/peer.pam"
mem photo.heic heif-convert --quiet "$work/photo.heic" "$work/peer.y4m"
mem photo.avif heif-convert --quiet "$work/photo.avif" "$work/peer.y4m"
mem lossy.jxl djxl --quiet "$work/lossy.jxl" "$work/peer.ppm"
mem lossless.jxl djxl --quiet "$work/lossless.jxl" "$work/peer.ppm"
bpp=6 mem photo.dng dcraw_emu -w -6 "$work/photo.dng"
bpp=4 mem drawing.svg rsvg-convert "$work/drawing.svg" -o "$work/peer.png"
