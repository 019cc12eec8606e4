#!/usr/bin/env bash
# The Windows build: cross-compiles the third-party libraries (cached outside the checkout),
# harrowbay.exe, its tests and the release zip with MinGW-w64, then runs the tests under Wine.
# Skipped (status 0) where the cross compiler or Wine is not installed.
set -uo pipefail
cd "$(dirname "$0")/../.."

wine=/usr/lib/wine/wine64
if ! command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1 || [ ! -x "$wine" ]; then
  echo "windows: MinGW-w64 or wine64 not installed, skipped"
  exit 0
fi

HARROWBAY_MINGW_PREFIX=$(scripts/windows/build-deps.sh) || { echo "windows: third-party build failed"; exit 1; }
export HARROWBAY_MINGW_PREFIX
# A build configured against an earlier set of libraries caches paths that are gone.
cached=$(sed -n 's/^HARROWBAY_MINGW_PREFIX:[A-Z]*=//p' build/mingw/CMakeCache.txt 2>/dev/null)
fresh=()
[ -n "$cached" ] && [ "$cached" != "$HARROWBAY_MINGW_PREFIX" ] && fresh=(--fresh)
cmake --preset windows "${fresh[@]}" >/dev/null || exit 1
cmake --build --preset windows -j 2 || exit 1
cmake --build --preset windows -j 2 --target package >/dev/null || { echo "windows: release zip failed"; exit 1; }

# A prefix of the build's own; its wineserver stays up for the whole run, started with no pipe of
# ctest's, else Wine's service processes keep ctest waiting for their output.
export WINEPREFIX=$PWD/build/mingw/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wineserver=/usr/lib/wine/wineserver
"$wineserver" -p </dev/null >/dev/null 2>&1
trap '"$wineserver" -k </dev/null >/dev/null 2>&1' EXIT
"$wine" wineboot --init </dev/null >/dev/null 2>&1 || { echo "windows: wineboot failed"; exit 1; }

# A test whose Wine process failed to start or hung on its way out after passing (seen on a loaded
# machine) runs once more; a test that fails in its own code fails both times.
ctest --preset windows --repeat until-pass:2
