#!/usr/bin/env bash
# The benchmarks against the panel's physical limit, in one table. Every
# figure is set against a baseline measured in the same run on the same
# machine, so a slower or busier machine moves both and not the verdict:
#
#   refresh       the in-process cost of a full refresh of the typical
#                 screens, as a ratio to the limit: one frame of colour
#                 words turned into the panel's 61,440 bytes and written to
#                 /dev/null (Google Benchmark, repetitions interleaved,
#                 medians of CPU time)
#   instructions  the same refreshes under callgrind, per refresh
#   latency       key byte to 'K' packet and command frame to frame written
#                 over the real socket and keypad pipe on the simulated
#                 devices, beside a plain Unix socket round trip and one
#                 refresh on the same devices
#   growth        the same with 10 and 100 clients connected, the command
#                 throughput of 1 and 100 clients sending at once, and a key
#                 while another client floods commands
#   idle          wake-ups of the idle server per minute, counted from
#                 outside (voluntary context switches in /proc), beside the
#                 timer expiries the server ran in the same minute
#
#   scripts/bench.sh            everything (about three minutes: the idle
#                               figures need two real minutes)
#   scripts/bench.sh --quick    without the idle minutes
#
# Builds $PANDEL_BENCH_BUILD (default build/bench) in Release. Exits 1 when a
# target is missed, 2 when something could not be measured.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${PANDEL_BENCH_BUILD:-build/bench}
jobs=${PANDEL_JOBS:-$(nproc)}
repetitions=${PANDEL_BENCH_REPETITIONS:-15}
samples=${PANDEL_BENCH_SAMPLES:-1000}
quick=0
case "${1:-}" in
--quick) quick=1 ;;
"") ;;
*)
  sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
  exit 2
  ;;
esac

fail() {
  echo "bench: $*" >&2
  exit 2
}

# Google Benchmark and valgrind come from Debian, as every other tool here.
scripts/install-deps.sh valgrind >&2

echo "== building $build (Release)" >&2
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DPANDEL_TESTS=OFF -DPANDEL_HOST_TOOLS=ON \
  >/dev/null || fail "configuring $build failed"
cmake --build "$build" -j"$jobs" \
  --target pandel-bench-render pandel-bench-count pandel-bench-server pandelctl >&2 ||
  fail "building the benchmarks failed"
bench=$build/bench
for f in pandel-bench-render pandel-bench-count pandel-bench-server; do
  [ -x "$bench/$f" ] || fail "$bench/$f was not built (is libbenchmark-dev installed?)"
done
pandelctl=$build/tools/pandelctl

work=$(mktemp -d)
servers=()
cleanup() {
  for pid in "${servers[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# --- idle: three servers from the same start, in the background while the
# rest runs (the counts do not depend on the machine's load).
#   a  never locked: the display dims at 30 s and goes off at 60 s
#   b  locked at 1 s: an expiry every 30 s keeps it dimmed, never off
#   c  locked at 62 s, when it is already off: one expiry, then none
start_server() {
  local name=$1
  "$bench/pandel-bench-server" serve "$work/$name.passes" >"$work/$name.out" 2>/dev/null &
  servers+=($!)
  for _ in $(seq 100); do
    grep -q '^pid ' "$work/$name.out" 2>/dev/null && return 0
    sleep 0.05
  done
  fail "pandel-bench-server serve did not start"
}
server_pid() { sed -n 's/^pid //p' "$work/$1.out"; }
server_socket() { sed -n 's/^socket //p' "$work/$1.out"; }
# voluntary context switches of the server's one thread, and the loop
# passes and callbacks it has logged.
snapshot() {
  local name=$1 pid
  pid=$(server_pid "$name")
  awk '/^voluntary_ctxt_switches/ { v = $2 } /^nonvoluntary_ctxt_switches/ { n = $2 }
       END { printf "%d %d ", v, n }' "/proc/$pid/status"
  awk '{ p++; c += $3 } END { printf "%d %d\n", p, c }' "$work/$name.passes"
}
lock_display() {
  PANDEL_SOCKET=$(server_socket "$1") "$pandelctl" display lock >/dev/null 2>&1 ||
    fail "pandelctl display lock failed"
}

idle_windows() {
  local t0=$SECONDS
  at() { while [ $((SECONDS - t0)) -lt "$1" ]; do sleep 0.2; done; }
  at 1
  lock_display b
  at 2
  snapshot a >"$work/a.2"
  snapshot b >"$work/b.2"
  at 62
  snapshot a >"$work/a.62"
  snapshot b >"$work/b.62"
  lock_display c
  at 63
  snapshot c >"$work/c.63"
  at 122
  snapshot a >"$work/a.122"
  snapshot b >"$work/b.122"
  at 123
  snapshot c >"$work/c.123"
}

if [ "$quick" -eq 0 ]; then
  start_server a
  start_server b
  start_server c
  idle_windows &
  idle_job=$!
fi

# --- refresh, in process
echo "== refresh benchmarks" >&2
"$bench/pandel-bench-render" --benchmark_repetitions="$repetitions" \
  --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
  --benchmark_format=csv >"$work/render.csv" 2>"$work/render.err" ||
  fail "pandel-bench-render failed: $(cat "$work/render.err")"

# --- instructions
echo "== callgrind" >&2
count_runs=10
for scene in limit text full_input menu; do
  valgrind --tool=callgrind --callgrind-out-file="$work/cg.$scene" \
    --toggle-collect='*run_once*' "$bench/pandel-bench-count" "$scene" "$count_runs" \
    >/dev/null 2>"$work/cg.$scene.err" || fail "callgrind of $scene failed"
  awk -v n="$count_runs" -v s="$scene" '/^summary:/ { printf "%s %d\n", s, $2 / n }' \
    "$work/cg.$scene" >>"$work/instructions"
done

# --- latency and growth
echo "== latency and growth" >&2
"$bench/pandel-bench-server" latency "$samples" >"$work/latency" ||
  fail "pandel-bench-server latency failed"

if [ "$quick" -eq 0 ]; then
  echo "== waiting for the idle minutes" >&2
  wait "$idle_job" || fail "the idle measurement failed"
fi

# --- the table
commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
git diff --quiet HEAD -- display bench server platform system 2>/dev/null || commit="$commit-dirty"
cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)

awk -v commit="$commit" -v cpu="$cpu" -v cpus="$(nproc)" -v reps="$repetitions" \
  -v samples="$samples" -v quick="$quick" -v work="$work" '
function median(name,   v) { v = cpu_ns[name "_median"]; if (v == "") missing = 1; return v + 0 }
function verdict(ok) { if (!ok) failed = 1; return ok ? "PASS" : "FAIL" }
function us(ns) { return sprintf("%.1f us", ns / 1000) }
function get(k,   v) { v = lat[k]; if (v == "") missing = 1; return v + 0 }
function fixcommas(n,   s, out, i, c) {
  s = sprintf("%d", n); out = ""
  for (i = length(s); i > 0; i--) { c++; out = substr(s, i, 1) out; if (c % 3 == 0 && i > 1) out = "," out }
  return out
}
function idle(name, from, to, expect_text,   a, b, fa, fb, la, lb, woke, passes, calls, ok) {
  fa = work "/" name "." from; fb = work "/" name "." to
  if ((getline la < fa) <= 0 || (getline lb < fb) <= 0) { missing = 1; return }
  close(fa); close(fb)
  split(la, a, " "); split(lb, b, " ")
  woke = b[1] - a[1]; passes = b[3] - a[3]; calls = b[4] - a[4]
  ok = woke == calls && woke == expect_text + 0 && b[2] - a[2] == 0
  printf "  %-44s %7d %9d %9d %9d  %s\n", label[name from], woke, b[2] - a[2], calls, expect_text, verdict(ok)
}
FILENAME ~ /render.csv$/ {
  if ($0 ~ /^"BM_/) { split($0, f, ","); gsub(/"/, "", f[1]); cpu_ns[f[1]] = f[4] }
  next
}
FILENAME ~ /instructions$/ { ir[$1] = $2; next }
FILENAME ~ /latency$/ { lat[$1] = $2; lat[$1 "_p99"] = $3; next }
END {
  printf "pandel benchmarks (%s)\n", commit
  printf "%s, %d CPUs; Release build\n\n", cpu, cpus

  limit = median("BM_limit_baseline")
  printf "Full refresh, in process (median CPU time of %d interleaved repetitions)\n", reps
  printf "  %-44s %10s %8s %10s\n", "", "time", "ratio", "target"
  printf "  %-44s %10s %8s\n", "limit: 1 frame of words -> bytes -> /dev/null", us(limit), "1.00"
  t = median("BM_refresh_text")
  printf "  %-44s %10s %8.2f %10s  %s\n", "text screen: title, 3 lines, notify, volume", us(t), t / limit, "<= 2.50", verdict(t / limit <= 2.5)
  t = median("BM_refresh_full_input")
  printf "  %-44s %10s %8.2f\n", "full-screen input", us(t), t / limit
  t = median("BM_refresh_menu")
  printf "  %-44s %10s %8.2f\n", "7-line menu", us(t), t / limit

  printf "\nFull refresh, instructions (callgrind, per refresh, repeatable)\n"
  printf "  %-44s %10s %8s %10s\n", "", "instr.", "ratio", "target"
  if (ir["limit"] == "" || ir["text"] == "") missing = 1
  printf "  %-44s %10s %8s\n", "limit", fixcommas(ir["limit"]), "1.00"
  printf "  %-44s %10s %8.2f %10s  %s\n", "text screen", fixcommas(ir["text"]), ir["text"] / ir["limit"], "<= 300,000", verdict(ir["text"] <= 300000)
  printf "  %-44s %10s %8.2f\n", "full-screen input", fixcommas(ir["full_input"]), ir["full_input"] / ir["limit"]
  printf "  %-44s %10s %8.2f\n", "7-line menu", fixcommas(ir["menu"]), ir["menu"] / ir["limit"]

  rtt = get("socket_round_trip"); refresh = get("refresh")
  printf "\nLatency, real socket and keypad pipe, simulated devices (%d samples)\n", samples
  printf "  %-44s %10s %10s %8s %10s\n", "", "median", "p99", "ratio", "target"
  printf "  %-44s %10s %10s\n", "baseline: plain Unix socket round trip", us(rtt), us(lat["socket_round_trip_p99"])
  printf "  %-44s %10s %10s\n", "one text-screen refresh on these devices", us(refresh), us(lat["refresh_p99"])
  k = get("key_to_packet_1")
  printf "  %-44s %10s %10s %8.2f %10s  %s\n", "key byte -> K packet", us(k), us(lat["key_to_packet_1_p99"]), k / (refresh + rtt), "<= 1.50", verdict(k / (refresh + rtt) <= 1.5)
  c = get("command_to_frame_1")
  printf "  %-44s %10s %10s %8.2f\n", "text command frame -> frame written", us(c), us(lat["command_to_frame_1_p99"]), c / (refresh + rtt)

  printf "\nGrowth (server CPU: CPU time of the server thread per step)\n"
  printf "  %-44s %10s %8s %10s %10s %10s\n", "", "server CPU", "vs 1", "latency", "p99", "target"
  for (step = 1; step <= 2; step++) {
    cpu_key = step == 1 ? "command_cpu_" : "key_cpu_"
    lat_key = step == 1 ? "command_to_frame_" : "key_to_packet_"
    what = step == 1 ? "text command -> frame, " : "key -> K packet, "
    base = get(cpu_key 1)
    for (n = 1; n <= 100; n *= 10) {
      v = get(cpu_key n)
      row = sprintf("  %-44s %10s %8.2f %10s %10s", what n (n == 1 ? " client" : " clients"), us(v), v / base, us(get(lat_key n)), us(lat[lat_key n "_p99"]))
      if (step == 1 && n == 100)
        printf "%s %10s  %s\n", row, "<= 1.10", verdict(v / base <= 1.10)
      else
        printf "%s\n", row
    }
  }
  t1 = get("throughput_1"); t100 = get("throughput_100")
  printf "  %-44s %10s %8s\n", "throughput, 1 client sending: time/command", us(t1), "1.00"
  printf "  %-44s %10s %8.2f\n", "throughput, 100 clients at once", us(t100), t100 / t1
  fc = get("flood_command"); kq = get("key_quiet_2"); kf = get("key_during_flood")
  printf "  %-44s %10s\n", "one flood command (picture + frame)", us(fc)
  printf "  %-44s %10s %8s %10s %10s\n", "key -> K packet, other client idle", "", "", us(kq), us(lat["key_quiet_2_p99"])
  printf "  %-44s %10s %8s %10s %10s\n", "key -> K packet, other client flooding", "", "", us(kf), us(lat["key_during_flood_p99"])
  printf "  %-44s %10s %8s %10s %10s %10s  %s\n", "  delay added by the flood, in flood commands", sprintf("%.2f", (kf - kq) / fc), "", us(kf - kq), "", "<= 1.00", verdict(kf - kq <= fc)

  if (quick == 0) {
    label["a2"] = "display on, unlocked (dims, then off)"
    label["a62"] = "display off, unlocked, no timer"
    label["b62"] = "display locked (dimmed, timer every 30 s)"
    label["c63"] = "display off, then locked"
    printf "\nIdle wake-ups in one minute, counted from outside\n"
    printf "  %-44s %7s %9s %9s %9s\n", "", "woke", "preempted", "expiries", "expected"
    idle("a", 2, 62, 2)
    idle("a", 62, 122, 0)
    idle("b", 62, 122, 2)
    idle("c", 63, 123, 1)
    printf "  woke: voluntary context switches of the server thread (/proc/PID/status);\n"
    printf "  expiries: timer callbacks the server ran in the same minute.\n"
  }
  if (missing) { print "\nbench: some figures are missing" > "/dev/stderr"; exit 2 }
  printf "\n%s\n", failed ? "some targets missed" : "all targets met"
  exit failed ? 1 : 0
}' "$work/render.csv" "$work/instructions" "$work/latency"
