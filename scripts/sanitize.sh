#!/usr/bin/env bash
# Builds the program, velto-invoke and the unit tests with AddressSanitizer
# and UndefinedBehaviorSanitizer into build-sanitize/ and runs the unit tests.
# Every report of either sanitizer, from a test or from any image worker it
# started, lands in build-sanitize/sanitizer-reports/; the run fails when a
# test fails or a report is there, and prints the reports and the skipped
# tests with their reasons.
#   scripts/sanitize.sh [CTEST-ARGS...]   e.g. -R Workers
# JOBS sets the parallel jobs (4 by default).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build-sanitize
jobs=${JOBS:-4}
reports=$PWD/$dir/sanitizer-reports

cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTO_SANITIZE=ON >/dev/null
rm -rf "$reports"
mkdir -p "$reports"
# The build lists the tests by running them: the same options hold there.
export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:strict_string_checks=1:check_initialization_order=1"
export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1"
export LSAN_OPTIONS="suppressions=$PWD/scripts/sanitize-leaks.supp:print_suppressions=0"
cmake --build "$dir" -j "$jobs" --target velto velto-invoke velto_tests

status=0
ctest --test-dir "$dir" --output-on-failure --timeout 900 -j "$jobs" "$@" | tee "$dir/ctest.log" || status=1
# Each skipped test and the reason it gives.
echo "== skipped:"
awk '/^\[ RUN +\]/ { test = $NF } skip { print "  " test ": " $0; skip = 0 } /: Skipped$/ { skip = 1 }' \
  "$dir/Testing/Temporary/LastTest.log" | sort -u
if compgen -G "$reports/*" >/dev/null; then
  echo "== sanitizer reports:"
  for report in "$reports"/*; do
    echo "-- $report"
    cat "$report"
  done
  status=1
fi
echo "== sanitize: $([ "$status" -eq 0 ] && echo passed || echo failed)"
exit $status
