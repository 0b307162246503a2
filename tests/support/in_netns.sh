#!/usr/bin/env bash
# Runs a test program in a fresh network namespace with loopback up, so tests that bind
# the program's fixed ports can run side by side, then through run_test.sh (skips made
# visible). Without the right to make one (not root, no unshare) the test is skipped with
# that reason: in the shared namespace the fixed ports would collide under ctest -j.
here=$(cd "$(dirname "$0")" && pwd)
if [ "${QUORBEL_IN_NETNS:-}" != 1 ]; then
  if command -v unshare >/dev/null 2>&1 && unshare --net true 2>/dev/null; then
    exec unshare --net -- env QUORBEL_IN_NETNS=1 "$0" "$@"
  fi
  reason="cannot create a network namespace (needs root and unshare from util-linux)"
  if [ "${CI:-}" = true ]; then
    echo "QUORBEL-SKIP-FAILS: under CI=true a skipped test fails the run. Skipped:"
    echo "  $(basename "$1"): $reason"
    exit 1
  fi
  echo "QUORBEL-SKIPPED:"
  echo "  $(basename "$1"): $reason"
  exit 0
fi
ip link set lo up 2>/dev/null || { echo "in_netns: cannot bring loopback up in the namespace"; exit 1; }
exec "$here/run_test.sh" "$@"
