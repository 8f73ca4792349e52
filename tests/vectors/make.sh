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

# --- transport streams: PAT, PMT and SDT of one or several programmes
mkdir -p ts
lavfi_av() {  # video source, audio frequency
  echo -f lavfi -i "$1=size=64x48:rate=25" -f lavfi -i "sine=frequency=$2:sample_rate=48000"
}
probe_ts() {
  ffprobe -v error -show_programs -show_streams -of flat "$1" |
    grep -E '^programs\.program\.[0-9]+\.(program_id|pmt_pid|pcr_pid|nb_streams|tags\.service_name|tags\.service_provider|streams\.stream\.[0-9]+\.(id|codec_name|codec_tag_string))=' \
    > "$1.expect"
}
# one programme with chosen service id, names and PIDs
ffmpeg -v error -y $(lavfi_av testsrc 440) -t 0.3 -c:v mpeg2video -c:a mp2 -b:a 64k \
  -mpegts_service_id 0x4321 -mpegts_transport_stream_id 0x0ABC \
  -mpegts_pmt_start_pid 0x0345 -mpegts_start_pid 0x0456 \
  -metadata service_name="Single Service" -metadata service_provider="R582 Lab" \
  -f mpegts ts/single.ts
probe_ts ts/single.ts
# three programmes: MPEG-2 + MP2, H.264 + AC-3, H.264 + MP2; the second has
# a 40-byte service name. Once with ATSC and once with DVB (system B) signalling.
for variant in atsc dvb; do
  flags=(); [ $variant = dvb ] && flags=(-mpegts_flags system_b)
  ffmpeg -v error -y $(lavfi_av testsrc 440) $(lavfi_av testsrc2 880) $(lavfi_av smptebars 660) -t 0.3 \
    -map 0:v -map 1:a -map 2:v -map 3:a -map 4:v -map 5:a \
    -c:v:0 mpeg2video -c:v:1 libx264 -c:v:2 libx264 -c:a:0 mp2 -c:a:1 ac3 -c:a:2 mp2 -b:a 64k \
    -program program_num=257:title="Channel One":st=0:st=1 \
    -program program_num=514:title="A service name that is forty bytes long!":st=2:st=3 \
    -program program_num=771:title="Three":st=4:st=5 \
    -metadata:p:0 service_provider="R582 Lab" -metadata:p:1 service_provider="Provider Two" \
    -metadata:p:2 service_provider="P3" \
    "${flags[@]}" -mpegts_transport_stream_id 0x0777 -mpegts_pmt_start_pid 0x1000 -mpegts_start_pid 0x100 \
    -f mpegts ts/multi_$variant.ts
  probe_ts ts/multi_$variant.ts
done
