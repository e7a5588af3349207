#!/bin/bash
# Checks the SDK's layering: a source file includes headers of its own layer
# or of lower ones only. Layers, bottom to top:
#   sdk  <  rtmfp  <  http  <  session  <  app
# and the platform module is the only SDK file that calls the socket API.
set -u
root=${1:?usage: check_layers.sh SOURCE_ROOT}
cd "$root" || exit 2
status=0

# folder, then the include prefixes it must not use
rules=(
  "sdk:rtmfp/ http/ session/ app/"
  "rtmfp/src:http/ session/ app/"
  "http:rtmfp/ session/ app/"
  "session:app/"
)
for rule in "${rules[@]}"; do
  dir=${rule%%:*}
  for prefix in ${rule#*:}; do
    hits=$(grep -rn --include='*.h' --include='*.cpp' "^#include \"$prefix" "$dir" || true)
    if [ -n "$hits" ]; then
      echo "$dir/ includes $prefix (a higher layer):"
      echo "$hits"
      status=1
    fi
  done
done

# Socket calls: only sdk/platform.cpp (and http/tls.cpp's transport for
# OpenSSL, which goes through the platform module too).
calls='(^|[^A-Za-z0-9_:.>])(::recv|::send|::recvfrom|::sendto|recvfrom|sendto|accept4|accept|bind|listen)\('
hits=$(grep -rnE --include='*.cpp' "$calls" sdk http session rtmfp/src app | grep -v '^sdk/platform.cpp:' || true)
if [ -n "$hits" ]; then
  echo "socket calls outside sdk/platform.cpp:"
  echo "$hits"
  status=1
fi

# OpenSSL's TLS API: only http/tls.cpp.
hits=$(grep -rnE --include='*.cpp' --include='*.h' '\bSSL_[a-z_]+\(' sdk http session rtmfp/src app | grep -v '^http/tls.cpp:' || true)
if [ -n "$hits" ]; then
  echo "TLS calls outside http/tls.cpp:"
  echo "$hits"
  status=1
fi
[ $status -eq 0 ] && echo "layers ok"
exit $status
