#!/usr/bin/env bash
# The client library as a phone program's author gets it: installed from a
# build (its two components, under a prefix of its own), then a C program
# built with pkg-config and a C and a C++ program built by a CMake project
# of their own with find_package(pandel-client), all outside the source
# tree, and each run against a simulator: its screen must come up and the
# keys pressed must come back as the packets it prints.
#
#   run.sh BUILD PANDEL_SIM PANDELCTL [--cross TOOLCHAIN_FILE]
#
# BUILD is the build to install from; PANDEL_SIM and PANDELCTL run on this
# machine. With --cross the programs are built with the toolchain file's
# compilers (the cross pkg-config search confined to the installed tree) and
# run under the emulator that the file names (qemu-arm).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
sim_program=$2
ctl=$3
toolchain=""
if [ "${4:-}" = --cross ]; then
  toolchain=$(cd "$(dirname "$5")" && pwd)/$(basename "$5")
fi

work=$(mktemp -d)
sim=""
cleanup() {
  [ -z "$sim" ] || kill "$sim" 2>/dev/null || true
  [ -z "$sim" ] || wait "$sim" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "sdk: FAIL: $*" >&2
  exit 1
}

echo "== install $build into a prefix of its own"
stage=$work/prefix
cmake --install "$build" --component client --prefix "$stage" >/dev/null
cmake --install "$build" --component client-dev --prefix "$stage" >/dev/null
pc=$(find "$stage" -name pandel-client.pc)
[ -n "$pc" ] || fail "no pandel-client.pc installed"
libdir=$(dirname "$(dirname "$pc")")
for f in include/pandel/client.h include/pandel/client.hpp; do
  [ -f "$stage/$f" ] || fail "$f is not installed"
done
[ -f "$libdir/cmake/pandel-client/pandel-client-config.cmake" ] || fail "no CMake package"
soname=$(readelf -d "$libdir/libpandel-client.so" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
[ "$soname" = libpandel-client.so.0 ] || fail "SONAME is \"$soname\""
[ -f "$libdir/$soname" ] || fail "$soname is not installed"
# Only the calls of the two headers leave the library.
leaked=$(nm -D --defined-only "$libdir/$soname" | awk '{print $3}' |
  grep -v -e '^pandel_' -e '^_ZN6pandel' || true)
[ -z "$leaked" ] || fail "the library exports more than its interface: $leaked"

# Out of the source tree: the programs and their project are copied away.
src=$work/src
mkdir -p "$src"
cp "$here/hello.c" "$here/hello.cpp" "$here/CMakeLists.txt" "$src/"

runner=()
if [ -n "$toolchain" ]; then
  triple=$(sed -n 's/^set(PANDEL_ARMHF_TRIPLE \(.*\))$/\1/p' "$toolchain")
  cc=$triple-gcc
  runner=(qemu-arm -L "/usr/$triple")
  export PKG_CONFIG_LIBDIR=$libdir/pkgconfig
  cmake_args=(-DCMAKE_TOOLCHAIN_FILE="$toolchain" -Dpandel-client_DIR="$libdir/cmake/pandel-client")
else
  cc=cc
  export PKG_CONFIG_PATH=$libdir/pkgconfig
  cmake_args=(-DCMAKE_PREFIX_PATH="$stage")
fi

echo "== C with pkg-config: $cc hello.c \$(pkg-config --cflags --libs pandel-client)"
flags=$(pkg-config --cflags --libs pandel-client)
# shellcheck disable=SC2086
(cd "$src" && $cc -std=c99 -Wall -Wextra -pedantic -Werror hello.c -o hello-pc $flags) ||
  fail "the C program does not build with pkg-config"
echo "== C and C++ with CMake: find_package(pandel-client), pandel::client"
cmake -S "$src" -B "$src/build" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_FLAGS="-Wall -Wextra -pedantic -Werror" -DCMAKE_CXX_FLAGS="-Wall -Wextra -pedantic -Werror" \
  "${cmake_args[@]}" >"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; fail "configuring the CMake project failed"; }
cmake --build "$src/build" >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "the CMake project does not build"; }

echo "== against a simulator"
socket=$work/pandel.0
"$sim_program" --state "$work/state" --socket "$socket" --port 0 >"$work/sim.log" 2>&1 &
sim=$!
"$ctl" --socket "$socket" sim wait 20 >/dev/null || fail "the simulator did not start: $(cat "$work/sim.log")"
frames() { "$ctl" --socket "$socket" sim state | sed 's/.*frames=\([0-9]*\).*/\1/'; }

# program, keys to press once its screen is up, the lines it must print
run_program() {
  local program=$1 keys=$2 want=$3 before out
  out=$work/$(basename "$1").out
  before=$(frames)
  # The pkg-config build has no run path: the library is found as a
  # program's would be in a staged tree.
  LD_LIBRARY_PATH=$libdir PANDEL_SOCKET=$socket timeout 60 "${runner[@]}" "$program" >"$out" 2>&1 &
  local pid=$!
  for _ in $(seq 1000); do
    [ "$(frames)" -gt "$before" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.02
  done
  for key in $keys; do
    sleep 0.2
    "$ctl" --socket "$socket" sim key "$key" >/dev/null
  done
  wait "$pid" || fail "$(basename "$program") failed: $(cat "$out")"
  [ "$(tr '\n' ' ' <"$out")" = "$want" ] ||
    fail "$(basename "$program") printed \"$(tr '\n' ' ' <"$out")\", not \"$want\""
  echo "$(basename "$program"): $want"
}
run_program "$src/hello-pc" "83 82 33" "K00011 K00012 I000212 "
run_program "$src/build/hello-c" "83 17" "K00011 I00011 "
run_program "$src/build/hello-cxx" "98 17" "K0001w C00012 "
if [ -n "$toolchain" ]; then
  for program in "$src/hello-pc" "$src/build/hello-cxx"; do
    # e_machine 40: ARM.
    [ "$(od -An -t u2 -j 18 -N 2 "$program" | tr -d ' ')" = 40 ] || fail "$program is not an ARM program"
  done
fi
echo "sdk: the installed library builds and serves C and C++ programs"
