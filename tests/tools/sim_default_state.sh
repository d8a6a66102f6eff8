#!/usr/bin/env bash
# Where pandel-sim keeps its state when not told: installed (here, a copy
# outside the build tree), in $XDG_STATE_HOME/pandel, else
# ~/.local/state/pandel; with neither, it asks for --state and creates
# nothing.
#
#   sim_default_state.sh PANDEL_SIM
set -u
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$1" "$work/pandel-sim"
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Starts the copy with the environment given, waits for its state line,
# stops it; prints the state directory it named.
state_of() {
  env "$@" "$work/pandel-sim" --port 0 --socket "$work/sock" >"$work/out" 2>"$work/err" &
  local pid=$! i
  for i in $(seq 200); do
    grep -q '^  state ' "$work/out" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  kill -TERM "$pid" 2>/dev/null
  wait "$pid"
  sed -n 's/^  state *//p' "$work/out"
}

got=$(state_of XDG_STATE_HOME="$work/xdg" HOME="$work/home")
[ "$got" = "$work/xdg/pandel" ] || fail "XDG_STATE_HOME set: state $got"
[ -d "$work/xdg/pandel/dev" ] || fail "XDG_STATE_HOME set: $work/xdg/pandel not made"

got=$(state_of -u XDG_STATE_HOME HOME="$work/home")
[ "$got" = "$work/home/.local/state/pandel" ] || fail "HOME only: state $got"

# A relative XDG_STATE_HOME is not one (the base directories are absolute).
got=$(state_of XDG_STATE_HOME=relative HOME="$work/home")
[ "$got" = "$work/home/.local/state/pandel" ] || fail "relative XDG_STATE_HOME: state $got"

env -u XDG_STATE_HOME -u HOME "$work/pandel-sim" --port 0 --socket "$work/sock" >/dev/null 2>"$work/err"
status=$?
[ "$status" -eq 2 ] || fail "no home: status $status"
grep -q -- "--state DIR" "$work/err" || fail "no home: $(cat "$work/err")"

[ "$failures" -eq 0 ] || exit 1
echo "the default state directory as expected"
