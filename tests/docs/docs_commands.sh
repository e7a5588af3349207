#!/usr/bin/env bash
# Every shell command of the fenced sh blocks of README.md and docs/*.md:
# the program it names must exist (in the tree, the build, or the system),
# and each is run in a quick, harmless form: --help, a configure into a
# scratch folder, the install and the documented builds against a scratch
# prefix (and the programs they make, run), the lab and the P2P lab for a
# few seconds with a player in the P2P lab's namespace. A command that
# cannot run here is listed below with the reason. A command with no rule
# here fails the check, so a new line in the docs gets one.
#
#   docs_commands.sh SOURCE_DIR BUILD_DIR
# Runs as root in a network namespace of its own (tests/netns_run.sh), so
# the lab's fixed ports are its own.
set -uo pipefail
src=$1 build=$2
lab=$build/tools/lab/lumora-lab
work=$(mktemp -d /tmp/lumora-docs.XXXXXX)
prefix=$work/prefix
failures=0
bg_pids=()

cleanup() {
  local p
  for p in "${bg_pids[@]}"; do
    kill -TERM "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAILED: $where: $cmd: $*"
  failures=$((failures + 1))
}
# Reports the command as run, unless a check of it failed.
ran() { [ "$failures" != "$failures_before" ] || echo "ok      $where: $cmd${1:+   ($1)}"; }
listed() { echo "listed  $where: $cmd   (not run: $1)"; }

# $1 exists in the tree (and is executable).
in_tree() { [ -x "$src/$1" ] || fail "no executable $1 in the tree"; }
# bash parses the script.
parses() { bash -n "$src/$1" || fail "$1 does not parse"; }
on_system() { command -v "$1" >/dev/null || fail "$1 is not installed"; }
# A bench program BUILD/bench/bench_NAME: the build makes one from every
# bench/bench_NAME.cpp; Google Benchmark ones list their cases when built.
bench_program() {
  local name
  name=$(basename "$1")
  [ -f "$src/bench/$name.cpp" ] || { fail "no bench/$name.cpp makes $1"; return 1; }
  if [ -x "$build/bench/$name" ] && grep -q "BENCHMARK_MAIN\|benchmark::Initialize" "$src/bench/$name.cpp"; then
    "$build/bench/$name" --benchmark_list_tests=true >"$work/bench.out" 2>&1 ||
      fail "$name --benchmark_list_tests: $(tail -3 "$work/bench.out")"
    return 0
  fi
  return 2
}
# Configures the tree into a scratch folder with the command's options:
# every option must be one the tree knows.
configure_like() {
  local dir=$work/configure.$RANDOM
  cmake -S "$src" -B "$dir" -G Ninja "$@" >"$work/configure.log" 2>&1 ||
    { fail "configure: $(tail -5 "$work/configure.log")"; return; }
  if grep -q "Manually-specified variables were not used" "$work/configure.log"; then
    fail "unknown options: $(grep -A4 'not used' "$work/configure.log" | tail -3 | tr -s ' \n' ' ')"
  fi
  rm -rf "$dir"
}
# Waits up to $3 s for text $2 in file $1.
wait_text() {
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
# The command with the docs' places moved into the scratch folder.
scratch() {
  sed -E -e "s|/opt/lumora|$prefix|g" -e "s#(^| )build/#\1$work/b/#g" <<<"$1"
}

# A lab origin for the programs that play (outside domain_list: the flv
# phase, with no other double needed).
"$lab" origin --listen 127.0.0.1:0 >"$work/origin.log" 2>&1 &
bg_pids+=($!)
wait_text "$work/origin.log" "[source] stream ready" 20 || { echo "FAILED: no lab origin"; exit 1; }
origin_port=$(sed -n 's/.* listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/origin.log" | head -1)
origin_stream=http://127.0.0.1:$origin_port/live/docs.flv

# Plays $origin_stream with program $1 for 2 s: it must start the SDK,
# play to its end and count the bytes.
plays() {
  "$@" "$origin_stream" 2 >"$work/play.out" 2>&1 || { fail "$*: $(tail -5 "$work/play.out")"; return; }
  grep -q "^player exit: 0$" "$work/play.out" && grep -q "^flux: cdn [1-9][0-9]* p2p 0$" "$work/play.out" ||
    fail "$*: $(cat "$work/play.out")"
}

p2p_out=$work/p2p/out.txt
p2p_pid=""

check() {
  failures_before=$failures
  case "$cmd" in
    "scripts/demo [STREAM_URL]")
      in_tree scripts/demo
      parses scripts/demo
      "$build/tools/demo/lumora-demo" --help >/dev/null || fail "lumora-demo --help"
      # scripts/demo sets up, builds build/demo and execs lumora-demo: the
      # last, from this build, for 5 s on the CDN.
      "$build/tools/demo/lumora-demo" --seconds 5 --no-peers --out "$work/demo" >"$work/demo.out" 2>&1 ||
        fail "lumora-demo --seconds 5 --no-peers: $(tail -5 "$work/demo.out")"
      ran "lumora-demo --seconds 5 --no-peers" ;;
    "scripts/test")
      in_tree scripts/test
      parses scripts/test
      listed "it is CI itself (.ci/run execs it): this suite is one of its steps" ;;
    "scripts/build "*)
      in_tree scripts/build
      read -ra words <<<"${cmd#scripts/build }"
      configure_like "${words[@]:1}"
      ran "configured into a scratch folder; the build is this suite's own" ;;
    "cmake -S . -B "*)
      read -ra words <<<"$cmd"
      configure_like "${words[@]:5}"
      ran "configured into a scratch folder" ;;
    "ninja -C "*)
      on_system ninja
      read -ra words <<<"$cmd"
      local t
      for t in "${words[@]:3}"; do
        # A bench target in a build without benchmarks: its source.
        ninja -C "$build" -t query "$t" >/dev/null 2>&1 ||
          { [[ $t == bench_* ]] && [ -f "$src/bench/$t.cpp" ] && ! grep -q "^LUMORA_BENCH:BOOL=ON" "$build/CMakeCache.txt"; } ||
          fail "no target $t in the build"
      done
      ran "the targets exist; the build is this suite's own" ;;
    "cmake --install build/rel --prefix /opt/lumora"*)
      rm -rf "$prefix"
      cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 || fail "$(tail -3 "$work/install.log")"
      cmp -s "$src/LICENSE" "$prefix/share/doc/lumora/LICENSE" || fail "LICENSE not installed"
      grep -q "Apache License 2.0" "$prefix/lib/pkgconfig/lumora.pc" || fail "lumora.pc names no licence"
      grep -q 'set(Lumora_LICENSE "Apache-2.0")' "$prefix/lib/cmake/Lumora/LumoraConfig.cmake" ||
        fail "LumoraConfig.cmake has no Lumora_LICENSE"
      ran "to a scratch prefix" ;;
    "export PKG_CONFIG_PATH=/opt/lumora/lib/pkgconfig")
      export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
      pkg-config --exists lumora || fail "pkg-config finds no lumora"
      ran ;;
    "cc -std=c99 player.c "*)
      on_system cc
      mkdir -p "$work/cc" && cp "$src/examples/c/player_host.c" "$work/cc/player.c"
      (cd "$work/cc" && bash -c "$cmd" >"$work/cc.log" 2>&1) || fail "$(tail -5 "$work/cc.log")"
      # Run from elsewhere, with nothing pointing the loader at the prefix.
      [ -x "$work/cc/a.out" ] && plays env -u LD_LIBRARY_PATH "$work/cc/a.out"
      ran "player.c is examples/c/player_host.c; the program played 2 s" ;;
    "apt-get install "*)
      read -ra words <<<"${cmd#apt-get install }"
      apt-get -s install "${words[@]}" >"$work/apt.log" 2>&1 || fail "$(tail -3 "$work/apt.log")"
      ran "apt-get -s (simulated)" ;;
    "cmake -S examples/c -B build/example-c -DCMAKE_PREFIX_PATH=/opt/lumora && cmake --build build/example-c")
      (cd "$src" && bash -c "$(scratch "$cmd")" >"$work/example.log" 2>&1) || fail "$(tail -5 "$work/example.log")"
      plays "$work/b/example-c/lumora-example-c"
      ran "into a scratch folder, against the scratch prefix; the program played 2 s" ;;
    "make -C examples/cpp PKG_CONFIG_PATH=/opt/lumora/lib/pkgconfig")
      on_system make
      mkdir -p "$work/examples" && cp -r "$src/examples/cpp" "$work/examples/"
      (cd "$work" && bash -c "$(scratch "$cmd")" >"$work/make.log" 2>&1) || fail "$(tail -5 "$work/make.log")"
      plays "$work/examples/cpp/lumora-example-cpp"
      ran "on a copy of examples/cpp; the program played 2 s" ;;
    "scripts/lab")
      in_tree scripts/lab
      mkdir -p "$work/lab"
      bash "$src/scripts/lab" --lab "$lab" --seconds 60 --out "$work/lab" >"$work/lab.out" 2>&1 &
      bg_pids+=($!)
      wait_text "$work/lab.out" "lab: running" 40 || fail "no lab: $(tail -5 "$work/lab.out")"
      ran "--seconds 60, in the background for the next line" ;;
    "build/example-c/lumora-example-c STREAM_URL 10")
      local url
      url=$(sed -n 's/^stream URL (pass it to Lumora::playurl_rewrite): //p' "$work/lab.out")
      "$work/b/example-c/lumora-example-c" "$url" 3 >"$work/lab-play.out" 2>&1 &&
        grep -q "^player exit: 0$" "$work/lab-play.out" && grep -q "^flux: cdn [1-9][0-9]* p2p 0$" "$work/lab-play.out" ||
        fail "$(cat "$work/lab-play.out")"
      grep -q "^play [0-9]*: phase single source edge" "$work/lab-play.out" || fail "not played from the lab's edge"
      kill -TERM "${bg_pids[-1]}" && wait "${bg_pids[-1]}" || fail "scripts/lab ended with $? after SIGTERM"
      unset 'bg_pids[-1]'
      ran "STREAM_URL from scripts/lab's output, 3 s, from the lab's edge" ;;
    "scripts/lab [--p2p [--peers N]] "* | "scripts/lab --p2p [--peers N] "*)
      in_tree scripts/lab
      local help
      help=$(bash "$src/scripts/lab" --help) && [[ $help == *--p2p* ]] || fail "scripts/lab --help names no --p2p"
      "$build/tools/lab/lumora-lab-p2p" --help >/dev/null || fail "lumora-lab-p2p --help"
      ran "--help" ;;
    "scripts/lab --p2p --seconds "*)
      mkdir -p "$work/p2p"
      bash "$src/scripts/lab" --p2p --lab "$lab" --seconds 50 --out "$work/p2p" >"$p2p_out" 2>&1 &
      p2p_pid=$!
      bg_pids+=($p2p_pid)
      wait_text "$p2p_out" "lab: running" 60 || fail "no P2P lab: $(tail -5 "$p2p_out")"
      ran "--seconds 50, in the background for the next line" ;;
    "nsenter --net=/proc/LAB_PID/ns/net ffplay "*)
      on_system nsenter
      on_system ffplay
      listed "ffplay needs a display; the lab's printed ffmpeg line plays instead"
      local line
      line=$(sed -n 's/^  \(nsenter --net=\/proc\/[0-9]*\/ns\/net ffmpeg -i .* -f null -\)$/\1/p' "$p2p_out")
      [ -n "$line" ] || { fail "the P2P lab printed no ffmpeg line: $(cat "$p2p_out")"; return; }
      grep -q "^  nsenter --net=/proc/[0-9]*/ns/net ffplay http://127.0.0.1:[0-9]*/live.lumora.test:17580/live/demo.flv$" \
        "$p2p_out" || fail "the P2P lab's ffplay line is not the docs' one: $(cat "$p2p_out")"
      # ffmpeg decodes until the play has gone to the peers (or 40 s pass).
      local i
      read -ra words <<<"$line"
      "${words[@]}" -nostats -loglevel error >"$work/p2p-player.log" 2>&1 &
      local player=$!
      for ((i = 0; i < 400; i++)); do
        grep -q "^lab: play 1 multi .* P2P [0-9.]* MB .*peers [0-9]* testing, [1-9][0-9]* in use" "$p2p_out" && break
        sleep 0.1
      done
      kill -INT "$player" 2>/dev/null
      wait "$player"
      grep -q "^lab: play 1 multi .*peers [0-9]* testing, [1-9][0-9]* in use" "$p2p_out" ||
        fail "the play did not go to the peers: $(grep '^lab: play' "$p2p_out" | tail -3)"
      # Ended by its own --seconds: status 0, every double it started gone.
      wait "$p2p_pid"
      local rc=$?
      unset 'bg_pids[-1]'
      [ $rc = 0 ] || fail "the P2P lab ended with $rc: $(tail -5 "$p2p_out")"
      local pid
      for pid in $(sed -n 's/^  [a-z0-9-]* *127\.[0-9.:]* *pid \([0-9]*\).*/\1/p' "$p2p_out"); do
        kill -0 "$pid" 2>/dev/null && fail "pid $pid of the P2P lab is left"
      done
      ran "the printed ffmpeg line in the P2P lab's namespace, to multi with peers in use" ;;
    "build/bench/bench/"* | "build/t/bench/"* | "build/rel/bench/"* | "/tmp/bench5-rel/bench/"* | "taskset -c "*)
      local prog=${cmd%% *}
      if [ "$prog" = taskset ]; then
        on_system taskset
        read -ra words <<<"$cmd"
        prog=${words[3]}
      fi
      bench_program "$prog"
      case $? in
        0) ran "--benchmark_list_tests" ;;
        2) listed "a measurement that runs for minutes; bench/$(basename "$prog").cpp makes it" ;;
      esac ;;
    "bench/bench_rtmfp_transfer.sh "* | "PARTS="*" bench/bench_rtmfp_transfer.sh "* | "bench/bench_real_players.sh "*)
      local script
      script=$(grep -o 'bench/[a-z_]*\.sh' <<<"$cmd" | head -1)
      in_tree "$script"
      parses "$script"
      listed "a measurement of minutes (namespaces, loss, players)" ;;
    *)
      fail "no rule in tests/docs/docs_commands.sh for this command" ;;
  esac
}

# "FILE:LINE<TAB>command" for every command line of every ```sh block
# (continuation lines joined, comments and blank lines left out).
commands() {
  local f
  for f in "$src/README.md" "$src"/docs/*.md; do
    awk -v file="${f#"$src"/}" '
      /^```sh[ \t]*$/ { on = 1; next }
      /^```/ { on = 0; next }
      !on { next }
      {
        line = $0
        if (held != "") { line = held " " line; sub(/^[ \t]+/, "", line) } else start = NR
        if (line ~ /\\$/) { sub(/[ \t]*\\$/, "", line); held = line; next }
        held = ""
        sub(/[ \t]+#.*$/, "", line)
        sub(/^[ \t]+/, "", line)
        if (line == "" || line ~ /^#/) next
        gsub(/[ \t]+/, " ", line)
        printf "%s:%d\t%s\n", file, start, line
      }' "$f"
  done
}

cd "$src" || exit 1
count=0
while IFS=$'\t' read -r where cmd; do
  count=$((count + 1))
  check </dev/null
done < <(commands)
[ $count -gt 10 ] || { echo "FAILED: only $count commands found in the docs"; exit 1; }
echo "$count commands, $failures failed"
[ $failures = 0 ]
