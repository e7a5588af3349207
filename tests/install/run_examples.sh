#!/usr/bin/env bash
# Installs the built SDK to a temporary prefix, moves the prefix (the
# installed files must not name where they were put), builds both examples
# against it the CMake way and the Makefile (pkg-config) way, and runs each
# build on the stream of a lab origin started here: every run must play
# through the SDK and count the play's bytes. The SDK tree used as a
# subdirectory is configured too.
#
#   run_examples.sh BUILD_DIR SOURCE_DIR LUMORA_LAB VERSION
set -euo pipefail
build=$1 src=$2 lab=$3 version=$4
major=${version%%.*}
work=$(mktemp -d /tmp/lumora-install.XXXXXX)
origin_pid=

cleanup() {
  if [ -n "$origin_pid" ]; then
    kill "$origin_pid" 2>/dev/null || true
    wait "$origin_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAILED: $*" >&2
  exit 1
}
step() { echo "== $*"; }

step "install"
cmake --install "$build" --prefix "$work/first" >"$work/install.log" || fail "cmake --install: $(cat "$work/install.log")"
mv "$work/first" "$work/prefix"
prefix=$work/prefix
for f in "lib/liblumora.so.$version" "lib/liblumora.so.$major" lib/liblumora.so include/lumora/lumora.h \
  include/lumora/lumora_c.h lib/cmake/Lumora/LumoraConfig.cmake lib/cmake/Lumora/LumoraConfigVersion.cmake \
  lib/cmake/Lumora/LumoraTargets.cmake lib/pkgconfig/lumora.pc; do
  [ -e "$prefix/$f" ] || fail "not installed: $f"
done
soname=$(readelf -d "$prefix/lib/liblumora.so.$version" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "liblumora.so.$major" ] || fail "soname '$soname'"
if grep -rq "$work/first" "$prefix"; then fail "installed files name the install prefix: $(grep -rl "$work/first" "$prefix")"; fi
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
[ "$(pkg-config --modversion lumora)" = "$version" ] || fail "pkg-config version $(pkg-config --modversion lumora)"

step "lab origin"
"$lab" origin --listen 127.0.0.1:0 >"$work/origin.log" 2>&1 &
origin_pid=$!
for _ in $(seq 200); do
  grep -q "\[source\] stream ready" "$work/origin.log" && break
  kill -0 "$origin_pid" 2>/dev/null || fail "origin double ended: $(cat "$work/origin.log")"
  sleep 0.1
done
grep -q "\[source\] stream ready" "$work/origin.log" || fail "origin double not ready: $(cat "$work/origin.log")"
port=$(sed -n 's/.* listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/origin.log" | head -1)
[ -n "$port" ] || fail "no origin port: $(cat "$work/origin.log")"
stream=http://127.0.0.1:$port/live/install.flv

# Runs one example build for 3 s of stream: it must have played the
# rewritten URL to its end and counted the play's bytes.
run() {
  local exe=$1 out=$work/run.out
  "$exe" "$stream" 3 >"$out" 2>&1 || fail "$exe: $(cat "$out")"
  grep -q "^lumora $version$" "$out" || fail "$exe: version: $(cat "$out")"
  grep -q "^local url: http://127\.0\.0\.1:[0-9]*/127\.0\.0\.1:$port/live/install\.flv$" "$out" ||
    fail "$exe: local url: $(cat "$out")"
  grep -q "^player exit: 0$" "$out" || fail "$exe: player: $(cat "$out")"
  local cdn
  cdn=$(sed -n 's/^flux: cdn \([0-9]*\) p2p 0$/\1/p' "$out")
  [ -n "$cdn" ] && [ "$cdn" -gt 100000 ] || fail "$exe: counters: $(cat "$out")"
  echo "$exe: $(grep '^flux' "$out")"
  cat "$out" >>"$work/runs.log"
}

for lang in cpp c; do
  step "$lang example, CMake"
  cmake -S "$src/examples/$lang" -B "$work/$lang-cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_C_FLAGS=-Werror -DCMAKE_CXX_FLAGS=-Werror >"$work/configure.log" 2>&1 ||
    fail "configure $lang: $(cat "$work/configure.log")"
  cmake --build "$work/$lang-cmake" >"$work/build.log" 2>&1 || fail "build $lang: $(cat "$work/build.log")"
  run "$work/$lang-cmake/lumora-example-$lang"

  step "$lang example, Makefile"
  cp -r "$src/examples/$lang" "$work/$lang-make"
  make -C "$work/$lang-make" >"$work/make.log" 2>&1 || fail "make $lang: $(cat "$work/make.log")"
  run "$work/$lang-make/lumora-example-$lang"
done
# The C example prints the play while it runs.
grep -q "^play [0-9]*: phase flv source origin cdn [1-9][0-9]* " "$work/runs.log" ||
  fail "no play line from the C example: $(cat "$work/runs.log")"

# The whole library would be built again here: only the example's object
# is, which needs the include directory Lumora::lumora gives.
step "the tree as a subdirectory (configure, compile the example)"
cmake -S "$src/examples/c" -B "$work/subdir" -G Ninja -DLUMORA_SOURCE_DIR="$src" >"$work/subdir.log" 2>&1 ||
  fail "subdirectory configure: $(cat "$work/subdir.log")"
ninja -C "$work/subdir" CMakeFiles/lumora-example-c.dir/player_host.c.o >"$work/subdir.log" 2>&1 ||
  fail "subdirectory compile: $(cat "$work/subdir.log")"
echo "all passed"
