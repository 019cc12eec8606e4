#!/usr/bin/env bash
# Longer fuzzing runs: every target for $1 seconds (default 600), keeping what the runs find
# in build/fuzz-corpus/<target>/ so the next run starts from there. Crashing inputs land in
# build/fuzz/crashes; add each to fuzz/corpus/<target>/ with its fix.
set -euo pipefail
cd "$(dirname "$0")/.."
FUZZ_SECONDS=${1:-600} FUZZ_WORK=${FUZZ_WORK:-build/fuzz-corpus} exec bash scripts/test.d/fuzz.sh
