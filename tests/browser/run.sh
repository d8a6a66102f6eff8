#!/usr/bin/env bash
# The browser test of the simulator's page: Playwright (npm playwright-core,
# pinned in package-lock.json) drives Debian's headless Chromium; no browser
# is downloaded. The npm packages go into WORK, not the source tree.
#
#   tests/browser/run.sh <pandel-sim> <work directory>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
sim=$1
work=$2
chromium=${CHROMIUM:-$(command -v chromium || true)}

for tool in node npm; do
  command -v "$tool" >/dev/null || { echo "browser test: $tool is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
[ -n "$chromium" ] || { echo "browser test: chromium is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }

mkdir -p "$work"
cp "$here/package.json" "$here/package-lock.json" "$here/panel.test.mjs" "$work/"
cd "$work"
# npm ci again only when the lock has changed since the last install.
if ! cmp -s package-lock.json node_modules/.installed-lock 2>/dev/null; then
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
  cp package-lock.json node_modules/.installed-lock
fi
PANDEL_SIM=$sim CHROMIUM=$chromium node --test --test-reporter=spec panel.test.mjs
