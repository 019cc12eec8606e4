#!/usr/bin/env bash
# ThreadSanitizer over the tests where threads meet: the store, the event stream and the
# console handlers, the HTTP server under concurrent clients, and the whole binary under the
# process tests of the proxy (concurrent load and faults included), console and transparent
# listener. Builds only those.
#   TSAN_BUILD  build folder (default build/tsan)
set -uo pipefail
cd "$(dirname "$0")/../.."

build=${TSAN_BUILD:-build/tsan}
[[ $build = /* ]] || build="$PWD/$build"
cmake --preset tsan -B "$build" >/dev/null || exit 1
cmake --build "$build" --target test_storage test_web test_http harrowbay -j 2 || exit 1

# Threads started by the tests outlive a failed expectation only as long as the process.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
status=0
for t in test_storage test_web test_http; do
  if "$build/tests/$t" --gtest_brief=1 >"$build/$t.log" 2>&1; then
    echo "ok    $t"
  else
    echo "FAIL  $t"
    grep -B 2 -A 40 -m 1 -E "WARNING: ThreadSanitizer|FAILED|Failure" "$build/$t.log" | head -80
    status=1
  fi
done
# The binary writes its reports to files, since the process tests read its output.
# Debian's interpreter where there is one, as ctest uses: the gRPC tests need its packages.
python=/usr/bin/python3
[ -x "$python" ] || python=python3
reports="$build/proxy-tsan"
rm -f "$reports".*
for t in test_load test_faults test_proxy test_console test_transparent test_http2_tunnel test_grpc; do
  if (cd tests/integration && HARROWBAY_BIN="$build/harrowbay" TSAN_OPTIONS="$TSAN_OPTIONS log_path=$reports" \
      PYTHONDONTWRITEBYTECODE=1 "$python" -m unittest "$t" >"$build/$t.log" 2>&1) && ! ls "$reports".* >/dev/null 2>&1; then
    echo "ok    $t (harrowbay)"
  else
    echo "FAIL  $t (harrowbay)"
    tail -30 "$build/$t.log"
    cat "$reports".* 2>/dev/null | head -80
    status=1
  fi
done
[ $status -eq 0 ] && echo "tsan: no data races in the store, event stream, server and proxy tests"
exit $status
