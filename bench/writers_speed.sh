#!/usr/bin/env bash
# Encode time and output size of `iedecode convert` against each format's reference encoder on the same
# photograph, in the same run: median wall time of 5 runs each, interleaved (ours, theirs, ours, ...). Both
# sides read the same picture from a file (PPM, or PNG for heif-enc, which reads no PPM; an uncompressed TIFF
# for the TIFF codings, against libtiff's tiffcp). Ratio: their time over ours (above 1: we are faster).
# Usage: bench/writers_speed.sh [IEDECODE] [PHOTO]   (PHOTO a JPEG; default a 2000 x 1072 photograph of the
# public test files, enlarged to 4000 x 2144)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
iedecode=${1:-$top/build/tools/iedecode}
photo=${2:-$top/../shared/corpus/jpeg/pillow/xmp_test.jpg}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
djpeg -pnm "$photo" > small.ppm
"$iedecode" convert --resize 200% small.ppm in.ppm
"$iedecode" convert in.ppm in.png
"$iedecode" convert --compression none in.ppm in.tif
read -r _ w h _ < <(head -c 64 in.ppm | tr '\n' ' ') || true
printf 'picture %s x %s, load average %s\n' "$w" "$h" "$(cut -d' ' -f1-3 /proc/loadavg)"

ms() {  # wall milliseconds of one run
  local t0 t1
  t0=$(date +%s%N); "$@" >/dev/null 2>&1; t1=$(date +%s%N)
  echo $(((t1 - t0) / 1000000))
}
median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

printf '%-18s %9s %9s %6s %11s %11s %7s\n' format "ours ms" "ref ms" ratio "ours bytes" "ref bytes" size
row() {  # NAME OURS-OUTPUT REF-OUTPUT -- OURS... -- REF...
  local name=$1 ours_out=$2 ref_out=$3; shift 3
  local ours=() ref=() side=0
  for a in "$@"; do
    if [ "$a" = "--" ]; then side=$((side + 1)); continue; fi
    if [ $side -eq 1 ]; then ours+=("$a"); else ref+=("$a"); fi
  done
  local o=() r=()
  for _ in 1 2 3 4 5; do o+=("$(ms "${ours[@]}")"); r+=("$(ms "${ref[@]}")"); done
  local om rm
  om=$(printf '%s\n' "${o[@]}" | median); rm=$(printf '%s\n' "${r[@]}" | median)
  local ob rb
  ob=$(stat -c %s "$ours_out"); rb=$(stat -c %s "$ref_out")
  printf '%-18s %9s %9s %6s %11s %11s %6s%%\n' "$name" "$om" "$rm" "$(awk -v a="$rm" -v b="$om" 'BEGIN { printf "%.2f", a / (b ? b : 1) }')" \
    "$ob" "$rb" "$(awk -v a="$ob" -v b="$rb" 'BEGIN { printf "%+.1f", (a - b) * 100 / b }')"
}

row "JPEG q85 4:2:0" o.jpg r.jpg -- "$iedecode" convert -q 85 in.ppm o.jpg -- cjpeg -quality 85 -optimize -outfile r.jpg in.ppm
row "JPEG q95 4:4:4" o4.jpg r4.jpg -- "$iedecode" convert -q 95 --subsampling 444 in.ppm o4.jpg -- \
  cjpeg -quality 95 -sample 1x1 -optimize -outfile r4.jpg in.ppm
row "PNG" o.png r.png -- "$iedecode" convert in.ppm o.png -- sh -c 'pamtopng in.ppm > r.png'
row "TIFF LZW+pred" o.tif r.tif -- "$iedecode" convert --compression lzw in.tif o.tif -- tiffcp -c lzw:2 in.tif r.tif
row "TIFF deflate+pred" oz.tif rz.tif -- "$iedecode" convert --compression deflate in.tif oz.tif -- \
  tiffcp -c zip:2 in.tif rz.tif
row "TIFF PackBits" op.tif rp.tif -- "$iedecode" convert --compression packbits in.tif op.tif -- \
  tiffcp -c packbits in.tif rp.tif
row "WebP q75" o.webp r.webp -- "$iedecode" convert -q 75 in.ppm o.webp -- cwebp -quiet -q 75 in.ppm -o r.webp
row "WebP lossless" ol.webp rl.webp -- "$iedecode" convert --lossless in.ppm ol.webp -- \
  cwebp -quiet -lossless -exact in.ppm -o rl.webp
row "AVIF q50" o.avif r.avif -- "$iedecode" convert -q 50 in.ppm o.avif -- heif-enc -A -q 50 -o r.avif in.png
row "JPEG XL q90" o.jxl r.jxl -- "$iedecode" convert -q 90 in.ppm o.jxl -- cjxl -q 90 in.ppm r.jxl
row "GIF 256 colours" o.gif r.gif -- "$iedecode" convert in.ppm o.gif -- sh -c 'pnmquant 256 in.ppm | ppmtogif > r.gif'
