#!/usr/bin/env python3
"""Plays a stream through the Lumora SDK with ffmpeg as the player, printing
the play's statistics every second and the SDK's events as they come.

    play_lab.py [STREAM_URL] [--seconds N] [--library PATH] [-o NAME=VALUE]... [--log-mask N]

The default stream URL is the one scripts/lab serves. The SDK's log lines
(of the levels in --log-mask, 0 by default) go to standard error.
"""

import argparse
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import lumora  # noqa: E402


def on_event(event):
    t = lumora.EventType
    if event.type == t.PLAY_STARTED:
        what = event.url
    elif event.type == t.PHASE_CHANGED:
        what = "%s -> %s (%s)" % (event.from_phase.name, event.to_phase.name, event.reason)
    elif event.type == t.SOURCE_FAILED:
        what = "%s (%s)" % (event.source.name, event.reason)
    elif event.type in (t.PEER_CONNECTED, t.PEER_DROPPED):
        what = "%s %s… %s" % (event.peer_type, event.peer_id[:12], event.reason)
    elif event.type == t.PLAY_ENDED:
        s = event.stats
        what = "(%s) cdn %d p2p %d sent %d" % (event.reason, s.cdn_bytes, s.p2p_bytes, s.player_bytes) if s else ""
    else:
        what = ""
    name = event.type.name if isinstance(event.type, lumora.EventType) else str(event.type)
    print("event play %d %s %s" % (event.play_id, name, what), flush=True)


def print_plays(sdk):
    for p in sdk.stats().plays:
        print("play %d: %s from %s, cdn %d p2p %d sent %d, %.1f fps, peers %d/%d, gap %d ms, last error %s"
              % (p.id, p.phase.name, p.source.name, p.cdn_bytes, p.p2p_bytes, p.player_bytes, p.fps,
                 p.peers_in_test, p.peers_in_use, p.longest_gap_ms, p.last_error.name), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("stream", nargs="?", default="http://live.lumora.test:17580/live/demo.flv")
    parser.add_argument("--seconds", type=int, default=10, help="of stream to play (default 10)")
    parser.add_argument("--library", help="liblumora.so (default: $LUMORA_LIBRARY, then the loader's search)")
    parser.add_argument("-o", dest="options", action="append", default=[], metavar="NAME=VALUE",
                        help="an SDK option, set before init (docs/integration.md lists them)")
    parser.add_argument("--log-mask", type=int, default=0, help="SDK log levels to standard error (0-15)")
    args = parser.parse_args()

    sdk = lumora.load(args.library)
    print("lumora %s (binding for %s)" % (sdk.version(), lumora.HEADER_VERSION), flush=True)
    try:
        sdk.set_log_callback(lambda level, line: print("[lumora %s] %s" % (level.name, line), file=sys.stderr))
        sdk.set_log_mask(args.log_mask)
        for option in args.options:
            name, sep, value = option.partition("=")
            if not sep:
                parser.error("-o wants NAME=VALUE, not %r" % option)
            sdk.set_option(name, value)
        sdk.set_event_callback(on_event)
        sdk.init()
        local = sdk.rewrite(args.stream)
    except lumora.LumoraError as e:
        print("lumora: %s" % e, file=sys.stderr)
        return 1
    print("local url: %s" % local, flush=True)

    player = subprocess.Popen(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i", local,
                               "-t", str(args.seconds), "-f", "null", "-"], stdin=subprocess.DEVNULL)
    try:
        next_print = time.monotonic() + 1
        while player.poll() is None:
            try:
                player.wait(max(0.0, next_print - time.monotonic()))
            except subprocess.TimeoutExpired:
                print_plays(sdk)
                next_print += 1
    except KeyboardInterrupt:
        player.terminate()
        player.wait()
    print("player exit: %d" % player.returncode, flush=True)

    # The SDK ends the play once it sees the player gone, on its own thread.
    end = time.monotonic() + 5
    while sdk.stats().plays_alive > 0 and time.monotonic() < end:
        time.sleep(0.05)
    for p in sdk.stats().ended:
        print("ended play %d: %s, cdn %d p2p %d sent %d, longest gap %d ms"
              % (p.id, p.phase.name, p.cdn_bytes, p.p2p_bytes, p.player_bytes, p.longest_gap_ms))
    flux = sdk.flux()
    print("flux: cdn %d p2p %d" % (flux.cdn_bytes, flux.p2p_bytes), flush=True)
    sdk.release()
    # Callbacks off (the mask first, or the last lines would go to standard output).
    sdk.set_event_callback(None)
    sdk.set_log_mask(0)
    sdk.set_log_callback(None)
    return 0 if player.returncode == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
