#!/bin/sh
# Runs lumora-rtmfp-probe as a listener and connects a second probe to it on
# 127.0.0.1: by peer id it must succeed; for an endpoint discriminator that
# is not the listener's it must fail. Usage: probe_loopback.sh PROBE
probe=$1
dir=$(mktemp -d)
. "$(dirname "$0")/probe_listener.sh"
start_listener "$dir/listen.log" 127.0.0.1:0
if ! echo "$peer" | grep -Eq '^[0-9a-f]{64}$'; then echo "first line is not a peer id: $peer"; exit 1; fi

if ! "$probe" connect "$address" "$peer" > "$dir/connect.log" 2>&1; then
  echo "connect by peer id failed"; grep '^probe:' "$dir/connect.log"; exit 1
fi
grep '^probe:' "$dir/connect.log"
for line in 'event 1, session created' 'event 2, session established' 'ping answered' 'probe: ok'; do
  grep -q "$line" "$dir/connect.log" || { echo "missing: $line"; exit 1; }
done

# A URL is not this listener's peer id: no answer, a failing exit status.
if "$probe" connect "$address" "rtmfp://127.0.0.1/app" --timeout 1 > "$dir/wrong.log" 2>&1; then
  echo "connect with a foreign EPD reported success"; exit 1
fi
grep -q 'probe: failed' "$dir/wrong.log" || { echo "missing failure line"; exit 1; }

kill "$pid"
wait "$pid"
status=$?
grep -q 'session .*: event 3, peer closed' "$dir/listen.log" || { echo "listener did not see the close"; exit 1; }
[ "$status" -eq 0 ] || { echo "listener exit status $status"; exit 1; }
echo "probe loopback ok"
