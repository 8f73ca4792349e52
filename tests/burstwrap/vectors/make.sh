#!/usr/bin/env bash
# Regenerates the plug-in's fixtures. Tests read only the committed files;
# run this by hand when a fixture changes.
# - <codec>.es and <codec>.spdif: a short stream from ffmpeg's encoder and the
#   same stream wrapped into IEC 61937 bursts by ffmpeg's spdif muxer
#   (16-bit little-endian words).
# - silence.<codec>: one silent frame from ffmpeg's encoder (the mute frames).
# - dolbye_1920.raw, dolbye_2997.raw: SMPTE 337 bursts of data type 28 made
#   here (16-bit little-endian stereo words), checked with ffmpeg's s337m
#   demuxer; dolbye_*.expect holds the burst positions it reports.
# - dolbye_1920_20.raw, dolbye_1920_24.raw: the same bursts in 20- and 24-bit
#   words (32-bit little-endian).
# - s302m_<bits>.bin: ffmpeg's s302m encoder on the 16-, 20- and 24-bit
#   bursts, packets one after another (the AES3 reference).
# - cs_crc.txt: channel-status blocks and their CRC-8/EBU from crccheck.
set -euo pipefail
py=/usr/bin/python3
need=()
command -v ffmpeg >/dev/null || need+=(ffmpeg)
$py -c 'import crccheck' 2>/dev/null || need+=(python3 python3-crccheck)
if [ ${#need[@]} -gt 0 ]; then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}"
fi
here=$(cd "$(dirname "$0")" && pwd)
cd "$here"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

tone="-f lavfi -i sine=frequency=440:sample_rate=48000 -ac 2"
quiet="-f lavfi -i anullsrc=r=48000:cl=stereo"
ff() { ffmpeg -hide_banner -v error -y "$@"; }

ff $tone -t 0.32 -c:a ac3 -b:a 192k -f ac3 ac3.es
ff $tone -t 0.09 -c:a eac3 -b:a 192k -f eac3 eac3.es
ff $tone -t 0.1 -c:a mp2 -b:a 192k -f mp2 mp2.es
ff $tone -t 0.13 -c:a aac -b:a 128k -f adts aac.es
for c in ac3 eac3 mp2 aac; do
  ff -i $c.es -c copy -f spdif $c.spdif
done

# one silent frame each: the third, past any encoder start-up
ff $quiet -t 0.2 -c:a ac3 -b:a 192k -f ac3 "$tmp/s.ac3"
ff $quiet -t 0.2 -c:a mp2 -b:a 192k -f mp2 "$tmp/s.mp2"
ff $quiet -t 0.2 -c:a aac -b:a 128k -f adts "$tmp/s.aac"
$py - "$tmp" <<'PY'
import sys
tmp = sys.argv[1]
def frames(data, size_of):
    out, i = [], 0
    while i < len(data):
        n = size_of(data, i); out.append(data[i:i + n]); i += n
    return out
ac3 = lambda d, i: 2 * {0: 2, 2: 3}[d[i + 4] >> 6] * [32,40,48,56,64,80,96,112,128,160,192,224,256,320,384,448,512,576,640][(d[i + 4] & 0x3F) // 2]
mp2 = lambda d, i: 144 * [0,32,48,56,64,80,96,112,128,160,192,224,256,320,384][d[i + 2] >> 4] * 1000 // [44100,48000,32000][(d[i + 2] >> 2) & 3] + ((d[i + 2] >> 1) & 1)
adts = lambda d, i: ((d[i + 3] & 3) << 11) | (d[i + 4] << 3) | (d[i + 5] >> 5)
for ext, fn in (("ac3", ac3), ("mp2", mp2), ("aac", adts)):
    f = frames(open(f"{tmp}/s.{ext}", "rb").read(), fn)
    open(f"silence.{ext}", "wb").write(f[2])
PY

# Dolby E-like bursts: Pa Pb, Pc = type 28, Pd = length in bits, a seeded
# payload, zeros to the end of the period; a null burst closes the stream.
$py - <<'PY'
import random, struct
def bursts(periods, words_len, seed):
    rnd = random.Random(seed); w = []
    for p in periods:
        b = [0xF872, 0x4E1F, 0x001C, (words_len * 16) & 0xFFFF] + [rnd.randrange(65536) for _ in range(words_len)]
        w += b + [0] * (2 * p - len(b))
    w += [0xF872, 0x4E1F, 0, 0]
    return struct.pack("<%dH" % len(w), *w)
open("dolbye_1920.raw", "wb").write(bursts([1920, 1920], 3648, 1))
# the same payload in 20- and 24-bit words (32-bit little-endian, sample in
# the top bits), Pd counting bits of that width
pa = {20: (0x6F872, 0x54E1F), 24: (0x96F872, 0xA54E1F)}
for width in (20, 24):
    rnd = random.Random(1); w = []
    for p in (1920, 1920):
        bits = "".join(format(rnd.randrange(65536), "016b") for _ in range(3648))
        bits += "0" * (-len(bits) % width)
        b = [pa[width][0], pa[width][1], 0x1C << (width - 16), 3648 * width]
        b += [int(bits[i:i + width], 2) for i in range(0, len(bits), width)]
        w += b + [0] * (2 * p - len(b))
    w += [pa[width][0], pa[width][1], 0, 0]
    open("dolbye_1920_%d.raw" % width, "wb").write(struct.pack("<%dI" % len(w), *[x << (32 - width) for x in w]))
open("dolbye_2997.raw", "wb").write(bursts([1602, 1601] * 5, 3040, 2))
PY
for f in dolbye_1920 dolbye_2997; do
  ffprobe -v error -f s337m -i $f.raw -show_packets -of csv=p=0 -show_entries packet=pos,size 2>/dev/null > $f.expect
done

# ffmpeg's s302m packets of the two bursts, read back from a transport stream
head -c $((2 * 2 * 2 * 1920)) dolbye_1920.raw > "$tmp/de16.raw"
head -c $((2 * 4 * 2 * 1920)) dolbye_1920_20.raw > "$tmp/de20.raw"
head -c $((2 * 4 * 2 * 1920)) dolbye_1920_24.raw > "$tmp/de24.raw"
s302m() {  # input format, input, bits, output
  ff -f "$1" -ar 48000 -ac 2 -i "$2" -af asetnsamples=n=1920:p=0 -c:a s302m -strict -2 \
    -bits_per_raw_sample "$3" -f mpegts "$tmp/o.ts"
  ffprobe -v error -show_packets -show_data -of compact "$tmp/o.ts" |
    $py -c "
import re, sys
out = open('$4', 'wb')
for line in sys.stdin:
    if line.startswith('|data='):
        rows = re.findall(r'[0-9a-f]{8}: ((?:[0-9a-f]{2,4} ?)+)', line.replace('\\\\n', '\n'))
        out.write(bytes.fromhex(''.join(rows).replace(' ', '')))
"
}
s302m s16le "$tmp/de16.raw" 16 s302m_16.bin
s302m s32le "$tmp/de20.raw" 20 s302m_20.bin
s302m s32le "$tmp/de24.raw" 24 s302m_24.bin

# channel-status blocks: the plug-in's (professional, non-audio, 48 kHz),
# all zero, all ones and a seeded one
$py - <<'PY'
import random
from crccheck.crc import Crc8Ebu
rnd = random.Random(3)
blocks = [bytes([0x83] + [0] * 22), bytes(23), bytes([0xFF] * 23), bytes(rnd.randrange(256) for _ in range(23))]
with open("cs_crc.txt", "w") as f:
    for b in blocks:
        f.write("%s %02x\n" % (b.hex(), Crc8Ebu.calc(b)))
PY
ls -l
