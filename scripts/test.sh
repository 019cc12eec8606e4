#!/usr/bin/env bash
# Builds and runs every test: the release build's unit and integration tests,
# then the unit tests again under ASan + UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build-console.sh

status=0
cmake --preset release >/dev/null
cmake --build --preset release
ctest --preset release || status=1

cmake --preset asan >/dev/null
cmake --build --preset asan
ctest --preset asan || status=1

for extra in scripts/test.d/*.sh; do
  [ -e "$extra" ] || continue
  echo "== $extra"
  bash "$extra" || status=1
done
exit $status
