#!/usr/bin/env bash
# The panel simulator with the demo phone, in one command: installs the
# build dependencies, builds build/plain, starts pandel-sim and demo_phone
# and prints the page's address. Ctrl-C stops both.
#
#   scripts/run-sim.sh [pandel-sim options]     e.g. --port 0, --virtual-clock,
#                                               --set SIP_LOCAL_PHONE_NUM=200
# PANDEL_SOCKET moves the client socket (default /tmp/pandel.0).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build/plain -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/plain -j"$(nproc)" --target pandel-sim demo_phone pandelctl >/dev/null

socket=${PANDEL_SOCKET:-/tmp/pandel.0}
# A --socket among the simulator's options wins, for the demo and the
# readiness check too.
args=("$@")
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

build/plain/sim/pandel-sim --socket "$socket" "$@" > >(tee "$out") 2>&1 &
sim=$!
if ! build/plain/tools/pandelctl --socket "$socket" sim wait 20 >/dev/null 2>&1; then
  echo "run-sim: pandel-sim did not start (see above)" >&2
  exit 1
fi
build/plain/tools/demo_phone --socket "$socket" &
demo=$!

page=$(grep -o 'http://127\.0\.0\.1:[0-9]*/' "$out" | head -n 1)
echo
echo "  The phone's front panel: $page"
echo "  Drive it from a shell:   build/plain/tools/pandelctl --socket $socket --help"
echo "  Ctrl-C stops the simulator and the demo."
echo
wait "$sim"
