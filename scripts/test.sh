#!/usr/bin/env bash
# Installs what Velto needs, builds it and runs every test suite: the native
# unit and integration tests (CTest), the front end's tests and the
# end-to-end tests in the real window under Xvfb.
# Each step runs under an overall time limit and prints how long it took; a
# suite's own per-test limit names the test that hung.
set -euo pipefail
cd "$(dirname "$0")/.."

# Runs one step under `timeout`; a failed step is remembered, the others still run.
status=0
step() {
  local name=$1 limit=$2
  shift 2
  local start=$SECONDS rc=0
  echo "== $name"
  timeout --kill-after=30s "$limit" "$@" || rc=$?
  if [ "$rc" -eq 124 ]; then
    echo "== $name stopped after $limit" >&2
  fi
  echo "== $name: $([ "$rc" -eq 0 ] && echo passed || echo "failed ($rc)") in $((SECONDS - start)) s"
  [ "$rc" -eq 0 ] || status=1
  return 0
}

step set-up 20m bash scripts/setup.sh
[ "$status" -eq 0 ] || exit 1
step build 30m bash scripts/build.sh
[ "$status" -eq 0 ] || exit 1

step ctest 15m ctest --test-dir build --output-on-failure --timeout 300 -j "$(nproc)"
step vitest 15m bash -c 'cd ui && npx vitest run'
step e2e 45m tests/e2e/run.sh
exit $status
