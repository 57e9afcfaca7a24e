#!/usr/bin/env bash
# Writes the H.264 fuzz seeds: two small pictures coded by x264 (Debian package x264), as one
# access unit each behind its 2-byte length (corpus/openh264) and as AVCC (corpus/avcc).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
/usr/bin/python3 - "$tmp" <<'PY'
import sys
w, h = 64, 48
y = bytes((x * 3 + r) & 255 for r in range(h) for x in range(w))
c = bytes(128 + (x - r) % 64 for r in range(h // 2) for x in range(w // 2))
open(sys.argv[1] + "/in.yuv", "wb").write((y + c + c) * 2)
PY
x264 --quiet --no-progress --preset ultrafast --tune zerolatency --qp 20 --frames 2 \
  --input-csp i420 --input-res 64x48 -o "$tmp/out.264" "$tmp/in.yuv" >/dev/null 2>&1
/usr/bin/python3 - "$tmp/out.264" "$here/corpus" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
# Split at start codes into units, then group them into access units (a new one at each slice).
starts = [i for i in range(len(data) - 3) if data[i:i + 3] == b"\0\0\1"]
units = []
for n, s in enumerate(starts):
    end = starts[n + 1] if n + 1 < len(starts) else len(data)
    while end > s + 3 and data[end - 1] == 0:
        end -= 1
    units.append(data[s + 3:end])
aus, cur = [], []
for u in units:
    cur.append(u)
    if u[0] & 0x1F in (1, 5):
        aus.append(cur)
        cur = []
seq = b"".join(len(b"\0\0\0\1" + b"\0\0\0\1".join(a)).to_bytes(2, "big") +
               b"\0\0\0\1" + b"\0\0\0\1".join(a) for a in aus)
open(sys.argv[2] + "/openh264/two_frames.bin", "wb").write(seq)
avcc = b"".join(len(u).to_bytes(4, "big") + u for u in aus[0])
open(sys.argv[2] + "/avcc/idr.bin", "wb").write(bytes([64, 48, 64, 32]) + avcc)
PY
