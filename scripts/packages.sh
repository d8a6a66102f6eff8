#!/usr/bin/env bash
# Builds the Debian packages with CPack and checks what is in them: the host
# package from build/plain, and the board's package from build/armhf when
# that cross build exists (scripts/armhf.sh makes it). Control fields and
# contents are read back with dpkg-deb; the host package's simulator is
# started from the unpacked tree to see that it finds its pictures there.
# Each build also gives the client library's two packages, checked the same
# way (tests/client/sdk/run.sh builds programs against the installed files).
#
#   scripts/packages.sh [HOST_BUILD [ARMHF_BUILD]]
#
# The packages are left in BUILD/packages/. Each build is brought up to
# date first with PANDEL_JOBS parallel jobs (default: every core), so that
# CPack finds nothing left to build; then the two packages are made and
# checked at the same time, each saying what it does as it goes.
set -euo pipefail
cd "$(dirname "$0")/.."
host=${1:-build/plain}
armhf=${2:-build/armhf}
jobs=${PANDEL_JOBS:-$(nproc)}
version=$(sed -n 's/^project(pandel VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
# Counted in the subshell of one package's check; its exit status says
# whether any failed.
failures=0
fail() {
  echo "packages: FAIL: $*" >&2
  failures=$((failures + 1))
}
work=$(mktemp -d)
checks=()
cleanup() {
  for pid in "${checks[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

say() { echo "packages: $*"; }

bring_up_to_date() { # build directory
  say "building what $1 lacks ($jobs jobs)"
  cmake --build "$1" -j"$jobs" >"$work/build.log" 2>&1 || {
    tail -n 30 "$work/build.log" >&2
    echo "packages: the build of $1 failed" >&2
    exit 1
  }
}

build_package() { # build directory, package name -> the main .deb's path
  say "cpack in $1" >&2
  rm -rf "$1/packages"
  (cd "$1" && cpack >/dev/null) || return 1
  ls "$1"/packages/"$2"_*.deb
}

check_client_packages() { # build directory, architecture, ELF machine
  local lib dev libdir
  lib=$(ls "$1"/packages/libpandel-client0_*.deb) || { fail "no libpandel-client0 package in $1"; return; }
  dev=$(ls "$1"/packages/libpandel-client-dev_*.deb) || { fail "no libpandel-client-dev package in $1"; return; }
  say "reading back $(basename "$lib") and $(basename "$dev")"
  field_is "$lib" Version "$version"
  field_is "$lib" Architecture "$2"
  field_is "$dev" Architecture "$2"
  field_is "$dev" Depends "libpandel-client0 (= $version)"
  # usr/lib/TRIPLE on a Debian host (multiarch), usr/lib for the board.
  libdir=$(dpkg-deb -c "$lib" | awk '{print $6}' | sed -n 's|^\./\(usr/lib.*\)/libpandel-client\.so\.0$|\1|p')
  [ -n "$libdir" ] || { fail "$(basename "$lib") lacks libpandel-client.so.0"; return; }
  has_files "$dev" usr/include/pandel/client.h usr/include/pandel/client.hpp \
    "$libdir/libpandel-client.so" "$libdir/pkgconfig/pandel-client.pc" \
    "$libdir/cmake/pandel-client/pandel-client-config.cmake"
  lacks_files "$lib" usr/include/pandel/client.h
  dpkg-deb -x "$lib" "$work/lib-$2"
  [ "$(elf_machine "$work/lib-$2/$libdir/libpandel-client.so.0")" = "$3" ] ||
    fail "$(basename "$lib"): the library is not for machine $3"
  dpkg-deb -e "$lib" "$work/lib-$2-control"
  grep -q '^libpandel-client 0 libpandel-client0' "$work/lib-$2-control/shlibs" ||
    fail "$(basename "$lib") has no shlibs entry"
  echo "$(basename "$lib"), $(basename "$dev"): $(dpkg-deb -c "$dev" | grep -c -v '/$') development files"
}

field_is() { # deb field value
  local got
  got=$(dpkg-deb -f "$1" "$2")
  [ "$got" = "$3" ] || fail "$(basename "$1"): $2 is \"$got\", not \"$3\""
}

has_files() { # deb file...
  local deb=$1 list
  shift
  list=$(dpkg-deb -c "$deb" | awk '{print $6}')
  for f in "$@"; do
    grep -qx "./$f" <<<"$list" || fail "$(basename "$deb") lacks /$f"
  done
}

lacks_files() { # deb file...
  local deb=$1 list
  shift
  list=$(dpkg-deb -c "$deb" | awk '{print $6}')
  for f in "$@"; do
    grep -qx "./$f" <<<"$list" && fail "$(basename "$deb") holds /$f"
  done
  return 0
}

elf_machine() { # file -> e_machine as a number (40 ARM, 62 x86-64)
  od -An -t u2 -j 18 -N 2 "$1" | tr -d ' '
}

icons=(usr/etc/icon/startup.bmp usr/etc/icon/wallpaper.bmp usr/etc/icon/title.bmp
  usr/etc/icon/mute.bmp usr/etc/icon/call.bmp)

check_host() {
  local deb
  deb=$(build_package "$host" pandel-tools) || { echo "packages: cpack failed in $host" >&2; return 1; }
  say "reading back $(basename "$deb")"
  field_is "$deb" Package pandel-tools
  field_is "$deb" Version "$version"
  field_is "$deb" Architecture "$(dpkg --print-architecture)"
  dpkg-deb -f "$deb" Depends | grep -q libpng || fail "pandel-tools does not depend on libpng"
  has_files "$deb" usr/bin/pandelctl usr/bin/pandel-syscfg usr/bin/pandel-sim usr/bin/demo_phone \
    usr/bin/pandel-picture usr/share/man/man1/pandelctl.1 usr/share/man/man1/pandel-sim.1 \
    usr/share/man/man1/pandel-picture.1 usr/share/pandel/icon/startup.bmp
  lacks_files "$deb" usr/bin/pandel etc/init.d/pandel
  say "unpacking $(basename "$deb") and starting its pandel-sim"
  dpkg-deb -x "$deb" "$work/host"
  "$work/host/usr/bin/pandel-sim" --state "$work/state" --socket "$work/sock" --port 0 \
    >"$work/sim.log" 2>&1 &
  sim=$!
  trap 'kill "$sim" 2>/dev/null || true' EXIT
  if "$work/host/usr/bin/pandelctl" --socket "$work/sock" sim wait 20 >/dev/null; then
    [ -s "$work/state/usr/etc/icon/startup.bmp" ] ||
      fail "the unpacked pandel-sim did not find its pictures: $(cat "$work/sim.log")"
  else
    fail "the unpacked pandel-sim did not start: $(cat "$work/sim.log")"
  fi
  kill "$sim"
  wait "$sim" 2>/dev/null || true
  echo "$(basename "$deb"): $(dpkg-deb -c "$deb" | grep -c -v '/$') files"
  check_client_packages "$host" "$(dpkg --print-architecture)" 62
  [ "$failures" -eq 0 ]
}

check_board() {
  local deb program
  deb=$(build_package "$armhf" pandel) || { echo "packages: cpack failed in $armhf" >&2; return 1; }
  say "reading back $(basename "$deb")"
  field_is "$deb" Package pandel
  field_is "$deb" Version "$version"
  field_is "$deb" Architecture armhf
  field_is "$deb" Depends "libc6 (>= 2.34)"
  has_files "$deb" usr/bin/pandel usr/bin/pandelctl usr/bin/pandel-syscfg "${icons[@]}" \
    usr/lib/systemd/system/pandel.service etc/init.d/pandel usr/share/man/man8/pandel.8 \
    usr/share/man/man1/pandelctl.1 usr/share/man/man1/pandel-syscfg.1
  lacks_files "$deb" usr/bin/pandel-sim usr/bin/demo_phone
  dpkg-deb -e "$deb" "$work/control"
  grep -qx /etc/init.d/pandel "$work/control/conffiles" || fail "the init script is not a conffile"
  dpkg-deb -x "$deb" "$work/board"
  for program in pandel pandelctl pandel-syscfg; do
    [ "$(elf_machine "$work/board/usr/bin/$program")" = 40 ] || fail "$program is not an ARM program"
  done
  echo "$(basename "$deb"): $(dpkg-deb -c "$deb" | grep -c -v '/$') files"
  check_client_packages "$armhf" armhf 40
  [ "$failures" -eq 0 ]
}

board=0
[ -f "$armhf/CMakeCache.txt" ] && board=1
bring_up_to_date "$host"
[ "$board" -eq 0 ] || bring_up_to_date "$armhf"

# The two checks at once, each line marked with its package.
status=0
check_host > >(sed -u 's/^/[host]  /') 2>&1 &
checks+=($!)
if [ "$board" -eq 1 ]; then
  check_board > >(sed -u 's/^/[board] /') 2>&1 &
  checks+=($!)
else
  say "no $armhf: the board package is not built (scripts/armhf.sh makes the cross build)"
fi
for pid in "${checks[@]}"; do
  wait "$pid" || status=1
done
checks=()

[ "$status" -eq 0 ] || exit 1
echo "packages: contents and control fields as expected"
