#!/usr/bin/env bash
# The console's own unit tests (logic without a DOM).
set -euo pipefail
cd "$(dirname "$0")/../../console"
npm test --silent
