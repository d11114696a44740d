#!/usr/bin/env bash
# The tool on raw Annex B input against `cat FILE > /dev/null`, whole
# processes, outputs to /dev/null, in interleaved rounds (A B A B ..., the
# page cache warm for both): each command's median wall time and the median
# of the rounds' own ratios. Inputs (made in $TMPDIR, removed afterwards):
#   4k:    a 4K x264 main stream of I frames (~2.3 MB each) carrying a 360p
#          embedded stream and a 20-row description every frame, ~350 MB
#   1080p: the same at 1080p (~600 KB frames), ~300 MB
#   small: samples/sample.264 repeated (~850-byte access units), ~256 MiB
# With --rows FILE, each row is appended to FILE as one JSON line
# {"row", "case", "value", "goal", "unit", "detail"} for bench/report.py.
# Usage: bench/raw-rows.sh [--rounds N] [--rows FILE] [SORVEL]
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
command -v ffmpeg >/dev/null || { echo "raw-rows: needs ffmpeg" >&2; exit 1; }
tmp=$(mktemp -d "${TMPDIR:-/tmp}/sorvel-raw-rows.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# --- inputs ---
frames=30
/usr/bin/python3 - "$tmp/desc.jsonl" $frames <<'EOF'
import json, sys
path, frames = sys.argv[1], int(sys.argv[2])
with open(path, "w") as f:
    for i in range(frames):
        rows = [[(i * 7 + r * 13) % 1800, r * 50, 64, 48] for r in range(20)]
        f.write(json.dumps({"frame": i, "channel_num": 1, "desc_ext": 0, "desc_param": i % 4, "rows": rows}) + "\n")
EOF
encode() { # size source crf out (noise: frames of camera-like sizes)
    ffmpeg -v error -nostdin -y -f lavfi -i "$2=size=$1:rate=25" -vf noise=alls=16:allf=t -frames:v $frames -pix_fmt yuv420p \
        -c:v libx264 -preset ultrafast -crf "$3" -x264-params keyint=1:threads=4 -f h264 "$4"
}
encode 640x360 testsrc 20 "$tmp/emb.264"
repeat_to() { # unit MiB out
    local n=$(( ($2 * 1024 * 1024 + $(stat -c %s "$1") - 1) / $(stat -c %s "$1") ))
    for ((i = 0; i < n; i++)); do cat "$1"; done >"$3"
}
for c in 4k:3840x2160:23:350 1080p:1920x1080:23:300; do
    IFS=: read -r name size crf mib <<<"$c"
    encode "$size" testsrc2 "$crf" "$tmp/main_$name.264"
    "$sorvel" mux -q -y --main "$tmp/main_$name.264" --embedded "$tmp/emb.264" --desc "$tmp/desc.jsonl" \
        -o "$tmp/unit_$name.264"
    repeat_to "$tmp/unit_$name.264" "$mib" "$tmp/$name.264"
    rm -f "$tmp/main_$name.264" "$tmp/unit_$name.264"
done
for ((i = 0; i < 64; i++)); do cat "$here/../samples/sample.264"; done >"$tmp/block.264"
repeat_to "$tmp/block.264" 256 "$tmp/small.264"

# --- timing ---
secs() { # wall seconds of one run, to the microsecond
    local t0=$EPOCHREALTIME
    "$@" >/dev/null 2>&1 || { echo "raw-rows: failed: $*" >&2; exit 1; }
    awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.6f\n", b - a }'
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
load() { cut -d' ' -f1-3 /proc/loadavg; }

echo "Machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')"
echo "Load average at the start: $(load); $rounds interleaved rounds; $(date -u +%FT%TZ)"
echo
echo "| input | bytes | access units | mean access unit | cat | sorvel split | sorvel / cat | goal |"
echo "|---|---|---|---|---|---|---|---|"
for c in "4k:2.5:tool, raw 4K split to /dev/null vs cat" "1080p:3:tool, raw 1080p vs cat" \
    "small:15:tool, ~850-byte frames vs cat"; do
    IFS=: read -r name goal row <<<"$c"
    f=$tmp/$name.264
    cat "$f" >/dev/null
    bytes=$(stat -c %s "$f")
    aus=$("$sorvel" info "$f" 2>/dev/null | awk '/^access units/ { print $3; exit }')
    : >"$tmp/a" && : >"$tmp/c" && : >"$tmp/r"
    for ((r = 0; r < rounds; r++)); do
        tc=$(secs sh -c "cat '$f' >/dev/null")
        ta=$(secs "$sorvel" split -q "$f" --main /dev/null --embedded /dev/null --desc /dev/null)
        echo "$tc" >>"$tmp/c" && echo "$ta" >>"$tmp/a"
        awk -v a="$ta" -v b="$tc" 'BEGIN { print a / b }' >>"$tmp/r"
    done
    ms() { median <"$1" | awk '{ printf "%.1f ms", $1 * 1000 }'; }
    x=$(median <"$tmp/r" | awk '{ printf "%.2f", $1 }')
    met=$(awk -v x="$x" -v g="$goal" 'BEGIN { print (x <= g ? "met" : "not met") }')
    mean=$( [ -n "$aus" ] && awk -v b="$bytes" -v n="$aus" 'BEGIN { printf "%.0f bytes", b / n }' || echo "?")
    echo "| $name | $bytes | ${aus:-?} | $mean | $(ms "$tmp/c") | $(ms "$tmp/a") | $x | <= $goal: $met |"
    if [ -n "$rows" ]; then
        /usr/bin/python3 -c 'import json, sys; print(json.dumps({"row": sys.argv[1], "case": sys.argv[2],
            "value": float(sys.argv[3]), "goal": float(sys.argv[4]), "unit": "x",
            "detail": sys.argv[5]}))' "$row" "$name" "$x" "$goal" \
            "$bytes bytes, mean access unit $mean; cat $(ms "$tmp/c"), split $(ms "$tmp/a"); $rounds rounds" >>"$rows"
    fi
done
echo
echo "Load average at the end: $(load). Ratios: the median of the rounds' own ratios (each pair run back to back)."
