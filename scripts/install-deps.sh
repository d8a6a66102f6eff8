#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the simulator need.
# Runs apt-get only when something is missing; as root or through sudo.
#
#   scripts/install-deps.sh [--sim] [--list] [PACKAGE...]
#       --sim    only what building and running the simulator needs
#                (scripts/run-sim.sh): the compiler, CMake, libpng, the font
#                source and GoogleTest, which the plain configuration builds
#                against; not the CI's Chromium, qemu, cross compiler or
#                linters
#       --list   print the packages instead of installing them
#       PACKAGE  more packages (a script's own: valgrind, clang)
set -euo pipefail

sim_packages=(
  cmake g++ make
  googletest libgtest-dev
  libpng-dev
  linux-source-6.1
)
packages=(
  "${sim_packages[@]}"
  pkg-config libbenchmark-dev
  clang-tidy clang-format
  help2man dpkg-dev
  # CPack reads the packages' binaries with file (dependencies, shlibs).
  file
  # systemd-analyze and systemctl check the board's unit (packaging_unit).
  systemd
  python3 python3-pytest python3-venv python3-pip python3-setuptools python3-wheel
  g++-arm-linux-gnueabihf qemu-user
  chromium nodejs
  # A nodejs that bundles npm conflicts with Debian's npm package.
  $(command -v npm >/dev/null 2>&1 || echo npm)
)
list=0
extra=()
for a in "$@"; do
  case $a in
    --sim) packages=("${sim_packages[@]}") ;;
    --list) list=1 ;;
    *) extra+=("$a") ;;
  esac
done
packages+=(${extra[@]+"${extra[@]}"})
if [ "$list" -eq 1 ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
