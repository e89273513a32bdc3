#!/usr/bin/env bash
# Node for the browser tests, then playwright-core exactly as package-lock.json
# pins it. Debian's npm package conflicts with a Node installed from
# elsewhere (nodesource ships its own npm), so apt installs nodejs and npm
# only when the commands are missing.
set -euo pipefail
cd "$(dirname "$0")/../.."
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq nodejs npm
fi
# playwright-core never downloads a browser; the tests use /usr/bin/chromium.
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
