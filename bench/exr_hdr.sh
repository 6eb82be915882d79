#!/usr/bin/env bash
# OpenEXR and Radiance HDR side by side with OpenImageIO's oiiotool, on one high-dynamic-range picture (smooth
# light from 0 to 8 with noise, W x H, default 4000 x 3000) written by oiiotool: half RGB scan lines with PIZ
# and with ZIP, 64 x 64 tiles with ZIP, float RGB scan lines with ZIP, and run-length RGBE:
#  - in process: bench/exr_hdr_bench, our reader through the table (display transform included) against
#    OpenEXR's RGBA interface and stb_image (float RGB) called directly;
#  - whole processes: `iedecode convert FILE out.ppm` against `oiiotool FILE --colorconvert linear sRGB
#    -d uint16 -o out.ppm` (both write 16-bit PPM after the same transform), median wall time of 5 runs;
#  - peak memory (maximum resident set size) of both against the decoded picture (6 bytes a pixel).
# Usage: bench/exr_hdr.sh BUILD     (BUILD configured with -DIE_BUILD_BENCH=ON, Release)
set -euo pipefail
build=${1:?usage: bench/exr_hdr.sh BUILD}
iedecode=$build/tools/iedecode
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
w=${IE_BENCH_WIDTH:-4000} h=${IE_BENCH_HEIGHT:-3000}
light=(--pattern "fill:topleft=0,0,0:topright=8,1,0.5:bottomleft=0.1,0.5,2:bottomright=1,4,1" "${w}x$h" 3
       --pattern "noise:type=gaussian:mean=1:stddev=0.1" "${w}x$h" 3 --mul)
oiiotool "${light[@]}" -d half --compression piz -o "$work/piz.exr"
oiiotool "${light[@]}" -d half --compression zip -o "$work/zip.exr"
oiiotool "${light[@]}" -d half --tile 64 64 --compression zip -o "$work/tiled.exr"
oiiotool "${light[@]}" -d float --compression zip -o "$work/float.exr"
oiiotool "${light[@]}" -o "$work/runs.hdr"
ls -l "$work"

echo "== In process ($w x $h)"
IE_BENCH_DIR=$work "$build/bench/exr_hdr_bench" --benchmark_min_time=1 2> /dev/null | sed -n '/transform_/p;/Speed against/,$p'

median() {  # wall time of 5 runs of a command, median, in ms
  for i in 1 2 3 4 5; do
    local t0 t1; t0=$(date +%s%N); "$@" > /dev/null 2>&1; t1=$(date +%s%N)
    echo $(( (t1 - t0) / 1000000 ))
  done | sort -n | sed -n 3p
}
rss() { /usr/bin/time -f %M "$@" 2>&1 > /dev/null | tail -1; }  # KiB
picture=$(( w * h * 6 / 1024 ))
echo "== Whole processes, median of 5 (ms), peak memory (KiB; the decoded picture is $picture KiB)"
printf '%-10s %10s %10s %12s %12s\n' file iedecode oiiotool "iedecode KiB" "oiiotool KiB"
for f in piz.exr zip.exr tiled.exr float.exr runs.hdr; do
  ours=("$iedecode" convert "$work/$f" "$work/ours.ppm")
  peer=(oiiotool "$work/$f" --colorconvert linear sRGB -d uint16 -o "$work/peer.ppm")
  printf '%-10s %10s %10s %12s %12s\n' "$f" "$(median "${ours[@]}")" "$(median "${peer[@]}")" "$(rss "${ours[@]}")" \
    "$(rss "${peer[@]}")"
done
