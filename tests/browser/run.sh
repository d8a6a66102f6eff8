#!/usr/bin/env bash
# The browser test of the simulator's page: Playwright (npm playwright-core,
# pinned in package-lock.json) drives Debian's headless Chromium; no browser
# is downloaded. The npm packages go into WORK, not the source tree.
#
#   tests/browser/run.sh <pandel-sim> <work directory>
set -euo pipefail
sim=$1
work=$2
source "$(dirname "$0")/setup.sh"
cd "$work"
PANDEL_SIM=$sim CHROMIUM=$chromium node --test --test-reporter=spec panel.test.mjs
