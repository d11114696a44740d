#!/usr/bin/env bash
# Runs each fuzz target for a fixed time, one after the other.
#   fuzz/run.sh SECONDS BUILD_DIR [TARGET...]
# New inputs go to BUILD_DIR/corpus/<target>, findings to
# BUILD_DIR/findings/; the seed corpus in fuzz/corpus is only read.
set -euo pipefail

seconds=$1
build=$2
shift 2
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(api_sequence differential tool_input)
here=$(cd "$(dirname "$0")" && pwd)

status=0
summary=()
for t in "${targets[@]}"; do
  mkdir -p "$build/corpus/$t" "$build/findings"
  log="$build/findings/$t.log"
  echo "fuzzing $t for ${seconds}s" >&2
  # The library's messages on standard output are dropped (-close_fd_mask=1).
  if ! "$build/fuzz/sorvel_fuzz_$t" -max_total_time="$seconds" -max_len=8192 -timeout=20 \
      -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$build/findings/$t-" \
      "$build/corpus/$t" "$here/corpus/$t" >"$log" 2>&1; then
    status=1
    grep -E "check failed|ERROR|SUMMARY|Test unit written" "$log" >&2 || tail -20 "$log" >&2
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  summary+=("$(printf '%-14s %10s runs %8s exec/s' "$t" "${runs:-?}" "${rate:-?}")")
done
printf '%s\n' "${summary[@]}"
[ $status -eq 0 ] || echo "fuzzing found a fault; inputs are in $build/findings" >&2
exit $status
