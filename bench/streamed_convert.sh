#!/usr/bin/env bash
# Whole-process time and peak memory (/usr/bin/time) of `iedecode info` (the header alone) beside
# `identify -ping` (ImageMagick) and, when installed, `vipsheader` (libvips), over a folder of JPEGs in one
# process; and of `iedecode convert` row by row beside djpeg, pngtopam and cjpeg on 8000 x 6000 photo-like
# pictures, with the peak memory of convert into every writer. Runs alternate A B A B; the medians are printed.
# Usage: bench/streamed_convert.sh [IEDECODE [RUNS]]    (default: build/tools/iedecode, 5 runs)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
iedecode=${1:-$top/build/tools/iedecode}
runs=${2:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
width=${IE_BENCH_WIDTH:-8000} height=${IE_BENCH_HEIGHT:-6000}

# Smooth noise in every channel (a photograph's statistics more than a synthetic pattern's), and 400 JPEGs of
# 2000 x 1500 at qualities 70 to 94 for the folder.
/usr/bin/python3 - "$work" $width $height <<'PY'
import os, sys
from PIL import Image, ImageChops, ImageFilter
out, w, h = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
def channel(sigma, angle, size):
    ramp = Image.linear_gradient('L').rotate(angle).resize(size)
    return ImageChops.add(ramp, Image.effect_noise(size, sigma).filter(ImageFilter.GaussianBlur(1.5)), scale=2.0)
rgb = Image.merge('RGB', [channel(s, a, (w, h)) for s, a in ((40, 0), (30, 90), (50, 45))])
f = lambda name: os.path.join(out, name)
rgb.save(f('photo.jpg'), quality=90); rgb.save(f('photo.png'), compress_level=6); rgb.save(f('photo.ppm'))
rgb.getchannel(1).save(f('grey.pgm')); rgb.save(f('photo.tif'))
os.mkdir(f('folder'))
small = Image.merge('RGB', [channel(40, a, (2000, 1500)) for a in (0, 60, 120)])
for i in range(400):
    small.rotate(90 * (i % 4), expand=False).save(f('folder/p%03d.jpg' % i), quality=70 + i % 25)
PY

median() { sort -n | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
# One run of a shell command: "SECONDS KIB" (elapsed, the largest resident set of its processes).
measure() { /usr/bin/time -f '%e %M' -o "$work/time" bash -c "$1" >/dev/null 2>&1 || true; cat "$work/time"; }
# NAME, then two shell commands: medians of each and the ratio of the medians.
pair() {
  local name=$1 a=$2 b=$3 ta=() tb=() ma=() mb=() k t m
  measure "$a" >/dev/null; measure "$b" >/dev/null  # warm-up
  for ((k = 0; k < runs; ++k)); do
    read -r t m < <(measure "$a"); ta+=("$t"); ma+=("$m")
    read -r t m < <(measure "$b"); tb+=("$t"); mb+=("$m")
  done
  local sa sb pa pb
  sa=$(printf '%s\n' "${ta[@]}" | median); sb=$(printf '%s\n' "${tb[@]}" | median)
  pa=$(printf '%s\n' "${ma[@]}" | median); pb=$(printf '%s\n' "${mb[@]}" | median)
  printf '%-34s %8.3f s %7.1f MiB | peer %8.3f s %7.1f MiB | time ratio %.2f\n' "$name" "$sa" "$(echo "$pa / 1024" | bc -l)" \
    "$sb" "$(echo "$pb / 1024" | bc -l)" "$(echo "if ($sb > 0) $sa / $sb else 0" | bc -l)"
}

w=$work i=$iedecode
pair "info, 400 JPEGs, one process" "exec $i info $w/folder/*.jpg" "exec identify -ping $w/folder/*.jpg"
if command -v vipsheader >/dev/null; then
  pair "info vs vipsheader" "exec $i info $w/folder/*.jpg" "exec vipsheader $w/folder/*.jpg"
fi
pair "info of a $width x $height JPEG" "exec $i info $w/photo.jpg" "exec identify -ping $w/photo.jpg"
pair "convert JPEG to PAM" "exec $i convert $w/photo.jpg $w/o.pam" "exec djpeg -pnm -outfile $w/d.ppm $w/photo.jpg"
pair "convert PNG to PAM" "exec $i convert $w/photo.png $w/o.pam" "exec pngtopam $w/photo.png >$w/p.pam"
pair "convert PPM to JPEG (optimised)" "exec $i convert -q 90 $w/photo.ppm $w/o.jpg" \
  "exec cjpeg -quality 90 -optimize -outfile $w/c.jpg $w/photo.ppm"
pair "convert PPM to JPEG (cjpeg's default)" "exec $i convert -q 90 $w/photo.ppm $w/o.jpg" \
  "exec cjpeg -quality 90 -outfile $w/c.jpg $w/photo.ppm"
pair "convert JPEG to JPEG (optimised)" "exec $i convert -q 90 $w/photo.jpg $w/o.jpg" \
  "djpeg $w/photo.jpg | cjpeg -quality 90 -optimize >$w/c.jpg"
# The peak memory of convert from PPM into every writer, against the picture's 24-bit bitmap.
bitmap=$(echo "$width * $height * 3 / 1048576" | bc -l)
printf 'bitmap %.1f MiB; the goal 1.2 x bitmap + 16 MiB = %.1f MiB\n' "$bitmap" "$(echo "$bitmap * 1.2 + 16" | bc -l)"
for out in pam png tif jpg bmp gif webp avif jxl; do
  read -r t m < <(measure "exec $i convert $w/photo.ppm $w/o.$out")
  printf 'convert PPM to %-5s %8.2f s %7.1f MiB\n' "$out" "$t" "$(echo "$m / 1024" | bc -l)"
done
