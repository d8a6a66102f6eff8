#!/usr/bin/env bash
# The browser test of the simulator's page: Playwright (npm playwright-core,
# pinned in package-lock.json) drives Debian's headless Chromium; no browser
# is downloaded. The npm packages go into WORK, not the source tree.
#
#   tests/browser/run.sh <pandel-sim> <work directory> [<pandelctl> <demo_phone> <changed demo>]
#
# With pandelctl and the demo phones it also records a session on the page
# and replays it (session.test.mjs).
set -euo pipefail
sim=$1
work=$2
source "$(dirname "$0")/setup.sh"
cd "$work"
tests=(panel.test.mjs load.test.mjs)
if [ $# -ge 5 ]; then
  tests+=(session.test.mjs)
fi
PANDEL_SIM=$sim PANDELCTL=${3:-} DEMO_PHONE=${4:-} DEMO_PHONE_CHANGED=${5:-} CHROMIUM=$chromium \
  node --test --test-reporter=spec "${tests[@]}"
