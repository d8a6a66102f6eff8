# Sourced by run.sh and screenshots.sh: checks for node, npm and Debian's
# Chromium, and installs the pinned playwright-core into the directory $work
# (npm ci again only when the lock has changed). Sets $chromium.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
chromium=${CHROMIUM:-$(command -v chromium || true)}
for tool in node npm; do
  command -v "$tool" >/dev/null || { echo "browser: $tool is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
[ -n "$chromium" ] || { echo "browser: chromium is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }

mkdir -p "$work"
cp "$here/package.json" "$here/package-lock.json" "$here"/*.mjs "$work/"
if ! cmp -s "$work/package-lock.json" "$work/node_modules/.installed-lock" 2>/dev/null; then
  (cd "$work" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
  cp "$work/package-lock.json" "$work/node_modules/.installed-lock"
fi
