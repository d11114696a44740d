#!/usr/bin/env bash
# Where the library's time goes on one benchmark case: the top symbols of a
# perf profile (valgrind's callgrind where perf cannot record).
# Usage: bench/profile.sh BENCH_BINARY FIXTURE_DIR CASE...   (CASE: h264/1080p_I)
# PROFILER=callgrind skips perf.
set -euo pipefail
bin=$1 fixtures=$2
shift 2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for c in "$@"; do
  filter="^library/${c}\$"
  echo "### library/${c}"
  echo
  echo '```'
  if [ "${PROFILER:-perf}" = perf ] && command -v perf >/dev/null && perf record -q -o "$tmp/perf.data" "$bin" "$fixtures" \
       --benchmark_min_time=1 --benchmark_filter="$filter" >/dev/null 2>&1; then
    perf report -i "$tmp/perf.data" --no-children --stdio --sort symbol 2>/dev/null |
      grep -E '^ +[0-9.]+%' | sed 's/ \[\.\] / /; s/[ -]*$//' | head -8 || true
  else
    valgrind --tool=callgrind --toggle-collect='*run_library*' --callgrind-out-file="$tmp/cg.out" "$bin" "$fixtures" \
      --benchmark_min_time=0.05 --benchmark_filter="$filter" >/dev/null 2>&1
    echo "(callgrind, instructions inside the benchmark loop)"
    callgrind_annotate "$tmp/cg.out" 2>/dev/null | grep -E '^ *[0-9,]+ \(' |
      sed -E 's/^( *[0-9,]+ \([ 0-9.%]+\))  [^:]*:([^(]*).*/\1  \2/' | head -8 || true
  fi
  echo '```'
  echo
done
