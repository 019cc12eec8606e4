#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (preset "fuzz") and runs each for a bounded time,
# failing on any crash, leak, sanitizer report or time-out. Skipped (status 0) without clang-14.
#   FUZZ_SECONDS  run time per target (default 15)
#   FUZZ_WORK     folder that keeps the inputs found, one subfolder per target (default: a
#                 scratch folder, removed afterwards); crashing inputs land in <build>/crashes
#   FUZZ_JOBS     targets run side by side (default 2)
#   FUZZ_BUILD    build folder (default build/fuzz)
#   FUZZ_TARGETS  targets to run, by name, space-separated (default: every folder in fuzz/corpus)
set -uo pipefail
cd "$(dirname "$0")/../.."

if ! command -v clang++-14 >/dev/null 2>&1; then
  echo "fuzz: clang++-14 not installed, skipped"
  exit 0
fi
seconds=${FUZZ_SECONDS:-15}
jobs=${FUZZ_JOBS:-2}
build=${FUZZ_BUILD:-build/fuzz}
cmake --preset fuzz -B "$build" >/dev/null || exit 1
cmake --build "$build" --target fuzzers -j 2 || exit 1

crashes=$build/crashes
mkdir -p "$crashes"
if [ -n "${FUZZ_WORK:-}" ]; then
  work=$FUZZ_WORK
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi

run_one() {
  local name=$1
  mkdir -p "$work/$name"
  # The first folder takes what the run finds; the seeds in the checkout stay as they are.
  if "$build/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$crashes/$name-" "$work/$name" "fuzz/corpus/$name" >"$work/$name.log" 2>&1; then
    echo "ok    $name ($(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/$name.log" | grep -o '[0-9]*$') runs)"
  else
    echo "FAIL  $name"
    grep -A 30 -m 1 -E '^==[0-9]+==ERROR|runtime error|deadly signal|Timeout|out-of-memory' "$work/$name.log" | head -40
    return 1
  fi
}
export -f run_one
export build crashes work seconds

if [ -n "${FUZZ_TARGETS:-}" ]; then
  read -ra targets <<<"$FUZZ_TARGETS"
else
  mapfile -t targets < <(ls fuzz/corpus)
fi
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one {}'
status=$?
if [ $status -ne 0 ]; then
  echo "fuzz: crashes; inputs in $crashes"
  exit 1
fi
echo "fuzz: ${#targets[@]} targets ran ${seconds}s each without a crash"
