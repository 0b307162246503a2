#!/usr/bin/env bash
# Runs a command in a fresh network namespace with loopback up, so tests that bind the
# program's fixed ports can run side by side. Without the right to make one (not root,
# no unshare) the command runs in the current namespace.
if [ "${QUORBEL_IN_NETNS:-}" != 1 ] && command -v unshare >/dev/null 2>&1 \
   && unshare --net true 2>/dev/null; then
  exec unshare --net -- env QUORBEL_IN_NETNS=1 "$0" "$@"
fi
if [ "${QUORBEL_IN_NETNS:-}" = 1 ]; then
  ip link set lo up 2>/dev/null || true
fi
exec "$@"
