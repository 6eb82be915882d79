#!/usr/bin/env bash
# Installs what is missing, builds, and starts the program (it needs a display).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
cmake -S "$top" -B "$top/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DIE_BUILD_TESTS=OFF >/dev/null
ninja -C "$top/build" pictureholders iedecode
exec "$top/build/pictureholders"
