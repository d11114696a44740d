#!/usr/bin/env bash
# Times two builds of sorvel side by side on the same large inputs: split
# with its outputs to /dev/null, in interleaved rounds (A B A B ...), and
# prints each one's median wall time and the ratio of the medians.
# Inputs (made in $TMPDIR, removed afterwards): samples/sample.264 repeated
# (many small frames, no library messages) and frames of 256906 bytes (each
# longer than MAXMIXSIZE: one library message per frame).
# Usage: bench/compare-split.sh SORVEL_A SORVEL_B [MiB] [ROUNDS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
a=$1 b=$2 mib=${3:-256} rounds=${4:-9}
tmp=$(mktemp -d "${TMPDIR:-/tmp}/sorvel-compare.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

sample=$here/../samples/sample.264
for ((i = 0; i < 64; i++)); do cat "$sample"; done >"$tmp/block.264"
n=$(( (mib * 1024 * 1024) / $(stat -c %s "$tmp/block.264") + 1 ))
for ((i = 0; i < n; i++)); do cat "$tmp/block.264"; done >"$tmp/small.264"
{ printf '\x00\x00\x00\x01\x65\x88'; head -c 256900 /dev/zero | tr '\0' '\252'; } >"$tmp/frame.264"
n=$(( (mib * 1024 * 1024) / 256906 + 1 ))
for ((i = 0; i < n; i++)); do cat "$tmp/frame.264"; done >"$tmp/large.264"

secs() { # wall seconds of one run, to the microsecond
    local t0=$EPOCHREALTIME
    "$@" >/dev/null 2>&1
    awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.6f\n", b - a }'
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
for input in small large; do
    f=$tmp/$input.264
    cat "$f" >/dev/null
    : >"$tmp/a" && : >"$tmp/b"
    for ((r = 0; r < rounds; r++)); do
        for k in a b; do
            bin=$a && [ $k = b ] && bin=$b
            secs "$bin" split -q "$f" --main /dev/null --embedded /dev/null --desc /dev/null >>"$tmp/$k"
        done
    done
    ma=$(median <"$tmp/a") mb=$(median <"$tmp/b")
        printf '%s: %s bytes, %s rounds: median A %.3f s, B %.3f s, A/B %.3f\n' "$input" "$(stat -c %s "$f")" "$rounds" \
        "$ma" "$mb" "$(awk -v x="$ma" -v y="$mb" 'BEGIN { print x / y }')"
done
