#!/usr/bin/env bash
# The production binary on a PC, with its real paths. In a private mount
# namespace /dev and /tmp are fresh: "/dev/glcd" is a plain file (its
# requests fail, its frame writes land in the file) and the keypad is not
# there at start-up, so start-up logs the keypad failure and the server
# serves clients on "/tmp/pandel.0" meanwhile; the keypad appears half a
# second later (a FIFO, as a driver that loads late) and its keys are read.
# Without the panel device at all it exits with status 1 and no message.
# Skipped (77) where mount namespaces are not available.
set -u
pandel=$1
helper=$2

if ! unshare -m --propagation private true 2>/dev/null; then
  echo "no mount namespace here; skipped"
  exit 77
fi

unshare -m --propagation private bash -s "$pandel" "$helper" <<'INNER'
set -eu
# The binaries may live under /tmp, which is replaced below: keep them open
# and run them through their descriptors.
exec 3<"$1" 4<"$2"
pandel=/proc/self/fd/3
helper=/proc/self/fd/4
mount -t tmpfs none /tmp
work=$(mktemp -d)
mkdir -p "$work/olddev"
mount --bind /dev "$work/olddev"
mount -t tmpfs none /dev
touch /dev/null && mount --bind "$work/olddev/null" /dev/null

# No panel device: exit status 1, nothing on standard error.
set +e
"$pandel" 2>"$work/err1"
status=$?
set -e
if [ "$status" -ne 1 ] || [ -s "$work/err1" ]; then
  echo "without /dev/glcd: status $status, stderr:"; cat "$work/err1"; exit 1
fi

touch /dev/glcd
"$pandel" >"$work/out" 2>"$work/err" &
pid=$!
for _ in $(seq 100); do grep -q "SYS ERROR: No such file or directory" "$work/err" && break; sleep 0.1; done
grep -q "SYS ERROR: No such file or directory" "$work/err" || { echo "no keypad message"; cat "$work/err"; exit 1; }
# The rest of the server started as usual: the keypad is no start-up failure.
if grep -q "UI sever initialize failed!" "$work/err"; then
  echo "start-up failed for a missing keypad"; cat "$work/err"; exit 1
fi
# The keypad's driver loads late. A writer holds the FIFO open, so that the
# server's open of it does not wait.
sleep 0.5
mkfifo /dev/kbd
exec 5<>/dev/kbd
for _ in $(seq 50); do grep -q "keypad open" "$work/err" && break; sleep 0.1; done
grep -q "keypad open" "$work/err" || { echo "the late keypad was not opened"; cat "$work/err"; exit 1; }
printf 'S' >&5 # key code 0x53, the digit 1
for _ in $(seq 50); do grep -q "key event 0x53" "$work/out" && break; sleep 0.1; done
grep -q "key event 0x53" "$work/out" || { echo "no key read from the late keypad"; cat "$work/out"; exit 1; }
# A client is served: its text screen reaches the panel file.
before=$(stat -c %s /dev/glcd)
"$helper" /tmp/pandel.0
sleep 0.3
kill -0 "$pid" || { echo "pandel died"; exit 1; }
grep -q "sync fb" "$work/err" || { echo "no refresh"; cat "$work/err"; exit 1; }
kill "$pid"
wait "$pid" 2>/dev/null || true
echo "daemon on a PC: ok (panel file $before -> $(stat -c %s /dev/glcd) bytes)"

# Standard output and error into a pipe that nobody reads, as behind a hung
# logger: the daemon never waits on it. 20,000 key bytes (varied, so that
# few lines fold) fill the pipe many times over. Once the pipe is drained,
# one line says how many lines were dropped, and the lines after it show the
# daemon still serving: a client's screen drawn, a key read. The panel is
# /dev/null here, so that 20,000 wake frames do not pile up in a file.
ln -sf null /dev/glcd
mkfifo "$work/log"
exec 7<>"$work/log"
"$pandel" >"$work/log" 2>&1 &
pid=$!
sleep 0.5
head -c 20000 "$work/olddev/urandom" >&5
sleep 1
kill -0 "$pid" || { echo "pandel died behind a full log pipe"; exit 1; }
timeout 4 cat <&7 >"$work/drained" &
drainer=$!
sleep 1.5 # the count goes out at the daemon's next try, a second apart
timeout 10 "$helper" /tmp/pandel.0 || { echo "no client served behind a full log pipe"; exit 1; }
printf 'S' >&5
wait "$drainer" || true
kill -0 "$pid" || { echo "pandel died behind a full log pipe"; exit 1; }
# After the count: the screen's refresh and the key, in that order.
awk '/ lines dropped: the stream did not take them$/ { n = 1; next }
     n == 1 && /oled_refresh:[0-9]+: sync fb$/ { n = 2; next }
     n == 2 && /^key event 0x53$/ { n = 3 }
     END { exit n != 3 }' "$work/drained" ||
  { echo "no count, screen and key after the drain"; tail -c 600 "$work/drained"; exit 1; }
kill "$pid"
echo "daemon behind a log pipe nobody reads: ok ($(grep -o -m1 'log: [0-9]* lines dropped' "$work/drained"))"
INNER
