#!/bin/sh
# Lists the dynamic symbols the library defines and compares them with the
# three entry points.
set -eu
lib=$1
expected="sorvel_parse_close
sorvel_parse_open
sorvel_parse_process"
actual=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TtDdBbRrVvWwiu]$/ {print $3}' | sed 's/@.*//' | grep -v '^SORVEL_' | sort)
if [ "$actual" != "$expected" ]; then
  echo "unexpected exports from $lib:" >&2
  echo "$actual" >&2
  exit 1
fi
soname=$(objdump -p "$lib" | awk '/SONAME/ {print $2}')
case "$soname" in
  libSorvel.so.[0-9]*) ;;
  *) echo "SONAME '$soname' carries no major version" >&2; exit 1 ;;
esac
