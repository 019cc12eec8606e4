#!/usr/bin/env bash
# Longer fuzzing runs that build on each other. Each target (every one, or those named after
# the seconds) runs for $1 seconds (default 600) from the committed corpus and what earlier
# runs kept in build/fuzz-corpus/<target>/; then libFuzzer's merge adds to fuzz/corpus/<target>/
# a near-smallest set of inputs that reach the edges the committed corpus does not (set-cover
# merge over edges alone: hit counts would add several times the files for the same code).
# Commit what it adds, so the next run starts there. Runs at low priority, FUZZ_JOBS targets
# at a time (default 2). Crashing inputs land in build/fuzz/crashes; nothing is merged then:
# add each crash to fuzz/corpus/<target>/ with its fix.
#   bench/fuzz-long.sh 180 router static_files
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
shift $(($# > 0 ? 1 : 0))
export FUZZ_SECONDS=$seconds FUZZ_TARGETS="$*"
export FUZZ_WORK=${FUZZ_WORK:-build/fuzz-corpus} FUZZ_BUILD=${FUZZ_BUILD:-build/fuzz}
nice -n 19 bash scripts/test.d/fuzz.sh

targets=("$@")
[ ${#targets[@]} -gt 0 ] || mapfile -t targets < <(ls fuzz/corpus)
for name in "${targets[@]}"; do
  fuzzer=$FUZZ_BUILD/fuzz/fuzz_$name
  [ -x "$fuzzer" ] || continue  # fuzzing skipped (no clang)
  before=$(ls "fuzz/corpus/$name" | wc -l)
  nice -n 19 "$fuzzer" -set_cover_merge=1 -use_counters=0 -timeout=10 -rss_limit_mb=2048 "fuzz/corpus/$name" "$FUZZ_WORK/$name" \
    >"$FUZZ_WORK/$name.merge.log" 2>&1
  echo "merged $name: $(($(ls "fuzz/corpus/$name" | wc -l) - before)) new inputs"
done
