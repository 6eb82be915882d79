#!/usr/bin/env bash
# Makes docs/screenshot.png: the window under Xvfb with a BMP on the left and a GIF in the viewer, both
# drawn here with ImageMagick. Needs a built pictureholders (default build/app location below).
# Usage: tools/screenshot.sh [PROGRAM]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
program=${1:-$top/build/pictureholders}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
convert -size 300x240 gradient:orange-navy -type TrueColor "BMP3:$work/left.bmp"
convert -size 320x260 radial-gradient:gold-darkgreen -colors 64 "$work/right.gif"
printf '%s\n%s\n' "$work/left.bmp" "$work/right.gif" >"$work/answers"
xvfb-run -a -s '-screen 0 1024x768x24' "$top/tools/xvfb_session.sh" "$program" "$work/answers" "$work/out" 1 2 shot 5
mkdir -p "$top/docs"
convert "$work/out/shot-1.ppm" "$top/docs/screenshot.png"
echo "wrote $top/docs/screenshot.png"
