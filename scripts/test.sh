#!/usr/bin/env bash
# Installs what Velto needs, builds it and runs every test suite: the native
# unit and integration tests (CTest), the front end's tests and the
# end-to-end tests in the real window under Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh

status=0
ctest --test-dir build --output-on-failure -j "$(nproc)" || status=1
if [ -f ui/package.json ]; then
  (cd ui && npm test --silent) || status=1
fi
if [ -x tests/e2e/run.sh ]; then
  tests/e2e/run.sh || status=1
fi
exit $status
