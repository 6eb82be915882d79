#!/bin/sh
# The installed library as an application meets it: the build folder installed into a fresh prefix, the
# example of examples/picinfo built against it once through the CMake package and once through pkg-config,
# both run on a picture. Arguments: build folder, source folder, picture, expected line, compiler flags of
# the build (the sanitizers must be linked into the example too).
set -eu
build=$1 source=$2 picture=$3 expected=$4 flags=${5:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

cmake --install "$build" --prefix "$work/prefix" >"$work/install.log" || { cat "$work/install.log"; exit 1; }
# Only the libraries, the public headers, the two package descriptions and the Python package (tested by
# python/tests) are installed.
unexpected=$(cd "$work/prefix" && find . -type f ! -name '*.h' ! -name 'libpictureholders_*.a' ! -name '*.cmake' \
             ! -name pictureholders.pc ! -path './lib/python3/dist-packages/pictureholders/*')
[ -z "$unexpected" ] || { echo "installed unexpectedly: $unexpected"; exit 1; }
for internal in imaging/io/iereaders.h imaging/formats/bmp.h imaging/formats/gif.h imaging/contract/iebytes.h; do
  [ ! -e "$work/prefix/include/pictureholders/$internal" ] || { echo "internal header installed: $internal"; exit 1; }
done

# Every installed header compiles with nothing but the installed headers.
(cd "$work/prefix/include/pictureholders" && find . -name '*.h' | sed 's|^\./\(.*\)|#include "\1"|') >"$work/all.cpp"
c++ -std=c++20 -fsyntax-only -I"$work/prefix/include/pictureholders" "$work/all.cpp"

cmake -S "$source/examples/picinfo" -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" \
      -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >"$work/cmake.log" 2>&1 \
  && cmake --build "$work/cmake" >>"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; exit 1; }

PKG_CONFIG_PATH=$(dirname "$(find "$work/prefix" -name pictureholders.pc)")
export PKG_CONFIG_PATH
# shellcheck disable=SC2046
c++ -std=c++20 $flags -o "$work/picinfo-pc" "$source/examples/picinfo/picinfo.cpp" \
    $(pkg-config --cflags --libs pictureholders)

for program in "$work/cmake/picinfo" "$work/picinfo-pc"; do
  out=$("$program" "$picture")
  [ "$out" = "$picture: $expected" ] || { echo "$program printed: $out"; exit 1; }
done
echo "both builds of the example read $picture"
