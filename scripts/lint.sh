#!/usr/bin/env bash
# clang-format must leave every source as it is, and clang-tidy (checks in
# .clang-tidy) must find nothing, over the compile commands of a build:
#
#   scripts/lint.sh [BUILD]     default build/plain (cmake --preset plain)
#
# PANDEL_JOBS is the number of clang-tidy processes (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/plain}

mapfile -t sources < <(git ls-files '*.cpp' '*.h')
clang-format --dry-run --Werror "${sources[@]}"

# Every source the build compiles, tests and client included; the layer
# probes are meant not to compile.
mapfile -t units < <(git ls-files '*.cpp' | grep -v '^tests/layers/')
# A log of this run's own: checks run at once in other checkouts must not
# write into it.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
run-clang-tidy -quiet -p "$build" -j "${PANDEL_JOBS:-$(nproc)}" "${units[@]/#/$PWD/}" >"$log" 2>&1 || {
  grep -E 'warning:|error:' "$log" | sort -u | head -50
  echo "clang-tidy found problems" >&2
  exit 1
}
echo "format and clang-tidy clean"
