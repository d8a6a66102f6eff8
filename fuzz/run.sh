#!/usr/bin/env bash
# Runs every fuzzer of a fuzz build for a bounded time each and prints, per
# target, the inputs executed and the time taken. A crash, a hang (one input
# over 10 s), a leak or a broken invariant fails the run; the input that did
# it is kept under <build>/fuzz/artifacts/<target>/ and its report shown.
#
#   fuzz/run.sh [seconds per target, default 600] [fuzz build, default build/fuzz]
#
# New inputs that reach new code collect in <build>/fuzz/grown/<target>/, so
# a later run starts where this one stopped. Two fuzzers run at a time.
set -euo pipefail
seconds=${1:-600}
# A build directory given relative to where the script was called from.
build=$(realpath -m "${2:-$(dirname "$0")/../build/fuzz}")
cd "$(dirname "$0")/.."
if [ ! -x "$build/fuzz/fuzz_markup" ]; then
  echo "no fuzzers in $build (build them with scripts/fuzz.sh)" >&2
  exit 1
fi
# One fuzzer per folder of seeds under fuzz/corpus, as the build makes them.
targets=()
for d in fuzz/corpus/*/; do
  targets+=("$(basename "$d")")
done
# PANDEL_FUZZ_JOBS sets how many; PANDEL_JOBS, when smaller, caps it.
parallel=${PANDEL_FUZZ_JOBS:-2}
if [ -z "${PANDEL_FUZZ_JOBS:-}" ] && [ "${PANDEL_JOBS:-2}" -lt "$parallel" ]; then
  parallel=$PANDEL_JOBS
fi

run_one() {
  local t=$1
  local dir="$build/fuzz"
  mkdir -p "$dir/grown/$t" "$dir/artifacts/$t"
  local inputs=("fuzz/corpus/$t")
  [ -d "fuzz/regressions/$t" ] && inputs+=("fuzz/regressions/$t")
  local start=$SECONDS
  if "$dir/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$dir/artifacts/$t/" \
      "$dir/grown/$t" "${inputs[@]}" >"$dir/$t.log" 2>&1; then
    local runs
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/$t.log")
    echo "fuzz_$t: ${runs:-?} inputs in $((SECONDS - start)) s, no crash, hang or leak"
  else
    echo "fuzz_$t: FAILED after $((SECONDS - start)) s; the report:"
    grep -v '^#[0-9]' "$dir/$t.log" | tail -60
    return 1
  fi
}

status=0
pids=()
for t in "${targets[@]}"; do
  run_one "$t" >"$build/fuzz/$t.result" 2>&1 &
  pids+=($!)
  if [ ${#pids[@]} -ge "$parallel" ]; then
    wait "${pids[0]}" || status=1
    pids=("${pids[@]:1}")
  fi
done
for p in "${pids[@]}"; do
  wait "$p" || status=1
done
for t in "${targets[@]}"; do
  cat "$build/fuzz/$t.result"
done
exit $status
