#!/usr/bin/env bash
# The whole check: installs the build dependencies, builds the plain and the
# AddressSanitizer + UndefinedBehaviorSanitizer configurations with warnings
# as errors, runs every test in both, then the static analysis, the format
# check, the fuzzers for a bounded time, and the armhf build with its tests
# under emulation, and the Debian packages for a PC and the board. Every
# configuration is a preset of CMakePresets.json.
#
# PANDEL_JOBS is the number of parallel jobs of every build and test run
# (default: every core); the scripts this one calls are given the same.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
export PANDEL_JOBS=${PANDEL_JOBS:-$(nproc)}

build_and_test() { # preset: build/<preset>
  echo "== $1"
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" -j"$PANDEL_JOBS"
  ctest --preset "$1" -j"$PANDEL_JOBS"
}

build_and_test plain
# The test preset sets ASAN_OPTIONS and UBSAN_OPTIONS.
build_and_test asan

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
