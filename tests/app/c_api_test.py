#!/usr/bin/env python3
"""The C interface of liblumora.so from Python's ctypes, as a player written
in another language would load it: result codes, the version, a play of the
lab origin's stream read from the loopback URL with its statistics, and the
counters after it.

usage: c_api_test.py LIBLUMORA LUMORA_LAB
"""
import ctypes
import os
import re
import select
import signal
import socket
import subprocess
import sys
import time

MAX_PLAYS = 16
URL_SIZE = 1024
PHASE_FLV, SOURCE_ORIGIN = 4, 2


class PlayStats(ctypes.Structure):
    _fields_ = [
        ("id", ctypes.c_uint64),
        ("url", ctypes.c_char * URL_SIZE),
        ("phase", ctypes.c_int32),
        ("source", ctypes.c_int32),
        ("cdn_bytes", ctypes.c_uint64),
        ("p2p_bytes", ctypes.c_uint64),
        ("waste_bytes", ctypes.c_uint64),
        ("player_bytes", ctypes.c_uint64),
        ("peers_in_test", ctypes.c_uint32),
        ("peers_in_use", ctypes.c_uint32),
        ("redundancy", ctypes.c_uint32),
        ("errors", ctypes.c_uint32),
        ("fps", ctypes.c_double),
        ("last_error", ctypes.c_int32),
        ("reserved", ctypes.c_uint32),
        ("last_error_ms", ctypes.c_uint64),
        ("age_ms", ctypes.c_uint64),
    ]


class Stats(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_size_t),
        ("cdn_bytes", ctypes.c_uint64),
        ("p2p_bytes", ctypes.c_uint64),
        ("plays_alive", ctypes.c_uint32),
        ("play_count", ctypes.c_uint32),
        ("plays", PlayStats * MAX_PLAYS),
    ]


failures = []
passed = 0


def check(what, ok, detail=""):
    global passed
    if ok:
        passed += 1
    else:
        failures.append(what)
        print("FAILED: %s %s" % (what, detail), flush=True)


def load(path):
    lib = ctypes.CDLL(path)
    lib.lumora_init.restype = None
    lib.lumora_release.restype = None
    lib.lumora_playurl_rewrite.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_size_t]
    lib.lumora_playurl_rewrite.restype = ctypes.c_int
    lib.lumora_get_flux.argtypes = [ctypes.POINTER(ctypes.c_uint64), ctypes.POINTER(ctypes.c_uint64)]
    lib.lumora_get_flux.restype = ctypes.c_int
    lib.lumora_get_stats.argtypes = [ctypes.POINTER(Stats), ctypes.c_size_t]
    lib.lumora_get_stats.restype = ctypes.c_int
    lib.lumora_version.restype = ctypes.c_char_p
    return lib


def stats(lib):
    s = Stats()
    s.size = ctypes.sizeof(Stats)
    check("get_stats result", lib.lumora_get_stats(ctypes.byref(s), ctypes.sizeof(Stats)) == 0)
    # The SDK tells how much it filled: the same layout as this mirror.
    check("get_stats size", s.size == ctypes.sizeof(Stats), "%d != %d" % (s.size, ctypes.sizeof(Stats)))
    return s


def flux(lib):
    cdn, p2p = ctypes.c_uint64(7), ctypes.c_uint64(7)
    check("get_flux result", lib.lumora_get_flux(ctypes.byref(cdn), ctypes.byref(p2p)) == 0)
    return cdn.value, p2p.value


def rewrite(lib, url, size=2048):
    out = ctypes.create_string_buffer(size) if size else None
    rc = lib.lumora_playurl_rewrite(url, out, size)
    return rc, (out.value.decode() if out is not None and rc == 0 else "")


def start_origin(lab):
    """lumora-lab origin on a free loopback port: (process, port) once its stream is ready."""
    proc = subprocess.Popen([lab, "origin", "--listen", "127.0.0.1:0"], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    text, port, end = "", 0, time.time() + 20
    while time.time() < end and "[source] stream ready" not in text:
        ready, _, _ = select.select([proc.stdout], [], [], 0.5)
        if ready:
            chunk = os.read(proc.stdout.fileno(), 4096).decode(errors="replace")
            if not chunk:
                break
            text += chunk
        m = re.search(r" listening on [0-9.]+:([0-9]+)", text)
        if m:
            port = int(m.group(1))
    return proc, (port if "[source] stream ready" in text else 0)


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def play(lib, local_url, want_bytes):
    """Reads the loopback URL as a player: the snapshots of its play seen meanwhile."""
    m = re.match(r"http://127\.0\.0\.1:([0-9]+)(/.*)", local_url)
    sock = socket.create_connection(("127.0.0.1", int(m.group(1))), timeout=10)
    sock.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % m.group(2)).encode())
    got, seen, end = b"", [], time.time() + 20
    while len(got) < want_bytes and time.time() < end:
        data = sock.recv(65536)
        if not data:
            break
        got += data
        s = stats(lib)
        for i in range(s.play_count):
            if s.plays[i].url.decode() == local_url:
                seen.append((s.plays[i].phase, s.plays[i].source, s.plays[i].cdn_bytes, s.plays[i].player_bytes))
    sock.close()
    return got, seen


def main():
    lib = load(sys.argv[1])
    check("version", re.fullmatch(rb"\d+\.\d+\.\d+", lib.lumora_version()) is not None, lib.lumora_version())

    # Before init: counters at 0, the SDK not running, the codes for NULL.
    check("flux before init", flux(lib) == (0, 0))
    check("flux NULL", lib.lumora_get_flux(None, None) == -5)
    check("rewrite before init", rewrite(lib, b"http://h/x.flv")[0] == -1)
    s = stats(lib)
    check("no play before init", s.plays_alive == 0 and s.play_count == 0)
    check("get_stats NULL", lib.lumora_get_stats(None, ctypes.sizeof(Stats)) == -5)

    origin, port = start_origin(sys.argv[2])
    try:
        check("origin double started", port != 0)
        if port == 0:
            return
        lib.lumora_init()
        stream = ("http://127.0.0.1:%d/live/ctypes.flv" % port).encode()
        rc, local = rewrite(lib, stream)
        check("rewrite", rc == 0 and re.match(r"http://127\.0\.0\.1:[0-9]+/127\.0\.0\.1:%d/live/ctypes\.flv$" % port,
                                              local), "%d %s" % (rc, local))
        for url, size, want in [(None, 2048, -2), (b"http:/", 2048, -2), (b"rtmp://h/x", 2048, -3),
                                (stream, 0, -4), (stream, 8, -4)]:
            check("rewrite %r size %d" % (url, size), rewrite(lib, url, size)[0] == want)

        got, seen = play(lib, local, 300000)
        check("stream read", got.startswith(b"HTTP/1.0 200 OK\r\n") and b"FLV" in got[:400], got[:80])
        check("play listed while it plays", len(seen) > 0)
        if seen:
            phase, source, cdn, sent = seen[-1]
            # A URL outside the domain list plays the origin's stream.
            check("phase and source", (phase, source) == (PHASE_FLV, SOURCE_ORIGIN), seen[-1])
            check("bytes counted while playing", cdn > 0 and sent > 0, seen[-1])

        end = time.time() + 5
        while stats(lib).plays_alive != 0 and time.time() < end:
            time.sleep(0.05)
        check("play gone after the player", stats(lib).plays_alive == 0)
        cdn, p2p = flux(lib)
        check("flux after the play", cdn >= (seen[-1][2] if seen else 1) and p2p == 0, (cdn, p2p))
        lib.lumora_release()
    finally:
        stop(origin)


if __name__ == "__main__":
    main()
    print("%d passed, %d failed" % (passed, len(failures)))
    sys.exit(1 if failures else 0)
