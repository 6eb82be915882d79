#!/usr/bin/env bash
# Peak memory (maximum resident set size) of `iedecode convert` on an 8000 x 6000 24-bit BMP into each output
# format, beside Pillow opening and saving the same file in the same run. The goal for iedecode: at most 1.2
# times the decoded bitmap (8000 x 6000 x 3 bytes) plus 16 MiB, that is the bitmap and a few rows.
# Usage: bench/convert_memory.sh [IEDECODE]    (default: build/tools/iedecode, as scripts/run.sh builds it)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
iedecode=${1:-$top/build/tools/iedecode}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
width=8000 height=6000

# Rows of shifted ramps, so that the compressors have real work and nothing is constant.
/usr/bin/python3 - "$work/in.bmp" $width $height <<'PY'
import struct, sys
path, w, h = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
stride = (w * 3 + 3) // 4 * 4
ramp = bytes((i * 7 + (i >> 8)) & 255 for i in range(stride + 4096))
with open(path, "wb") as f:
    f.write(b"BM" + struct.pack("<IHHI", 54 + stride * h, 0, 0, 54))
    f.write(struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, stride * h, 2835, 2835, 0, 0))
    for y in range(h):
        s = (y * 13) % 4096
        f.write(ramp[s:s + stride])
PY

bitmap=$((width * height * 3))
limit=$((bitmap * 12 / 10 + 16 * 1024 * 1024))
peak() { /usr/bin/time -f '%M' "$@" 2>&1 >/dev/null | tail -n1; }  # KiB
mib() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1048576 }'; }
times() { awk -v k="$1" -v b="$bitmap" 'BEGIN { printf "%.2f", k * 1024 / b }'; }

printf 'bitmap %s MiB, goal at most %s MiB\n' "$(mib $bitmap)" "$(mib $limit)"
status=0
for ext in png bmp pam ppm jpg tif gif webp avif jxl; do
  kib=$(peak "$iedecode" convert "$work/in.bmp" "$work/out.$ext")
  verdict=ok
  [ $((kib * 1024)) -le $limit ] || { verdict="OVER THE GOAL"; status=1; }
  printf 'iedecode convert to %-4s %8s MiB  %s x bitmap  %s\n' "$ext" "$(mib $((kib * 1024)))" "$(times "$kib")" \
    "$verdict"
  rm -f "$work/out.$ext"
done
if /usr/bin/python3 -c 'import PIL' 2>/dev/null; then
  for ext in png bmp; do
    kib=$(peak /usr/bin/python3 -c "from PIL import Image; Image.open('$work/in.bmp').save('$work/peer.$ext')")
    printf 'Pillow open and save %-4s %8s MiB  %s x bitmap\n' "$ext" "$(mib $((kib * 1024)))" "$(times "$kib")"
  done
fi
exit $status
