#!/usr/bin/env bash
# `sorvel preview --frames 7000` of a 1080p MP4 against FFmpeg seeking to
# the same frame and writing it as a PNG (`ffmpeg -ss 280 -i IN.mp4
# -frames:v 1 OUT.png`), whole processes, in interleaved rounds: each
# command's median wall time and the median of the rounds' own ratios.
# Input (made in $TMPDIR, removed afterwards): 7200 frames at 25 fps of a
# 1080p x264 ultrafast main stream (GOP 250) carrying a 360p embedded
# stream, muxed into MP4 by the tool.
# With --rows FILE, the row is appended to FILE as one JSON line
# {"row", "case", "value", "goal", "unit", "detail"} for bench/report.py.
# Usage: bench/preview-row.sh [--rounds N] [--rows FILE] [SORVEL]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
sorvel=$here/../build/default/tools/sorvel/sorvel rounds=9 rows=""
while [ $# -gt 0 ]; do
    case $1 in
    --rounds) rounds=$2 && shift 2 ;;
    --rows) rows=$2 && shift 2 ;;
    *) sorvel=$1 && shift ;;
    esac
done
command -v ffmpeg >/dev/null || { echo "preview-row: needs ffmpeg" >&2; exit 1; }
tmp=$(mktemp -d "${TMPDIR:-/tmp}/sorvel-preview-row.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

frames=7200 frame=7000 goal=3
encode() { # size source bitrate out
    ffmpeg -v error -nostdin -y -f lavfi -i "$2=size=$1:rate=25" -frames:v $frames -pix_fmt yuv420p \
        -c:v libx264 -preset ultrafast -b:v "$3" -x264-params threads=6 -f h264 "$4"
}
encode 1920x1080 testsrc2 1M "$tmp/main.264"
encode 640x360 testsrc 300k "$tmp/emb.264"
"$sorvel" mux -q -y --main "$tmp/main.264" --embedded "$tmp/emb.264" -o "$tmp/in.mp4"
rm -f "$tmp/main.264" "$tmp/emb.264"
f=$tmp/in.mp4
cat "$f" >/dev/null

secs() { # wall seconds of one run, to the microsecond
    local t0=$EPOCHREALTIME
    "$@" >/dev/null 2>&1 || { echo "preview-row: failed: $*" >&2; exit 1; }
    awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.6f\n", b - a }'
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
load() { cut -d' ' -f1-3 /proc/loadavg; }
ss=$(awk -v n=$frame 'BEGIN { print n / 25 }')
echo "Load average at the start: $(load); $rounds interleaved rounds; $(date -u +%FT%TZ)"
: >"$tmp/a" && : >"$tmp/f" && : >"$tmp/r"
for ((r = 0; r < rounds; r++)); do
    ta=$(secs "$sorvel" preview -y "$f" -o "$tmp/sheet.png" --frames $frame)
    tf=$(secs ffmpeg -v error -nostdin -y -ss "$ss" -i "$f" -frames:v 1 "$tmp/frame.png")
    echo "$ta" >>"$tmp/a" && echo "$tf" >>"$tmp/f"
    awk -v a="$ta" -v b="$tf" 'BEGIN { print a / b }' >>"$tmp/r"
done
ms() { median <"$1" | awk '{ printf "%.1f ms", $1 * 1000 }'; }
x=$(median <"$tmp/r" | awk '{ printf "%.2f", $1 }')
met=$(awk -v x="$x" -v g="$goal" 'BEGIN { print (x <= g ? "met" : "not met") }')
echo
echo "| input | bytes | sorvel preview --frames $frame | ffmpeg -ss $ss -frames:v 1 | sorvel / ffmpeg | goal |"
echo "|---|---|---|---|---|---|"
echo "| 1080p MP4, $frames frames | $(stat -c %s "$f") | $(ms "$tmp/a") | $(ms "$tmp/f") | $x | <= $goal: $met |"
echo
echo "Load average at the end: $(load)."
if [ -n "$rows" ]; then
    /usr/bin/python3 -c 'import json, sys; print(json.dumps({"row": sys.argv[1], "case": sys.argv[2],
        "value": float(sys.argv[3]), "goal": float(sys.argv[4]), "unit": "x", "detail": sys.argv[5]}))' \
        "sorvel preview --frames 7000 of a 1080p MP4 vs ffmpeg -ss 280 -frames:v 1" "1080p MP4" "$x" "$goal" \
        "$frames frames, $(stat -c %s "$f") bytes; preview $(ms "$tmp/a"), ffmpeg $(ms "$tmp/f"); $rounds rounds" >>"$rows"
fi
