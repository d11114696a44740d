#!/bin/sh
# Configures and builds the library alone in a fresh tree, with the packages
# that only the tool and the tests need hidden from CMake: a consumer needs
# nothing beyond a compiler and CMake. Also adds it to a consumer project with
# add_subdirectory, which must see the same target names as find_package.
set -eu
src=$1
work=$2
rm -rf "$work"
mkdir -p "$work"
hide="-DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON -DCMAKE_DISABLE_FIND_PACKAGE_CLI11=ON"
hide="$hide -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON"
hide="$hide -DCMAKE_DISABLE_FIND_PACKAGE_Python3=ON -DCMAKE_DISABLE_FIND_PACKAGE_PkgConfig=ON"
# shellcheck disable=SC2086
cmake -S "$src" -B "$work/alone" -DSORVEL_BUILD_TOOLS=OFF -DSORVEL_BUILD_TESTS=OFF $hide >"$work/alone.log" 2>&1 ||
  { cat "$work/alone.log" >&2; exit 1; }
cmake --build "$work/alone" -j 2 >>"$work/alone.log" 2>&1 || { cat "$work/alone.log" >&2; exit 1; }
for t in libSorvel.so libSorvel.a libSorvelMux.so libSorvelMux.a; do
  [ -f "$work/alone/src/$t" ] || { echo "no $t in the library-only build" >&2; exit 1; }
done
if [ -e "$work/alone/tools" ]; then
  echo "the library-only build configured the tool code" >&2
  exit 1
fi

# A machine with GStreamer's development files but without the tools'
# packages: the plugin, which is built from the tools' common code, is
# skipped with a message, and the library configures and builds all the same.
if pkg-config --exists "gstreamer-1.0 >= 1.20" "gstreamer-base-1.0 >= 1.20" 2>/dev/null; then
  no_tools="-DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON -DCMAKE_DISABLE_FIND_PACKAGE_CLI11=ON"
  no_tools="$no_tools -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON"
  # shellcheck disable=SC2086
  cmake -S "$src" -B "$work/with-gst" -DSORVEL_BUILD_TOOLS=OFF -DSORVEL_BUILD_TESTS=OFF $no_tools \
    >"$work/with-gst.log" 2>&1 || { cat "$work/with-gst.log" >&2; exit 1; }
  grep -q "GStreamer plugin skipped: it needs nlohmann-json" "$work/with-gst.log" ||
    { cat "$work/with-gst.log" >&2; echo "no message for the skipped plugin" >&2; exit 1; }
  cmake --build "$work/with-gst" -j 2 --target Sorvel >>"$work/with-gst.log" 2>&1 ||
    { cat "$work/with-gst.log" >&2; exit 1; }
  [ ! -e "$work/with-gst/gst" ] || { echo "the plugin was configured without nlohmann-json" >&2; exit 1; }
else
  echo "library alone beside GStreamer: skipped, pkg-config finds no gstreamer-1.0 and gstreamer-base-1.0 >= 1.20"
fi

# A consumer that adds the source tree; tests and tools stay off by default.
mkdir -p "$work/consumer"
cat >"$work/consumer/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(consumer C)
add_subdirectory("$src" sorvel)
add_executable(host host.c)
target_link_libraries(host PRIVATE Sorvel::Sorvel)
add_executable(host_static host.c)
target_link_libraries(host_static PRIVATE Sorvel::Sorvel_static)
add_executable(mux_host mux_host.c)
target_link_libraries(mux_host PRIVATE Sorvel::SorvelMux)
add_executable(mux_host_static mux_host.c)
target_link_libraries(mux_host_static PRIVATE Sorvel::SorvelMux_static)
CMAKE
cat >"$work/consumer/mux_host.c" <<'C'
#include <sorvel_mux.h>
int main(void) {
    const sorvel_mux_options o = {0};
    sorvel_muxer *m = 0;
    return sorvel_mux_open(&o, &m) == SORVEL_MUX_OK && sorvel_mux_close(m) == SORVEL_MUX_OK ? 0 : 1;
}
C
cat >"$work/consumer/host.c" <<'C'
#include <sorvel.h>
int main(void) {
    sorvel_parser *p = sorvel_parse_open();
    return p != 0 && sorvel_parse_close(p) == SORVEL_OK && SORVEL_VERSION_MAJOR >= 0 ? 0 : 1;
}
C
# shellcheck disable=SC2086
cmake -S "$work/consumer" -B "$work/consumer/build" $hide >"$work/consumer.log" 2>&1 ||
  { cat "$work/consumer.log" >&2; exit 1; }
cmake --build "$work/consumer/build" -j 2 >>"$work/consumer.log" 2>&1 || { cat "$work/consumer.log" >&2; exit 1; }
"$work/consumer/build/host"
"$work/consumer/build/host_static"
"$work/consumer/build/mux_host"
"$work/consumer/build/mux_host_static"
echo "library alone: configured, built and consumed without the tool's and tests' packages"
