#!/usr/bin/env bash
# Installs the browser tests' one package (pinned in package.json) and its
# npm cache into the folder given (the build folder), once: later runs find
# it there; the test scripts are copied beside it on every run. Node.js and
# npm come from Debian when the machine has none; the browser is Debian's
# chromium.
set -euo pipefail
dir=${1:?usage: setup.sh DIR}
here=$(cd "$(dirname "$0")" && pwd)
want=$(sed -n 's/.*"playwright-core": "\(.*\)".*/\1/p' "$here/package.json")
have=$(sed -n 's/.*"version": "\(.*\)".*/\1/p' "$dir/node_modules/playwright-core/package.json" 2>/dev/null | head -1 || true)
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  [ "$(id -u)" -eq 0 ] || { echo "setup.sh: node and npm missing (run as root to install)" >&2; exit 1; }
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends nodejs npm
fi
command -v chromium >/dev/null || { echo "setup.sh: chromium missing (scripts/deps installs it)" >&2; exit 1; }
if [ "$have" != "$want" ]; then
  mkdir -p "$dir"
  cp "$here/package.json" "$dir/package.json"
  # No browser download: playwright-core drives the system's chromium.
  (cd "$dir" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm install --cache "$dir/npm-cache" --no-audit --no-fund --no-package-lock --loglevel=error)
fi
cp "$here"/*.mjs "$dir/"
echo "playwright-core $want in $dir"
