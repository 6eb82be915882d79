#!/usr/bin/env bash
# WebP, HEIF, AVIF and JPEG XL side by side with the makers' decoders, on one photo-like picture (shaded noise,
# W x H, default 4000 x 3000) encoded by the makers' encoders:
#  - in process: bench/newformats_bench, our reader through the table against the library called directly;
#  - whole processes: `iedecode convert` against dwebp, heif-convert and djxl, median wall time of 5 runs, each
#    writing its raw output (PAM; djxl writes no PAM, so both write PPM; heif-convert writes neither, so it
#    writes Y4M, which spares it the conversion to RGB, and both write PNG as well);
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

echo "== Peak memory (MiB): iedecode convert to PAM, goal 1.2 x the picture + 16 MiB; the peer beside it"
picture=$(( w * h * 3 ))
peak() { /usr/bin/time -f %M "$@" 2>&1 > /dev/null | tail -1; }
mem() {
  local ours peer; ours=$(peak "$iedecode" convert "$work/$1" "$work/ours.pam"); peer=$(peak "${@:2}")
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
