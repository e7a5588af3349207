// End-to-end runs: the lab's doubles on loopback (tracker, HTTP-DNS, seed
// tracker, report collector, origin, edge pulling the origin), the SDK
// started in this process with its deployment settings pointed at them, and
// real players (ffmpeg, ffprobe, a raw HTTP reader) on the loopback URL.
// Every child process is ended by its pid; every wait has a limit.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/lab_process.h"
#include "support/raw_http.h"
#include "piped_child.h"
#include "tools/lab/lab_settings.h"
#include "lumora/lumora.h"
#include "sdk/config.h"
#include "sdk/log.h"
#include "sdk/settings.h"

namespace lumora::e2e {

using lab_test::LabProcess;
using test::open_get;  // the raw HTTP/1.0 player of tests/support/raw_http.h
using test::raw_get;
using test::RawResponse;
using Steady = std::chrono::steady_clock;

inline int ms_since(Steady::time_point t) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - t).count());
}

// Every line the SDK logs in this process, collected through its log sink
// (as a host would take them); the real standard output keeps the test's
// own messages. A failing test shows the SDK log's last part at its end,
// so that what failed is not buried in the log.
class LogTap {
 public:
  LogTap() { log_set_sink(&LogTap::on_line, this); }
  ~LogTap() {
    log_set_sink(nullptr, nullptr);  // from here on nothing calls on_line
    if (testing::Test::HasFailure()) {
      std::string all = text();
      size_t from = all.size() > kShownOnFailure ? all.size() - kShownOnFailure : 0;
      printf("\n---- the SDK's log%s ----\n%s\n", from > 0 ? ", its last part" : "", all.c_str() + from);
      fflush(stdout);
    }
  }
  std::string text() {
    std::lock_guard<std::mutex> hold(lock_);
    return text_;
  }
  int count(const std::string& s) {
    std::string t = text();
    int n = 0;
    for (size_t at = t.find(s); at != std::string::npos; at = t.find(s, at + 1)) ++n;
    return n;
  }
  bool wait_for(const std::string& s, int limit_ms, int times = 1) {
    auto t0 = Steady::now();
    while (count(s) < times) {
      if (ms_since(t0) > limit_ms) return false;
      usleep(20000);
    }
    return true;
  }

 private:
  static constexpr size_t kShownOnFailure = 32 * 1024;
  // The sink gives each line without its newline; the text keeps them.
  static void on_line(int, const char* line, void* user) {
    auto* self = static_cast<LogTap*>(user);
    std::lock_guard<std::mutex> hold(self->lock_);
    self->text_ += line;
    self->text_ += '\n';
  }
  std::mutex lock_;
  std::string text_;
};

// A player process: argv run with its stdout and stderr collected.
using PlayerProcess = PipedChild;

// ffmpeg decoding the stream to a null output until `frames` video frames
// are decoded (counted in frames, not stream time: a switch of source may
// move the timeline forwards), errors only on stderr, progress on stdout.
inline std::vector<std::string> ffmpeg_decode(const std::string& url, int frames) {
  return {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-progress", "pipe:1", "-i", url,
          "-map", "0", "-frames:v", std::to_string(frames), "-f", "null", "-"};
}
// The last "frame=N" of ffmpeg's -progress output.
inline long frames_decoded(const std::string& progress) {
  size_t at = progress.rfind("\nframe=");
  return at == std::string::npos ? 0 : atol(progress.c_str() + at + 7);
}

// ffprobe listing the first `count` packets of the stream (audio and video).
inline std::vector<std::string> ffprobe_packets(const std::string& url, int count) {
  return {"ffprobe", "-v", "error", "-read_intervals", "%+#" + std::to_string(count), "-show_entries",
          "packet=codec_type,dts,flags", "-of", "compact", url};
}
struct Packet {
  std::string type;  // "video" or "audio"
  long long dts = 0;
  bool key = false;
};
inline std::vector<Packet> parse_packets(const std::string& text) {
  std::vector<Packet> list;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("packet|", 0) != 0) continue;
    Packet p;
    std::istringstream fields(line.substr(7));
    std::string f;
    while (std::getline(fields, f, '|')) {
      size_t eq = f.find('=');
      std::string k = f.substr(0, eq), v = f.substr(eq + 1);
      if (k == "codec_type") p.type = v;
      if (k == "dts") p.dts = atoll(v.c_str());
      if (k == "flags") p.key = !v.empty() && v[0] == 'K';
    }
    list.push_back(p);
  }
  return list;
}
// The first place where a stream's dts goes backwards, or "" when none does.
inline std::string backwards_dts(const std::vector<Packet>& packets) {
  long long last_video = -1, last_audio = -1;
  for (size_t i = 0; i < packets.size(); ++i) {
    long long& last = packets[i].type == "video" ? last_video : last_audio;
    if (packets[i].dts < last)
      return packets[i].type + " packet " + std::to_string(i) + ": dts " + std::to_string(packets[i].dts) +
             " after " + std::to_string(last);
    last = packets[i].dts;
  }
  return "";
}
inline size_t video_packets(const std::vector<Packet>& packets) {
  size_t n = 0;
  for (const Packet& p : packets) n += p.type == "video";
  return n;
}

struct LabOptions {
  bool flv_only = false;
  bool with_edge = true;
  int upload_interval = 30;
  int orvo_recv_timeout = 5;
  int http_recv_timeout = 5;
  int check_peer_list_interval = 30;
  std::vector<std::string> edge_faults, origin_faults;
  std::vector<std::string> dns_map;  // more NAME=ADDR entries for the HTTP-DNS double
  // Settings that replace the writer's own: key, value as JSON text.
  std::vector<std::pair<std::string, std::string>> settings;
};

// The tracker's settings object for doubles on these ports of 127.0.0.1:
// the lab's usual values with the test's, then `o.settings` by key.
inline std::string lab_settings_json(const LabOptions& o, uint16_t httpdns_port, uint16_t seeds_port,
                                     uint16_t collector_port) {
  auto at = [](uint16_t port) { return "127.0.0.1:" + std::to_string(port); };
  auto num = [](auto v) { return std::to_string(v); };
  std::vector<std::pair<std::string, std::string>> values = {
      {"http_recv_timeout", num(o.http_recv_timeout)},
      {"orvo_recv_timeout", num(o.orvo_recv_timeout)},
      {"upload_interval", num(o.upload_interval)},
      {"http_flv_only", o.flv_only ? "1" : "0"},
      {"rtmfp_check_peer_list_interval", num(o.check_peer_list_interval)},
  };
  values.insert(values.end(), o.settings.begin(), o.settings.end());
  return lab::settings_json({at(httpdns_port), at(seeds_port), at(collector_port)}, values);
}

// The lab and the SDK of one test case (each case runs in its own process).
class E2eLab {
 public:
  ~E2eLab() {
    edge.stop();
    origin.stop();
    collector.stop();
    tracker.stop();
    if (!dir.empty()) {
      unlink(reports_path.c_str());
      unlink((dir + "/settings.json").c_str());
      rmdir(dir.c_str());
    }
  }

  // 127.A.B.C from the pid: test processes running at once never share an
  // edge address (A from 128 up, apart from the lab's own tests).
  static std::string edge_ip() {
    unsigned pid = static_cast<unsigned>(getpid());
    return "127." + std::to_string(128 + ((pid >> 16) & 63)) + "." + std::to_string((pid >> 8) & 255) + "." +
           std::to_string(pid & 255);
  }

  // Starts the doubles, points the SDK's settings at them and starts the
  // SDK with the tracker's answer applied. Nothing in `failed` on success.
  void start(const LabOptions& o) {
    opt = o;
    dir = "/tmp/lumora-e2e-" + std::to_string(getpid());
    mkdir(dir.c_str(), 0755);
    reports_path = dir + "/reports.jsonl";
    unlink(reports_path.c_str());
    ip = edge_ip();
    if (!collector.start("collector", "127.0.0.1", {"--out", reports_path})) return fail("collector");
    if (!seeds.start("seeds", "127.0.0.1", {})) return fail("seeds");
    std::vector<std::string> dns_args = {"--map", "live.lumora.test=" + ip, "--map", "other.lumora.test=" + ip};
    for (const std::string& m : o.dns_map) dns_args.insert(dns_args.end(), {"--map", m});
    if (!httpdns.start("httpdns", "127.0.0.1", dns_args)) return fail("httpdns");
    std::vector<std::string> origin_args = o.origin_faults;
    if (!origin.start("origin", ip, origin_args) || !origin.wait_for("[source] stream ready", 20000))
      return fail("origin");
    if (o.with_edge) {
      std::vector<std::string> edge_args = {"--listen", ip + ":3105", "--source",
                                            "http://" + ip + ":" + std::to_string(origin.port) + "/live/src.flv"};
      edge_args.insert(edge_args.end(), o.edge_faults.begin(), o.edge_faults.end());
      if (!edge.start("edge", "127.0.0.1", edge_args) || !edge.wait_for("[edge] first chunk", 20000))
        return fail("edge");
    }
    std::string settings = dir + "/settings.json";
    std::ofstream(settings) << settings_json();
    if (!tracker.start("tracker", "127.0.0.1", {"--settings", settings, "--uuid", "e2e-uuid"}))
      return fail("tracker");

    Settings& s = settings_for_test();
    s.tracker_service = "http://127.0.0.1:" + std::to_string(tracker.port);
    s.http_dns = "http://127.0.0.1:" + std::to_string(httpdns.port);
    s.seed_tracker = "http://127.0.0.1:" + std::to_string(seeds.port);
    s.report_base = "http://127.0.0.1:" + std::to_string(collector.port);
    s.domain = "live.lumora.test";
    config_reset_defaults();
    log_mask = kLogBitDebug | kLogBitState | kLogBitError;
    Lumora::init();
    // The answer is applied in the callback that logs its text.
    if (!log.wait_for("request configure json", 5000)) return fail("configuration request");
    usleep(100000);
  }

  // The stream URL of a path on the origin's port (edge and origin share the address).
  std::string stream_url(const std::string& name, const std::string& host = "live.lumora.test") const {
    return "http://" + host + ":" + std::to_string(origin.port) + "/live/" + name + ".flv";
  }
  std::string local_url(const std::string& stream) const {
    char out[2048];
    return Lumora::playurl_rewrite(stream.c_str(), out, sizeof out) == 0 ? out : "";
  }

  // The collector's records, one JSON text per line, of one report path.
  std::vector<std::string> reports(const std::string& path) const {
    std::vector<std::string> list;
    std::ifstream in(reports_path);
    std::string line;
    while (std::getline(in, line))
      if (line.find("\"path\":\"" + path + "\"") != std::string::npos) {
        size_t at = line.find("\"report\":");
        list.push_back(at == std::string::npos ? "" : line.substr(at + 9, line.size() - at - 10));
      }
    return list;
  }

  std::string settings_json() const { return lab_settings_json(opt, httpdns.port, seeds.port, collector.port); }

  LabOptions opt;
  std::string dir, reports_path, ip;
  std::vector<std::string> failed;
  LogTap log;  // first, so that it outlives nothing the SDK writes from
  LabProcess collector, seeds, httpdns, tracker, origin, edge;

 private:
  void fail(const std::string& what) { failed.push_back(what); }
};

}  // namespace lumora::e2e
