#!/usr/bin/env bash
# The footprint of pandel on the board: the size of the stripped armhf
# binary, the shared libraries it needs, and its memory after start-up and
# after a run of screen commands on the simulated devices. Exits non-zero
# when a build is missing, when the binary needs more than the board's C and
# C++ libraries, or when the heap in use on armhf grows by more than
# PANDEL_GROWTH_KIB (default 8) over the run.
#
#   scripts/footprint.sh [commands]        (default 10000)
#
# The memory run is pandel-footprint, the server core on the simulated
# devices with a scripted client. Resident and private memory are measured
# natively (build/footprint, the same sources and MinSizeRel flags for the
# build machine): under qemu-user the process's memory is the emulator's.
# The heap in use is measured both natively and on armhf under qemu; the
# armhf heap is the figure checked, being exact to the byte where the
# native pages grow in steps of 4 KiB. The native build is the footprint
# preset of CMakePresets.json, the armhf one the armhf preset; PANDEL_JOBS
# is the number of parallel build jobs (default 2).
set -euo pipefail
cd "$(dirname "$0")/.."

commands=${1:-10000}
armhf=${PANDEL_ARMHF_BUILD:-build/armhf}
native=${PANDEL_FOOTPRINT_BUILD:-build/footprint}
growth_limit=${PANDEL_GROWTH_KIB:-8}
jobs=${PANDEL_JOBS:-2}
sysroot=/usr/arm-linux-gnueabihf

fail() {
  echo "footprint: $*" >&2
  exit 1
}

# Only the programs measured are built, so that a test being written
# elsewhere in the tree does not stop the measurement.
echo "== building" >&2
[ -f "$armhf/CMakeCache.txt" ] || PANDEL_ARMHF_BUILD=$armhf scripts/armhf.sh --configure-only
cmake --build "$armhf" -j"$jobs" --target pandel pandel-footprint >&2 ||
  fail "the armhf build of pandel and pandel-footprint failed"
cmake --preset footprint -B "$native" >/dev/null
native_targets=(pandel-footprint)
if cmake --build "$native" --target help | grep -q '\<pandel_icons\>'; then
  native_targets+=(pandel_icons)
fi
cmake --build "$native" -j"$jobs" --target "${native_targets[@]}" >&2 ||
  fail "the native build of pandel-footprint failed"

binary=$armhf/server/pandel
harness=$armhf/footprint/pandel-footprint
native_harness=$native/footprint/pandel-footprint
for f in "$binary" "$harness" "$native_harness"; do
  [ -x "$f" ] || fail "$f was not built"
done

# --- the binary
stripped=$(mktemp)
trap 'rm -f "$stripped"' EXIT
arm-linux-gnueabihf-strip -o "$stripped" "$binary"
stripped_size=$(stat -c %s "$stripped")
read -r text data bss < <(arm-linux-gnueabihf-size "$stripped" | awk 'NR == 2 { print $1, $2, $3 }')
mapfile -t needed < <(arm-linux-gnueabihf-readelf -d "$binary" |
  sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
glibc=$(arm-linux-gnueabihf-readelf -V "$binary" | grep -o 'GLIBC_[0-9.]*' | sort -V | tail -1)
glibcxx=$(arm-linux-gnueabihf-readelf -V "$binary" | grep -o 'GLIBCXX_[0-9.]*' | sort -V | tail -1 || true)

# The C library (with its libm, libpthread, libdl, librt and the dynamic
# linker) and the C++ library with the compiler's support library.
foreign=()
for lib in "${needed[@]}"; do
  case $lib in
  libc.so.6 | libm.so.6 | libpthread.so.0 | libdl.so.2 | librt.so.1 | ld-linux-armhf.so.3) ;;
  libstdc++.so.6 | libgcc_s.so.1) ;;
  *) foreign+=("$lib") ;;
  esac
done

# --- memory
pictures=()
for dir in "${PANDEL_ICON_DIR:-}" "$native/icons"; do
  if [ -n "$dir" ] && compgen -G "$dir/*.bmp" >/dev/null; then
    pictures=(-i "$dir")
    break
  fi
done
native_out=$("$native_harness" -n "$commands" "${pictures[@]}") ||
  fail "pandel-footprint failed natively: $native_out"
# malloc's per-thread cache keeps freed blocks that mallinfo counts as in
# use; without it the heap figures are the server's own allocations.
export GLIBC_TUNABLES=glibc.malloc.tcache_count=0
native_heap_out=$("$native_harness" -n "$commands" "${pictures[@]}") ||
  fail "pandel-footprint failed natively: $native_heap_out"
armhf_out=$(qemu-arm -L "$sysroot" "$harness" -n "$commands" "${pictures[@]}") ||
  fail "pandel-footprint failed on armhf: $armhf_out"
unset GLIBC_TUNABLES

# field <output> <line label> <key>
field() {
  awk -v label="$2" -v key="$3" 'index($0, label " ") == 1 {
      for (i = 1; i <= NF; i++) if (split($i, kv, "=") == 2 && kv[1] == key) print kv[2]
    }' <<<"$1"
}

kib() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1024 }'; }

echo "pandel footprint ($(git describe --always --dirty 2>/dev/null || echo unknown))"
echo
echo "armhf binary, MinSizeRel, C++ runtime linked statically"
echo "  stripped size      $stripped_size bytes ($(kib "$stripped_size") KiB)"
echo "  text / data / bss  $text / $data / $bss bytes"
echo "  shared libraries   ${needed[*]}"
echo "  symbol versions    ${glibc:-none}${glibcxx:+, $glibcxx} at most"
echo
echo "memory on the simulated devices, $commands screen commands"
printf '  %-20s %9s %9s %9s %13s %13s %13s %6s\n' "" resident private dirty \
  "heap native" "heap armhf" "held armhf" frames
for label in startup round end; do
  rss=$(field "$native_out" $label rss_kib)
  [ -n "$rss" ] || continue
  case $label in
  startup) name="after start-up" ;;
  *) name="after $(field "$native_out" $label commands) commands" ;;
  esac
  printf '  %-20s %5s KiB %5s KiB %5s KiB %11s B %11s B %11s B %6s\n' "$name" "$rss" \
    "$(field "$native_out" $label private_kib)" "$(field "$native_out" $label dirty_kib)" \
    "$(field "$native_heap_out" $label heap_bytes)" "$(field "$armhf_out" $label heap_bytes)" \
    "$(field "$armhf_out" $label held_bytes)" "$(field "$native_out" $label frames)"
done
cat <<'NOTE'
  resident, private and dirty (private dirty) are the native x86-64 build's:
  under qemu-user a process's memory is the emulator's. private counts clean
  file pages that no other process maps at the time; dirty is the stable
  figure. heap is what malloc has handed out and not taken back, held what
  the heap holds from the system; both include the simulated display's copy
  of the last frame (61440 B), which the daemon on the board does not have.
NOTE

status=0
if [ ${#foreign[@]} -gt 0 ]; then
  echo "FAIL: the binary needs ${foreign[*]} beyond the C and C++ libraries"
  status=1
fi
growth() { echo $(($(field "$1" "$3" "$2") - $(field "$1" "$4" "$2"))); }
heap_growth=$(growth "$armhf_out" heap_bytes end startup)
echo
echo "from start-up to the end: armhf heap +$heap_growth B, armhf held" \
  "+$(growth "$armhf_out" held_bytes end startup) B, native dirty" \
  "+$(growth "$native_out" dirty_kib end startup) KiB"
if [ -n "$(field "$armhf_out" round heap_bytes)" ]; then
  echo "from the end of the first round to the end: armhf heap" \
    "+$(growth "$armhf_out" heap_bytes end round) B, armhf held" \
    "+$(growth "$armhf_out" held_bytes end round) B, native dirty" \
    "+$(growth "$native_out" dirty_kib end round) KiB"
fi
if [ "$heap_growth" -gt $((growth_limit * 1024)) ]; then
  echo "FAIL: the heap grows by more than $growth_limit KiB over $commands screen commands"
  status=1
fi
if [ "$(field "$native_out" end frames)" = 0 ]; then
  echo "note: no frame reached the display; the screens were not drawn"
fi
exit "$status"
