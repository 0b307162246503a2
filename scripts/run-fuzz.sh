#!/usr/bin/env bash
# Runs every fuzz target in the fuzz build for a bounded time, starting from its seed
# corpus in fuzz/corpus/<target>/ when there is one. Fails when a target finds a crash,
# and when there is no target to run.
set -euo pipefail
build=${1:-build-fuzz}
seconds=${2:-30}
here=$(cd "$(dirname "$0")/.." && pwd)
shopt -s nullglob
targets=("$build"/fuzz/*_fuzz)
# No target at all means the fuzz build failed or was never made: that is a failure, not
# a pass with nothing to run.
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no fuzz targets in $build/fuzz (build them with make fuzz-build)" >&2
  exit 1
fi
passed=0
failed=0
for t in "${targets[@]}"; do
  name=$(basename "$t")
  work=$(mktemp -d)
  corpus=()
  [ -d "$here/fuzz/corpus/$name" ] && corpus=("$here/fuzz/corpus/$name")
  if "$t" -max_total_time="$seconds" -print_final_stats=0 -artifact_prefix="$work/" "$work" "${corpus[@]}" \
      >"$work/log" 2>&1; then
    echo "fuzz: $name ran ${seconds}s, no crash"
    passed=$((passed + 1))
  else
    echo "fuzz: $name FAILED"
    tail -40 "$work/log"
    failed=$((failed + 1))
  fi
done
echo "fuzz: ${passed} passed, ${failed} failed"
[ "$failed" -eq 0 ]
