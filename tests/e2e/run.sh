#!/usr/bin/env bash
# End-to-end tests: the real program in its window under Xvfb (with a small
# window manager, which maximising needs), driven by WebKitWebDriver.
#   tests/e2e/run.sh [node --test arguments]
set -euo pipefail
cd "$(dirname "$0")"
[ -d node_modules ] || npm ci --no-audit --no-fund --loglevel=error
export VELTO_PROGRAM="${VELTO_PROGRAM:-$(cd ../.. && pwd)/build/velto}"
if [ ! -x "$VELTO_PROGRAM" ]; then
  echo "no program at $VELTO_PROGRAM: build first" >&2
  exit 1
fi
exec xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" bash -c '
  openbox >/dev/null 2>&1 &
  wm=$!
  status=0
  node --test --test-concurrency=1 "$@" || status=$?
  kill $wm 2>/dev/null || true
  exit $status' run-e2e "$@"
