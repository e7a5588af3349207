# Sourced by the probe CTest scripts: start_listener LOG ARGS... runs
# "$probe" listen ARGS... with its output in LOG, ends it on exit (with the
# folder $dir), and waits for its first lines; then $pid, $peer (the peer id
# on the first line) and $address (from "listening on IP:PORT") are set.
start_listener() {
  log=$1
  shift
  "$probe" listen "$@" > "$log" 2>&1 &
  pid=$!
  trap 'kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; rm -rf "$dir"' EXIT
  i=0
  while ! grep -q '^listening on ' "$log" 2>/dev/null; do
    i=$((i + 1))
    if [ "$i" -gt 100 ]; then echo "listener did not start"; cat "$log"; exit 1; fi
    sleep 0.05
  done
  peer=$(head -n 1 "$log")
  address=$(grep '^listening on ' "$log" | head -n 1 | cut -d' ' -f3)
}
