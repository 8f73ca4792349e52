#!/usr/bin/env bash
# Regenerates the parser fixtures and their expected values. Tests read only
# the committed results; this script is run by hand when a fixture changes.
# Expected values come from md5sum, ffprobe and the trace_headers filter.
set -euo pipefail
for p in ffmpeg x264 python3; do
  command -v "$p" >/dev/null || { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq ffmpeg x264 python3; break; }
done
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
probe_programs() {  # file, the stream fields to keep
  ffprobe -v error -show_programs -of flat "$1" |
    grep -E "^programs\.program\.[0-9]+\.(program_id|pmt_pid|pcr_pid|nb_streams|tags\.service_name|tags\.service_provider|streams\.stream\.[0-9]+\.($2))=" \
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

# one programme whose PMT spans two packets: H.264 and 14 audio tracks
# (E-AC-3, AC-3, MP2, AAC) each with its language, in DVB signalling;
# a second programme with MPEG-2, MP2 and AAC
codecs=(eac3 ac3 mp2 aac ac3 mp2 aac eac3 mp2 aac mp2 ac3 aac mp2)
langs=(eng deu fra spa ita nld por swe nor dan fin pol ces hun)
maps=(-map 0:v); aopts=(); st=(st=0)
for i in "${!codecs[@]}"; do
  maps+=(-map 1:a); aopts+=(-c:a:$i "${codecs[$i]}" -metadata:s:a:$i language="${langs[$i]}"); st+=(st=$((i + 1)))
done
ffmpeg -v error -y -f lavfi -i "testsrc2=size=64x48:rate=25" -f lavfi -i "sine=frequency=500:sample_rate=48000" \
  -f lavfi -i "testsrc=size=64x48:rate=25" -f lavfi -i "sine=frequency=700:sample_rate=48000" -t 0.3 \
  "${maps[@]}" -map 2:v -map 3:a -map 3:a -c:v:0 libx264 -c:v:1 mpeg2video "${aopts[@]}" \
  -c:a:14 mp2 -c:a:15 aac -b:a 64k -metadata:s:a:14 language=eng \
  -program program_num=257:title="Wide PMT":$(IFS=:; echo "${st[*]}") \
  -program program_num=514:title="Second":st=15:st=16:st=17 \
  -metadata:p:0 service_provider="Many Tracks" -metadata:p:1 service_provider="Two Tracks" \
  -mpegts_flags system_b -mpegts_transport_stream_id 0x0321 -mpegts_pmt_start_pid 0x0200 \
  -mpegts_start_pid 0x0300 -f mpegts ts/wide_pmt.ts
probe_programs ts/wide_pmt.ts 'id|codec_name|codec_tag_string|tags\.language'

# one radio programme (MP2, then AC-3) without video, PCR on the first audio
ffmpeg -v error -y -f lavfi -i "sine=frequency=440:sample_rate=48000" -f lavfi -i "sine=frequency=660:sample_rate=48000" \
  -t 0.3 -map 0:a -map 1:a -c:a:0 mp2 -c:a:1 ac3 -b:a 64k -mpegts_flags system_b \
  -mpegts_service_id 0x0101 -mpegts_transport_stream_id 0x0202 -mpegts_pmt_start_pid 0x0200 -mpegts_start_pid 0x0300 \
  -metadata service_name="Radio" -metadata service_provider="R582 Lab" -f mpegts ts/radio_dvb.ts
probe_ts ts/radio_dvb.ts

# the pass-through module's stream picks, one programme each (service 257,
# PMT 0x1000, streams from 0x100): MPEG-2 with six MP2 audio streams; the
# same with one; MPEG-2 and H.264 video with one MP2 audio
lavfi_v() { echo -f lavfi -i "$1=size=64x48:rate=25"; }
sine() { echo -f lavfi -i "sine=frequency=$1:sample_rate=48000"; }
pick_flags=(-c:a mp2 -b:a 64k -mpegts_flags system_b -mpegts_service_id 0x0101 -mpegts_pmt_start_pid 0x1000
  -mpegts_start_pid 0x100 -metadata service_provider="R582 Lab")
ffmpeg -v error -y $(lavfi_v testsrc) $(sine 440) -t 0.3 -map 0:v -map 1:a -map 1:a -map 1:a -map 1:a -map 1:a \
  -map 1:a -c:v mpeg2video "${pick_flags[@]}" -metadata service_name="Six" -f mpegts ts/six_audio_dvb.ts
ffmpeg -v error -y $(lavfi_v testsrc) $(sine 440) -t 0.3 -map 0:v -map 1:a -c:v mpeg2video "${pick_flags[@]}" \
  -metadata service_name="Six" -f mpegts ts/one_audio_dvb.ts
ffmpeg -v error -y $(lavfi_v testsrc) $(lavfi_v testsrc2) $(sine 440) -t 0.3 -map 0:v -map 1:v -map 2:a \
  -c:v:0 mpeg2video -c:v:1 libx264 "${pick_flags[@]}" -metadata service_name="Two" -f mpegts ts/two_video_dvb.ts
for f in six_audio_dvb one_audio_dvb two_video_dvb; do probe_ts ts/$f.ts; done
# the run's input, shaped as a head-end carries it and small enough to loop:
# 1280x720p50 H.264 (constant rate, filler) with MPEG-1 Layer II, and
# 720x576i25 MPEG-2 with AC-3 under its DVB descriptor. Beside the tables, the
# expected values keep each video's rate as ffprobe counts its packets.
ffmpeg -v error -y -f lavfi -i "testsrc2=size=1280x720:rate=50" -f lavfi -i "sine=frequency=440:sample_rate=48000" \
  -f lavfi -i "testsrc=size=720x576:rate=25" -f lavfi -i "sine=frequency=660:sample_rate=48000" -t 2 \
  -map 0:v -map 1:a -map 2:v -map 3:a \
  -c:v:0 libx264 -preset veryfast -profile:v:0 high -g:v:0 50 -b:v:0 3000k -minrate:v:0 3000k \
  -maxrate:v:0 3000k -bufsize:v:0 1500k -x264-params nal-hrd=cbr \
  -c:v:1 mpeg2video -flags:v:1 +ildct+ilme -top:v:1 1 -g:v:1 12 -b:v:1 2000k -minrate:v:1 2000k \
  -maxrate:v:1 2000k -bufsize:v:1 1835k -c:a:0 mp2 -b:a:0 128k -c:a:1 ac3 -b:a:1 192k \
  -program program_num=101:title="HD One":st=0:st=1 -program program_num=102:title="SD Two":st=2:st=3 \
  -metadata:p:0 service_provider="R582 Lab" -metadata:p:1 service_provider="R582 Lab" \
  -mpegts_flags system_b -mpegts_transport_stream_id 0x0582 -mpegts_pmt_start_pid 0x0100 \
  -mpegts_start_pid 0x0200 -f mpegts ts/broadcast.ts
probe_programs ts/broadcast.ts 'id|codec_name|codec_tag_string|width|height|field_order|r_frame_rate|duration'
for s in 0 2; do  # the video streams: bytes of their packets over their duration, in bit/s
  id=$(ffprobe -v error -select_streams $s -show_entries stream=id -of default=nw=1:nk=1 ts/broadcast.ts | head -1)
  d=$(ffprobe -v error -select_streams $s -show_entries stream=duration -of default=nw=1:nk=1 ts/broadcast.ts | head -1)
  ffprobe -v error -select_streams $s -show_entries packet=size -of csv=p=0 ts/broadcast.ts |
    awk -v id="$id" -v d="$d" '{ bytes += $1 } END { printf "rate.%s=%d\n", id, bytes * 8 / d }' >> ts/broadcast.ts.expect
done

# the run's input with a radio programme and a starved one: programme 101 of
# broadcast.ts whole, programme 102's AC-3 alone, and programme 103 with 101's
# video coded again so thin that its packets come at about 80 kbit/s, below
# the rate at which the card takes a video as present.
ffmpeg -v error -y -i ts/broadcast.ts -map 0:0 -map 0:1 -map 0:3 -map 0:0 -c copy \
  -c:v:1 libx264 -preset veryfast -b:v:1 30k -maxrate:v:1 40k -bufsize:v:1 80k -g:v:1 50 \
  -program program_num=101:title="HD One":st=0:st=1 -program program_num=102:title="Radio Two":st=2 \
  -program program_num=103:title="HD Thin":st=3 -metadata:p:0 service_provider="R582 Lab" \
  -metadata:p:1 service_provider="R582 Lab" -metadata:p:2 service_provider="R582 Lab" \
  -mpegts_flags system_b -mpegts_transport_stream_id 0x0582 -mpegts_pmt_start_pid 0x0100 \
  -mpegts_start_pid 0x0200 -f mpegts ts/mixed.ts
probe_programs ts/mixed.ts 'id|codec_name|codec_tag_string|width|height|field_order|r_frame_rate|duration'
for s in 0 3; do  # the video streams, as for broadcast.ts
  id=$(ffprobe -v error -select_streams $s -show_entries stream=id -of default=nw=1:nk=1 ts/mixed.ts | head -1)
  d=$(ffprobe -v error -select_streams $s -show_entries stream=duration -of default=nw=1:nk=1 ts/mixed.ts | head -1)
  ffprobe -v error -select_streams $s -show_entries packet=size -of csv=p=0 ts/mixed.ts |
    awk -v id="$id" -v d="$d" '{ bytes += $1 } END { printf "rate.%s=%d\n", id, bytes * 8 / d }' >> ts/mixed.ts.expect
done

# --- elementary streams with their header trace
trace() {  # file: writes file.trace (headers as traced, without the extradata copy)
  ffmpeg -nostats -hide_banner -i "$1" -c copy -bsf:v trace_headers -f null - 2>&1 |
    grep '^\[trace_headers @' | sed 's/^\[trace_headers @ 0x[0-9a-f]*\] //' | tr -s ' ' |
    awk '/^Extradata/{skip=1} /^Packet:/{skip=0} !skip' > "$1.trace"
}
probe_es() {
  ffprobe -v error -show_streams -of flat "$1" |
    grep -E '^streams\.stream\.0\.(codec_name|profile|width|height|pix_fmt|field_order|r_frame_rate)=' > "$1.expect"
}
mkdir -p m2v h264
# MPEG-2 at every standard frame rate, progressive; two interlaced; linear
# and non-linear quantiser scales; I, P and B pictures.
i=0
for rate in 24000/1001 24 25 30000/1001 30 50 60000/1001 60; do
  i=$((i + 1))
  ffmpeg -v error -y -f lavfi -i "testsrc=size=32x32:rate=$rate" -frames:v 4 -c:v mpeg2video \
    -bf 1 -g 4 -q:v $((i * 3)) -qmax 28 -non_linear_quant $((i % 2)) -f mpeg2video m2v/rate$i.m2v
done
ffmpeg -v error -y -f lavfi -i testsrc=size=48x32:rate=25 -frames:v 4 -c:v mpeg2video \
  -flags +ilme+ildct -top 1 -bf 1 -g 4 -q:v 7 -f mpeg2video m2v/interlaced25.m2v
ffmpeg -v error -y -f lavfi -i testsrc=size=48x32:rate=30000/1001 -frames:v 4 -c:v mpeg2video \
  -flags +ilme+ildct -bf 1 -g 4 -q:v 12 -qmax 28 -non_linear_quant 1 -f mpeg2video m2v/interlaced2997.m2v
for f in m2v/*.m2v; do probe_es "$f"; trace "$f"; done

# H.264 from x264: profiles, odd sizes (cropping), interlacing, HRD,
# B-pyramid, weighted prediction, several slices, CAVLC and CABAC.
h264() {  # name size rate pix_fmt profile x264-params
  ffmpeg -v error -y -f lavfi -i "testsrc2=size=$2:rate=$3" -frames:v 6 -pix_fmt "$4" \
    -c:v libx264 -profile:v "$5" -x264-params "$6" -f h264 "h264/$1.264"
}
h264 baseline   98x62   25         yuv420p     baseline "slices=2"
h264 main       64x48   30000/1001 yuv420p     main     "bframes=2:b-pyramid=none:weightp=1"
h264 high       98x62   50         yuv420p     high     "bframes=3:b-pyramid=normal:weightp=2:weightb=1:slices=4:ref=3"
h264 high_cavlc 80x48   24         yuv420p     high     "cabac=0:bframes=2:weightb=1"
h264 high_hrd   64x48   30         yuv420p     high     "nal-hrd=cbr:bitrate=200:vbv-maxrate=200:vbv-bufsize=200"
h264 interlaced 64x64   25         yuv420p     high     "interlaced=1:tff=1:bframes=2"
h264 high10     66x34   24000/1001 yuv420p10le high10   "bframes=1"
h264 high422    50x30   60000/1001 yuv422p     high422  "bframes=1:slices=3"
h264 high444    42x26   60         yuv444p     high444  "bframes=1:keyint=3"
h264 rate15     48x48   15         yuv420p     main     ""
h264 rate10     48x48   10         yuv420p     main     ""
h264 hd1080     1920x1080 25       yuv420p     high     "keyint=1:qp=51:ref=1"
for f in h264/*.264; do probe_es "$f"; trace "$f"; done

# --- encoder outputs of different complexity for the statistical multiplex:
# from calm to noise, every picture long enough to be captured.
mkdir -p statmux
declare -A src=(
  [calm]="smptebars=size=48x32:rate=25,noise=alls=16:allf=t"
  [moving]="testsrc2=size=48x32:rate=25,noise=alls=24:allf=t"
  [noise]="nullsrc=size=48x32:rate=25,geq=lum='random(1)*255':cb=128:cr=128"
)
declare -A crf=([calm]=22 [moving]=24 [noise]=20)
for k in calm moving noise; do
  ffmpeg -v error -y -f lavfi -i "${src[$k]}" -frames:v 48 -pix_fmt yuv420p -c:v libx264 -crf ${crf[$k]} \
    -x264-params "keyint=24:bframes=2" -f h264 "statmux/$k.264"
done
for k in moving noise; do
  ffmpeg -v error -y -f lavfi -i "${src[$k]}" -frames:v 48 -c:v mpeg2video -q:v 8 -g 12 -bf 2 \
    -f mpeg2video "statmux/$k.m2v"
done
for f in statmux/*.264 statmux/*.m2v; do
  ffprobe -v error -count_frames -show_entries stream=nb_read_frames -of flat "$f" > "$f.expect"
done
