#!/usr/bin/env bash
# Bad input to `sorvel split` (and two to `sorvel mux`), one case per row: each must end with a clear
# "sorvel: ..." message and a non-zero exit (not a signal), and leave the
# output directory exactly as it was: the old files untouched, no temporary
# files. The last rows are the long-frame and full-disk cases.
#   cli_bad_input.sh SORVEL_BINARY SAMPLE_H264 (its .265 twin beside it)
set -uo pipefail

sorvel=$1
sample=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
failures=0
cases=0

fail() {
  echo "FAIL $1: $2" >&2
  failures=$((failures + 1))
}

# Old outputs in place, to see that a failed run leaves them alone.
fresh_outputs() {
  rm -rf "$1" && mkdir -p "$1"
  printf 'old main\n' >"$1/main.264"
  printf 'old embedded\n' >"$1/embedded.264"
  printf 'old desc\n' >"$1/desc.jsonl"
}

outputs_untouched() {
  local listing
  listing=$(cd "$1" && ls -A | tr '\n' ' ')
  [ "$listing" = "desc.jsonl embedded.264 main.264 " ] || { echo "files now: $listing"; return 1; }
  [ "$(cat "$1/main.264")" = "old main" ] && [ "$(cat "$1/embedded.264")" = "old embedded" ] &&
    [ "$(cat "$1/desc.jsonl")" = "old desc" ] || { echo "an old output was overwritten"; return 1; }
}

# expect_failure NAME MESSAGE_PATTERN [PREFIX...] -- ARGS...: runs
# `PREFIX... sorvel split ARGS... -o OUT -q -y` (-y: the old outputs stand
# only because the run failed).
expect_failure() {
  local name=$1 pattern=$2
  shift 2
  local prefix=()
  while [ "$1" != "--" ]; do prefix+=("$1"); shift; done
  shift
  cases=$((cases + 1))
  local out="$work/out-$cases"
  fresh_outputs "$out"
  chmod 777 "$out"
  "${prefix[@]}" "$sorvel" split "$@" -o "$out" -q -y >"$work/stdout" 2>"$work/stderr"
  local rc=$?
  local said
  said=$(grep '^sorvel: ' "$work/stderr" | head -1)
  if [ $rc -eq 0 ] || [ $rc -ge 128 ]; then
    fail "$name" "exit code $rc"
  elif ! grep -Eq "$pattern" <<<"$said"; then
    fail "$name" "message '$said' does not match '$pattern' (stderr: $(head -c 300 "$work/stderr"))"
  elif ! why=$(outputs_untouched "$out"); then
    fail "$name" "$why"
  else
    printf 'ok   %-34s exit %d  %s\n' "$name" "$rc" "$said"
  fi
}

skip() { printf 'skip %-34s %s\n' "$1" "$2"; }

in=$work/in
mkdir -p "$in"
: >"$in/empty.264"
head -c 65536 /dev/zero >"$in/zeros.264"
yes 'no start code in here' | head -c 65536 >"$in/text.264"
params='\0\0\0\1\x67\x42\0\x1e\xab\0\0\0\1\x68\xce\x38\x80'
printf "$params" >"$in/parameter_sets_only.264"
{ cat "$sample"; printf '\0\0\0\1'; } >"$in/ends_after_start_code.264"
{ cat "$sample"; printf '\0\0\0\1\x67\x64\0'; } >"$in/ends_in_parameter_set.264"
# The sample's first unit: an SEI unit with a description and embedded units.
sei_end=$(LC_ALL=C grep -obUaP '\x00\x00\x01' "$sample" | sed -n 2p | cut -d: -f1)
while [ "$(od -An -tu1 -j $((sei_end - 1)) -N1 "$sample" | tr -d ' ')" = 0 ]; do sei_end=$((sei_end - 1)); done
mkdir -p "$in/a_directory.264"
printf '\0\0\0\1\x65\x88' >"$in/unreadable.264"
chmod 000 "$in/unreadable.264"

expect_failure "empty file" "no start code" -- "$in/empty.264"
expect_failure "only zero bytes" "no start code" -- "$in/zeros.264"
expect_failure "no start code" "no start code" -- "$in/text.264"
# Streams cut short fail with --strict (without it their last access unit is dropped).
expect_failure "parameter sets, no picture" "ends in the middle of access unit 0" -- --strict "$in/parameter_sets_only.264"
expect_failure "cut right after a start code" "ends in the middle of access unit" -- --strict "$in/ends_after_start_code.264"
expect_failure "cut inside a parameter set" "ends in the middle of access unit" -- --strict "$in/ends_in_parameter_set.264"
expect_failure "a directory" "is a directory" -- "$in/a_directory.264"
expect_failure "missing file" "No such file" -- "$in/missing.264"
expect_failure "H.264 data read as H.265" "NAL unit headers say h264, not h265" -- "$sample" --codec h265
expect_failure "H.265 data read as H.264" "NAL unit headers say h265, not h264" -- "${sample%.264}.265" --codec h264
expect_failure "read fails (I/O error)" "Input/output error" -- /proc/self/mem --codec h264
# Root reads a mode-000 file anyway, so the run drops to an unprivileged user.
if [ "$(id -u)" -ne 0 ]; then
  expect_failure "unreadable file" "Permission denied" -- "$in/unreadable.264"
elif setpriv --reuid=65534 --regid=65534 --clear-groups true 2>/dev/null; then
  chmod 755 "$in"
  expect_failure "unreadable file" "Permission denied" setpriv --reuid=65534 --regid=65534 --clear-groups -- "$in/unreadable.264"
else
  skip "unreadable file" "running as root without setpriv: a mode-000 file stays readable"
fi

# One access unit of 30 MB: the sample's SEI unit, parameter sets, one slice.
big=$in/big.264
big_main=$in/big_main.264
{
  printf "$params"
  printf '\0\0\0\1\x65\x88\x84'
  head -c 30000000 /dev/zero | tr '\0' '\252'
} >"$big_main"
{ head -c "$sei_end" "$sample"; cat "$big_main"; } >"$big"
expect_failure "30 MB frame, file-size limit" "File too large" bash -c 'ulimit -f 20000; exec "$0" "$@"' -- "$big"

# Full disk: a 32 KiB tmpfs in a private mount namespace, where allowed. The
# sample's main stream fits, its embedded stream does not; as raw streams and
# as MP4 files (the muxer's writes fail, the trailer comes before any rename).
for form in 264 mp4; do
if unshare -rm true 2>/dev/null; then
  cases=$((cases + 1))
  out=$work/full-$form
  mkdir -p "$out"
  said=$(unshare -rm bash -c '
    mount -t tmpfs -o size=32k tmpfs "$1" || exit 99
    e=$4; formats=()
    [ "$e" = 264 ] || formats=(--main-format "$e" --embedded-format "$e")
    printf "old main\n" >"$1/main.$e"; printf "old embedded\n" >"$1/embedded.$e"; printf "old desc\n" >"$1/desc.jsonl"
    "$2" split "$3" -o "$1" -q -y "${formats[@]}" 2>&1 >/dev/null; rc=$?
    echo "rc=$rc"; (cd "$1" && ls -A | tr "\n" " "); echo; cat "$1/main.$e" "$1/embedded.$e" "$1/desc.jsonl"
  ' _ "$out" "$sorvel" "$sample" "$form")
  if grep -q '^rc=99' <<<"$said"; then
    skip "full disk (tmpfs), .$form" "tmpfs mount refused"
  elif grep -q '^rc=[1-9]' <<<"$said" && ! grep -q '^rc=1[2-9][0-9]' <<<"$said" &&
       grep -q 'No space left on device' <<<"$said" &&
       grep -qx "desc.jsonl embedded.$form main.$form " <<<"$said" &&
       grep -qx 'old main' <<<"$said" && grep -qx 'old embedded' <<<"$said" && grep -qx 'old desc' <<<"$said"; then
    printf 'ok   %-34s %s\n' "full disk (tmpfs), .$form" "$(grep '^sorvel: ' <<<"$said")"
  else
    fail "full disk (tmpfs), .$form" "$said"
  fi
else
  skip "full disk (tmpfs), .$form" "no private mount namespace here"
fi
done

cases=$((cases + 1))
"$sorvel" split "$sample" --main - --embedded "$work/e.264" --desc "$work/d.jsonl" -q >/dev/full 2>"$work/stderr"
rc=$?
if [ $rc -ne 0 ] && [ $rc -lt 128 ] && grep -q '^sorvel: .*No space left on device' "$work/stderr" &&
   [ ! -e "$work/e.264" ] && [ -z "$(ls -A "$work" | grep '^\.')" ]; then
  printf 'ok   %-34s exit %d  %s\n' "full standard output" "$rc" "$(head -1 "$work/stderr")"
else
  fail "full standard output" "exit $rc, $(head -c 300 "$work/stderr"), files: $(ls -A "$work")"
fi

# A failed run takes away the directories it made for -o.
cases=$((cases + 1))
"$sorvel" split "$in/empty.264" -o "$work/made/by/split" -q >/dev/null 2>"$work/stderr"
rc=$?
if [ $rc -ne 0 ] && [ $rc -lt 128 ] && [ ! -e "$work/made" ]; then
  printf 'ok   %-34s exit %d  %s\n' "new -o directory, failed run" "$rc" "$(head -1 "$work/stderr")"
else
  fail "new -o directory, failed run" "exit $rc, left: $(ls -R "$work/made" 2>&1 | head -c 200)"
fi

# mux: a bad description line or a bad embedded stream leaves the old output.
printf '{"frame":0,"channel_num":1,"desc_ext":0,"desc_param":0,"rows":[[1,2,3]]}\n' >"$in/short_row.jsonl"
for row in "description row too short|short_row.jsonl:1: row 0 must hold 4 values|--embedded $sample --desc $in/short_row.jsonl" \
           "empty embedded stream|no start code|--embedded $in/empty.264"; do
  IFS='|' read -r name pattern args <<<"$row"
  cases=$((cases + 1))
  printf 'old output\n' >"$work/muxed.264"
  # shellcheck disable=SC2086
  "$sorvel" mux --main "$sample" $args -o "$work/muxed.264" -q -y >/dev/null 2>"$work/stderr"
  rc=$?
  if [ $rc -ne 0 ] && [ $rc -lt 128 ] && grep -Eq "^sorvel: .*$pattern" "$work/stderr" &&
     [ "$(cat "$work/muxed.264")" = "old output" ] && [ -z "$(ls -A "$work" | grep '^\.muxed')" ]; then
    printf 'ok   %-34s exit %d  %s\n' "mux: $name" "$rc" "$(head -1 "$work/stderr")"
  else
    fail "mux: $name" "exit $rc, $(head -c 300 "$work/stderr")"
  fi
done

# The long frame itself is no fault: the main stream comes back byte for
# byte, and the SEI unit's contents come out as for the sample's first frame;
# the library's warning is reported on standard error, none of it on standard
# output.
cases=$((cases + 1))
mkdir -p "$work/big-out" "$work/first-out"
head -c "$sei_end" "$sample" >"$in/first_sei.264"
printf '\0\0\0\1\x65\x88\x84' >>"$in/first_sei.264"
if "$sorvel" split "$big" -o "$work/big-out" >"$work/stdout" 2>"$work/stderr" &&
   "$sorvel" split "$in/first_sei.264" -o "$work/first-out" -q >/dev/null 2>&1 &&
   cmp -s "$big_main" "$work/big-out/main.264" && [ ! -s "$work/stdout" ] &&
   grep -qx 'library: "WARNNING:MAXMIXSIZE is not enough, realloc buffers!!!" x1, first at frame 0' "$work/stderr" &&
   [ -s "$work/big-out/embedded.264" ] && cmp -s "$work/first-out/embedded.264" "$work/big-out/embedded.264" &&
   cmp -s "$work/first-out/desc.jsonl" "$work/big-out/desc.jsonl"; then
  printf 'ok   %-34s main stream intact, embedded stream and description as in a short frame\n' "30 MB frame"
else
  fail "30 MB frame" "$(head -c 300 "$work/stderr")"
fi

echo "$cases cases, $failures failed"
[ $failures -eq 0 ]
