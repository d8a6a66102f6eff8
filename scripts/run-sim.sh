#!/usr/bin/env bash
# The panel simulator with the demo phone, in one command: installs what
# building it needs (not the whole CI toolchain), builds build/plain,
# starts pandel-sim and demo_phone and prints the page's address. Ctrl-C
# stops both.
#
#   scripts/run-sim.sh [--no-demo] [pandel-sim options]
#       --no-demo   the simulator alone, for a client of one's own or pandelctl
#       e.g. --port 0, --virtual-clock, --set SIP_LOCAL_PHONE_NUM=200
# PANDEL_SOCKET moves the client socket (default /tmp/pandel.0); PANDEL_JOBS
# is the number of parallel build jobs (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."

demo_wanted=1
args=()
for a in "$@"; do
  if [ "$a" = --no-demo ]; then
    demo_wanted=0
  else
    args+=("$a")
  fi
done
jobs=${PANDEL_JOBS:-$(nproc)}
build=build/plain

say() { echo "run-sim: $*"; }

say "checking what building the simulator needs (scripts/install-deps.sh --sim)"
scripts/install-deps.sh --sim
if [ ! -f "$build/CMakeCache.txt" ]; then
  say "configuring $build (first run)"
fi
cmake --preset plain >/dev/null
[ -x "$build/sim/pandel-sim" ] || say "first build: this takes a minute or two"
say "building pandel-sim, demo_phone and pandelctl in $build with $jobs jobs (PANDEL_JOBS)"
log=$build/run-sim-build.log
if ! cmake --build "$build" -j"$jobs" --target pandel-sim demo_phone pandelctl >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  say "the build failed; the whole output is in $log" >&2
  exit 1
fi

socket=${PANDEL_SOCKET:-/tmp/pandel.0}
# A --socket among the simulator's options wins, for the demo and the
# readiness check too.
for ((i = 0; i < ${#args[@]}; i++)); do
  case ${args[i]} in
    --socket) socket=${args[i + 1]:-$socket} ;;
    --socket=*) socket=${args[i]#--socket=} ;;
  esac
done
out=$(mktemp)
sim=""
demo=""
stop() {
  trap - INT TERM EXIT
  [ -n "$demo" ] && kill "$demo" 2>/dev/null || true
  [ -n "$sim" ] && kill "$sim" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -f "$out"
}
trap stop INT TERM EXIT

say "starting pandel-sim on $socket"
"$build/sim/pandel-sim" --socket "$socket" ${args[@]+"${args[@]}"} > >(tee "$out") 2>&1 &
sim=$!
if ! "$build/tools/pandelctl" --socket "$socket" sim wait 20 >/dev/null 2>&1; then
  say "pandel-sim did not start (see above)" >&2
  exit 1
fi
if [ "$demo_wanted" -eq 1 ]; then
  say "starting the demo phone (--no-demo leaves it out)"
  "$build/tools/demo_phone" --socket "$socket" &
  demo=$!
fi

page=$(grep -o 'http://127\.0\.0\.1:[0-9]*/' "$out" | head -n 1)
socket_note=""
[ "$socket" = /tmp/pandel.0 ] || socket_note=" PANDEL_SOCKET=$socket"
echo
echo "  The phone's front panel: $page"
echo "  Drive it from another shell in this checkout:"
echo "    export PATH=\"\$PWD/$build/tools:\$PWD/$build/sim:\$PATH\"$socket_note"
echo "    pandelctl --help"
echo "  Ctrl-C stops the simulator${demo:+ and the demo}."
echo
wait "$sim"
