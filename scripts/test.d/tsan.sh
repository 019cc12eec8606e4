#!/usr/bin/env bash
# ThreadSanitizer over the tests where threads meet: the store, the event stream and the
# console handlers, and the HTTP server under concurrent clients. Builds only those tests.
#   TSAN_BUILD  build folder (default build/tsan)
set -uo pipefail
cd "$(dirname "$0")/../.."

build=${TSAN_BUILD:-build/tsan}
cmake --preset tsan -B "$build" >/dev/null || exit 1
cmake --build "$build" --target test_storage test_web test_net -j 2 || exit 1

# Threads started by the tests outlive a failed expectation only as long as the process.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
status=0
for t in test_storage test_web test_net; do
  if "$build/tests/$t" --gtest_brief=1 >"$build/$t.log" 2>&1; then
    echo "ok    $t"
  else
    echo "FAIL  $t"
    grep -B 2 -A 40 -m 1 -E "WARNING: ThreadSanitizer|FAILED|Failure" "$build/$t.log" | head -80
    status=1
  fi
done
[ $status -eq 0 ] && echo "tsan: no data races in the store, event stream and server tests"
exit $status
