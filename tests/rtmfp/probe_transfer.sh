#!/bin/sh
# Sends 20 MB from one lumora-rtmfp-probe to another running as a sink on
# 127.0.0.1: the sink must report the same count and hash as the sender, the
# sender's last line must give the figures and its exit status must be 0.
# Then more senders to the same sink (new sessions): 1 byte, none, and
# messages of 1000 bytes.
# Usage: probe_transfer.sh PROBE
probe=$1
dir=$(mktemp -d)
. "$(dirname "$0")/probe_listener.sh"
start_listener "$dir/sink.log" 127.0.0.1:0 --sink

# Waits until the sink has printed N "received" lines.
wait_received() {
  i=0
  while [ "$(grep -c '^received ' "$dir/sink.log")" -lt "$1" ]; do
    i=$((i + 1))
    if [ "$i" -gt 100 ]; then echo "sink printed no result line"; grep '^probe:' "$dir/sink.log"; exit 1; fi
    sleep 0.05
  done
}

check() {  # BYTES MESSAGE_BYTES RUN
  if ! "$probe" send "$address" "$peer" --bytes "$1" --message-bytes "$2" --timeout 60 > "$dir/send$3.log" 2>&1; then
    echo "send of $1 bytes failed"; grep '^probe:' "$dir/send$3.log"; exit 1
  fi
  last=$(tail -n 1 "$dir/send$3.log")
  echo "$last"
  echo "$last" | grep -Eq "^sent $1 bytes in [0-9.]+ s, goodput [0-9.]+ Mbit/s, retransmitted [0-9]+ chunks, srtt [0-9.]+ ms$" ||
    { echo "unexpected last line: $last"; exit 1; }
  sent=$(grep '^probe: sent ' "$dir/send$3.log" | cut -d' ' -f6)
  wait_received "$3"
  got=$(grep '^received ' "$dir/sink.log" | sed -n "$3p")
  [ "$got" = "received $1 bytes sha256 $sent" ] || { echo "sink: $got, sender's hash $sent"; exit 1; }
}

check 20000000 16384 1
check 1 16384 2
check 0 16384 3
check 100000 1000 4

# No sink answers for another peer id: a failing exit status within the time-out.
other=$(echo "$peer" | tr '0-9a-f' '1-9a-f0')
if "$probe" send "$address" "$other" --bytes 1000 --timeout 1 > "$dir/wrong.log" 2>&1; then
  echo "send to a foreign peer id reported success"; exit 1
fi
grep -q '^probe: failed: timed out' "$dir/wrong.log" || { echo "missing failure line"; tail -n 3 "$dir/wrong.log"; exit 1; }

kill "$pid"
wait "$pid"
status=$?
[ "$status" -eq 0 ] || { echo "sink exit status $status"; exit 1; }
grep -q '^probe: cpu user ' "$dir/sink.log" || { echo "sink printed no resource line"; exit 1; }
echo "probe transfer ok"
