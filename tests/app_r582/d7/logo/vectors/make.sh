#!/usr/bin/env bash
# Regenerates the logo and crawl fixtures and the expected crawl frames.
# Tests read only the committed results; this script is run by hand when a
# fixture changes. The expected frames are ffmpeg's: the image padded on the
# right with transparent black, cut into frames with crop, the frames
# stacked one after the other; expected.txt keeps their md5sum.
set -euo pipefail
command -v ffmpeg >/dev/null || { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq ffmpeg; }
here=$(cd "$(dirname "$0")" && pwd)
cd "$here"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
ff() { ffmpeg -nostdin -v error -y "$@"; }

# Logos as the chassis uploads them: a still logo and a logo of two frames.
ff -f lavfi -i testsrc2=size=192x128:rate=1 -frames:v 1 -pix_fmt argb -f rawvideo logo_192x128.argb
ff -f lavfi -i testsrc=size=64x32:rate=25 -frames:v 2 -pix_fmt argb -f rawvideo logo_64x32_2f.argb

# Crawls: every column differs (column number in red, green and the low
# blue bits, row in the high blue bits), alpha varies too.
pattern='r=mod(X\,256):g=mod(trunc(X/256)\,256):b=Y*16+mod(trunc(X/65536)\,16):a=255-mod(X*7\,200)'
: > expected.txt
# width height frames padding (the frame widths the chip takes)
while read -r w h n d; do
  name=crawl_${w}x${h}
  ff -f lavfi -i "color=black:size=${w}x${h}:rate=1,format=argb,geq=$pattern" -frames:v 1 \
    -pix_fmt argb -f rawvideo "$name.argb"
  W=$((w + d)); F=$((W / n))
  graph="[0:v]pad=$W:$h:0:0:color=black@0,split=$n"
  for k in $(seq 0 $((n - 1))); do graph="$graph[s$k]"; done
  for k in $(seq 0 $((n - 1))); do graph="$graph;[s$k]crop=$F:$h:$((k * F)):0[c$k]"; done
  inputs=""; for k in $(seq 0 $((n - 1))); do inputs="$inputs[c$k]"; done
  graph="$graph;${inputs}vstack=inputs=$n,format=argb"
  ff -f rawvideo -pix_fmt argb -s "${w}x${h}" -i "$name.argb" -filter_complex "$graph" \
    -frames:v 1 -pix_fmt argb -f rawvideo "$tmp/$name.split"
  echo "$name $w $h $n $d $(md5sum < "$tmp/$name.split" | cut -d' ' -f1)" >> expected.txt
done <<'LIST'
8193 3 3 0
20000 4 3 1
90000 2 11 2
LIST
