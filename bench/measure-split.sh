#!/usr/bin/env bash
# Splits a large input made by repeating samples/sample.264, and reports peak
# memory and the time against `cat FILE > /dev/null` in the same run.
# Usage: [SAMPLE=muxed.264] bench/measure-split.sh [SORVEL] [MiB]
# (default 1024 MiB, made in $TMPDIR and removed afterwards)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
sorvel=${1:-$here/../build/default/tools/sorvel/sorvel}
mib=${2:-1024}
tmp=$(mktemp -d "${TMPDIR:-/tmp}/sorvel-measure.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
big=$tmp/big.264
sample=${SAMPLE:-$here/../samples/sample.264} # any muxed H.264 stream
copies=$(( (mib * 1024 * 1024 + $(stat -c %s "$sample") - 1) / $(stat -c %s "$sample") ))
for ((i = 0; i < 64; i++)); do cat "$sample"; done >"$tmp/block.264"
for ((i = 0; i < (copies + 63) / 64; i++)); do cat "$tmp/block.264"; done >"$big"
size=$(stat -c %s "$big")

secs() { /usr/bin/time -f "%e %M" "$@" 2>&1 >/dev/null | tail -1; }
cat "$big" >/dev/null # warm the page cache for both
read -r cat_s cat_kb < <(secs sh -c "cat '$big' >/dev/null")
read -r null_s null_kb < <(secs "$sorvel" split -q "$big" --main /dev/null --embedded /dev/null --desc /dev/null)
read -r file_s file_kb < <(secs "$sorvel" split -q "$big" -o "$tmp/out")
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
echo "input: $size bytes"
echo "cat > /dev/null:              ${cat_s} s"
echo "split, outputs to /dev/null:  ${null_s} s (x$(ratio "$null_s" "$cat_s") of cat), peak RSS ${null_kb} KiB"
echo "split, outputs to files:      ${file_s} s (x$(ratio "$file_s" "$cat_s") of cat), peak RSS ${file_kb} KiB"
