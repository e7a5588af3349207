#!/usr/bin/env bash
# Transfer benchmarks of the RTMFP stack: lumora-rtmfp-probe's send against
# its listen --sink, beside a TCP baseline (bench_tcp_transfer, the same
# bytes in the same message size), in network namespaces made here:
#   a. lossless loopback: goodput, CPU seconds per GB of each side;
#   b. random loss of 1, 5 and 10 % of the datagrams, each way (nftables);
#   c. a 20 Mbit/s bottleneck with 40 ms round trip between two namespaces
#      (vde_switch + wirefilter between two tap devices): goodput after
#      start-up against the link rate, and the queueing delay under load;
#   d. the largest resident set (VmHWM) of each side during part a.
# A measurement, not a test: it prints a table and exits 0 when every
# transfer was confirmed by its sink (1 otherwise, 2 when it cannot run).
# Needs root and scripts/setup's packages. Everything it makes (namespaces,
# taps, vde processes, the temporary folder) goes at the end, also on
# failure; it ends only the processes it started, by their pids.
#
#   bench/bench_rtmfp_transfer.sh BUILD
# BUILD is a build tree with lumora-rtmfp-probe and bench_tcp_transfer.
# Environment: BYTES (100000000) for parts a, b, d; BOTTLENECK_BYTES
# (40000000) for part c; PARTS ("a b c"); LOSSES ("1 5 10"); LOGS=DIR keeps
# every program's output there.
set -euo pipefail

build=${1:?usage: bench_rtmfp_transfer.sh BUILD}
probe=$build/tools/rtmfp_probe/lumora-rtmfp-probe
tcp=$build/bench/bench_tcp_transfer
bytes=${BYTES:-100000000}
bottleneck_bytes=${BOTTLENECK_BYTES:-40000000}
parts=${PARTS:-a b c}
losses=${LOSSES:-1 5 10}
message_bytes=16384
link_bytes_per_s=2500000  # 20 Mbit/s, counted by wirefilter in frame bytes
one_way_ms=20
link_queue_bytes=200000   # 80 ms of the link: 2 round trips
run_timeout=300           # seconds, each transfer

for f in "$probe" "$tcp"; do
  [ -x "$f" ] || { echo "missing $f: ninja -C $build lumora-rtmfp-probe bench_tcp_transfer" >&2; exit 2; }
done
[ "$(id -u)" -eq 0 ] || { echo "needs root (network namespaces)" >&2; exit 2; }
for c in ip nft vde_switch wirefilter ping; do
  command -v "$c" > /dev/null || { echo "missing $c: run scripts/setup" >&2; exit 2; }
done

tag=lrt$$
ns_loss=${tag}l
ns_a=${tag}a
ns_b=${tag}b
work=$(mktemp -d)
pids=()
namespaces=()

cleanup() {
  set +e
  for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null; done
  for f in "$work"/*.pid; do [ -f "$f" ] && kill "$(cat "$f")" 2> /dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2> /dev/null; done
  sleep 0.2
  for ns in "${namespaces[@]}"; do ip netns del "$ns" 2> /dev/null; done
  if [ -n "${LOGS:-}" ]; then mkdir -p "$LOGS" && cp "$work"/*.log "$LOGS"/ 2> /dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

new_ns() {
  ip netns add "$1"
  namespaces+=("$1")
}

# A program's pid goes into pids while it runs and leaves when it is waited for.
forget() {
  local keep=() p
  for p in "${pids[@]}"; do [ "$p" != "$1" ] && keep+=("$p"); done
  pids=("${keep[@]}")
}

# Runs a command in the background and waits for it, so that a signal to
# this script ends it at once (bash holds a trap until a foreground command
# returns); its exit status.
waited() {
  local pid rc=0
  "$@" &
  pid=$!
  pids+=("$pid")
  wait "$pid" || rc=$?
  forget "$pid"
  return "$rc"
}

wait_for_line() {  # FILE REGEX
  local i=0
  until grep -q "$2" "$1" 2> /dev/null; do
    i=$((i + 1))
    [ "$i" -le 200 ] || { echo "no '$2' in $1:" >&2; tail -n 5 "$1" >&2; return 1; }
    sleep 0.05
  done
}

# CPU seconds (user + sys) of a "cpu user U s sys S s, vmhwm K kB" line, and K.
cpu_of() { grep -E '^(probe|tcp): cpu user' "$1" | tail -n 1 | awk '{print $4 + $7}'; }
hwm_of() { grep -E '^(probe|tcp): cpu user' "$1" | tail -n 1 | awk '{print $10}'; }
per_gb() { awk -v s="$1" -v b="$2" 'BEGIN { printf "%.2f", s / (b / 1e9) }'; }
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else printf "%.1f", (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
mean() { awk '{ s += $1 } END { if (NR == 0) print "-"; else printf "%.1f", s / NR }'; }
p90() { sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else { i = int(0.9 * NR + 0.999); printf "%.1f", v[i] } }'; }

rows=()
failures=0

# run KIND NAME SINK_NS SEND_NS SINK_ADDR BYTES [PROBE SEND OPTIONS...]
# One transfer; sets the globals goodput, seconds, retrans, srtt, send_cpu,
# sink_cpu, send_hwm, sink_hwm, confirmed, start_epoch and the log names.
run() {
  local kind=$1 name=$2 sink_ns=$3 send_ns=$4 sink_addr=$5 n=$6
  shift 6
  sink_log=$work/$name.sink.log
  send_log=$work/$name.send.log
  local sink_pid address peer last
  if [ "$kind" = rtmfp ]; then
    ip netns exec "$sink_ns" "$probe" listen "$sink_addr" --sink > "$sink_log" 2>&1 &
  else
    ip netns exec "$sink_ns" "$tcp" sink "$sink_addr" > "$sink_log" 2>&1 &
  fi
  sink_pid=$!
  pids+=("$sink_pid")
  wait_for_line "$sink_log" '^listening on '
  address=$(grep '^listening on ' "$sink_log" | head -n 1 | cut -d' ' -f3)
  start_epoch=$(date +%s.%N)
  confirmed=yes
  if [ "$kind" = rtmfp ]; then
    peer=$(head -n 1 "$sink_log")
    waited ip netns exec "$send_ns" "$probe" send "$address" "$peer" --bytes "$n" \
      --message-bytes "$message_bytes" --timeout "$run_timeout" "$@" > "$send_log" 2>&1 || confirmed=no
    if [ "$confirmed" = yes ]; then wait_for_line "$sink_log" '^received ' || confirmed=no; fi
    kill -TERM "$sink_pid" 2> /dev/null || true
  else
    waited ip netns exec "$send_ns" timeout "$run_timeout" "$tcp" send "$address" --bytes "$n" \
      --message-bytes "$message_bytes" > "$send_log" 2>&1 || confirmed=no
    # A sink that answered exits by itself; one still waiting is ended.
    [ "$confirmed" = yes ] || kill -TERM "$sink_pid" 2> /dev/null || true
  fi
  wait "$sink_pid" || true
  forget "$sink_pid"
  last=$(tail -n 1 "$send_log")
  if [ "$confirmed" = yes ] && echo "$last" | grep -q "^sent $n bytes in "; then
    seconds=$(echo "$last" | awk '{print $5}')
    goodput=$(echo "$last" | awk '{print $8}')
    retrans=$(echo "$last" | sed -n 's/.*retransmitted \([0-9]*\) chunks.*/\1/p')
    srtt=$(echo "$last" | sed -n 's/.*srtt \([0-9.]*\) ms.*/\1/p')
    # The sink's own count and hash against the sender's.
    if [ "$kind" = rtmfp ]; then
      local sent_hash
      sent_hash=$(grep '^probe: sent ' "$send_log" | awk '{print $6}')
      grep -qx "received $n bytes sha256 $sent_hash" "$sink_log" || confirmed=no
    fi
  else
    confirmed=no
    seconds=- goodput=- retrans=- srtt=-
    echo "$name: not confirmed; the sender's last lines:" >&2
    grep -E '^(probe|tcp):' "$send_log" | tail -n 3 >&2 || true
  fi
  [ "$confirmed" = yes ] || failures=$((failures + 1))
  send_cpu=$(cpu_of "$send_log")
  sink_cpu=$(cpu_of "$sink_log")
  send_hwm=$(hwm_of "$send_log")
  sink_hwm=$(hwm_of "$sink_log")
  echo "$name: ${goodput} Mbit/s in ${seconds} s, confirmed: $confirmed" >&2
}

row() {  # PART TRANSPORT CONDITION BYTES
  rows+=("| $1 | $2 | $3 | $4 | $seconds | $goodput | ${retrans:--} | ${srtt:--} | $(per_gb "${send_cpu:-0}" "$4") | $(per_gb "${sink_cpu:-0}" "$4") | ${send_hwm:--} | ${sink_hwm:--} | $confirmed |")
}

# --- a, b, d: one namespace with its loopback up -------------------------
lossless_goodput=
if [[ " $parts " == *" a "* || " $parts " == *" b "* ]]; then
  new_ns "$ns_loss"
  ip netns exec "$ns_loss" ip link set lo up
  ip netns exec "$ns_loss" nft add table inet "$tag"
  ip netns exec "$ns_loss" nft add chain inet "$tag" in '{ type filter hook input priority 0; policy accept; }'
fi

if [[ " $parts " == *" a "* ]]; then
  run rtmfp a-rtmfp "$ns_loss" "$ns_loss" 127.0.0.1:0 "$bytes"
  row a RTMFP "loopback, lossless" "$bytes"
  lossless_goodput=$goodput
  run tcp a-tcp "$ns_loss" "$ns_loss" 127.0.0.1:0 "$bytes"
  row a TCP "loopback, lossless" "$bytes"
fi

if [[ " $parts " == *" b "* ]]; then
  for loss in $losses; do
    # Every datagram passes the input hook once, either way. (A drop on
    # output would not be a loss: the sender's sendto fails with EPERM.)
    ip netns exec "$ns_loss" nft flush chain inet "$tag" in
    ip netns exec "$ns_loss" nft add rule inet "$tag" in meta l4proto udp numgen random mod 100 "<" "$loss" counter drop
    run rtmfp "b-loss$loss" "$ns_loss" "$ns_loss" 127.0.0.1:0 "$bytes"
    row b RTMFP "loopback, $loss % loss each way" "$bytes"
    dropped=$(ip netns exec "$ns_loss" nft list chain inet "$tag" in | sed -n 's/.*packets \([0-9]*\) bytes.*/\1/p')
    echo "b-loss$loss: nftables dropped ${dropped:-?} datagrams" >&2
  done
  ip netns exec "$ns_loss" nft flush chain inet "$tag" in
fi

# --- c: two namespaces joined by a 20 Mbit/s, 2 x 20 ms link -------------
bottleneck=()
if [[ " $parts " == *" c "* ]]; then
  new_ns "$ns_a"
  new_ns "$ns_b"
  # vde_switch makes tap A in namespace a; wirefilter joins the switch to
  # tap B, which it makes in namespace b, and delays and limits both ways.
  ip netns exec "$ns_a" vde_switch --daemon --hub --tap "${tag}A" --sock "$work/switch" \
    --pidfile "$work/switch.pid" < /dev/null > "$work/switch.log" 2>&1
  wait_for_line "$work/switch.pid" '[0-9]'
  ip netns exec "$ns_b" wirefilter --daemon --pidfile "$work/wirefilter.pid" -v "$work/switch:tap://${tag}B" \
    -d "$one_way_ms" -b "$link_bytes_per_s" -c "$link_queue_bytes" < /dev/null > "$work/wirefilter.log" 2>&1
  wait_for_line "$work/wirefilter.pid" '[0-9]'
  i=0
  until ip netns exec "$ns_b" ip link show "${tag}B" > /dev/null 2>&1; do
    i=$((i + 1)); [ "$i" -le 100 ] || { echo "wirefilter made no tap" >&2; exit 2; }; sleep 0.05
  done
  # Loopback-range addresses on the taps; lo stays down, so that 127/8 is
  # not local in these namespaces and the /24 routes through the taps.
  for side in a:A:1 b:B:2; do
    ns=${tag}${side%%:*}; rest=${side#*:}; dev=${tag}${rest%%:*}; host=${rest#*:}
    ip netns exec "$ns" sysctl -qw net.ipv4.conf.all.route_localnet=1 net.ipv4.conf.default.route_localnet=1 \
      "net.ipv4.conf.$dev.route_localnet=1"
    ip netns exec "$ns" ip addr add "127.0.1.$host/24" dev "$dev"
    ip netns exec "$ns" ip link set "$dev" up
  done
  ip netns exec "$ns_a" ping -c 3 -i 0.2 -W 2 127.0.1.2 > /dev/null  # ARP, and a check
  waited ip netns exec "$ns_a" ping -c 20 -i 0.2 127.0.1.2 > "$work/c-idle.ping.log"
  idle_rtt=$(awk -F'time=' '/time=/{ print $2 + 0 }' "$work/c-idle.ping.log" | median)

  for kind in rtmfp tcp; do
    ip netns exec "$ns_a" ping -D -i 0.2 -w $((run_timeout + 10)) 127.0.1.2 > "$work/c-$kind.ping.log" 2>&1 &
    ping_pid=$!
    pids+=("$ping_pid")
    if [ "$kind" = rtmfp ]; then
      run rtmfp c-rtmfp "$ns_b" "$ns_a" 127.0.1.2:0 "$bottleneck_bytes" --progress 0.5
    else
      run tcp c-tcp "$ns_b" "$ns_a" 127.0.1.2:0 "$bottleneck_bytes"
    fi
    kill "$ping_pid" 2> /dev/null || true
    wait "$ping_pid" 2> /dev/null || true
    forget "$ping_pid"
    row c "$(echo "$kind" | tr a-z A-Z)" "20 Mbit/s, 2 x $one_way_ms ms" "$bottleneck_bytes"
    [ "$seconds" = - ] && continue
    # RTMFP after start-up: from the first progress line with a fifth of
    # the bytes acknowledged to the end. TCP: the whole transfer (its sender
    # sees only what its socket took, not what arrived).
    t1=0 a1=0
    if [ "$kind" = rtmfp ]; then
      read -r t1 a1 < <(awk -v n="$bottleneck_bytes" '/^probe: progress/ { if ($9 >= n / 5) { print $3, $9; exit } }' "$send_log") || true
    fi
    steady=$(awk -v n="$bottleneck_bytes" -v a="${a1:-0}" -v s="$seconds" -v t="${t1:-0}" \
      'BEGIN { if (s > t) printf "%.2f", (n - a) * 8 / (s - t) / 1e6; else print "-" }')
    # Ping samples sent in the same window.
    from=$(awk -v e="$start_epoch" -v t="${t1:-0}" 'BEGIN { printf "%.3f", e + t }')
    to=$(awk -v e="$start_epoch" -v s="$seconds" 'BEGIN { printf "%.3f", e + s }')
    awk -v f="$from" -v t="$to" -F'[][]' '/time=/ { ts = $2 + 0; split($3, x, "time="); if (ts >= f && ts <= t) print x[2] + 0 }' \
      "$work/c-$kind.ping.log" > "$work/c-$kind.rtt"
    loaded=$(median < "$work/c-$kind.rtt")
    loaded_mean=$(mean < "$work/c-$kind.rtt")
    loaded90=$(p90 < "$work/c-$kind.rtt")
    added=$(awk -v l="$loaded" -v i="$idle_rtt" 'BEGIN { if (l == "-") print "-"; else printf "%.1f", l - i }')
    added_mean=$(awk -v l="$loaded_mean" -v i="$idle_rtt" 'BEGIN { if (l == "-") print "-"; else printf "%.1f", l - i }')
    # The sender's own smoothed RTT over the same window (RTMFP only).
    srtt_steady=-
    if [ "$kind" = rtmfp ]; then
      srtt_steady=$(awk -v t="${t1:-0}" '/^probe: progress/ { if ($3 >= t) print $15 }' "$send_log" | median)
    fi
    share=$(awk -v g="$steady" -v r="$link_bytes_per_s" 'BEGIN { if (g == "-") print "-"; else printf "%.1f", 100 * g / (r * 8 / 1e6) }')
    bottleneck+=("| $(echo "$kind" | tr a-z A-Z) | $steady | $share | $idle_rtt | $loaded | $loaded_mean | $loaded90 | $added | $added_mean | $srtt_steady | $(wc -l < "$work/c-$kind.rtt") |")
  done
fi

# --- the table ------------------------------------------------------------
echo
echo "| part | transport | condition | bytes | seconds | goodput Mbit/s | retransmitted chunks | sender srtt ms | sender CPU s/GB | sink CPU s/GB | sender VmHWM kB | sink VmHWM kB | confirmed |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|"
printf '%s\n' "${rows[@]}"
if [ -n "$lossless_goodput" ] && [ "$lossless_goodput" != - ]; then
  echo
  echo "Lossless RTMFP goodput $lossless_goodput Mbit/s: $(awk -v g="$lossless_goodput" 'BEGIN { printf "%.1f", 100 * g / 262.144 }') % of the pacing ceiling (65536 bytes per 2 ms, 262.1 Mbit/s)."
fi
if [ ${#bottleneck[@]} -gt 0 ]; then
  echo
  echo "Bottleneck $((link_bytes_per_s * 8 / 1000000)) Mbit/s (wirefilter -b $link_bytes_per_s bytes/s of frames), $one_way_ms ms each way, queue $link_queue_bytes bytes:"
  echo
  echo "| transport | goodput Mbit/s (RTMFP after start-up, TCP whole transfer) | % of link rate | idle RTT ms (ping median) | RTT under load ms: ping median | mean | p90 | added queueing delay ms: median | mean | sender srtt median ms | ping samples |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|"
  printf '%s\n' "${bottleneck[@]}"
fi
[ "$failures" -eq 0 ]
