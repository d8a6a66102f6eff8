#!/usr/bin/env bash
# Renders docs/sim-*.png: the simulator's page with the demo phone, through
# Playwright and Debian's headless Chromium, from a build (default
# build/plain, which must hold pandel-sim and demo_phone).
#
#   tests/browser/screenshots.sh [build directory]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build/plain}" && pwd)
work=$build/tests/browser/work
source "$(dirname "$0")/setup.sh"
cd "$work"
PANDEL_SIM=$build/sim/pandel-sim DEMO_PHONE=$build/tools/demo_phone CHROMIUM=$chromium \
  node screenshots.mjs "$root/docs"
