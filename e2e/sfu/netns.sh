#!/usr/bin/env bash
# Runs a command in a network namespace of its own that has only loopback, and removes the
# namespace afterwards (a namespace of an earlier run that was killed goes at the next start).
# The sidecar's viewer instance then gathers on 127.0.0.1 alone, so a test's traffic never leaves
# loopback. Exit code 77 (skipped) without root or `ip`.
set -uo pipefail
if [ "$(id -u)" != 0 ] || ! command -v ip >/dev/null; then
  echo "skipped: network namespaces need root and iproute2"
  exit 77
fi
for old in $(ip netns list 2>/dev/null | awk '/^tvsfu-[0-9]+/ {print $1}'); do
  pid=${old#tvsfu-}
  kill -0 "$pid" 2>/dev/null || ip netns del "$old" 2>/dev/null || true
done
ns="tvsfu-$$"
ip netns add "$ns" || exit 1
trap 'ip netns del "$ns" 2>/dev/null || true' EXIT
trap 'exit 143' TERM INT
ip -n "$ns" link set lo up || exit 1
ip netns exec "$ns" "$@"
