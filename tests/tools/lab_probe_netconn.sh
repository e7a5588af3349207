#!/bin/sh
# lumora-rtmfp-probe connect --netconn against the lab's RTMFP services: it
# must reach the ready state (exit 0) with the rendezvous server and with a
# serving peer (addressed by its peer id). Registers, so it runs in a
# network namespace of its own (tests/netns_run.sh).
# Usage: lab_probe_netconn.sh LAB PROBE
lab=$1
probe=$2
dir=$(mktemp -d)
pids=""
trap 'for p in $pids; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done; rm -rf "$dir"' EXIT

# serve LOG SERVICE ARGS...: starts a lab service, waits for its listening
# line; then $address is its IP:PORT.
serve() {
  log=$1
  shift
  "$lab" "$@" > "$log" 2>&1 &
  pids="$pids $!"
  i=0
  while ! grep -q ' listening on ' "$log" 2>/dev/null; do
    i=$((i + 1))
    if [ "$i" -gt 100 ]; then echo "$2 did not start"; cat "$log"; exit 1; fi
    sleep 0.05
  done
  address=$(grep ' listening on ' "$log" | head -n 1 | sed 's/.* listening on //')
}

serve "$dir/rendezvous.log" rendezvous --listen 127.0.0.5:0
if ! "$probe" connect --netconn "$address" "rtmfp://$address/app" > "$dir/probe1.log" 2>&1; then
  echo "probe against the rendezvous server failed"; grep '^probe:' "$dir/probe1.log"; cat "$dir/rendezvous.log"; exit 1
fi
grep -q '\[rendezvous\] registered ' "$dir/rendezvous.log" || { echo "no registration"; cat "$dir/rendezvous.log"; exit 1; }

# No edge behind this peer: the NetConnection dialogue does not need one.
serve "$dir/peer.log" peer --listen 127.0.0.5:0 --edge 127.0.0.2:3105
peer=$(sed -n 's/^peer id //p' "$dir/peer.log")
if ! echo "$peer" | grep -Eq '^[0-9a-f]{64}$'; then echo "no peer id line"; cat "$dir/peer.log"; exit 1; fi
if ! "$probe" connect --netconn "$address" "$peer" > "$dir/probe2.log" 2>&1; then
  echo "probe against the peer failed"; grep '^probe:' "$dir/probe2.log"; cat "$dir/peer.log"; exit 1
fi
grep -q "\[peer\] play 'samples' from .*: playing" "$dir/peer.log" || { echo "no play"; cat "$dir/peer.log"; exit 1; }
echo "probe --netconn ok against the rendezvous server and the peer"
