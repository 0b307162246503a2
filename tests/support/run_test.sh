#!/usr/bin/env bash
# Runs one test program and makes GoogleTest's skips visible to CTest. A program that
# passed but skipped tests prints "QUORBEL-SKIPPED:" with each skipped test and its
# reason, which CTest reads as a skip (SKIP_REGULAR_EXPRESSION); a failing program stays
# a failure whatever it skipped. Under CI=true, where every component is installed, a
# skip fails the run instead, naming the skipped tests and their reasons.
set -u
log=$(mktemp "${TMPDIR:-/tmp}/quorbel-test.XXXXXX")
trap 'rm -f "$log"' EXIT
"$@" 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
[ "$status" -eq 0 ] || exit "$status"
grep -q '^\[  SKIPPED \] [A-Za-z_]' "$log" || exit 0

# Each skipped test with the text GoogleTest printed after "Skipped".
reasons=$(awk '
  /^\[ RUN      \] / { name = $4; reason = ""; taking = 0; skipped = 0; next }
  /: Skipped$/       { taking = 1; skipped = 1; next }
  /^\[  SKIPPED \] / { if (skipped) printf "  %s: %s\n", name, (reason == "" ? "(no reason given)" : reason)
                       skipped = 0; taking = 0; next }
  taking && NF       { reason = reason (reason == "" ? "" : " ") $0 }
' "$log")
[ -n "$reasons" ] || reasons="  (skipped in the test suite's set-up)"
if [ "${CI:-}" = true ]; then
  echo "QUORBEL-SKIP-FAILS: under CI=true a skipped test fails the run (CI installs every component). Skipped:"
  echo "$reasons"
  exit 1
fi
echo "QUORBEL-SKIPPED:"
echo "$reasons"
exit 0
