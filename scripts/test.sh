#!/usr/bin/env bash
# Builds and runs every test. The suites run in two lanes side by side, so that one lane's
# compiling fills the time the other spends waiting on processes, browsers and Wine; each
# suite's output is printed whole when it ends.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --tests || exit 1
scripts/build-console.sh || exit 1

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

release() {
  cmake --preset release -DHARROWBAY_TESTS=ON -DHARROWBAY_BENCH=ON >/dev/null &&
    cmake --build --preset release && ctest --preset release
}
asan() {
  cmake --preset asan >/dev/null && cmake --build --preset asan && ctest --preset asan
}

# Runs one suite, keeping its output in a log and its outcome in a file of its own.
suite() {
  local name=$1
  shift
  local started=$SECONDS
  "$@" >"$logs/$name.log" 2>&1
  local rc=$?
  {
    echo "== $name ($((SECONDS - started)) s)"
    cat "$logs/$name.log"
  } >"$logs/$name.out"
  echo $rc >"$logs/$name.rc"
  cat "$logs/$name.out"
}

# The first lane needs the release binary for its browser and ThreadSanitizer runs; the second
# starts with the Windows third-party build, the longest compile that depends on nothing here.
(
  suite release release
  suite e2e bash scripts/test.d/e2e.sh
  suite tsan bash scripts/test.d/tsan.sh
  suite console bash scripts/test.d/console.sh
  suite lint bash scripts/test.d/lint.sh
  suite format bash scripts/test.d/format.sh
) &
(
  suite windows bash scripts/test.d/windows.sh
  suite asan asan
  suite fuzz bash scripts/test.d/fuzz.sh
  suite mingw-syntax bash scripts/test.d/mingw-syntax.sh
) &
wait

passed=0
failed=0
for rc in "$logs"/*.rc; do
  name=$(basename "$rc" .rc)
  if [ "$(cat "$rc")" = 0 ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "failed suite: $name"
  fi
done
echo "suites: $passed passed, $failed failed"
[ $failed -eq 0 ]
