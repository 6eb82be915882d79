#!/usr/bin/env bash
# Peak memory (maximum resident set size) of `iedecode convert` on 6000 x 4000 JPEG photos (4:2:0 baseline and
# progressive) beside libjpeg-turbo's djpeg on the same files. The goal: at most 1.2 times the decoded bitmap
# (6000 x 4000 x 3 bytes) plus 16 MiB. A progressive file makes libjpeg hold the coefficients of the whole
# picture (2 bytes a sample) until its last scan, in any program over it.
# Usage: bench/jpeg_memory.sh [IEDECODE]    (default: build/tools/iedecode)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
iedecode=${1:-$top/build/tools/iedecode}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 - "$work" <<'PY'
import sys
import numpy as np
from PIL import Image
y, x = np.mgrid[0:4000, 0:6000]
rng = np.random.default_rng(1)
a = np.stack([((x * (c + 1) + y * (3 - c)) >> 4) + rng.integers(0, 8, size=x.shape) for c in range(3)], axis=2)
im = Image.fromarray(a.astype(np.uint8))
im.save(sys.argv[1] + "/baseline.jpg", quality=90)
im.save(sys.argv[1] + "/progressive.jpg", quality=90, progressive=True)
PY
bitmap=$((6000 * 4000 * 3))
limit=$((bitmap * 12 / 10 + 16 * 1024 * 1024))
peak() { /usr/bin/time -f '%M' "$@" 2>&1 >/dev/null | tail -n1; }  # KiB
for f in baseline progressive; do
  ours=$(peak "$iedecode" convert --to pam "$work/$f.jpg" /dev/null)
  peer=$(peak djpeg -outfile /dev/null "$work/$f.jpg")
  verdict=$([ $((ours * 1024)) -le $limit ] && echo within || echo OVER)
  printf '%-12s iedecode %6d MiB (%s the goal of %d MiB)   djpeg %6d MiB\n' "$f" $((ours / 1024)) "$verdict" \
    $((limit / 1048576)) $((peer / 1024))
done
