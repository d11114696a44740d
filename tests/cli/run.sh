#!/usr/bin/env bash
# Runs one golden-file case: CASE.sh runs in an empty directory with `sorvel`
# on PATH; its standard output, standard error and exit code must equal
# CASE.sh.stdout, CASE.sh.stderr and CASE.sh.exit (absent: empty, empty, 0).
# UPDATE=1 rewrites the expectations instead.
# Usage: run.sh SORVEL CASE.sh
set -u
bin=$(realpath "$1")
case_file=$(realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/bin" "$tmp/work"
ln -s "$bin" "$tmp/bin/sorvel"
export PATH="$tmp/bin:$PATH" SAMPLES="$here/../../samples" LC_ALL=C
(cd "$tmp/work" && bash "$case_file" >"$tmp/stdout" 2>"$tmp/stderr")
echo $? >"$tmp/exit"

if [ "${UPDATE:-0}" = 1 ]; then
    for k in stdout stderr exit; do
        if [ -s "$tmp/$k" ] && ! { [ $k = exit ] && [ "$(cat "$tmp/exit")" = 0 ]; }; then
            cp "$tmp/$k" "$case_file.$k"
        else
            rm -f "$case_file.$k"
        fi
    done
    exit 0
fi

status=0
for k in stdout stderr exit; do
    want="$case_file.$k"
    if [ ! -e "$want" ]; then
        want="$tmp/want.$k"
        if [ $k = exit ]; then echo 0 >"$want"; else : >"$want"; fi
    fi
    if ! diff -u --label "expected $k" --label "actual $k" "$want" "$tmp/$k"; then status=1; fi
done
exit $status
