#!/bin/sh
# Builds the libFuzzer harness NAME and runs it for SECONDS (default 60).
#   fuzz/run.sh NAME [SECONDS] [extra libFuzzer options...]
# New inputs go to build-fuzz/fuzz-work/NAME, crashes to build-fuzz/fuzz-findings/NAME.
set -eu
[ $# -ge 1 ] || { echo "usage: $0 NAME [SECONDS] [libFuzzer options...]" >&2; exit 2; }
name=$1; seconds=${2:-60}; shift; [ $# -ge 1 ] && shift
src=$(cd "$(dirname "$0")/.." && pwd)
build=${IE_FUZZ_BUILD_DIR:-$src/build-fuzz}
if [ ! -f "$build/build.ninja" ]; then
  CC=clang-14 CXX=clang++-14 cmake -S "$src" -B "$build" -G Ninja -DIE_BUILD_FUZZ=ON -DIE_BUILD_TESTS=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
ninja -C "$build" -j4 "fuzz_$name"
work=$build/fuzz-work/$name; findings=$build/fuzz-findings/$name
mkdir -p "$work" "$findings"
seeds=$src/fuzz/corpus/$name; [ -d "$seeds" ] || seeds=
# The work folder comes first: libFuzzer writes new inputs into the first folder it is given, so extra folders
# passed by the caller (more seeds) are only read.
export LSAN_OPTIONS="suppressions=$src/fuzz/lsan-suppressions.txt${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
exec "$build/fuzz/fuzz_$name" -max_total_time="$seconds" -rss_limit_mb=2048 -malloc_limit_mb=1024 \
  -artifact_prefix="$findings/" "$work" $seeds "$@"
