#!/usr/bin/env bash
# Builds the browser console into console/dist, which the C++ build embeds in the executable.
# Skipped when dist is newer than every source file of the console.
set -euo pipefail
cd "$(dirname "$0")/../console"
if [ -f dist/index.html ] && [ -z "$(find src index.html vite.config.js package-lock.json -newer dist/index.html -print -quit)" ]; then
  exit 0
fi
npm run build --silent
