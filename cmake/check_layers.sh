#!/bin/bash
# The SDK's layering, checked on a source tree (the build runs it before it
# compiles a layer; tests/layers runs it on planted faults):
#
#   sdk, raptorq  <  rtmfp  <  netconn      sdk  <  http
#   session: source < stats < cdn, p2p < play     (its rooms)
#   app: on top; the public headers of include/ are its face.
#
# A file may include only what its unit may use (the table below). Every
# include names its folder from the tree's root ("session/play/x.h"): one
# without a folder, a relative one ("../x.h", "./x.h") or one made by a
# macro is refused, and so is every file of session/ outside a room.
# rtmfp/src/ is the stack's inside: only rtmfp itself includes it. No two
# modules (a header with its source file) include each other, however
# roundabout. The operating system's sockets are called only from
# sdk/platform.cpp and OpenSSL's TLS only from http/tls.cpp.
#   cmake/check_layers.sh SOURCE_ROOT
set -u
root=${1:?usage: check_layers.sh SOURCE_ROOT}
cd "$root" || exit 2

# unit: the units its files may include
declare -A allowed=(
  [sdk]="sdk"
  [raptorq]="raptorq"
  [rtmfp]="sdk rtmfp rtmfp/src"
  [netconn]="sdk rtmfp netconn"
  [http]="sdk http"
  [session/source]="sdk session/source"
  [session/stats]="sdk http session/source session/stats"
  [session/cdn]="sdk http session/source session/cdn"
  [session/p2p]="sdk http rtmfp netconn raptorq session/source session/stats session/p2p"
  [session/play]="sdk http session/source session/stats session/cdn session/p2p session/play"
  [app]="sdk http session/source session/stats session/cdn session/p2p session/play app include"
  [include]="include"
)
# Generated headers (build tree) and the unit that may include each.
declare -A generated=(
  [lumora_settings_defaults.h]="sdk"
)
folders="sdk raptorq rtmfp netconn http session app include"
status=0

fail() {
  echo "$1"
  status=1
}

# The unit of a source file, by its path, into $unit_is (empty for none).
unit_of_file() {
  case $1 in
    sdk/*) unit_is=sdk ;;
    raptorq/*) unit_is=raptorq ;;
    rtmfp/*) unit_is=rtmfp ;;
    netconn/*) unit_is=netconn ;;
    http/*) unit_is=http ;;
    session/source/*) unit_is=session/source ;;
    session/stats/*) unit_is=session/stats ;;
    session/cdn/*) unit_is=session/cdn ;;
    session/p2p/*) unit_is=session/p2p ;;
    session/play/*) unit_is=session/play ;;
    session/*) unit_is=session ;;
    app/*) unit_is=app ;;
    include/*) unit_is=include ;;
    *) unit_is= ;;
  esac
}

# The unit an include path names, into $unit_is (empty outside the tree).
unit_of_include() {
  case $1 in
    rtmfp/src/*) unit_is=rtmfp/src ;;
    lumora/*) unit_is=include ;;
    *) unit_of_file "$1" ;;
  esac
}

files=$(find $folders -type f \( -name '*.h' -o -name '*.cpp' \) 2>/dev/null | sort)
edges=()  # "module target" for every include of a file of the tree
for f in $files; do
  unit_of_file "$f"
  unit=$unit_is
  if [ "$unit" = session ]; then
    fail "$f: every file of session/ belongs to a room (source, stats, cdn, p2p, play)"
    continue
  fi
  # Every include directive, however it is spaced.
  while IFS= read -r hit; do
    [ -n "$hit" ] || continue
    line=${hit%%:*}
    text=${hit#*:}
    if [[ "$text" =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([^\"]*)\" ]]; then
      path=${BASH_REMATCH[1]}
      quoted=1
    elif [[ "$text" =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\<([^\>]*)\> ]]; then
      path=${BASH_REMATCH[1]}
      quoted=0
    else
      fail "$f:$line: an include the check cannot read: $text"
      continue
    fi
    if [[ "$path" == *..* || "$path" == ./* ]]; then
      fail "$f:$line: relative include \"$path\""
      continue
    fi
    unit_of_include "$path"
    target=$unit_is
    if [ -z "$target" ]; then
      if [ $quoted -eq 1 ]; then
        if [ -n "${generated[$path]+x}" ]; then
          [ "${generated[$path]}" = "$unit" ] || fail "$f:$line: \"$path\" is generated for ${generated[$path]}/ only"
        else
          fail "$f:$line: \"$path\" does not name its folder"
        fi
      fi
      continue  # a system or dependency header
    fi
    [ -f "$path" ] && edges+=("${f%.*} ${path%.*}")
    ok=0
    for a in ${allowed[$unit]}; do
      [ "$a" = "$target" ] && ok=1
    done
    if [ $ok -eq 0 ]; then
      fail "$f:$line: $unit/ includes \"$path\" ($target/ is not below it)"
    fi
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include' "$f")
done

# Include circles between modules: a depth-first walk of the module graph.
circles=$(printf '%s\n' "${edges[@]}" | awk '
  $1 != $2 { if (!seen[$1 " " $2]++) { next_of[$1] = next_of[$1] " " $2 } nodes[$1] = 1; nodes[$2] = 1 }
  function walk(u,    list, n, i, v, j, path) {
    state[u] = 1; stack[++depth] = u
    n = split(next_of[u], list, " ")
    for (i = 1; i <= n; i++) {
      v = list[i]
      if (state[v] == 1) {
        path = v
        for (j = depth; j >= 1 && stack[j] != v; j--) path = stack[j] " -> " path
        print v " -> " path
      } else if (state[v] == 0) {
        walk(v)
      }
    }
    depth--; state[u] = 2
  }
  END { for (u in nodes) if (state[u] == 0) walk(u) }')
[ -z "$circles" ] || fail "include circles between modules:
$circles"

sdk_dirs="sdk raptorq rtmfp netconn http session app"
# Socket calls: only sdk/platform.cpp.
calls='(^|[^A-Za-z0-9_:.>])(::recv|::send|::recvfrom|::sendto|recvfrom|sendto|accept4|accept|bind|listen)\('
hits=$(grep -rnE --include='*.cpp' "$calls" $sdk_dirs | grep -v '^sdk/platform.cpp:' || true)
[ -z "$hits" ] || fail "socket calls outside sdk/platform.cpp:
$hits"

# OpenSSL's TLS API: only http/tls.cpp.
hits=$(grep -rnE --include='*.cpp' --include='*.h' '\bSSL_[a-z_]+\(' $sdk_dirs | grep -v '^http/tls.cpp:' || true)
[ -z "$hits" ] || fail "TLS calls outside http/tls.cpp:
$hits"

[ $status -eq 0 ] && echo "layers ok"
exit $status
