#!/bin/sh
# Runs lumora-rtmfp-probe as a listener and connects a second probe to it on
# 127.0.0.1: by peer id it must succeed; for an endpoint discriminator that
# is not the listener's it must fail. Usage: probe_loopback.sh PROBE
probe=$1
dir=$(mktemp -d)
"$probe" listen 127.0.0.1:0 > "$dir/listen.log" 2>&1 &
pid=$!
cleanup() { kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; rm -rf "$dir"; }
trap cleanup EXIT
i=0
while ! grep -q '^listening on ' "$dir/listen.log" 2>/dev/null; do
  i=$((i + 1))
  if [ "$i" -gt 100 ]; then echo "listener did not start"; cat "$dir/listen.log"; exit 1; fi
  sleep 0.05
done
peer=$(head -n 1 "$dir/listen.log")
address=$(grep '^listening on ' "$dir/listen.log" | head -n 1 | cut -d' ' -f3)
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
