#!/usr/bin/env bash
# Regenerates the parser fixtures and their expected values. Tests read only
# the committed results; this script is run by hand when a fixture changes.
# Expected values come from md5sum, ffprobe and the trace_headers filter.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cd "$here"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# --- md5: byte i of a file is bits 13..20 of i * 2654435761 (32-bit)
pattern() {
  python3 - "$1" <<'PY'
import sys
n = int(sys.argv[1])
sys.stdout.buffer.write(bytes(((i * 2654435761) & 0xFFFFFFFF) >> 13 & 0xFF for i in range(n)))
PY
}
: > md5/expected.txt
for n in 0 55 56 63 64 65 1023 1024 1025 3000000; do
  pattern "$n" > "$tmp/p"
  echo "$n $(md5sum < "$tmp/p" | cut -d' ' -f1)" >> md5/expected.txt
done
