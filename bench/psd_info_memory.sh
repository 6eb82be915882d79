#!/usr/bin/env bash
# Peak memory (maximum resident set size) of `iedecode info` on a 4000 x 4000 RGB document of three layers
# (two of the document's size, one with transparency and a user mask), which lists the layers from their
# records alone. The goal: under 24 MiB whatever the document's size. `info --decode` is shown beside it.
# Usage: bench/psd_info_memory.sh [IEDECODE]    (default: build/tools/iedecode, as scripts/run.sh builds it)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
iedecode=${1:-$top/build/tools/iedecode}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
size=4000

# PackBits rows of a few runs each: a small file whose layers decode to full-size bitmaps.
/usr/bin/python3 - "$work/layers.psd" $size <<'PY'
import struct, sys
path, n = sys.argv[1], int(sys.argv[2])
def packed_row(w, v):
    out = b""
    while w > 0:
        k = min(w, 128)
        out += bytes([257 - k, v]) if k > 1 else bytes([0, v])
        w -= k
    return out
def channel(w, h, v, first=True):  # compression word, counts, rows
    row = packed_row(w, v)
    return (struct.pack(">H", 1) if first else b"") + struct.pack(">H", len(row)) * h + row * h
def layer(top, left, w, h, name, ids, key=b"norm", opacity=255, flags=0, mask=None):
    data = [channel(w, h, 40 + 50 * i) for i in range(len(ids))]
    rec = struct.pack(">iiiiH", top, left, top + h, left + w, len(ids))
    rec += b"".join(struct.pack(">hI", c, len(d)) for c, d in zip(ids, data))
    extra = (struct.pack(">I", len(mask)) + mask if mask else struct.pack(">I", 0)) + struct.pack(">I", 0)
    nm = bytes([len(name)]) + name
    extra += nm + b"\0" * (-len(nm) % 4)
    rec += b"8BIM" + key + bytes([opacity, 0, flags, 0]) + struct.pack(">I", len(extra)) + extra
    return rec, b"".join(data)
m = n // 2
mask = struct.pack(">iiiiBBH", m // 2, m // 2, m // 2 + m, m // 2 + m, 0, 0, 0)
layers = [layer(0, 0, n, n, b"back", [0, 1, 2]),
          layer(m // 2, m // 2, m, m, b"disc", [-1, 0, 1, 2, -2], opacity=128, mask=mask),
          layer(0, 0, n, n, b"top", [0, 1, 2], key=b"mul ", flags=2)]
info = struct.pack(">h", len(layers)) + b"".join(r for r, _ in layers) + b"".join(d for _, d in layers)
info += b"\0" * (len(info) % 2)
section = struct.pack(">I", len(info)) + info + struct.pack(">I", 0)
with open(path, "wb") as f:
    f.write(b"8BPS" + struct.pack(">H6xHIIHH", 1, 3, n, n, 8, 3))
    f.write(struct.pack(">II", 0, 0) + struct.pack(">I", len(section)) + section)
    f.write(struct.pack(">H", 1) + b"".join(channel(n, n, 60 * c, False)[:2 * n] for c in range(3)))
    f.write(b"".join(channel(n, n, 60 * c, False)[2 * n:] for c in range(3)))
PY

peak() { /usr/bin/time -f '%M' "$@" 2>&1 >/dev/null | tail -n1; }  # KiB
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
"$iedecode" info "$work/layers.psd" | grep -q '"Name": "top"' || { echo "info does not list the layers" >&2; exit 1; }
info=$(peak "$iedecode" info "$work/layers.psd")
decode=$(peak "$iedecode" info --decode "$work/layers.psd")
printf 'document %d x %d, 3 layers, file %s KiB\n' $size $size $(( $(stat -c %s "$work/layers.psd") / 1024 ))
printf 'iedecode info           %8s MiB  goal under 24 MiB  %s\n' "$(mib "$info")" \
  "$([ "$info" -lt $((24 * 1024)) ] && echo ok || echo 'OVER THE GOAL')"
printf 'iedecode info --decode  %8s MiB\n' "$(mib "$decode")"
[ "$info" -lt $((24 * 1024)) ]
