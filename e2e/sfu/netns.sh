#!/usr/bin/env bash
# Runs a command in a network namespace of its own that has only loopback, and removes the
# namespace afterwards (a namespace of an earlier run that was killed goes at the next start).
# The sidecar's viewer instance then gathers on 127.0.0.1 alone, so a test's traffic never leaves
# loopback. With TV_NETNS_ADDR (an address with its prefix, e.g. 198.18.0.1/24 of the range for
# benchmarks) the namespace also gets an interface (one end of a veth pair, both inside) with that address, for a stack that
# gathers on no loopback address (the reference SFU's viewers). Exit code 77 (skipped) without
# root or `ip`.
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
if [ -n "${TV_NETNS_ADDR:-}" ]; then
  # A veth pair with both ends inside (this kernel has no dummy interfaces).
  ip -n "$ns" link add tv0 type veth peer name tv1 && ip -n "$ns" addr add "$TV_NETNS_ADDR" dev tv0 &&
    ip -n "$ns" link set tv0 up && ip -n "$ns" link set tv1 up || exit 1
fi
ip netns exec "$ns" "$@"
