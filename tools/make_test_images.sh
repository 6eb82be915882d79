#!/bin/sh
# Makes the small DCX, WBMP, PCX and 16-bit PNM files of tests/data/extra/ that the public suites lack, and
# beside them, in tests/data/extra/reference/, each picture as netpbm sees its source (a PAM; a DCX page as
# <file>.<page>.pam). The tests decode every file and compare it with its reference.
#
#   tools/make_test_images.sh
#
# Needs Debian's netpbm and imagemagick (CONVERT names ImageMagick's convert, default /usr/bin/convert).
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
out=$src/tests/data/extra
ref=$out/reference
convert=${CONVERT:-/usr/bin/convert}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$ref"

# Source pictures; every generator here is deterministic.
ppmrainbow -width 45 -height 31 red green blue > "$tmp/rainbow.ppm"
pbmtext -builtin fixed "DCX" > "$tmp/text.pbm"
"$convert" "$tmp/rainbow.ppm" -colors 100 +dither "$tmp/colours.ppm"
pnmquant 16 "$tmp/rainbow.ppm" > "$tmp/sixteen.ppm" 2> /dev/null
pnmquant 8 "$tmp/rainbow.ppm" > "$tmp/eight.ppm" 2> /dev/null
pnmquant 4 "$tmp/rainbow.ppm" > "$tmp/four.ppm" 2> /dev/null
pbmmake -gray 9 5 > "$tmp/nine.pbm"
pbmtext -builtin bdf "Wireless bitmap" > "$tmp/words.pbm"

# DCX by ImageMagick: a 24-bit page, a 256-colour page (its palette closes the page), the text again in 24 bits.
# The palette page is written as a PCX first, so that ImageMagick keeps it a palette picture.
"$convert" "$tmp/colours.ppm" -type Palette "PCX:$tmp/colours.pcx"
"$convert" "$tmp/rainbow.ppm" "$tmp/colours.pcx" "$tmp/text.pbm" "DCX:$out/pages.dcx"
pamtopam < "$tmp/rainbow.ppm" > "$ref/pages.dcx.0.pam"
pamtopam < "$tmp/colours.ppm" > "$ref/pages.dcx.1.pam"
pamtopam < "$tmp/text.pbm" > "$ref/pages.dcx.2.pam"

# PCX layouts by netpbm that the suites do not have: 16, 8 and 4 colours in 4, 3 and 2 planes of 1 bit (EGA),
# 16 and 4 colours packed in 4 and 2 bits (CGA), 24 bits in 3 planes.
ppmtopcx "$tmp/sixteen.ppm" > "$out/planes4.pcx" 2> /dev/null
ppmtopcx "$tmp/eight.ppm" > "$out/planes3.pcx" 2> /dev/null
ppmtopcx "$tmp/four.ppm" > "$out/planes2.pcx" 2> /dev/null
ppmtopcx -packed "$tmp/sixteen.ppm" > "$out/packed4.pcx" 2> /dev/null
ppmtopcx -packed "$tmp/four.ppm" > "$out/packed2.pcx" 2> /dev/null
ppmtopcx -24bit "$tmp/rainbow.ppm" > "$out/rgb24.pcx" 2> /dev/null
for f in planes4 packed4; do pamtopam < "$tmp/sixteen.ppm" > "$ref/$f.pcx.pam"; done
pamtopam < "$tmp/eight.ppm" > "$ref/planes3.pcx.pam"
for f in planes2 packed2; do pamtopam < "$tmp/four.ppm" > "$ref/$f.pcx.pam"; done
pamtopam < "$tmp/rainbow.ppm" > "$ref/rgb24.pcx.pam"

# WBMP by netpbm, one of them 9 pixels wide (two bytes a row).
pbmtowbmp "$tmp/nine.pbm" > "$out/nine.wbmp"
pbmtowbmp "$tmp/words.pbm" > "$out/words.wbmp"
pamtopam < "$tmp/nine.pbm" > "$ref/nine.wbmp.pam"
pamtopam < "$tmp/words.pbm" > "$ref/words.wbmp.pam"

# 16-bit portable maps: raw and plain grey, raw RGB, and a maxval of 1023.
pgmramp -lr -maxval 65535 300 7 > "$out/grey16.pgm"
pnmtoplainpnm "$out/grey16.pgm" > "$out/grey16-plain.pgm"
pamgradient -maxval 65535 red green blue white 40 20 | pamtopnm > "$out/gradient16.ppm"
pgmramp -tb -maxval 1023 5 40 > "$out/grey1023.pgm"
for f in grey16.pgm grey16-plain.pgm gradient16.ppm grey1023.pgm; do pamtopam < "$out/$f" > "$ref/$f.pam"; done
