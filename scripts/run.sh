#!/usr/bin/env bash
# Installs what is missing, builds, and starts the program. Until the window exists the program is the
# command-line tool, run here on sample files.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
cmake -S "$top" -B "$top/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DIE_BUILD_TESTS=OFF >/dev/null
ninja -C "$top/build" iedecode
samples=("$top"/tests/data/samples/*)
if [ $# -gt 0 ]; then samples=("$@"); fi
exec "$top/build/tools/iedecode" detect "${samples[@]}"
