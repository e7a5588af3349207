#!/usr/bin/env bash
# Real players' view of a P2P play: mpv and GStreamer, one after the other,
# each on a play of its own in the P2P lab with four healthy peers
# (bench_p2p --real-player, which makes its own network namespace). Each
# plays until SECONDS after its play switched to multi; counted from 1 s
# before the switch:
#   mpv        the "Enter buffering" lines of its log (-v), its cache
#              running dry;
#   GStreamer  the waits over 200 ms between two buffers reaching
#              fakesink (sync=true), from the arrival of its lines.
# A measurement, not a test: it prints the counts and exits 0 when both
# players ran (1 otherwise, 2 when it cannot run). Needs root.
#
#   bench/bench_real_players.sh BUILD [SECONDS]     (default 60)
# BUILD is a build tree with bench_p2p and lumora-lab; LOGS=DIR keeps each
# run's output there.
set -euo pipefail

build=${1:?usage: bench_real_players.sh BUILD [SECONDS]}
seconds=${2:-60}
bench=$build/bench/bench_p2p

[ -x "$bench" ] || { echo "missing $bench: ninja -C $build bench_p2p lumora-lab" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "needs root (network namespaces)" >&2; exit 2; }
for c in mpv gst-launch-1.0 gst-inspect-1.0 ffmpeg ip; do
  command -v "$c" > /dev/null || { echo "missing $c: run scripts/setup" >&2; exit 2; }
done
for e in souphttpsrc flvdemux h264parse avdec_h264 fakesink; do
  gst-inspect-1.0 "$e" > /dev/null 2>&1 || { echo "missing the GStreamer element $e: run scripts/setup" >&2; exit 2; }
done

work=$(mktemp -d)
trap 'if [ -n "${LOGS:-}" ]; then mkdir -p "$LOGS" && cp "$work"/*.txt "$LOGS"/; fi; rm -rf "$work"' EXIT

rc=0
for player in mpv gst; do
  echo "== $player"
  if ! "$bench" --real-player "$player" --real-seconds "$seconds" | tee "$work/$player.txt"; then
    echo "$player: the run failed" >&2
    rc=1
  fi
done

echo
echo "| player | stalls in multi ($seconds s after the switch) |"
echo "|---|---|"
for player in mpv gst; do
  line=$(sed -n "s/^result $player: //p" "$work/$player.txt")
  echo "| $player | ${line:-no result} |"
done
exit $rc
