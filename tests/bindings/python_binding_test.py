"""The Python binding (bindings/python/lumora.py) as a host uses it.

    python3 python_binding_test.py --library LIBLUMORA --lab LUMORA_LAB --layout C_LAYOUT [unittest args]

LayoutTest compares the ctypes structs, enums and constants with what a C
compiler makes of lumora_c.h (the c_layout helper) and finds the library
the three ways. HostTest is one host's life in this process: options and
log before init, init, a play of the lab's stream by ffmpeg through the
SDK, statistics and events, release. The lab's doubles listen on ephemeral
ports (and the edge on an address of its own); the options point the SDK
at them. Every child process is ended by its pid, every wait has a limit.
"""

import argparse
import json
import logging
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "bindings", "python"))
import lumora  # noqa: E402

ARGS = None  # --library, --lab, --layout
# A sanitizer build's library needs the sanitizers' runtime preloaded into
# the interpreter; the programs this test starts have their own (or need
# none), so only the interpreters it starts get it again.
PRELOAD = os.environ.pop("LD_PRELOAD", None)


def deadline_wait(cond, predicate, seconds):
    """Waits on a threading.Condition (held) until predicate() or the limit."""
    end = time.monotonic() + seconds
    while not predicate():
        left = end - time.monotonic()
        if left <= 0:
            return False
        cond.wait(left)
    return True


class LayoutTest(unittest.TestCase):
    def c_layout(self):
        out = subprocess.run([ARGS.layout], check=True, capture_output=True, text=True).stdout
        sizes, members, values, version = {}, {}, {}, None
        for line in out.splitlines():
            kind, rest = line.split(" ", 1)
            if kind == "sizeof":
                name, size = rest.split()
                sizes[name] = int(size)
            elif kind == "member":
                name, offset, size = rest.split()
                struct, member = name.split(".")
                members.setdefault(struct, []).append((member, int(offset), int(size)))
            elif kind == "value":
                name, value = rest.split()
                values[name] = int(value)
            elif kind == "version":
                version = rest
        return sizes, members, values, version

    def test_structs_enums_and_constants_match_the_header(self):
        import ctypes
        sizes, members, values, version = self.c_layout()
        self.assertEqual(set(sizes), set(lumora.STRUCTS))
        for name, struct in lumora.STRUCTS.items():
            with self.subTest(struct=name):
                self.assertEqual(ctypes.sizeof(struct), sizes[name])
                mine = [(f, getattr(struct, f).offset, getattr(struct, f).size) for f, _ in struct._fields_]
                self.assertEqual(mine, members[name])
        self.assertEqual(lumora.HEADER_VERSION, version)
        self.assertEqual(lumora.STATS_MAX_PLAYS, values.pop("LUMORA_STATS_MAX_PLAYS"))
        self.assertEqual(lumora.STATS_URL_SIZE, values.pop("LUMORA_STATS_URL_SIZE"))
        self.assertEqual(lumora.LOG_ALL, values.pop("LUMORA_LOG_ALL"))
        self.assertEqual(lumora.LOG_ALL, int(sum(lumora.LogLevel)))
        # Every enumerator of the header is a member of its IntEnum, and no
        # IntEnum has a member the header lacks.
        prefixes = [("LUMORA_ERR_", lumora.Result, "ERR_"), ("LUMORA_LOG_", lumora.LogLevel, ""),
                    ("LUMORA_PHASE_", lumora.Phase, ""), ("LUMORA_SOURCE_", lumora.Source, ""),
                    ("LUMORA_ERROR_", lumora.PlayError, ""), ("LUMORA_EVENT_", lumora.EventType, "")]
        seen = {kind: {} for _, kind, _ in prefixes}
        for name, value in values.items():
            if name == "LUMORA_OK":
                seen[lumora.Result]["OK"] = value
                continue
            prefix, kind, mine = next(p for p in prefixes if name.startswith(p[0]))
            seen[kind][mine + name[len(prefix):]] = value
        for kind, expected in seen.items():
            with self.subTest(enum=kind.__name__):
                self.assertEqual({m.name: int(m) for m in kind}, expected)

    def test_the_library_is_found_by_argument_variable_and_loader(self):
        self.assertRaises(OSError, lumora.Library, "/nonexistent/liblumora.so")
        probe = ("import sys; sys.path.insert(0, %r); import lumora; "
                 "print(lumora.load().version())" % os.path.dirname(lumora.__file__))
        lib_dir = os.path.dirname(os.path.abspath(ARGS.library))
        clean = {k: v for k, v in os.environ.items() if k not in ("LUMORA_LIBRARY", "LD_LIBRARY_PATH")}
        if PRELOAD:
            clean["LD_PRELOAD"] = PRELOAD
        cases = [("argument", None), ("LUMORA_LIBRARY", {"LUMORA_LIBRARY": ARGS.library}),
                 ("loader", {"LD_LIBRARY_PATH": lib_dir})]
        for how, extra in cases:
            with self.subTest(how=how):
                code = probe if extra else probe.replace("lumora.load()", "lumora.load(%r)" % ARGS.library)
                r = subprocess.run([sys.executable, "-c", code], env={**clean, **(extra or {})},
                                   capture_output=True, text=True, timeout=60)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertRegex(r.stdout.strip(), r"^1\.\d+\.\d+$")
        r = subprocess.run([sys.executable, "-c", probe], env={**clean, "LD_LIBRARY_PATH": "/nonexistent"},
                           capture_output=True, text=True, timeout=60)
        if r.returncode == 0:  # an installed SDK in the system's directories
            self.skipTest("a liblumora.so is installed where the loader looks")
        self.assertIn("LUMORA_LIBRARY", r.stderr)


class Double:
    """One lumora-lab double, its output read as it comes."""

    def __init__(self, service, listen, *args):
        self.service = service
        self.lines = []
        self.cond = threading.Condition()
        self.proc = subprocess.Popen([ARGS.lab, service, "--listen", listen, *args], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        threading.Thread(target=self._read, daemon=True).start()
        if not self.wait_for(" listening on "):
            raise RuntimeError("%s did not start: %s" % (service, self.text()))
        line = next(l for l in self.lines if " listening on " in l)
        self.port = int(line.rsplit(":", 1)[1].split()[0])

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()
        with self.cond:
            self.cond.notify_all()

    def text(self):
        with self.cond:
            return "\n".join(self.lines)

    def wait_for(self, text, seconds=30):
        """Whether `text` came in a line within the limit (False at once when the double ended)."""
        has = lambda: any(text in l for l in self.lines)
        with self.cond:
            deadline_wait(self.cond, lambda: has() or self.proc.poll() is not None, seconds)
            return has()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()  # SIGTERM to this pid
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def edge_address():
    # 127.32-63.x.y from the pid: the other tests' labs use 127.64 and up.
    pid = os.getpid()
    return "127.%d.%d.%d" % (32 + ((pid >> 16) & 31), (pid >> 8) & 255, pid & 255)


def tracker_settings(httpdns, seeds, reports, domain):
    """The tracker double's answer, every key the SDK reads (as scripts/lab
    writes it): a CDN play on the edge, no multi mode."""
    return {
        "update_config_time": 300, "http_connect_timeout": 5, "http_recv_timeout": 5,
        "orvo_connect_timeout": 5, "orvo_recv_timeout": 5, "orvo_send_timeout": 5,
        "upload_interval": 30, "http_dns_enable": 1, "http_dns_url": "http://%s/dnsQuery?domain=" % httpdns,
        "http_flv_only": 0, "mutile_mode_enable": 0, "single_to_multile_time": 10,
        "rtmfp_check_peer_list_interval": 30, "rtmfp_peer_count_min": 4, "rtmfp_peer_use_max_count": 14,
        "rtmfp_peer_bkj_use_max_count": 2, "rtmfp_skj_peer_count_max": 4,
        "rtmfp_redundancy_min": 0, "rtmfp_redundancy_max": 4, "rtmfp_check_redundancy_interval": 1.0,
        "rtmfp_peer_test_cycle": 8, "rtmfp_peer_cps_last_cnt": 2, "rtmfp_check_miss_interval": 0.2,
        "rtmfp_missdata_timeout": 200, "rtmfp_cps_per_avg": 0.8, "rtmfp_peer_cps_per_avg": 0.8,
        "tracker_url": "http://%s/fsdk/getseeds" % seeds,
        "mona_ip_address": "http://%s/fsdk/mona-servers?d=probe.lumora.test" % seeds,
        "upload_play_start_url": "http://%s/o_lumora_mobilesdk_firstbuffer" % reports,
        "upload_cycle_url": "http://%s/o_lumora_mobilesdk_cycle" % reports,
        "upload_ftracker_url": "http://%s/o_lumora_mobilesdk_ftracker" % reports,
        "upload_peer_url": "http://%s/o_lumora_mobilesdk_peer" % reports,
        "upload_peer_out_url": "http://%s/o_lumora_mobilesdk_peer_out" % reports,
        "upload_single_url": "http://%s/o_lumora_mobilesdk_single" % reports,
        "rtmfp_bkj_peer_count_min": 2, "rtmfp_skj_peer_count_min": 12, "dns_cache_time": 30000,
        "domain_list": [domain],
    }


class HostTest(unittest.TestCase):
    DOMAIN = "live.lumora.test"

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="lumora-py-")
        self.doubles = []
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.addCleanup(self.stop_doubles)
        self.sdk = lumora.load(ARGS.library)

    def stop_doubles(self):
        for d in reversed(self.doubles):  # the reverse order of their start
            d.stop()

    def start(self, service, listen, *args):
        d = Double(service, listen, *args)
        self.doubles.append(d)
        return d

    def start_lab(self):
        ip = edge_address()
        collector = self.start("collector", "127.0.0.1:0", "--out", os.path.join(self.dir, "reports.jsonl"))
        seeds = self.start("seeds", "127.0.0.1:0")
        httpdns = self.start("httpdns", "127.0.0.1:0", "--map", "%s=%s" % (self.DOMAIN, ip))
        origin = self.start("origin", ip + ":0")
        self.assertTrue(origin.wait_for("[source] stream ready"), origin.text())
        edge = self.start("edge", ip + ":3105", "--source", "http://%s:%d/live/src.flv" % (ip, origin.port))
        self.assertTrue(edge.wait_for("[edge] first chunk"), edge.text())
        settings = os.path.join(self.dir, "settings.json")
        with open(settings, "w") as f:
            json.dump(tracker_settings("127.0.0.1:%d" % httpdns.port, "127.0.0.1:%d" % seeds.port,
                                       "127.0.0.1:%d" % collector.port, self.DOMAIN), f)
        tracker = self.start("tracker", "127.0.0.1:0", "--settings", settings)
        options = {
            "tracker_service": "http://127.0.0.1:%d" % tracker.port,
            "http_dns": "http://127.0.0.1:%d" % httpdns.port,
            "seed_tracker": "http://127.0.0.1:%d" % seeds.port,
            "report_base": "http://127.0.0.1:%d" % collector.port,
            "domain": self.DOMAIN,
        }
        return options, "http://%s:%d/live/python.flv" % (self.DOMAIN, origin.port)

    def test_a_host_plays_the_lab_stream(self):
        sdk = self.sdk
        Err = lumora.Result
        options, stream = self.start_lab()

        # Options before init: refusals name their code, a refused call
        # changes nothing, accepted values read back.
        before = sdk.get_option("loopback_ports")
        for name, value, code in [("no_such_option", "1", Err.ERR_UNKNOWN_OPTION),
                                  ("loopback_ports", "2216-2017", Err.ERR_BAD_VALUE),
                                  ("loopback_ports", "many", Err.ERR_BAD_VALUE),
                                  ("log_mask", "16", Err.ERR_BAD_VALUE),
                                  ("tracker_service", "ftp://127.0.0.1:1", Err.ERR_BAD_VALUE),
                                  ("p2p_edge_rescue", "maybe", Err.ERR_BAD_VALUE)]:
            with self.subTest(option=name, value=value):
                with self.assertRaises(lumora.LumoraError) as caught:
                    sdk.set_option(name, value)
                self.assertEqual(caught.exception.code, code)
                self.assertEqual(caught.exception.name, "LUMORA_" + code.name)
                self.assertEqual(caught.exception.message, sdk.strerror(code))
                self.assertIn(sdk.strerror(code), str(caught.exception))
        self.assertEqual(sdk.get_option("loopback_ports"), before)
        with self.assertRaises(lumora.LumoraError) as caught:
            sdk.get_option("no_such_option")
        self.assertEqual(caught.exception.code, Err.ERR_UNKNOWN_OPTION)
        for name, value in options.items():
            sdk.set_option(name, value)
            self.assertEqual(sdk.get_option(name), value)
        sdk.set_option("p2p_edge_rescue", False)
        self.assertEqual(sdk.get_option("p2p_edge_rescue"), "false")
        sdk.set_option("rtmfp_default_key", "00112233445566778899aabbccddeeff")
        self.assertEqual(sdk.get_option("rtmfp_default_key"), "(set)")
        with self.assertRaises(lumora.LumoraError) as caught:
            sdk.rewrite(stream)
        self.assertEqual(caught.exception.code, Err.ERR_NOT_RUNNING)

        # The log: lines of the mask's levels only, to the callback.
        cond = threading.Condition()
        lines, events = [], []

        def on_line(level, line):
            with cond:
                lines.append((level, line))
                cond.notify_all()

        mask = lumora.LogLevel.DEBUG | lumora.LogLevel.STATE | lumora.LogLevel.ERROR
        sdk.set_log_callback(on_line)
        sdk.set_option("log_mask", int(mask))
        self.assertEqual(sdk.get_log_mask(), mask)

        # Events; the callback raises once: that reaches the "lumora" logger,
        # not the SDK, and later events still come.
        raised = []

        class Records(logging.Handler):
            def emit(self, record):
                raised.append(record)

        handler = Records(logging.ERROR)
        logging.getLogger("lumora").addHandler(handler)
        self.addCleanup(logging.getLogger("lumora").removeHandler, handler)

        def on_event(event):
            with cond:
                events.append(event)
                cond.notify_all()
            if event.type == lumora.EventType.PLAY_STARTED:
                raise ValueError("a host's callback that fails")

        sdk.set_event_callback(on_event)

        sdk.init()
        self.addCleanup(sdk.release)
        sdk.init()  # running already: fine
        with self.assertRaises(lumora.LumoraError) as caught:
            sdk.set_option("domain", "other.lumora.test")
        self.assertEqual(caught.exception.code, Err.ERR_TOO_LATE)
        with cond:  # the tracker's answer, applied on the worker before it takes the player
            self.assertTrue(deadline_wait(cond, lambda: any("request configure json" in l for _, l in lines), 30),
                            "no configuration answer in the log")

        local = sdk.rewrite(stream)
        self.assertRegex(local, r"^http://127\.0\.0\.1:\d+/%s:\d+/live/python\.flv$" % self.DOMAIN.replace(".", r"\."))
        for bad, code in [("http:/", Err.ERR_URL_TOO_SHORT), ("rtmp://x/y", Err.ERR_NOT_HTTP)]:
            with self.assertRaises(lumora.LumoraError) as caught:
                sdk.rewrite(bad)
            self.assertEqual(caught.exception.code, code)

        player = subprocess.run(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-i", local,
                                 "-map", "0", "-frames:v", "50", "-f", "null", "-"],
                                capture_output=True, text=True, timeout=90)
        self.assertEqual(player.returncode, 0, player.stderr)

        with cond:
            ended = lambda: any(e.type == lumora.EventType.PLAY_ENDED for e in events)
            self.assertTrue(deadline_wait(cond, ended, 30), "no PLAY_ENDED: %s" % events)
        started = [e for e in events if e.type == lumora.EventType.PLAY_STARTED]
        self.assertEqual(len(started), 1, events)
        self.assertEqual(started[0].url, local)
        end = next(e for e in events if e.type == lumora.EventType.PLAY_ENDED)
        self.assertEqual(end.play_id, started[0].play_id)
        self.assertIsInstance(end.stats, lumora.PlayStats)
        self.assertEqual(end.stats.id, end.play_id)
        self.assertGreater(end.stats.cdn_bytes, 0)
        self.assertGreater(end.stats.player_bytes, 0)
        self.assertTrue(any("the event callback raised" in r.getMessage() and r.exc_info[0] is ValueError
                            for r in raised), raised)

        # The statistics: the play has ended, with its final figures.
        stats = sdk.stats()
        self.assertIsInstance(stats, lumora.Stats)
        self.assertEqual(stats.plays_alive, 0)
        self.assertEqual(stats.plays, [])
        self.assertEqual([p.id for p in stats.ended], [end.play_id])
        play = stats.ended[0]
        self.assertIs(type(play.phase), lumora.Phase)
        self.assertIs(type(play.source), lumora.Source)
        self.assertIs(type(play.last_error), lumora.PlayError)
        self.assertEqual(play.phase, lumora.Phase.SINGLE)  # the edge carried it
        self.assertEqual(play.last_error, lumora.PlayError.NONE)
        self.assertGreater(play.cdn_bytes, 0)
        self.assertGreater(play.player_bytes, 0)
        self.assertEqual(play.p2p_bytes, 0)
        self.assertGreater(play.age_ms, 0)
        self.assertEqual(play, end.stats)
        self.assertEqual(play.url, started[0].url)
        flux = sdk.flux()
        self.assertGreater(flux.cdn_bytes, 0)
        self.assertEqual(flux.p2p_bytes, 0)

        with cond:
            self.assertTrue(lines)
            self.assertEqual({lvl for lvl, _ in lines} - {lumora.LogLevel.DEBUG, lumora.LogLevel.STATE,
                                                          lumora.LogLevel.ERROR}, set())

        # After release the SDK no longer rewrites; callbacks off (the mask
        # first, or the last lines would go to standard output).
        sdk.release()
        sdk.set_event_callback(None)
        sdk.set_log_mask(0)
        sdk.set_log_callback(None)
        with self.assertRaises(lumora.LumoraError) as caught:
            sdk.rewrite(stream)
        self.assertEqual(caught.exception.code, Err.ERR_NOT_RUNNING)
        self.assertEqual(sdk.get_log_mask(), 0)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--library", required=True)
    parser.add_argument("--lab", required=True)
    parser.add_argument("--layout", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
