#!/usr/bin/env bash
# Makes the bundled sample: a 320x240 H.264 (and H.265) main stream carrying a
# 160x120 embedded stream of the same codec and one description per frame.
# Usage: samples/make-sample.sh [path/to/sorvel]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
sorvel=${1:-$here/../build/default/tools/sorvel/sorvel}
frames=48
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

enc() { # codec size source out
    local fmt=h264 lib=libx264 extra=(-x264-params threads=1:bframes=2:keyint=24)
    [ "$1" = h265 ] && fmt=hevc lib=libx265 extra=(-x265-params log-level=error:pools=1:frame-threads=1:bframes=2:keyint=24)
    ffmpeg -v error -y -f lavfi -i "$3=size=$2:rate=25" -frames:v $frames -pix_fmt yuv420p \
        -c:v $lib -preset veryfast -crf 26 "${extra[@]}" -f "$fmt" "$4"
}

# Descriptions: two rows per frame, a box moving across the picture.
for ((i = 0; i < frames; i++)); do
    printf '{"frame":%d,"channel_num":1,"desc_ext":0,"desc_param":%d,"rows":[[%d,%d,64,48],[%d,120,32,32]]}\n' \
        "$i" $((i % 4)) $((i * 5)) $((i * 3)) $((300 - i * 6))
done >"$tmp/desc.jsonl"

for c in h264 h265; do
    ext=${c#h}
    enc $c 320x240 testsrc "$tmp/main.$ext"
    enc $c 160x120 testsrc2 "$tmp/embedded.$ext"
    "$sorvel" mux -q -y --main "$tmp/main.$ext" --embedded "$tmp/embedded.$ext" --desc "$tmp/desc.jsonl" \
        -o "$here/sample.$ext"
    echo "wrote samples/sample.$ext ($(stat -c %s "$here/sample.$ext") bytes)"
done
