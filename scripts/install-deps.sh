#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the simulator need.
# Runs apt-get only when something is missing; as root or through sudo.
set -euo pipefail

packages=(
  cmake g++ make pkg-config
  googletest libgtest-dev libbenchmark-dev
  libpng-dev
  linux-source-6.1
  clang-tidy clang-format
  help2man dpkg-dev
  python3 python3-pytest python3-venv python3-pip python3-setuptools python3-wheel
  g++-arm-linux-gnueabihf qemu-user
  chromium nodejs
  # A nodejs that bundles npm conflicts with Debian's npm package.
  $(command -v npm >/dev/null 2>&1 || echo npm)
  "$@"
)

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
