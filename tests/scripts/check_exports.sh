#!/bin/sh
# Lists the dynamic symbols a library defines and compares them with its
# three entry points: the parser's, or libSorvelMux's.
set -eu
lib=$1
case "$(basename "$lib")" in
  libSorvelMux.*)
    stem=libSorvelMux
    expected="sorvel_mux_close
sorvel_mux_open
sorvel_mux_process" ;;
  *)
    stem=libSorvel
    expected="sorvel_parse_close
sorvel_parse_open
sorvel_parse_process" ;;
esac
actual=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TtDdBbRrVvWwiu]$/ {print $3}' | sed 's/@.*//' | grep -v '^SORVEL_' | sort)
if [ "$actual" != "$expected" ]; then
  echo "unexpected exports from $lib:" >&2
  echo "$actual" >&2
  exit 1
fi
soname=$(objdump -p "$lib" | awk '/SONAME/ {print $2}')
case "$soname" in
  "$stem".so.[0-9]*) ;;
  *) echo "SONAME '$soname' carries no major version" >&2; exit 1 ;;
esac
