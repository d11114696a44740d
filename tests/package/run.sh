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

# --- CMake consumer ---
step "CMake consumer"
cmake -S "$root/examples" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" > "$work/cmake.log" 2>&1 \
  || { cat "$work/cmake.log"; fail "CMake consumer configure"; }
cmake --build "$work/cmake" -j "$jobs" > "$work/cmake-build.log" || { cat "$work/cmake-build.log"; fail "CMake consumer build"; }
# The version file takes this version and any older one of its major version,
# and refuses the next major one.
for want in "$version EXACT" "$major.0" "$((major + 1))"; do
  d=$work/version-${want%% *}
  mkdir -p "$d"
  printf 'cmake_minimum_required(VERSION 3.16)\nproject(v LANGUAGES NONE)\nfind_package(Sorvel %s CONFIG REQUIRED)\n' \
    "$want" > "$d/CMakeLists.txt"
  if cmake -S "$d" -B "$d/b" -DCMAKE_PREFIX_PATH="$prefix" > "$d/log" 2>&1; then found=yes; else found=no; fi
  [ "$want" = "$((major + 1))" ] && expected=no || expected=yes
  [ $found = $expected ] || fail "find_package(Sorvel $want): found=$found"
done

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
  # The archive, linked by a C compiler with what the .pc file says.
  cc -std=c11 c/host.c $(pkg-config --cflags sorvel) -Wl,-Bstatic $(pkg-config --libs --static sorvel) \
    -Wl,-Bdynamic -o sorvel-host-c-static
)
[ -z "$(objdump -p "$work/pc/sorvel-host-c-static" | grep 'NEEDED.*Sorvel' || true)" ] || fail "static host needs the shared library"

# --- the tool and its manual page ---
step "tool"
tool=$prefix/bin/sorvel
[ -x "$tool" ] || fail "the sorvel tool is not installed (configure with SORVEL_BUILD_TOOLS=ON)"
[ "$(env -u LD_LIBRARY_PATH "$tool" --version)" = "sorvel $version" ] || fail "sorvel --version is not 'sorvel $version'"
man=$prefix/share/man/man1/sorvel.1
[ -s "$man" ] || fail "no manual page"
groff -man -Tutf8 -ww -z "$man" 2> "$work/groff.log"
[ ! -s "$work/groff.log" ] || { cat "$work/groff.log"; fail "manual page has roff warnings"; }
for c in $("$tool" --help | sed -n '/^Subcommands:/,$s/^  \([a-z]*\)  .*/\1/p'); do
  grep -qx "\.SS $c" "$man" || fail "manual page lacks the $c command"
done

# --- the samples ---
pydir=$(dirname "$(find "$prefix" -path '*/sorvel/__init__.py')")
export PYTHONPATH=$(dirname "$pydir") PYTHONDONTWRITEBYTECODE=1
count() { ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$1"; }
decode() { ffmpeg -nostdin -v error -xerror -i "$1" -f null - || fail "ffmpeg cannot decode $1"; }
samples=()
for codec in h264 h265; do
  sample=$root/samples/sample.${codec#h}
  [ -s "$sample" ] || fail "no $sample"
  samples+=("$sample")
  step "hosts on $sample"
  run=$work/run/$codec
  run_c() { mkdir -p "$run/$1"; "$2" $codec "$sample" "$run/$1/main" "$run/$1/emb" > "$run/$1/stdout"; }
  run_c cmake-c "$work/cmake/sorvel-host-c"
  run_c cmake-c-static "$work/cmake/sorvel-host-c-static"
  run_c pc-c "$work/pc/sorvel-host-c"
  run_c pc-c-static "$work/pc/sorvel-host-c-static"
  for v in cmake-c-static pc-c pc-c-static; do
    for f in stdout main emb; do
      cmp -s "$run/cmake-c/$f" "$run/$v/$f" || fail "$v: $f differs from the CMake-built host's"
    done
  done
  for v in cmake pc; do
    mkdir -p "$run/$v-cpp"
    "$work/$v/sorvel-host-cpp" $codec "$sample" "$run/$v-cpp/emb" > "$run/$v-cpp/stdout"
    cmp -s "$run/$v-cpp/emb" "$run/cmake-c/emb" || fail "$v C++ host: embedded stream differs"
  done
  cmp -s "$run/cmake-cpp/stdout" "$run/pc-cpp/stdout" || fail "C++ hosts disagree"
  frames=$(grep -c '^frame [0-9]*: main' "$run/cmake-c/stdout" || true)
  ! grep -q ': error' "$run/cmake-c/stdout" || fail "a frame of the sample failed"
  grep -q 'rows [1-9]' "$run/cmake-cpp/stdout" || fail "no description in the sample"
  decode "$run/cmake-c/main"
  decode "$run/cmake-c/emb"
  [ "$(count "$sample")" = "$frames" ] || fail "the hosts cut $frames frames, ffprobe counts $(count "$sample")"
  [ "$(count "$run/cmake-c/main")" = "$frames" ] || fail "main stream lost pictures"
  [ "$(count "$run/cmake-c/emb")" -gt 0 ] || fail "embedded stream has no pictures"

  /usr/bin/python3 "$root/examples/python/split.py" "$sample" "$run/py-emb" > "$run/py.stdout"
  cmp -s "$run/py-emb" "$run/cmake-c/emb" || fail "Python example: embedded stream differs"
  [ "$(grep -c '^[0-9]' "$run/py.stdout")" = "$frames" ] || fail "Python example: frame count differs"

  echo "   $frames frames; every host agrees; both streams decode"
done

# --- the write side, libSorvelMux: its own SONAME and exports, found by
# CMake and pkg-config; its examples write what `sorvel mux` writes ---
step "libSorvelMux"
mux_version=$(sed -n 's/^#define SORVEL_MUX_VERSION_\(MAJOR\|MINOR\|PATCH\) \([0-9]*\)$/\2/p' "$root/include/sorvel_mux.h" |
  paste -sd.)
mux_major=${mux_version%%.*}
cmp -s "$root/include/sorvel_mux.h" "$prefix/include/sorvel_mux.h" || fail "installed sorvel_mux.h differs"
[ "$(readlink "$libdir/libSorvelMux.so")" = "libSorvelMux.so.$mux_major" ] || fail "libSorvelMux.so is no link to libSorvelMux.so.$mux_major"
objdump -p "$libdir/libSorvelMux.so.$mux_version" > "$work/mux-objdump.txt"
grep -Eq "SONAME +libSorvelMux\.so\.$mux_major$" "$work/mux-objdump.txt" || fail "SONAME is not libSorvelMux.so.$mux_major"
! grep -q 'NEEDED.*\(Sorvel\|stdc++\)' "$work/mux-objdump.txt" || fail "libSorvelMux needs another library than libc"
"$root/tests/scripts/check_exports.sh" "$libdir/libSorvelMux.so.$mux_version"
pkg-config --exact-version="$mux_version" sorvel-mux || fail "pkg-config does not report sorvel-mux $mux_version"
(
  cd "$work/pc"
  export LD_RUN_PATH=$libdir
  cc -std=c11 -Wall -Wextra -Werror c/mux.c $(pkg-config --cflags --libs sorvel-mux) -o sorvel-mux-c
  c++ -std=c++17 -Wall -Wextra -Werror cpp/mux.cpp $(pkg-config --cflags --libs sorvel-mux sorvel) -o sorvel-mux-cpp
  cc -std=c11 c/mux.c $(pkg-config --cflags sorvel-mux) -Wl,-Bstatic $(pkg-config --libs --static sorvel-mux) \
    -Wl,-Bdynamic -o sorvel-mux-c-static
) || fail "the write side's examples do not build with pkg-config"
[ -z "$(objdump -p "$work/pc/sorvel-mux-c-static" | grep 'NEEDED.*Sorvel' || true)" ] || fail "static mux host needs the shared library"
for codec in h264 h265; do
  ext=${codec#h}
  run=$work/run/mux-$codec
  mkdir -p "$run"
  env -u LD_LIBRARY_PATH "$tool" split -q "$root/samples/sample.$ext" -o "$run/parts"
  env -u LD_LIBRARY_PATH "$tool" mux -q --main "$run/parts/main.$ext" --embedded "$run/parts/embedded.$ext" \
    -o "$run/tool.$ext" || fail "sorvel mux failed on the $codec sample"
  for host in cmake/sorvel-mux-c cmake/sorvel-mux-c-static pc/sorvel-mux-c pc/sorvel-mux-c-static; do
    "$work/$host" $codec "$run/parts/main.$ext" "$run/parts/embedded.$ext" "$run/out.$ext" > "$run/stdout" ||
      fail "$host failed on the $codec sample"
    cmp -s "$run/out.$ext" "$run/tool.$ext" || fail "$host ($codec): output differs from sorvel mux's"
  done
  for host in cmake/sorvel-mux-cpp pc/sorvel-mux-cpp; do
    "$work/$host" $codec "$root/samples/sample.$ext" "$run/described.$ext" > "$run/cpp.stdout" ||
      fail "$host failed on the $codec sample"
    grep -Eq '^([0-9]+) access units, \1 descriptions read back$' "$run/cpp.stdout" || fail "$host: $(cat "$run/cpp.stdout")"
  done
  decode "$run/described.$ext"
done
echo "   the mux examples write what sorvel mux writes; descriptions come back"

step "command line"
run=$work/run/h264
mkdir -p "$run/cli"
cp "$root/samples/sample.264" "$run/cli/"
(
  cd "$run/cli"
  PATH=$prefix/bin:$PATH
  # snippet: cli
  sorvel info sample.264
  sorvel split sample.264 -o parts
  # end snippet
) > "$run/cli.stdout" 2>&1 || { cat "$run/cli.stdout"; fail "command line snippet"; }
cmp -s "$run/cli/parts/main.264" "$run/cmake-c/main" || fail "sorvel split: main stream differs"
cmp -s "$run/cli/parts/embedded.264" "$run/cmake-c/emb" || fail "sorvel split: embedded stream differs"
# Containers go through the tool's libavformat module, installed beside the library.
ffmpeg -nostdin -v error -y -f h264 -framerate 25 -i "$root/samples/sample.264" -c copy "$work/sample.mp4"
env -u LD_LIBRARY_PATH "$tool" split -q "$work/sample.mp4" --embedded "$run/cli/from-mp4.264" ||
  fail "the installed tool cannot read an MP4"
cmp -s "$run/cli/from-mp4.264" "$run/cmake-c/emb" || fail "sorvel split on an MP4: embedded stream differs"
# ... and so do container outputs: a Matroska file written, decoded by FFmpeg.
env -u LD_LIBRARY_PATH "$tool" split -q "$root/samples/sample.264" --embedded "$run/cli/emb.mkv" ||
  fail "the installed tool cannot write a Matroska file"
pictures() { ffmpeg -nostdin -v error "$@" -f framemd5 - | grep -v '^#' | awk -F, '{print $NF}'; }
got=$(pictures -i "$run/cli/emb.mkv") && want=$(pictures -f h264 -i "$run/cmake-c/emb") &&
  [ "$(wc -l <<<"$want")" -eq 48 ] && [ "$got" = "$want" ] ||
  fail "sorvel split into Matroska: the embedded stream decodes to other pictures"

# --- Python, on the installed package ---
step "Python tests"
# The package's native part beside the tool's module, its own entries alone.
native=$libdir/sorvel/sorvel-py.so
[ -f "$native" ] || fail "no $native"
nm -D --defined-only "$native" | awk '$2 == "T" {print $3}' | sort > "$work/native-exports.txt"
printf '%s\n' sorvel_batch_close sorvel_batch_open sorvel_batch_run sorvel_cut_close sorvel_cut_finish sorvel_cut_open sorvel_cut_scan sorvel_cut_shift \
  sorvel_main_close sorvel_main_open sorvel_main_take | sort | cmp -s - "$work/native-exports.txt" ||
  fail "sorvel-py.so exports other entries: $(tr '\n' ' ' < "$work/native-exports.txt")"
for native_part in 1 0; do
  if [ $native_part = 1 ]; then unset SORVEL_PY_NATIVE; else export SORVEL_PY_NATIVE=; fi
  SORVEL_TEST_NATIVE=$native_part SORVEL_TEST_STRICT=1 SORVEL_TEST_PREFIX=$prefix SORVEL_TEST_TOOL=$tool \
  SORVEL_TEST_HOST_C=$work/cmake/sorvel-host-c SORVEL_TEST_HOST_CPP=$work/pc/sorvel-host-cpp \
  SORVEL_TEST_SAMPLES=$(IFS=:; echo "${samples[*]}") \
    /usr/bin/python3 -m pytest -q -p no:cacheprovider "$root/python/tests"
done
unset SORVEL_PY_NATIVE

# --- Python, installed by pip from the source tree ---
# Offline: the package builds with its in-tree backend and needs nothing else.
step "pip install ./python"
pipdir=$work/pip-target
git_before=$(git -C "$root" status --porcelain -- python 2>/dev/null || true)
(
  cd "$root"
  # snippet: pip
  /usr/bin/python3 -m pip install --no-index --disable-pip-version-check --target "$pipdir" ./python
  # end snippet
) > "$work/pip.log" 2>&1 || { cat "$work/pip.log"; fail "pip install ./python"; }
[ "$(git -C "$root" status --porcelain -- python 2>/dev/null || true)" = "$git_before" ] ||
  fail "pip install left files in python/"
[ -f "$pipdir/sorvel/py.typed" ] || fail "the wheel lacks py.typed"
# The package alone, the library named by SORVEL_LIBRARY, the sample on standard input.
SORVEL_LIBRARY=$libdir PYTHONPATH=$pipdir /usr/bin/python3 -c '
import sys, sorvel
assert sorvel.__file__.startswith(sys.argv[1]), sorvel.__file__
assert sorvel.__version__ == sys.argv[2], sorvel.__version__
with open(sys.argv[3], "wb") as out:
    for frame in sorvel.split_file(sys.stdin.buffer):
        out.write(frame.embedded)
' "$pipdir" "$version" "$work/pip-emb" < "$root/samples/sample.264" > "$work/pip.stdout" ||
  fail "the pip-installed package does not run"
[ ! -s "$work/pip.stdout" ] || fail "the pip-installed package printed on standard output"
cmp -s "$work/pip-emb" "$work/run/h264/cmake-c/emb" || fail "the pip-installed package: embedded stream differs"

# --- the GStreamer plugin, as installed ---
if [ -f "$build/gst/plugin/libgstsorvel.so" ]; then
  step "GStreamer plugin"
  plugin=$libdir/gstreamer-1.0/libgstsorvel.so
  [ -f "$plugin" ] || fail "the plugin is not installed in $libdir/gstreamer-1.0"
  objdump -p "$plugin" > "$work/plugin-objdump.txt"
  ! grep -q 'NEEDED.*Sorvel' "$work/plugin-objdump.txt" || fail "the plugin needs the shared library"
  [ "$(nm -D --defined-only "$plugin" | awk '{print $3}' | sort | tr '\n' ' ')" = \
    "gst_plugin_sorvel_get_desc gst_plugin_sorvel_register " ] || fail "the plugin exports more than its entry points"
  (
    export GST_PLUGIN_PATH=$libdir/gstreamer-1.0 GST_REGISTRY_1_0=$work/gst-registry.bin
    gst-inspect-1.0 sorvel > "$work/gst-inspect.txt" || fail "gst-inspect-1.0 does not load the installed plugin"
    grep -Eq "Filename +$plugin$" "$work/gst-inspect.txt" || fail "gst-inspect-1.0 loads another copy of the plugin"
    for e in sorveldemux sorvelmux; do
      grep -q "^  $e:" "$work/gst-inspect.txt" || fail "the installed plugin has no $e"
    done
    # The examples read the description meta in a pad probe, in Python and
    # in C: the descriptions of `sorvel split` on the stream the element sees.
    cc -std=c11 -Wall -Wextra -Werror "$root/examples/gst/descriptions.c" $(pkg-config --cflags --libs gstreamer-1.0) \
      -o "$work/gst-descriptions" || fail "the GStreamer C example does not build"
    for codec in h264 h265; do
      ext=${codec#h}
      parsed=$work/parsed.$ext
      gst-launch-1.0 -q filesrc location="$root/samples/sample.$ext" ! ${codec}parse ! \
        "video/x-$codec,stream-format=byte-stream,alignment=au" ! filesink location="$parsed" ||
        fail "gst-launch-1.0 could not parse the $codec sample"
      "$prefix/bin/sorvel" split -q "$parsed" --desc "$work/parsed-$codec.jsonl"
      timeout 120 /usr/bin/python3 "$root/examples/gst/descriptions.py" "$parsed" > "$work/gst-$codec.jsonl" ||
        fail "the GStreamer Python example failed on the $codec sample"
      [ -s "$work/gst-$codec.jsonl" ] || fail "the GStreamer Python example read no description"
      cmp -s "$work/gst-$codec.jsonl" "$work/parsed-$codec.jsonl" ||
        fail "the GStreamer Python example's descriptions differ from sorvel split's ($codec)"
      timeout 120 "$work/gst-descriptions" "$parsed" > "$work/gst-c-$codec.jsonl" ||
        fail "the GStreamer C example failed on the $codec sample"
      cmp -s "$work/gst-c-$codec.jsonl" "$work/parsed-$codec.jsonl" ||
        fail "the GStreamer C example's descriptions differ from sorvel split's ($codec)"
    done
    echo "   installed plugin loads; the Python and C examples read every description"
  )
fi

step "the installed tree, moved"
moved=$prefix-moved
rm -rf "$moved"
mv "$prefix" "$moved"
trap 'rm -rf "$moved"' EXIT
mlib=$moved/${libdir#"$prefix"/}
env -u LD_LIBRARY_PATH "$moved/bin/sorvel" --version > /dev/null || fail "moved tool does not find the library"
env -u LD_LIBRARY_PATH "$moved/bin/sorvel" info "$work/sample.mp4" > /dev/null ||
  fail "moved tool does not find its libavformat module"
PKG_CONFIG_PATH=$mlib/pkgconfig
[ "$(pkg-config --variable=libdir sorvel)" -ef "$mlib" ] || fail "sorvel.pc does not follow the tree"
cc -std=c11 "$root/examples/c/host.c" $(pkg-config --cflags --libs sorvel) -Wl,-rpath,"$mlib" -o "$work/moved-host"
"$work/moved-host" h264 "$root/samples/sample.264" "$work/moved-main" "$work/moved-emb" > /dev/null
cmp -s "$work/moved-emb" "$work/run/h264/cmake-c/emb" || fail "host built from the moved tree differs"
cmake -S "$root/examples" -B "$work/moved-cmake" -DCMAKE_PREFIX_PATH="$moved" > /dev/null
cmake --build "$work/moved-cmake" -j "$jobs" > /dev/null || fail "CMake package does not follow the tree"
"$work/moved-cmake/sorvel-host-c" h264 "$root/samples/sample.264" "$work/moved-main" "$work/moved-emb" > /dev/null
cmp -s "$work/moved-emb" "$work/run/h264/cmake-c/emb" || fail "CMake-built host from the moved tree differs"
PYTHONPATH=$moved/${pydir#"$prefix"/}/.. /usr/bin/python3 -c '
import sys, sorvel
with sorvel.Parser() as p:
    assert p.library_path.startswith(sys.argv[1]), p.library_path' "$moved" || fail "Python package does not follow the tree"
mv "$moved" "$prefix"
trap - EXIT

step "README and docs snippets"
/usr/bin/python3 "$root/tests/package/check_snippets.py" "$root/README.md" "$root"/docs/*.md
echo "test-package: passed"
