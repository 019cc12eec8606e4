#!/usr/bin/env bash
# Puts on a fresh Debian 12 machine what building and running Harrowbay need; with --tests,
# also what the tests and benchmarks need. Safe to run again: it installs only what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

lists=(scripts/packages-run.txt)
apps=(console)
if [ "${1:-}" = --tests ]; then
  lists+=(scripts/packages-test.txt)
  apps+=(e2e)
fi

mapfile -t packages < <(cat "${lists[@]}" | sed 's/#.*//' | grep -v '^[[:space:]]*$')
command -v npm >/dev/null || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

for app in "${apps[@]}"; do
  if [ ! -d $app/node_modules ] || [ $app/package-lock.json -nt $app/node_modules/.package-lock.json ]; then
    (cd $app && npm ci --no-audit --no-fund)
  fi
done
