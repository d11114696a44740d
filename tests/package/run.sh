#!/usr/bin/env bash
# Installs a build into a scratch prefix, checks the layout, builds the
# example hosts against the installed package through CMake and through
# pkg-config, runs them on the sample, and runs the Python tests on the
# installed Python package.
#   tests/package/run.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build/default}" && pwd)
prefix=$root/build/pkg-prefix
work=$root/build/pkg-work
jobs=${JOBS:-4}
fail() { echo "test-package: $*" >&2; exit 1; }
step() { echo "-- $*"; }

rm -rf "$prefix" "$work"
mkdir -p "$work"
step "install into $prefix"
cmake --install "$build" --prefix "$prefix" > "$work/install.log"

# --- layout ---
pc=$(find "$prefix" -name sorvel.pc)
[ -n "$pc" ] || fail "no sorvel.pc"
libdir=$(cd "$(dirname "$pc")/.." && pwd)
version=$(sed -n 's/^set(PACKAGE_VERSION "\(.*\)")$/\1/p' "$libdir/cmake/Sorvel/SorvelConfigVersion.cmake")
major=${version%%.*}
[ -n "$version" ] || fail "no version in the CMake package"
cmp -s "$root/include/sorvel.h" "$prefix/include/sorvel.h" || fail "installed header differs"
[ "$(readlink "$libdir/libSorvel.so")" = "libSorvel.so.$major" ] || fail "libSorvel.so is no link to libSorvel.so.$major"
[ "$(readlink "$libdir/libSorvel.so.$major")" = "libSorvel.so.$version" ] || fail "libSorvel.so.$major is no link to libSorvel.so.$version"
objdump -p "$libdir/libSorvel.so.$version" > "$work/objdump.txt"
grep -Eq "SONAME +libSorvel\.so\.$major$" "$work/objdump.txt" || fail "SONAME is not libSorvel.so.$major"
"$root/tests/scripts/check_exports.sh" "$libdir/libSorvel.so.$version"
nm --defined-only "$libdir/libSorvel.a" > "$work/nm.txt"
grep -q ' T sorvel_parse_process$' "$work/nm.txt" || fail "archive lacks the entry points"
if [ -e "$prefix/bin/sorvel" ]; then
  [ -s "$prefix/share/man/man1/sorvel.1" ] || fail "the tool is installed without its manual page"
fi

# --- CMake consumer ---
step "CMake consumer"
cmake -S "$root/examples" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" > "$work/cmake.log"
cmake --build "$work/cmake" -j "$jobs" > "$work/cmake-build.log" || { cat "$work/cmake-build.log"; fail "CMake consumer build"; }
mkdir -p "$work/version"
printf 'cmake_minimum_required(VERSION 3.16)\nproject(v LANGUAGES NONE)\nfind_package(Sorvel %s CONFIG REQUIRED)\n' \
  "$((major + 1))" > "$work/version/CMakeLists.txt"
if cmake -S "$work/version" -B "$work/version/b" -DCMAKE_PREFIX_PATH="$prefix" > "$work/version.log" 2>&1; then
  fail "find_package accepted major version $((major + 1))"
fi

# --- pkg-config consumer ---
step "pkg-config consumer"
export PKG_CONFIG_PATH=$libdir/pkgconfig
pkg-config --exact-version="$version" sorvel || fail "pkg-config does not report version $version"
mkdir -p "$work/pc"
cp -r "$root/examples/c" "$root/examples/cpp" "$work/pc/"
(
  cd "$work/pc"
  export LD_RUN_PATH=$libdir CFLAGS="-Wextra -Werror" CXXFLAGS="-Wextra -Werror"
  # snippet: pkg-config
  cc -std=c11 -Wall $CFLAGS c/host.c $(pkg-config --cflags --libs sorvel) -o sorvel-host-c
  c++ -std=c++17 -Wall $CXXFLAGS cpp/host.cpp $(pkg-config --cflags --libs sorvel) -o sorvel-host-cpp
  # end snippet
)

# --- the sample ---
pydir=$(dirname "$(find "$prefix" -path '*/sorvel/__init__.py')")
pydir=$(dirname "$pydir")
export PYTHONPATH=$pydir PYTHONDONTWRITEBYTECODE=1
sample=$root/samples/sample.264
if [ ! -s "$sample" ]; then
  step "no samples/sample.264: muxing one from x264 output"
  for n in main emb; do
    ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i "testsrc2=size=160x96:rate=25" -frames:v 24 \
      -c:v libx264 -x264-params slices=2 -f h264 -y "$work/$n.264"
  done
  /usr/bin/python3 "$root/python/tests/mux.py" h264 "$work/main.264" "$work/emb.264" "$work/sample.264"
  sample=$work/sample.264
fi
step "hosts on $sample"
run_c() { mkdir -p "$work/run/$1"; "$2" h264 "$sample" "$work/run/$1/main.264" "$work/run/$1/emb.264" > "$work/run/$1/stdout"; }
run_c cmake-c "$work/cmake/sorvel-host-c"
run_c cmake-c-static "$work/cmake/sorvel-host-c-static"
run_c pc-c "$work/pc/sorvel-host-c"
for v in cmake-c-static pc-c; do
  for f in stdout main.264 emb.264; do
    cmp -s "$work/run/cmake-c/$f" "$work/run/$v/$f" || fail "$v: $f differs from the CMake-built host's"
  done
done
for v in cmake pc; do
  mkdir -p "$work/run/$v-cpp"
  "$work/$v/sorvel-host-cpp" h264 "$sample" "$work/run/$v-cpp/emb.264" > "$work/run/$v-cpp/stdout"
  cmp -s "$work/run/$v-cpp/emb.264" "$work/run/cmake-c/emb.264" || fail "$v C++ host: embedded stream differs"
done
cmp -s "$work/run/cmake-cpp/stdout" "$work/run/pc-cpp/stdout" || fail "C++ hosts disagree"
frames=$(grep -c '^frame [0-9]*: main' "$work/run/cmake-c/stdout")
grep -q ': error' "$work/run/cmake-c/stdout" && fail "a frame of the sample failed"
grep -q 'rows [1-9]' "$work/run/cmake-cpp/stdout" || fail "no description in the sample"
count() { ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$1"; }
decode() { ffmpeg -nostdin -v error -xerror -i "$1" -f null - || fail "ffmpeg cannot decode $1"; }
decode "$work/run/cmake-c/main.264"
decode "$work/run/cmake-c/emb.264"
[ "$(count "$work/run/cmake-c/main.264")" = "$(count "$sample")" ] || fail "main stream lost pictures"
[ "$(count "$work/run/cmake-c/emb.264")" -gt 0 ] || fail "embedded stream has no pictures"
/usr/bin/python3 "$root/examples/python/split.py" "$sample" "$work/run/py-emb.264" > "$work/run/py.stdout"
cmp -s "$work/run/py-emb.264" "$work/run/cmake-c/emb.264" || fail "Python example: embedded stream differs"
[ "$(grep -c '^[0-9]' "$work/run/py.stdout")" = "$frames" ] || fail "Python example: frame count differs"
echo "   $frames frames; every host agrees; both streams decode"

# --- Python, on the installed package ---
step "Python tests"
SORVEL_TEST_STRICT=1 SORVEL_TEST_PREFIX=$prefix \
SORVEL_TEST_HOST_C=$work/cmake/sorvel-host-c SORVEL_TEST_HOST_CPP=$work/pc/sorvel-host-cpp \
SORVEL_TEST_SAMPLE=$sample SORVEL_TEST_SAMPLE_CODEC=h264 \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider "$root/python/tests"

step "README snippets"
/usr/bin/python3 "$root/tests/package/check_snippets.py" "$root/README.md"
echo "test-package: passed"
