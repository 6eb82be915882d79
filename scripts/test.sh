#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer, runs every test.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
build="$top/build-asan"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DIE_SANITIZE=ON >/dev/null
ninja -C "$build"
export ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1:abort_on_error=0
# fontconfig's tables for the process are its own, kept to the end as the fuzz runs see them too.
export LSAN_OPTIONS=suppressions=$top/fuzz/lsan-suppressions.txt
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd "$build" && ctest --output-on-failure -j"$(nproc)")
# The Python package of the same build. Its extension carries the sanitizers, whose runtime (with the C++
# library it intercepts) must be the first thing the interpreter loads; the Dask workers that the tests start
# inherit the environment. CPython frees not everything at exit, so leaks are not looked for there.
if [ -d "$build/python/pictureholders" ]; then
  python=$(sed -n 's/^Python3_EXECUTABLE:[A-Z]*=//p' "$build/CMakeCache.txt")
  LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)" \
    ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=0 PYTHONPATH="$build/python" \
    "$python" -m pytest -q -p no:cacheprovider "$top/python/tests"
else
  echo "note: the Python package was not built (no Python headers or pybind11), so its tests did not run"
fi
corpus=$(sed -n 's/^IE_CORPUS_DIR:PATH=//p' "$build/CMakeCache.txt")
[ -d "$corpus" ] ||
  echo "note: no public test files at $corpus; the tests that read them were skipped (README: Tests)"
# The asynchronous workers once more under ThreadSanitizer; a race fails the run.
tsan="$top/build-tsan"
cmake -S "$top" -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DIE_TSAN=ON >/dev/null
ninja -C "$tsan" ie_async_tests
# librsvg and GLib are not instrumented: their own synchronisation (Rust's and GLib's atomics, GLib's slice
# magazines) is invisible to TSan, which then reports their allocations as races (tests/tsan-suppressions.txt).
G_SLICE=always-malloc TSAN_OPTIONS="halt_on_error=1 suppressions=$top/tests/tsan-suppressions.txt" \
  "$tsan/tests/ie_async_tests"
