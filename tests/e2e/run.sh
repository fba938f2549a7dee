#!/usr/bin/env bash
# End-to-end tests: the real program in its window under Xvfb (with a small
# window manager, which maximising needs), driven by WebKitWebDriver.
#   tests/e2e/run.sh [node --test arguments]
# Xvfb picks its own free display (-displayfd), so runs started together never
# share one. Each test has a time limit and the whole run another, so a hang
# names its test and cannot eat CI's time.
set -euo pipefail
cd "$(dirname "$0")"
[ -d node_modules ] || npm ci --no-audit --no-fund --loglevel=error
export VELTO_PROGRAM="${VELTO_PROGRAM:-$(cd ../.. && pwd)/build/velto}"
if [ ! -x "$VELTO_PROGRAM" ]; then
  echo "no program at $VELTO_PROGRAM: build first" >&2
  exit 1
fi
TEST_TIMEOUT_MS="${VELTO_E2E_TEST_TIMEOUT_MS:-240000}"
RUN_TIMEOUT="${VELTO_E2E_RUN_TIMEOUT:-40m}"

work=$(mktemp -d)
xvfb=
wm=
cleanup() {
  [ -n "$wm" ] && kill "$wm" 2>/dev/null || true
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkfifo "$work/display"
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp \
  3>"$work/display" >/dev/null 2>"$work/xvfb.log" &
xvfb=$!
if ! read -r -t 30 number <"$work/display"; then
  echo "Xvfb did not start:" >&2
  cat "$work/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$number"
openbox >/dev/null 2>&1 &
wm=$!

if [ $# -eq 0 ]; then
  set -- ./*.test.js ./*.test.mjs
fi
status=0
timeout --kill-after=30s "$RUN_TIMEOUT" \
  node --test --test-concurrency=1 --test-timeout="$TEST_TIMEOUT_MS" "$@" || status=$?
if [ "$status" -eq 124 ]; then
  echo "end-to-end run stopped after $RUN_TIMEOUT: the test running last above hung" >&2
fi
exit $status
