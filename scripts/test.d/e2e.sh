#!/usr/bin/env bash
# Browser tests of the console against build/release/harrowbay, which scripts/test.sh has built.
set -euo pipefail
cd "$(dirname "$0")/../../e2e"
chromium_path=${CHROMIUM_PATH:-/usr/bin/chromium}
if [ ! -x "$chromium_path" ]; then
  echo "e2e: skipped, no Chromium at $chromium_path (scripts/install-deps.sh --tests installs it)"
  exit 0
fi
export HARROWBAY_BIN=${HARROWBAY_BIN:-$PWD/../build/release/harrowbay}
npm test --silent
