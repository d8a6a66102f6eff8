#!/usr/bin/env bash
# The cross build for the board (32-bit ARM hard-float Linux): configures
# build/armhf with the armhf toolchain, builds the daemon, the libraries and
# the tests, and runs every test under qemu-user through ctest; then the
# installed client library, with C and C++ programs built against it by the
# cross compiler and run under qemu-user against a simulator of the host
# build (PANDEL_HOST_BUILD, default build/plain). The configuration is the
# armhf preset of CMakePresets.json.
#
#   scripts/armhf.sh [--configure-only] [extra cmake options]
#
# PANDEL_ARMHF_BUILD overrides the build directory, PANDEL_JOBS the number of
# parallel jobs (default 2).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${PANDEL_ARMHF_BUILD:-build/armhf}
jobs=${PANDEL_JOBS:-2}
configure_only=0
if [ "${1:-}" = --configure-only ]; then
  configure_only=1
  shift
fi

for tool in arm-linux-gnueabihf-g++ qemu-arm; do
  command -v "$tool" >/dev/null || {
    echo "armhf: $tool is missing (scripts/install-deps.sh installs it)" >&2
    exit 1
  }
done

# MinSizeRel: the board's flash and memory are what the binary is sized for.
cmake --preset armhf -B "$build" "$@" >/dev/null
[ "$configure_only" -eq 0 ] || exit 0
cmake --build "$build" -j"$jobs"

# Emulated programs run several times slower; the tests' own timeouts allow
# for it.
ctest --test-dir "$build" --output-on-failure -j"$jobs"

host=${PANDEL_HOST_BUILD:-build/plain}
if [ -x "$host/sim/pandel-sim" ] && [ -x "$host/tools/pandelctl" ]; then
  tests/client/sdk/run.sh "$build" "$host/sim/pandel-sim" "$host/tools/pandelctl" \
    --cross cmake/toolchain-armhf.cmake
else
  echo "armhf: no simulator in $host: the installed client library was not tried (build $host first)"
fi
