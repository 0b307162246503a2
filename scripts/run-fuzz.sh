#!/usr/bin/env bash
# Runs every fuzz target in the fuzz build for a bounded time, starting from its seed
# corpus in fuzz/corpus/<target>/ when there is one. Fails when a target finds a crash,
# and when there is no target to run. Targets run side by side, as many at once as there
# are cores (FUZZ_JOBS overrides), each for the full time: a fuzzer keeps one core busy,
# so running them one after another would leave the others idle.
set -euo pipefail
build=${1:-build-fuzz}
seconds=${2:-30}
jobs=${FUZZ_JOBS:-$(nproc)}
here=$(cd "$(dirname "$0")/.." && pwd)
shopt -s nullglob
targets=("$build"/fuzz/*_fuzz)
# No target at all means the fuzz build failed or was never made: that is a failure, not
# a pass with nothing to run.
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no fuzz targets in $build/fuzz (build them with make fuzz-build)" >&2
  exit 1
fi
results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT

run_one() {
  local t=$1 name work
  name=$(basename "$t")
  work=$(mktemp -d)
  local corpus=()
  [ -d "$here/fuzz/corpus/$name" ] && corpus=("$here/fuzz/corpus/$name")
  if "$t" -max_total_time="$seconds" -print_final_stats=0 -artifact_prefix="$work/" "$work" "${corpus[@]}" \
      >"$work/log" 2>&1; then
    echo "fuzz: $name ran ${seconds}s, no crash" >"$results/$name.out"
    rm -rf "$work"
  else
    { echo "fuzz: $name FAILED (its input is kept in $work)"; tail -40 "$work/log"; } >"$results/$name.out"
    touch "$results/$name.failed"
  fi
}

running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_one "$t" &
  running=$((running + 1))
done
wait || true

passed=0
failed=0
for t in "${targets[@]}"; do
  name=$(basename "$t")
  if [ -f "$results/$name.out" ]; then
    cat "$results/$name.out"
  else
    echo "fuzz: $name FAILED (it left no result)"
    touch "$results/$name.failed"
  fi
  if [ -f "$results/$name.failed" ]; then failed=$((failed + 1)); else passed=$((passed + 1)); fi
done
echo "fuzz: ${passed} passed, ${failed} failed"
[ "$failed" -eq 0 ]
