#!/bin/bash
# The layer check on the real tree (it passes) and on copies of it with one
# planted fault each (it fails and names the file).
#   check_layers_test.sh SOURCE_ROOT
set -u
root=${1:?usage: check_layers_test.sh SOURCE_ROOT}
check=$root/cmake/check_layers.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0

if ! out=$(bash "$check" "$root"); then
  echo "the tree itself fails the check:"
  echo "$out"
  status=1
fi

# file | line planted at its top | what the check must name
cases=(
  'http/url.cpp|#include "session/play/play_stream.h"|http/url.cpp:1: http/ includes'
  'sdk/log.cpp|#  include   "app/sdk_context.h"|sdk/log.cpp:1: sdk/ includes'
  'http/url.cpp|#include "../session/source/chunk.h"|http/url.cpp:1: relative include'
  'http/url.cpp|#include "./url.h"|http/url.cpp:1: relative include'
  'session/source/chunk.cpp|#include "session/play/play_stream.h"|session/source/ includes'
  'session/cdn/orvo_source.cpp|#include "session/p2p/peer_list.h"|session/cdn/ includes'
  'session/stats/reports.cpp|#include <lumora/lumora_c.h>|session/stats/ includes "lumora/lumora_c.h"'
  'session/p2p/p2p_session.cpp|#include "rtmfp/src/session_impl.h"|session/p2p/ includes "rtmfp/src/session_impl.h"'
  'netconn/amf.cpp|#include "rtmfp/src/protocol.h"|netconn/ includes'
  'rtmfp/src/bbr.cpp|#include "netconn/amf.h"|rtmfp/ includes'
  'raptorq/octets.cpp|#include "sdk/log.h"|raptorq/ includes'
  'session/source/chunk.cpp|#include "chunk.h"|does not name its folder'
  'http/url.cpp|#include LUMORA_HEADER|an include the check cannot read'
  'session/play/player_writer.cpp|#include "lumora_settings_defaults.h"|generated for sdk/ only'
  'session/stray.h|// a file outside the rooms|session/stray.h: every file of session/ belongs to a room'
  'http/url.cpp|static int x = ::recvfrom(0, 0, 0, 0, 0, 0);|socket calls outside sdk/platform.cpp'
  'session/p2p/peer_list.cpp|static int y = SSL_read(0, 0, 0);|TLS calls outside http/tls.cpp'
  'http/url.cpp|#include "http/http_request.h"|include circles between modules'
  'session/stats/traffic_stats.cpp|#include "session/stats/reports.h"|include circles between modules'
)
for c in "${cases[@]}"; do
  IFS='|' read -r file planted expect <<<"$c"
  rm -rf "$work/tree"
  mkdir -p "$work/tree"
  cp -r "$root/sdk" "$root/raptorq" "$root/rtmfp" "$root/netconn" "$root/http" "$root/session" "$root/app" \
    "$root/include" "$work/tree/"
  target=$work/tree/$file
  if [ -f "$target" ]; then
    { echo "$planted"; cat "$target"; } >"$target.new" && mv "$target.new" "$target"
  else
    echo "$planted" >"$target"
  fi
  if out=$(bash "$check" "$work/tree"); then
    echo "planted in $file, not caught: $planted"
    status=1
  elif ! grep -qF -- "$expect" <<<"$out"; then
    echo "planted in $file: expected \"$expect\" in:"
    echo "$out"
    status=1
  fi
done
[ $status -eq 0 ] && echo "${#cases[@]} planted faults caught"
exit $status
