#!/usr/bin/env bash
# Builds the fuzzers with clang (libFuzzer with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a bounded time.
#
#   scripts/fuzz.sh [seconds per target]   default 20, as in the test command;
#                                          scripts/fuzz.sh 600 for a long run
#
# The build is the fuzz preset of CMakePresets.json, in build/fuzz
# (PANDEL_FUZZ_BUILD to change it), with PANDEL_JOBS parallel jobs (default:
# every core); fuzz/run.sh runs no more fuzzers at once than PANDEL_JOBS.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
build=${PANDEL_FUZZ_BUILD:-build/fuzz}

scripts/install-deps.sh clang libclang-rt-14-dev
echo "== fuzz ($seconds s per target)"
mkdir -p "$build"
cmake --preset fuzz -B "$build" >"$build/configure.log" 2>&1 ||
  { tail -30 "$build/configure.log"; exit 1; }
cmake --build "$build" --target pandel_fuzzers -j"${PANDEL_JOBS:-$(nproc)}" >"$build/build.log" 2>&1 ||
  { grep -E 'error|Error' "$build/build.log" | head -30; exit 1; }
exec fuzz/run.sh "$seconds" "$build"
