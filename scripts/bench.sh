#!/usr/bin/env bash
# The benchmarks, in one table. Instruction counts are the primary figures:
# they are the same from run to run and from machine to machine. Times are
# secondary and always set against floors measured in the same run on the
# same machine.
#
#   board         the board's own code: the armhf Release build under
#                 qemu-arm, its guest instructions counted by a qemu-user
#                 plugin of ours (bench/qemu_insn_count.c, built here) for
#                 the refreshes and the server steps below, with NEON (the
#                 emulator's default processor) and without (-cpu
#                 cortex-r5f: the portable loops), beside the x86 figures
#   floors        one frame of colour words turned into the panel's 61,440
#                 bytes by the display's own conversion (32 pixels at a time
#                 with AVX2), a memcpy of the 61,440 bytes, and their write
#                 to the device ("/dev/null" here)
#   refresh       the typical screens, in process on a null panel: callgrind
#                 instructions per refresh (targets), and the median CPU time
#                 of interleaved repetitions beside the floors
#   server        key -> 'K' packet and text command -> frame written, one
#                 pass of the server's loop at a time on the simulated
#                 devices (panel and backlight line as null devices), with 1
#                 and with 1,000 clients connected: callgrind instructions
#                 per step (targets), and the bytes each step sends to the
#                 panel with their time on the board's 20 MHz SPI bus
#   latency       key byte to 'K' packet over the real socket and keypad
#                 pipe, beside its floor (the keypad read, the wake frame's
#                 write and a 6-byte send on the same devices), and command
#                 to frame written beside a plain socket round trip
#   fairness      the flood commands a key waits behind while another
#                 client floods: those the server begins while the key's
#                 byte waits unread, counted on the server's thread; pinned
#                 to two cores and on all cores
#   footprint     the stripped armhf binary, and the growth of memory
#                 (resident and heap) from 10,000 to 100,000 commands
#   idle          wake-ups of the idle server per minute, counted from
#                 outside, beside the timer expiries it ran
#
#   scripts/bench.sh            everything (about four minutes: the idle
#                               figures need two real minutes)
#   scripts/bench.sh --quick    without the idle minutes
#
# Builds $PANDEL_BENCH_BUILD (default build/bench; the bench preset, Release),
# the board's counting programs in $PANDEL_ARMHF_BENCH_BUILD (default
# build/armhf-bench; the armhf-bench preset, Release) and the armhf daemon in
# $PANDEL_ARMHF_BUILD (default build/armhf) with PANDEL_JOBS parallel jobs
# (default: every core). Exits 1 when a target is missed, 2 when something
# could not be measured.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${PANDEL_BENCH_BUILD:-build/bench}
armhf=${PANDEL_ARMHF_BUILD:-build/armhf}
armhf_bench=${PANDEL_ARMHF_BENCH_BUILD:-build/armhf-bench}
sysroot=/usr/arm-linux-gnueabihf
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
cmake --preset bench -B "$build" >/dev/null || fail "configuring $build failed"
cmake --build "$build" -j"$jobs" --target pandel-bench-render pandel-bench-count \
  pandel-bench-server pandel-footprint pandelctl >&2 || fail "building the benchmarks failed"
bench=$build/bench
for f in pandel-bench-render pandel-bench-count pandel-bench-server; do
  [ -x "$bench/$f" ] || fail "$bench/$f was not built (is libbenchmark-dev installed?)"
done
pandelctl=$build/tools/pandelctl

echo "== building $armhf (the daemon for the board)" >&2
[ -f "$armhf/CMakeCache.txt" ] || PANDEL_ARMHF_BUILD=$armhf scripts/armhf.sh --configure-only
cmake --build "$armhf" -j"$jobs" --target pandel >&2 || fail "the armhf build of pandel failed"

echo "== building $armhf_bench (the board's counting programs, Release)" >&2
cmake --preset armhf-bench -B "$armhf_bench" >/dev/null || fail "configuring $armhf_bench failed"
cmake --build "$armhf_bench" -j"$jobs" --target pandel-bench-count pandel-bench-server >&2 ||
  fail "the armhf build of the counting programs failed"
# The instruction counter is a plugin of the emulator, so it is built for
# this machine.
plugin=$build/libpandel-insn-count.so
cc -shared -fPIC -O2 -Wall -Wextra -Werror -o "$plugin" bench/qemu_insn_count.c ||
  fail "building the qemu-user instruction counter failed"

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

# --- refresh and floors, in process
echo "== refresh benchmarks" >&2
"$bench/pandel-bench-render" --benchmark_repetitions="$repetitions" \
  --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
  --benchmark_format=csv >"$work/render.csv" 2>"$work/render.err" ||
  fail "pandel-bench-render failed: $(cat "$work/render.err")"

# --- instructions: "name instructions-per-step [panel-bytes-per-step]"
echo "== callgrind" >&2
count_runs=10
for scene in convert copy write text full_input menu; do
  valgrind --tool=callgrind --callgrind-out-file="$work/cg.$scene" \
    --toggle-collect='*run_once*' "$bench/pandel-bench-count" "$scene" "$count_runs" \
    >/dev/null 2>"$work/cg.$scene.err" || fail "callgrind of $scene failed"
  awk -v n="$count_runs" -v s="$scene" '/^summary:/ { printf "%s %d\n", s, $2 / n }' \
    "$work/cg.$scene" >>"$work/instructions"
done
steps=20
for step in "key 0" "key 999" "command 0" "command 999" "icon 0"; do
  read -r what idle <<<"$step"
  out=$work/cg.$what.$idle
  valgrind --tool=callgrind --callgrind-out-file="$out" --toggle-collect='*measured_pass*' \
    "$bench/pandel-bench-server" count "$what" "$idle" "$steps" >"$out.txt" 2>"$out.err" ||
    fail "callgrind of $what with $idle idle clients failed: $(cat "$out.txt")"
  bytes=$(awk '{ print $5 }' "$out.txt")
  awk -v n="$steps" -v s="${what}_$((idle + 1))" -v b="$bytes" \
    '/^summary:/ { printf "%s %d %d\n", s, $2 / n, b }' "$out" >>"$work/instructions"
done

# --- the board: "name cpu instructions-per-step"; cpu is the emulator's
# default (with NEON) or cortex-r5f (without). Every run must have counted
# as many stretches as it measured refreshes, or at least one loop pass a
# step.
echo "== qemu-arm" >&2
board_count() {
  local cpu=$1 name=$2 per=$3 out=$work/qa.$1.$2
  shift 3
  local cpu_option=()
  [ "$cpu" = default ] || cpu_option=(-cpu "$cpu")
  qemu-arm -L "$sysroot" "${cpu_option[@]}" -plugin "$PWD/$plugin,out=$out" "$@" \
    >"$out.txt" 2>&1 || fail "qemu-arm $cpu: $* failed: $(cat "$out.txt")"
  awk -v n="$per" -v s="$name" -v c="$cpu" '
    $1 == "instructions" && $4 >= n { printf "%s %s %d\n", s, c, $2 / n; found = 1 }
    END { exit found ? 0 : 1 }' "$out" >>"$work/board" ||
    fail "qemu-arm $cpu: $* counted no stretch: $(cat "$out" 2>/dev/null)"
}
for cpu in default cortex-r5f; do
  for scene in convert text full_input menu; do
    board_count "$cpu" "$scene" "$count_runs" "$armhf_bench/bench/pandel-bench-count" "$scene" \
      "$count_runs"
  done
  board_count "$cpu" command_1 "$steps" "$armhf_bench/bench/pandel-bench-server" count command 0 \
    "$steps"
done
for step in "key 0" "key 999" "command 999"; do
  read -r what idle <<<"$step"
  board_count default "${what}_$((idle + 1))" "$steps" "$armhf_bench/bench/pandel-bench-server" \
    count "$what" "$idle" "$steps"
done

# --- latency, fairness
echo "== latency" >&2
"$bench/pandel-bench-server" latency "$samples" >"$work/latency" ||
  fail "pandel-bench-server latency failed"
echo "== fairness, pinned to two cores and on all cores" >&2
if [ "$(nproc)" -ge 2 ] && command -v taskset >/dev/null; then
  taskset -c 0,1 "$bench/pandel-bench-server" fairness "$((samples / 2))" >"$work/fair.pinned" ||
    fail "pandel-bench-server fairness (pinned) failed"
else
  fail "the pinned fairness run needs two cores and taskset"
fi
"$bench/pandel-bench-server" fairness "$((samples / 2))" >"$work/fair.all" ||
  fail "pandel-bench-server fairness failed"

# --- footprint
echo "== footprint" >&2
arm-linux-gnueabihf-strip -o "$work/pandel.armhf" "$armhf/server/pandel"
stripped=$(stat -c %s "$work/pandel.armhf")
# The sizes are hexadecimal, summed in the shell.
fonts=0
while read -r size; do fonts=$((fonts + 16#$size)); done < <(
  arm-linux-gnueabihf-nm -S "$armhf/server/pandel" | awk '/fontdata_/ { print $2 }')
pictures=()
[ -d "$build/icons" ] && pictures=(-i "$build/icons")
"$build/footprint/pandel-footprint" -n 100000 "${pictures[@]}" >"$work/memory" ||
  fail "pandel-footprint failed"

if [ "$quick" -eq 0 ]; then
  echo "== waiting for the idle minutes" >&2
  wait "$idle_job" || fail "the idle measurement failed"
fi

# --- the table
commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
git diff --quiet HEAD -- display bench server platform system 2>/dev/null || commit="$commit-dirty"
cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)

awk -v commit="$commit" -v cpu="$cpu" -v cpus="$(nproc)" -v reps="$repetitions" \
  -v samples="$samples" -v quick="$quick" -v work="$work" -v stripped="$stripped" \
  -v fonts="$fonts" '
function median(name,   v) { v = cpu_ns[name "_median"]; if (v == "") missing = 1; return v + 0 }
function verdict(ok) { if (!ok) failed = 1; return ok ? "PASS" : "FAIL" }
function us(ns) { return sprintf("%.1f us", ns / 1000) }
function get(k,   v) { v = lat[k]; if (v == "") missing = 1; return v + 0 }
function ins(k,   v) { v = ir[k]; if (v == "") missing = 1; return v + 0 }
function commas(n,   s, out, i, c) {
  s = sprintf("%d", n); out = ""
  for (i = length(s); i > 0; i--) { c++; out = substr(s, i, 1) out; if (c % 3 == 0 && i > 1) out = "," out }
  return out
}
function field(line, key,   i, kv, w) {
  for (i = 1; i <= split(line, w, " "); i++) if (split(w[i], kv, "=") == 2 && kv[1] == key) return kv[2] + 0
  missing = 1
  return 0
}
function idle(name, from, to, expect_text,   a, b, fa, fb, la, lb, woke, calls, ok) {
  fa = work "/" name "." from; fb = work "/" name "." to
  if ((getline la < fa) <= 0 || (getline lb < fb) <= 0) { missing = 1; return }
  close(fa); close(fb)
  split(la, a, " "); split(lb, b, " ")
  woke = b[1] - a[1]; calls = b[4] - a[4]
  ok = woke == calls && woke == expect_text + 0 && b[2] - a[2] == 0
  printf "  %-46s %7d %9d %9d %9d  %s\n", label[name from], woke, b[2] - a[2], calls, expect_text, verdict(ok)
}
function a(k,   v) { v = arm[k]; if (v == "") missing = 1; return v + 0 }
# A row of the figures of the board: with NEON, without where measured, the
# callgrind figure of x86, and either a target on the NEON figure or, for
# 1,000 clients, its ratio to the 1-client step, at most 1.05.
function board(label, name, target, one,   n, nn, r, ratio, t, ok, row) {
  n = a(name " default"); nn = arm[name " cortex-r5f"]; nn = nn == "" ? "" : commas(nn)
  ratio = ""; t = ""; ok = -1
  if (one != "") { r = n / a(one " default"); ratio = sprintf("%.3f", r); t = "<= 1.05"; ok = r <= 1.05 }
  else if (target > 0) { t = "<= " commas(target); ok = n <= target }
  row = sprintf("  %-46s %10s %10s %10s %7s %10s", label, commas(n), nn, commas(ins(name)), ratio, t)
  if (ok >= 0) row = row "  " verdict(ok)
  sub(/ +$/, "", row)
  print row
}
function bus(bytes) { return sprintf("%.1f ms", bytes * 8 / 20e6 * 1000) }
FILENAME ~ /render.csv$/ {
  if ($0 ~ /^"BM_/) { split($0, f, ","); gsub(/"/, "", f[1]); cpu_ns[f[1]] = f[4] }
  next
}
FILENAME ~ /instructions$/ { ir[$1] = $2; panel[$1] = $3; next }
FILENAME ~ /board$/ { arm[$1 " " $2] = $3; next }
FILENAME ~ /latency$/ { lat[$1] = $2; lat[$1 "_p99"] = $3; next }
FILENAME ~ /fair.pinned$/ { if ($1 == "flood_waits_max") { pinned = $2; pinned_n = $3 } next }
FILENAME ~ /fair.all$/ { if ($1 == "flood_waits_max") { all = $2; all_n = $3 } next }
FILENAME ~ /memory$/ { mem[$1] = $0; next }
END {
  printf "pandel benchmarks (%s)\n", commit
  printf "%s, %d CPUs; Release build\n\n", cpu, cpus

  printf "The board: armhf, guest instructions per step under qemu-arm (bench/qemu_insn_count.c)\n"
  printf "  %-46s %10s %10s %10s %7s %10s\n", "", "NEON", "no NEON", "x86-64", "vs 1", "target"
  board("floor: convert one frame (display code)", "convert")
  board("text screen: title, 3 lines, notify, volume", "text", 160000)
  board("full-screen input", "full_input", 120000)
  board("7-line menu", "menu", 120000)
  board("key -> K packet, 1 client", "key_1", 4000)
  board("key -> K packet, 1,000 clients", "key_1000", 0, "key_1")
  board("text command -> frame, 1 client", "command_1", 160000)
  board("text command -> frame, 1,000 clients", "command_1000", 0, "command_1")
  printf "  NEON: the default processor of qemu-arm; no NEON: -cpu cortex-r5f, the portable loops;\n"
  printf "  x86-64: callgrind (below). The targets are on the NEON figures.\n\n"

  fconv = ins("convert"); fcopy = ins("copy"); fwrite = ins("write")
  printf "Full refresh, instructions (callgrind, user space, per refresh)\n"
  printf "  %-46s %10s %10s %10s\n", "", "instr.", "x convert", "target"
  printf "  %-46s %10s %10s\n", "floor: convert one frame (display code)", commas(fconv), "1.00"
  printf "  %-46s %10s %10.2f\n", "floor: memcpy of 61,440 bytes", commas(fcopy), fcopy / fconv
  printf "  %-46s %10s %10.2f\n", "floor: write of 61,440 bytes to the device", commas(fwrite), fwrite / fconv
  t = ins("text"); printf "  %-46s %10s %10.2f %10s  %s\n", "text screen: title, 3 lines, notify, volume", commas(t), t / fconv, "<= 100,000", verdict(t <= 100000)
  t = ins("full_input"); printf "  %-46s %10s %10.2f %10s  %s\n", "full-screen input", commas(t), t / fconv, "<= 80,000", verdict(t <= 80000)
  t = ins("menu"); printf "  %-46s %10s %10.2f %10s  %s\n", "7-line menu", commas(t), t / fconv, "<= 80,000", verdict(t <= 80000)

  conv = median("BM_floor_convert"); copy = median("BM_floor_copy"); wr = median("BM_floor_write")
  floor = conv + wr
  printf "\nFull refresh, time (median CPU time of %d interleaved repetitions)\n", reps
  printf "  %-46s %10s %10s\n", "", "time", "x floor"
  printf "  %-46s %10s\n", "floor: convert one frame", us(conv)
  printf "  %-46s %10s\n", "floor: memcpy of 61,440 bytes", us(copy)
  printf "  %-46s %10s\n", "floor: write of 61,440 bytes to the device", us(wr)
  printf "  %-46s %10s %10s\n", "floor of a refresh: convert + write", us(floor), "1.00"
  t = median("BM_refresh_text"); printf "  %-46s %10s %10.2f\n", "text screen", us(t), t / floor
  t = median("BM_refresh_full_input"); printf "  %-46s %10s %10.2f\n", "full-screen input", us(t), t / floor
  t = median("BM_refresh_menu"); printf "  %-46s %10s %10.2f\n", "7-line menu", us(t), t / floor

  printf "\nServer steps, instructions (callgrind, user space, per step)\n"
  printf "  %-46s %10s %10s %10s\n", "", "instr.", "vs 1", "target"
  k1 = ins("key_1"); k1000 = ins("key_1000"); c1 = ins("command_1"); c1000 = ins("command_1000")
  printf "  %-46s %10s %10s %10s  %s\n", "key -> K packet, 1 client", commas(k1), "1.00", "<= 8,000", verdict(k1 <= 8000)
  printf "  %-46s %10s %10.3f %10s  %s\n", "key -> K packet, 1,000 clients", commas(k1000), k1000 / k1, "<= 1.05", verdict(k1000 <= 1.05 * k1)
  printf "  %-46s %10s %10s\n", "text command -> frame, 1 client", commas(c1), "1.00"
  printf "  %-46s %10s %10.3f %10s  %s\n", "text command -> frame, 1,000 clients", commas(c1000), c1000 / c1, "<= 1.05", verdict(c1000 <= 1.05 * c1)

  printf "\nBytes to the panel per step, and their time on the display bus of the board (20 MHz SPI)\n"
  printf "  %-46s %10s %10s\n", "", "bytes", "bus time"
  printf "  %-46s %10s %10s\n", "text command", commas(panel["command_1"]), bus(panel["command_1"])
  printf "  %-46s %10s %10s\n", "key (the wake frame)", commas(panel["key_1"]), bus(panel["key_1"])
  printf "  %-46s %10s %10s\n", "status-icon command", commas(panel["icon_1"]), bus(panel["icon_1"])

  rtt = get("socket_round_trip"); kf = get("key_floor")
  printf "\nLatency, real socket and keypad pipe, simulated devices (%d samples)\n", samples
  printf "  %-46s %10s %10s %8s\n", "", "median", "p99", "x floor"
  printf "  %-46s %10s %10s %8s\n", "floor: keypad read, wake frame, 6-byte send", us(kf), us(lat["key_floor_p99"]), "1.00"
  k = get("key_to_packet_1")
  printf "  %-46s %10s %10s %8.2f\n", "key byte -> K packet", us(k), us(lat["key_to_packet_1_p99"]), k / kf
  printf "  %-46s %10s %10s %8s\n", "floor: plain Unix socket round trip", us(rtt), us(lat["socket_round_trip_p99"]), "1.00"
  c = get("command_to_frame_1")
  printf "  %-46s %10s %10s %8.2f\n", "text command frame -> frame written", us(c), us(lat["command_to_frame_1_p99"]), c / rtt
  for (n = 10; n <= 100; n *= 10) {
    printf "  %-46s %10s %10s\n", "key byte -> K packet, " n " clients", us(get("key_to_packet_" n)), us(lat["key_to_packet_" n "_p99"])
    printf "  %-46s %10s %10s\n", "text command -> frame, " n " clients", us(get("command_to_frame_" n)), us(lat["command_to_frame_" n "_p99"])
  }
  t1 = get("throughput_1"); t100 = get("throughput_100")
  printf "  %-46s %10s\n", "throughput, 1 client sending: time/command", us(t1)
  printf "  %-46s %10s %10s %8.2f\n", "throughput, 100 clients at once", us(t100), "", t100 / t1

  printf "\nFairness: flood commands a key waits behind while another client floods\n"
  printf "  %-46s %10s %10s %10s\n", "", "most", "keys", "target"
  if (pinned == "" || all == "") missing = 1
  printf "  %-46s %10d %10d %10s  %s\n", "pinned to two cores (taskset -c 0,1)", pinned, pinned_n, "<= 1", verdict(pinned <= 1 && pinned >= 0)
  printf "  %-46s %10d %10d %10s  %s\n", "on all " cpus " cores", all, all_n, "<= 1", verdict(all <= 1 && all >= 0)

  printf "\nFootprint\n"
  printf "  %-46s %10s %10s\n", "", "bytes", "target"
  printf "  %-46s %10s %10s  %s\n", "stripped armhf daemon (MinSizeRel)", commas(stripped), "<= 81,920", verdict(stripped <= 81920)
  printf "  %-46s %10s\n", "of which the three fonts", commas(fonts)
  # Growth from 10,000 commands on: what is allocated once (a buffer grown
  # to its largest, a log slot holding its longest line) is in place by
  # then, and what still grows is a leak.
  r = mem["settled"]; e = mem["end"]
  if (r == "" || e == "") missing = 1
  printf "  %-46s %10s %10s %10s\n", "memory, simulated devices", "after " commas(field(r, "commands")), "after " commas(field(e, "commands")), "target"
  rr = field(r, "rss_kib"); re = field(e, "rss_kib"); hr = field(r, "heap_bytes"); he = field(e, "heap_bytes")
  printf "  %-46s %7d KiB %7d KiB %10s  %s\n", "  resident", rr, re, "no growth", verdict(re <= rr)
  printf "  %-46s %10s %10s %10s  %s\n", "  heap in use", commas(hr), commas(he), "no growth", verdict(he <= hr)

  if (quick == 0) {
    label["a2"] = "display on, unlocked (dims, then off)"
    label["a62"] = "display off, unlocked, no timer"
    label["b62"] = "display locked (dimmed, timer every 30 s)"
    label["c63"] = "display off, then locked"
    printf "\nIdle wake-ups in one minute, counted from outside\n"
    printf "  %-46s %7s %9s %9s %9s\n", "", "woke", "preempted", "expiries", "expected"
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
}' "$work/render.csv" "$work/instructions" "$work/board" "$work/latency" "$work/fair.pinned" \
  "$work/fair.all" "$work/memory"
