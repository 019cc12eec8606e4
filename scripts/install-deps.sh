#!/usr/bin/env bash
# Puts everything the build, the tests and the benchmarks need on a fresh Debian 12 machine.
# Safe to run again: it installs only what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config git python3 curl openssl ca-certificates
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libcurl4-openssl-dev zlib1g-dev libfmt-dev nlohmann-json3-dev
  libjpeg62-turbo-dev libpng-dev libgif-dev libwebp-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  nginx-light wrk
  libnetfilter-queue1 iptables
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix
)
[ -f scripts/extra-packages.txt ] && mapfile -t -O "${#packages[@]}" packages < <(grep -v '^#' scripts/extra-packages.txt | grep .)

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

for app in console e2e; do
  if [ -f $app/package-lock.json ] && command -v npm >/dev/null; then
    if [ ! -d $app/node_modules ] || [ $app/package-lock.json -nt $app/node_modules/.package-lock.json ]; then
      (cd $app && npm ci --no-audit --no-fund)
    fi
  fi
done
