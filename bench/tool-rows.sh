#!/usr/bin/env bash
# Whole-process rows of the tool on MP4 inputs against FFmpeg doing the
# nearest thing with the same file:
#   input:  sorvel split IN.mp4, outputs to /dev/null
#           vs ffmpeg -i IN.mp4 -c copy -f null -
#   remux:  sorvel split IN.mp4 --main M.mp4 --embedded E.mp4 --no-fsync
#           vs ffmpeg -i IN.mp4 -c copy OUT.mp4
# in interleaved rounds (A B A B ...): each command's median wall time, and
# the median of the per-round ratios. With --against OTHER_SORVEL the other
# build runs in the same rounds (a third column: before/after from one run).
# Inputs (made in $TMPDIR, removed afterwards): a 1080p main stream carrying
# a 360p embedded stream and a 20-row description every frame, H.264 and
# H.265 (x264/x265, 1000 access units), and samples/sample.264 and .265
# repeated (~1 kB access units, 19,200 of them).
# With --rows FILE, each row is appended to FILE as one JSON line
# {"row", "case", "value", "goal", "unit", "detail"} for bench/report.py.
# Usage: bench/tool-rows.sh [--against SORVEL] [--rounds N] [--rows FILE] [SORVEL]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
sorvel=$here/../build/default/tools/sorvel/sorvel against="" rounds=9 rows=""
while [ $# -gt 0 ]; do
    case $1 in
    --against) against=$2 && shift 2 ;;
    --rounds) rounds=$2 && shift 2 ;;
    --rows) rows=$2 && shift 2 ;;
    *) sorvel=$1 && shift ;;
    esac
done
for tool in ffmpeg /usr/bin/python3; do
    command -v "$tool" >/dev/null || { echo "tool-rows: needs $tool" >&2; exit 1; }
done
tmp=$(mktemp -d "${TMPDIR:-/tmp}/sorvel-tool-rows.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# --- inputs ---
frames=250 repeat=4
encode() { # codec size source out
    local fmt=h264 lib=(-c:v libx264 -x264-params threads=4)
    [ "$1" = h265 ] && fmt=hevc lib=(-c:v libx265 -x265-params log-level=error:pools=4)
    ffmpeg -v error -y -f lavfi -i "$3=size=$2:rate=25" -frames:v $frames -pix_fmt yuv420p "${lib[@]}" \
        -preset veryfast -crf 23 -f $fmt "$4"
}
/usr/bin/python3 - "$tmp/desc.jsonl" $frames $repeat <<'EOF'
import json, sys
path, frames, repeat = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
with open(path, "w") as f:
    for i in range(frames * repeat):
        rows = [[(i * 7 + r * 13) % 1800, r * 50, 64, 48] for r in range(20)]
        f.write(json.dumps({"frame": i, "channel_num": 1, "desc_ext": 0, "desc_param": i % 4, "rows": rows}) + "\n")
EOF
inputs=()
for c in h264 h265; do
    ext=${c#h}
    encode $c 1920x1080 testsrc2 "$tmp/main1.$ext"
    encode $c 640x360 testsrc "$tmp/emb1.$ext"
    for ((i = 0; i < repeat; i++)); do cat "$tmp/main1.$ext"; done >"$tmp/main.$ext"
    for ((i = 0; i < repeat; i++)); do cat "$tmp/emb1.$ext"; done >"$tmp/emb.$ext"
    "$sorvel" mux -q -y --main "$tmp/main.$ext" --embedded "$tmp/emb.$ext" --desc "$tmp/desc.jsonl" \
        -o "$tmp/1080p_$c.mp4"
    # The bundled sample, repeated: its three parts, muxed again into MP4.
    for ((i = 0; i < 400; i++)); do cat "$here/../samples/sample.$ext"; done >"$tmp/small.$ext"
    "$sorvel" split -q -y "$tmp/small.$ext" --main "$tmp/sm.$ext" --embedded "$tmp/se.$ext" --desc "$tmp/sd.jsonl"
    "$sorvel" mux -q -y --main "$tmp/sm.$ext" --embedded "$tmp/se.$ext" --desc "$tmp/sd.jsonl" \
        -o "$tmp/small_$c.mp4"
    inputs+=("1080p_$c" "small_$c")
done

# --- timing ---
secs() { # wall seconds of one run, to the microsecond
    local t0=$EPOCHREALTIME
    "$@" >/dev/null 2>&1 || { echo "tool-rows: failed: $*" >&2; exit 1; }
    awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.6f\n", b - a }'
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
load() { cut -d' ' -f1-3 /proc/loadavg; }

tool_cmd() { # BIN ROW INPUT
    case $2 in
    input) echo "$1 split -q -y $3 --main /dev/null --embedded /dev/null --desc /dev/null" ;;
    remux) echo "$1 split -q -y --no-fsync $3 --main $tmp/out_m.mp4 --embedded $tmp/out_e.mp4 --desc /dev/null" ;;
    esac
}
ffmpeg_cmd() { # ROW INPUT
    case $1 in
    input) echo "ffmpeg -v error -nostdin -i $2 -c copy -f null -" ;;
    remux) echo "ffmpeg -v error -nostdin -y -i $2 -c copy $tmp/out_ff.mp4" ;;
    esac
}

echo "Machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'); $(ffmpeg -version | head -1 | cut -d' ' -f1-3)"
echo "Load average at the start: $(load); $rounds interleaved rounds; $(date -u +%FT%TZ)"
echo
if [ -n "$against" ]; then
    echo "| row | input | frames | bytes | sorvel | other sorvel | ffmpeg | sorvel / ffmpeg | goal | other / ffmpeg | sorvel / other |"
    echo "|---|---|---|---|---|---|---|---|---|---|---|"
else
    echo "| row | input | frames | bytes | sorvel | ffmpeg | sorvel / ffmpeg | goal |"
    echo "|---|---|---|---|---|---|---|---|"
fi
for row in input remux; do
    for name in "${inputs[@]}"; do
        f=$tmp/$name.mp4
        cat "$f" >/dev/null # in the page cache for every command
        n=$(ffprobe -v error -select_streams v:0 -show_entries stream=nb_frames -of csv=p=0 "$f")
        : >"$tmp/a" && : >"$tmp/b" && : >"$tmp/f" && : >"$tmp/ra" && : >"$tmp/rb" && : >"$tmp/rab"
        for ((r = 0; r < rounds; r++)); do
            # shellcheck disable=SC2046
            ta=$(secs $(tool_cmd "$sorvel" $row "$f"))
            tf=$(secs $(ffmpeg_cmd $row "$f"))
            echo "$ta" >>"$tmp/a" && echo "$tf" >>"$tmp/f"
            awk -v a="$ta" -v b="$tf" 'BEGIN { print a / b }' >>"$tmp/ra"
            if [ -n "$against" ]; then
                # shellcheck disable=SC2046
                tb=$(secs $(tool_cmd "$against" $row "$f"))
                echo "$tb" >>"$tmp/b"
                awk -v a="$tb" -v b="$tf" 'BEGIN { print a / b }' >>"$tmp/rb"
                awk -v a="$ta" -v b="$tb" 'BEGIN { print a / b }' >>"$tmp/rab"
            fi
        done
        ms() { median <"$1" | awk '{ printf "%.1f ms", $1 * 1000 }'; }
        x() { median <"$1" | awk '{ printf "%.2f", $1 }'; }
        goal=1.0 && [ $row = remux ] && goal=1.2
        met=$(x "$tmp/ra" | awk -v g=$goal '{ print ($1 <= g ? "<= " g ": met" : "<= " g ": not met") }')
        if [ -n "$against" ]; then
            echo "| $row | $name | $n | $(stat -c %s "$f") | $(ms "$tmp/a") | $(ms "$tmp/b") | $(ms "$tmp/f") | $(x "$tmp/ra") | $met | $(x "$tmp/rb") | $(x "$tmp/rab") |"
        else
            echo "| $row | $name | $n | $(stat -c %s "$f") | $(ms "$tmp/a") | $(ms "$tmp/f") | $(x "$tmp/ra") | $met |"
        fi
        if [ -n "$rows" ]; then
            text="tool, MP4 input vs ffmpeg -i X -c copy -f null -"
            [ $row = remux ] && text="tool, MP4 in, MP4 main+embedded out vs ffmpeg -c copy remux"
            /usr/bin/python3 -c 'import json, sys; print(json.dumps({"row": sys.argv[1], "case": sys.argv[2],
                "value": float(sys.argv[3]), "goal": float(sys.argv[4]), "unit": "x", "detail": sys.argv[5]}))' \
                "$text" "$name" "$(x "$tmp/ra")" $goal \
                "$n frames, $(stat -c %s "$f") bytes; sorvel $(ms "$tmp/a"), ffmpeg $(ms "$tmp/f"); $rounds rounds" >>"$rows"
        fi
    done
done
echo
echo "Load average at the end: $(load). Ratios: the median of the rounds' own ratios (each pair run back to back)."
