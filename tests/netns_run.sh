#!/bin/sh
# tests/netns_run.sh COMMAND [ARGS...]: runs COMMAND in a network namespace of
# its own with only the loopback interface, up, carrying 127.0.0.1 and the
# further addresses 127.0.0.5 and 127.0.0.6. Anything the command registers
# ("setPeerInfo" lists the host's addresses) then names loopback addresses
# only. The namespace is deleted when the command ends; its status is ours.
set -u
ns="lumora-test-$$-$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')"
if ! ip netns add "$ns"; then
  echo "netns_run: cannot create a network namespace (needs root and iproute2)" >&2
  exit 1
fi
trap 'ip netns del "$ns" 2> /dev/null' EXIT INT TERM
ip netns exec "$ns" ip link set lo up &&
  ip netns exec "$ns" ip addr add 127.0.0.5/8 dev lo &&
  ip netns exec "$ns" ip addr add 127.0.0.6/8 dev lo || exit 1
ip netns exec "$ns" "$@"
