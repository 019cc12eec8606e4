#!/usr/bin/env bash
# Builds Harrowbay (release) and starts it; arguments go to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build-console.sh
cmake --preset release -DHARROWBAY_TESTS=OFF -DHARROWBAY_BENCH=OFF >/dev/null
cmake --build --preset release --target harrowbay
exec build/release/harrowbay "$@"
