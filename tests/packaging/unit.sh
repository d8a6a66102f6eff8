#!/usr/bin/env bash
# The board's start-up files as an integrator ships them, from the staged
# tree of the board's install component:
# - the systemd unit rates 2.5 or lower in systemd-analyze's offline
#   security review, every directive of it under a comment, and
#   systemd-analyze verify has nothing to say about it;
# - systemctl --root=STAGE enable pandel makes the sysinit.target link;
# - the init script (its own install component) starts, reports, restarts
#   on force-reload and stops a daemon, with exit codes as LSB gives them.
# Skipped (77) without systemd-analyze and systemctl.
set -u
build=$1

fail() { echo "FAIL: $*"; exit 1; }
command -v systemd-analyze >/dev/null && command -v systemctl >/dev/null ||
  { echo "no systemd-analyze or systemctl here; skipped"; exit 77; }

work=$(mktemp -d)
# Whatever happens, no stand-in daemon is left running.
trap '[ -x "$work/init" ] && "$work/init" stop >/dev/null 2>&1; rm -rf "$work"' EXIT
stage=$work/stage
DESTDIR=$stage cmake --install "$build" --component board >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; fail "install of the board component"; }
unit=$stage/usr/lib/systemd/system/pandel.service
[ -f "$unit" ] || fail "no unit in the staged tree"
[ -x "$stage/usr/bin/pandel" ] || fail "no daemon in the staged tree"

# The exposure figure.
systemd-analyze security --offline=yes "$unit" >"$work/security" 2>&1
score=$(sed -n 's/.*Overall exposure level for pandel.service: \([0-9.]*\).*/\1/p' "$work/security")
[ -n "$score" ] || { cat "$work/security"; fail "no exposure level"; }
awk -v s="$score" 'BEGIN { exit !(s <= 2.5) }' || { cat "$work/security"; fail "exposure $score > 2.5"; }

# Every directive belongs to a paragraph that a comment opens (a paragraph
# ends at a blank line or a section header).
awk '
  /^\[/ || /^[[:space:]]*$/ { commented = 0; next }
  /^#/ { commented = 1; next }
  !commented { print FILENAME ":" NR ": no comment for: " $0; bad = 1 }
  END { exit bad }
' "$unit" || fail "directives without a comment"

# Enabled on the staged tree as it is.
systemctl --root="$stage" enable pandel >"$work/enable" 2>&1 || { cat "$work/enable"; fail "enable"; }
link=$stage/etc/systemd/system/sysinit.target.wants/pandel.service
[ "$(readlink "$link")" = /usr/lib/systemd/system/pandel.service ] || fail "no link $link"
[ "$(systemctl --root="$stage" is-enabled pandel)" = enabled ] || fail "not enabled"
systemctl --root="$stage" disable pandel >/dev/null 2>&1 || fail "disable"
[ ! -e "$link" ] || fail "the link outlived disable"

# Verified against the units it names (those of this machine's systemd,
# copied beside it): not a word.
cp -rn /usr/lib/systemd/system/. "$stage/usr/lib/systemd/system/"
systemd-analyze verify --root="$stage" pandel.service >"$work/verify" 2>&1 ||
  { cat "$work/verify"; fail "verify"; }
[ ! -s "$work/verify" ] || { cat "$work/verify"; fail "verify has something to say"; }

# The init script, with its paths moved into the work directory, a stand-in
# daemon and a logger that writes into a file.
DESTDIR=$work/sysv cmake --install "$build" --component sysv >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; fail "install of the sysv component"; }
script=$(find "$work/sysv" -path '*/init.d/pandel' -type f)
[ -x "$script" ] || fail "no init script in the sysv component"
mkdir -p "$work/run" "$work/bin"
printf '#!/bin/sh\necho "pandel started"\nexec sleep 1000\n' >"$work/bin/fake-pandel"
printf '#!/bin/sh\ncat >>"%s/syslog"\n' "$work" >"$work/bin/logger"
chmod +x "$work/bin/fake-pandel" "$work/bin/logger"
sed -e "s|^DAEMON=.*|DAEMON=$work/bin/fake-pandel|" \
    -e "s|^PIDFILE=[^ ]*|PIDFILE=$work/run/pandel.pid|" \
    -e "s|^DAEMON_PIDFILE=.*|DAEMON_PIDFILE=$work/run/pandel.daemon.pid|" "$script" >"$work/init"
chmod +x "$work/init"
export PATH="$work/bin:$PATH"
init() { "$work/init" "$@" >"$work/init.out" 2>&1; }

daemon_pid() {
  for _ in $(seq 50); do
    if [ -s "$work/run/pandel.daemon.pid" ]; then
      pid=$(cat "$work/run/pandel.daemon.pid")
      [ "$pid" != "${1:-}" ] && kill -0 "$pid" 2>/dev/null && { echo "$pid"; return; }
    fi
    sleep 0.1
  done
}

# Gone, or a zombie its new parent has yet to reap.
gone() {
  for _ in $(seq 30); do
    kill -0 "$1" 2>/dev/null || return 0
    [ "$(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null)" = Z ] && return 0
    sleep 0.1
  done
  return 1
}

init status; [ $? -eq 3 ] || fail "status before start: $(cat "$work/init.out")"
init start || fail "start"
first=$(daemon_pid)
[ -n "$first" ] || fail "no daemon after start"
init status || fail "status after start: $(cat "$work/init.out")"
grep -q "pandel is running" "$work/init.out" || fail "status words: $(cat "$work/init.out")"
init force-reload || fail "force-reload: $(cat "$work/init.out")"
second=$(daemon_pid "$first")
[ -n "$second" ] || fail "no new daemon after force-reload"
gone "$first" || fail "the old daemon outlived force-reload"
init status || fail "status after force-reload"
init stop || fail "stop"
gone "$second" || fail "the daemon outlived stop"
init status; [ $? -eq 3 ] || fail "status after stop: $(cat "$work/init.out")"
[ "$(grep -c "pandel started" "$work/syslog")" -eq 2 ] || fail "the daemon's output did not reach logger"
init bogus; [ $? -eq 2 ] || fail "an unknown action"
grep -q "force-reload" "$work/init.out" || fail "the usage does not name force-reload"
echo "unit exposure $score, verify clean, enable on the staged tree, init script: ok"
