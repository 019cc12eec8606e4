#!/usr/bin/env bash
# ESLint and Prettier over the console and the browser tests; any finding fails.
set -euo pipefail
cd "$(dirname "$0")/../.."
status=0
for app in console e2e; do
  echo "lint: $app"
  (cd $app && npm run lint --silent) || status=1
done
exit $status
