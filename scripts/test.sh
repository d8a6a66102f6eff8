#!/usr/bin/env bash
# The whole check: installs the build dependencies, builds the plain and the
# AddressSanitizer + UndefinedBehaviorSanitizer configurations with warnings
# as errors, runs every test in both, then the static analysis, the format
# check, the fuzzers for a bounded time, and the armhf build with its tests
# under emulation, and the Debian packages for a PC and the board.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
jobs=$(nproc)

build_and_test() {
  local name=$1
  shift
  echo "== $name"
  cmake -S . -B "build/$name" -DPANDEL_WERROR=ON "$@" >/dev/null
  cmake --build "build/$name" -j"$jobs"
  ctest --test-dir "build/$name" --output-on-failure -j"$jobs"
}

build_and_test plain -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  build_and_test asan -DCMAKE_BUILD_TYPE=Debug -DPANDEL_SANITIZE=ON

echo "== fuzzers, 20 s each"
scripts/fuzz.sh 20

echo "== static analysis and format"
scripts/lint.sh build/plain

if [ -x scripts/armhf.sh ]; then
  echo "== armhf"
  scripts/armhf.sh
fi

echo "== Debian packages"
scripts/packages.sh build/plain build/armhf

echo "all checks passed"
