// P2P benchmark: a long play that the lab's serving peers carry, beside a
// play that stays on the CDN, each in an SDK process of its own, and a third
// SDK process without a play for comparison. The lab runs as in the P2P
// end-to-end tests (tests/e2e/p2p_lab.h: the doubles on the deployment
// settings' fixed addresses, the edge with its live source, a rendezvous
// server, four healthy peers: two bkj, two skj), in a network namespace
// that this program makes for itself (the rendezvous server registers the
// host's addresses). Each player is ffmpeg fed by a reader that keeps every
// tag's timestamp and arrival (tests/e2e/p2p_player.h). A row per minute,
// then a table against the targets.
//   BUILD/bench/bench_p2p [--minutes N] [--sdk-log]    (default 10 minutes; as root)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "e2e/p2p_lab.h"
#include "e2e/p2p_player.h"
#include "play_lab.h"

namespace {

using namespace lumora::e2e;
namespace bp = lumora::bench_play;

constexpr uint16_t kCdnTrackerPort = 17511;  // the CDN-only process's tracker: multi off
constexpr int kSwitchWindowMs = 10000;       // "at the switch": this long from the multi phase on

// Runs a program to its end: its exit status, or -1.
int run(std::vector<std::string> args) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int st = 0;
  if (pid < 0 || waitpid(pid, &st, 0) != pid) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The measurement in a network namespace of its own, with 127.0.0.5 and
// 127.0.0.6 on its loopback interface: this program again, under `ip netns
// exec`, with --in-namespace first. The namespace is deleted afterwards.
int in_namespace(const std::string& self, int argc, char** argv) {
  const std::string ns = "lumora-bench-p2p-" + std::to_string(getpid());
  if (run({"ip", "netns", "add", ns}) != 0) {
    fprintf(stderr, "bench_p2p: cannot create a network namespace (needs root and iproute2)\n");
    return 1;
  }
  int rc = 1;
  if (run({"ip", "netns", "exec", ns, "ip", "link", "set", "lo", "up"}) == 0 &&
      run({"ip", "netns", "exec", ns, "ip", "addr", "add", "127.0.0.5/8", "dev", "lo"}) == 0 &&
      run({"ip", "netns", "exec", ns, "ip", "addr", "add", "127.0.0.6/8", "dev", "lo"}) == 0) {
    std::vector<std::string> args = {"ip", "netns", "exec", ns, self, "--in-namespace"};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    // Ctrl-C reaches the whole process group; this one waits for the
    // measurement to end and then removes the namespace.
    signal(SIGINT, SIG_IGN);
    signal(SIGTERM, SIG_IGN);
    rc = run(args);
  }
  run({"ip", "netns", "del", ns});
  return rc;
}

// An SDK process: this program with --sdk-host. It writes the loopback URL
// of its stream, and when its standard input ends, its get_flux counters,
// to descriptor 3; its standard output (the RTMFP stack's own lines, and the
// SDK's log with --sdk-log) goes to a file.
int sdk_host_main(int tracker_port, const std::string& stream, bool sdk_log) {
  lumora::Settings& s = lumora::settings_for_test();
  s.tracker_service = "http://127.0.0.1:" + std::to_string(tracker_port);
  lumora::config_reset_defaults();
  lumora::log_mask = sdk_log ? lumora::kLogBitDebug | lumora::kLogBitState | lumora::kLogBitError : 0;
  Lumora::init();
  std::string url = "http://live.lumora.test:17580/live/" + stream + ".flv";
  char out[2048];
  if (Lumora::playurl_rewrite(url.c_str(), out, sizeof out) != 0) return 1;
  dprintf(3, "%s\n", out);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  unsigned long long cdn = 0, p2p = 0;
  Lumora::get_flux(cdn, p2p);
  dprintf(3, "flux %llu %llu\n", cdn, p2p);
  _exit(0);
}

class SdkHost {
 public:
  ~SdkHost() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  bool start(const std::string& self, int tracker_port, const std::string& stream, const std::string& log_file,
             bool sdk_log) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
    pid = fork();
    if (pid == 0) {
      int log_fd = open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(in[0], 0);
      dup2(log_fd, 1);
      dup2(out[1], 3);
      execl(self.c_str(), self.c_str(), "--sdk-host", std::to_string(tracker_port).c_str(), stream.c_str(),
            sdk_log ? "1" : "0", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    url = read_line(10000);
    return pid > 0 && url.rfind("http://127.0.0.1:", 0) == 0;
  }
  // Ends the process: it prints its counters and exits.
  void finish(unsigned long long* cdn, unsigned long long* p2p) {
    close(to_);
    std::string line = read_line(10000);
    *cdn = *p2p = 0;
    sscanf(line.c_str(), "flux %llu %llu", cdn, p2p);
    kill(pid, SIGKILL);  // it has _exit()ed already, or it is stuck
    waitpid(pid, nullptr, 0);
    pid = -1;
    close(from_);
  }
  std::string url;
  pid_t pid = -1;

 private:
  std::string read_line(int limit_ms) {
    std::string line;
    auto t0 = Steady::now();
    while (ms_since(t0) < limit_ms) {
      pollfd p{from_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char c;
      if (read(from_, &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    return line;
  }
  int to_ = -1, from_ = -1;
};

// The cycle reports of one stream, oldest first.
std::vector<std::string> cycles_of(P2pLab& lab, const std::string& stream) {
  std::vector<std::string> out;
  for (std::string& r : lab.reports("cycle"))
    if (r.find("/live/" + stream + ".flv\"") != std::string::npos) out.push_back(std::move(r));
  return out;
}
long long sum_of(const std::vector<std::string>& reports, const std::string& key, size_t from = 0) {
  long long n = 0;
  for (size_t i = from; i < reports.size(); ++i) n += std::max(0LL, report_member(reports[i], key));
  return n;
}

// Video frames of the play and its longest wait between two of them, in a
// window of arrival times [from_ms, to_ms).
struct FramesSeen {
  size_t frames = 0;
  int longest_gap_ms = 0;
};
FramesSeen frames_in(const std::vector<TagSeen>& tags, int from_ms, int to_ms) {
  FramesSeen f;
  int last = -1;
  for (const TagSeen& t : tags) {
    if (!t.frame || t.type != 9) continue;
    if (t.at_ms >= from_ms && t.at_ms < to_ms) {
      ++f.frames;
      if (last >= 0) f.longest_gap_ms = std::max(f.longest_gap_ms, t.at_ms - last);
    }
    last = t.at_ms;
  }
  return f;
}

double percent(double part, double whole) { return whole > 0 ? 100.0 * part / whole : 0.0; }

int measure(const std::string& self, double minutes, bool sdk_log) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  P2pOptions o;
  o.peers = {{"bkj", {"--mix"}}, {"bkj", {"--mix"}}, {"skj", {"--mix"}}, {"skj", {"--mix"}}};
  o.start_sdk = false;
  // The SDK's own defaults for the P2P phases; a statistics period of 5 s.
  o.settings = {{"upload_interval", "5"},         {"orvo_recv_timeout", "5"},
                {"single_to_multile_time", "10"}, {"rtmfp_check_peer_list_interval", "30"},
                {"rtmfp_peer_test_cycle", "8"},   {"rtmfp_peer_cps_last_cnt", "2"}};
  P2pLab lab;
  lab.start(o);
  if (!lab.failed.empty()) {
    fprintf(stderr, "bench_p2p: the %s double did not start\n%s", lab.failed.c_str(), lab.logs().c_str());
    return 1;
  }
  P2pOptions cdn_o = o;
  cdn_o.settings.push_back({"mutile_mode_enable", "0"});
  const std::string cdn_settings = lab.dir() + "/settings-cdn.json";
  std::ofstream(cdn_settings) << P2pLab::settings_json(cdn_o);
  LabProcess cdn_tracker;
  if (!cdn_tracker.start("tracker", "127.0.0.1",
                         {"--listen", "127.0.0.1:" + std::to_string(kCdnTrackerPort), "--settings", cdn_settings})) {
    fprintf(stderr, "bench_p2p: the CDN-only tracker did not start\n");
    return 1;
  }
  SdkHost p2p_host, cdn_host, idle_host;
  // With --sdk-log the SDK processes' output is kept in these files.
  const std::string logs = "/tmp/bench_p2p-" + std::to_string(getpid());
  auto log_of = [&](const char* name) { return sdk_log ? logs + "-" + name + ".log" : std::string("/dev/null"); };
  if (!p2p_host.start(self, 17501, "p2p", log_of("p2p"), sdk_log) ||
      !cdn_host.start(self, kCdnTrackerPort, "cdn", log_of("cdn"), sdk_log) ||
      !idle_host.start(self, 17501, "idle", log_of("idle"), sdk_log)) {
    fprintf(stderr, "bench_p2p: an SDK process did not start\n");
    return 1;
  }
  if (!wait_until([&] { return lab.tracker_requests() >= 2 && cdn_tracker.count("[tracker] GET") >= 1; }, 10000)) {
    fprintf(stderr, "bench_p2p: the SDK processes did not ask for their configuration\n");
    return 1;
  }
  usleep(300000);  // the answers are applied well within this on loopback

  PipedPlayer p2p_play, cdn_play;
  if (!p2p_play.start(p2p_host.url) || !cdn_play.start(cdn_host.url)) {
    fprintf(stderr, "bench_p2p: a player did not start\n");
    return 1;
  }
  auto t0 = Steady::now();
  const double cpu0[3] = {bp::pid_cpu_seconds(p2p_host.pid), bp::pid_cpu_seconds(cdn_host.pid),
                          bp::pid_cpu_seconds(idle_host.pid)};
  printf("bench_p2p: %.1f min; P2P play with 2 bkj and 2 skj peers, CDN-only play, and an SDK process without a play\n",
         minutes);
  if (sdk_log) printf("the SDK processes' output: %s-{p2p,cdn,idle}.log\n", logs.c_str());
  printf(
      "\n| minute | P2P: video frames | P2P: longest gap, ms | P2P: missing-data requests | P2P: peer share of bytes, "
      "%% "
      "| CDN-only: video frames | CDN-only: longest gap, ms |\n");
  printf("|---|---|---|---|---|---|---|\n");
  int multi_ms = -1;
  size_t cycles_done = 0;
  for (int minute = 1; ms_since(t0) < minutes * 60000; ++minute) {
    int row_end = std::min(minute * 60000, static_cast<int>(minutes * 60000));
    while (ms_since(t0) < row_end) {
      usleep(100000);
      if (multi_ms < 0 && lab.peer_lines("[peer] interested from ") > 0) multi_ms = ms_since(t0);
    }
    std::vector<std::string> cycles = cycles_of(lab, "p2p");
    FramesSeen p = frames_in(p2p_play.tags(), row_end - 60000, row_end);
    FramesSeen c = frames_in(cdn_play.tags(), row_end - 60000, row_end);
    double share = 0;
    if (!cycles.empty()) {
      const std::string& last = cycles.back();
      double peers = report_member(last, "dba") + report_member(last, "dsa");
      share = percent(peers, peers + report_member(last, "dca"));
    }
    printf("| %d | %zu | %d | %lld | %.1f | %zu | %d |\n", minute, p.frames, p.longest_gap_ms,
           sum_of(cycles, "mc", cycles_done), share, c.frames, c.longest_gap_ms);
    cycles_done = cycles.size();
  }
  const int end_ms = ms_since(t0);
  const double cpu1[3] = {bp::pid_cpu_seconds(p2p_host.pid), bp::pid_cpu_seconds(cdn_host.pid),
                          bp::pid_cpu_seconds(idle_host.pid)};
  const long hwm[3] = {bp::pid_status_kb(p2p_host.pid, "VmHWM"), bp::pid_status_kb(cdn_host.pid, "VmHWM"),
                       bp::pid_status_kb(idle_host.pid, "VmHWM")};
  bool p2p_ended = p2p_play.finish(30000), cdn_ended = cdn_play.finish(30000);
  unsigned long long flux_cdn[3], flux_p2p[3];
  p2p_host.finish(&flux_cdn[0], &flux_p2p[0]);
  cdn_host.finish(&flux_cdn[1], &flux_p2p[1]);
  idle_host.finish(&flux_cdn[2], &flux_p2p[2]);

  // What the P2P play's reports say, from its last cycle report's totals.
  std::vector<std::string> cycles = cycles_of(lab, "p2p");
  const std::string last = cycles.empty() ? "" : cycles.back();
  const double cdn_bytes = static_cast<double>(report_member(last, "dca"));
  const double peer_bytes = static_cast<double>(report_member(last, "dba") + report_member(last, "dsa"));
  const double waste = static_cast<double>(report_member(last, "wba"));
  const long long missdata = sum_of(cycles, "mc");
  size_t multi_exits = 0;
  for (const std::string& r : lab.reports("single")) multi_exits += r.find("/live/p2p.flv\"") != std::string::npos;
  const double multi_minutes = multi_ms < 0 ? 0 : (end_ms - multi_ms) / 60000.0;

  std::vector<TagSeen> ptags = p2p_play.tags(), ctags = cdn_play.tags();
  VideoSteps pv = video_continuity(ptags), cv = video_continuity(ctags);
  auto expected = [](const VideoSteps& v) { return v.frames ? (v.last_ts - v.first_ts) / kFrameMs + 1 : 0; };
  FramesSeen p_all = frames_in(ptags, 0, end_ms + 60000), c_all = frames_in(ctags, 0, end_ms + 60000);
  FramesSeen at_switch = multi_ms < 0 ? FramesSeen{} : frames_in(ptags, multi_ms - 1000, multi_ms + kSwitchWindowMs);
  FramesSeen after = multi_ms < 0 ? FramesSeen{} : frames_in(ptags, multi_ms + kSwitchWindowMs, end_ms + 60000);

  printf("\nsummary after %.1f min (%s)\n\n", end_ms / 60000.0,
         p2p_ended && cdn_ended ? "both players ended" : "a player had to be killed");
  printf("| measure | P2P play | CDN-only play | target |\n|---|---|---|---|\n");
  printf("| peer share of the bytes counted by get_flux (P2P / (CDN + P2P)) | %.1f %% | %.1f %% | >= 90 %% |\n",
         percent(static_cast<double>(flux_p2p[0]), static_cast<double>(flux_cdn[0] + flux_p2p[0])),
         percent(static_cast<double>(flux_p2p[1]), static_cast<double>(flux_cdn[1] + flux_p2p[1])));
  printf("| get_flux CDN / P2P bytes | %llu / %llu | %llu / %llu | |\n", flux_cdn[0], flux_p2p[0], flux_cdn[1],
         flux_p2p[1]);
  printf("| bytes received from peers, of all received (cycle reports) | %.1f %% | | |\n",
         percent(peer_bytes, peer_bytes + cdn_bytes));
  printf("| waste share: waste bytes of all bytes received (cycle reports) | %.1f %% | | <= 10 %% |\n",
         percent(waste, peer_bytes + cdn_bytes));
  printf("| peer bytes not credited (test connections, unused pieces) | %.1f %% | | |\n",
         percent(peer_bytes - static_cast<double>(flux_p2p[0]), peer_bytes));
  printf("| missing-data requests per minute in multi | %.1f | | |\n",
         multi_minutes > 0 ? missdata / multi_minutes : 0.0);
  printf("| start of the play to the multi phase | %.1f s | | |\n", multi_ms / 1000.0);
  printf("| multi exits (reports) / pulls from the edge | %zu / %d | | |\n", multi_exits, lab.edge_pulls());
  printf("| video frames received / expected from the stream time | %zu / %lld | %zu / %lld | equal |\n", pv.frames,
         expected(pv), cv.frames, expected(cv));
  printf("| frames lost / repeated (steps between video timestamps) | %zu / %zu | %zu / %zu | 0 / 0 |\n", pv.lost,
         pv.repeated, cv.lost, cv.repeated);
  printf("| frames decoded by ffmpeg; its error lines | %ld; %d | %ld; %d | all; 0 |\n", p2p_play.decoded_frames(),
         lines_with(p2p_play.decoder_errors(), ""), cdn_play.decoded_frames(),
         lines_with(cdn_play.decoder_errors(), ""));
  printf("| longest gap between video frames at the player | %d ms | %d ms | |\n", p_all.longest_gap_ms,
         c_all.longest_gap_ms);
  printf("| the same from 1 s before to %d s after the switch to multi | %d ms | | |\n", kSwitchWindowMs / 1000,
         at_switch.longest_gap_ms);
  printf("| the same after that | %d ms | | |\n", after.longest_gap_ms);
  printf("| CPU seconds of the SDK process over the play (no play: %.2f) | %.2f | %.2f | |\n", cpu1[2] - cpu0[2],
         cpu1[0] - cpu0[0], cpu1[1] - cpu0[1]);
  printf(
      "| largest resident memory (VmHWM) of the SDK process (no play: %ld KiB) | %ld KiB (+%ld) | %ld KiB (+%ld) | "
      "<= +8192 KiB |\n",
      hwm[2], hwm[0], hwm[0] - hwm[2], hwm[1], hwm[1] - hwm[2]);
  if (multi_ms < 0) printf("\nthe P2P play never entered multi; the lab:\n%s", lab.logs().c_str());
  if (!pv.first_fault.empty())
    printf("\nfirst step of the P2P play's video that is not one frame: %s\n", pv.first_fault.c_str());
  if (!p2p_play.decoder_errors().empty()) printf("\nffmpeg (P2P play):\n%s", p2p_play.decoder_errors().c_str());
  cdn_tracker.stop();
  unlink(cdn_settings.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc >= 5 && std::string(argv[1]) == "--sdk-host")
    return sdk_host_main(atoi(argv[2]), argv[3], std::string(argv[4]) == "1");
  bool inside = argc >= 2 && std::string(argv[1]) == "--in-namespace";
  int first = inside ? 2 : 1;
  double minutes = 10;
  bool sdk_log = false;
  for (int i = first; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--minutes" && i + 1 < argc) {
      minutes = atof(argv[++i]);
    } else if (a == "--sdk-log") {
      sdk_log = true;
    } else {
      minutes = -1;
      break;
    }
  }
  if (minutes <= 0) {
    fprintf(stderr, "usage: bench_p2p [--minutes N] [--sdk-log]\n");
    return 2;
  }
  const std::string self = bp::self_path();
  if (self.empty()) return 1;
  return inside ? measure(self, minutes, sdk_log) : in_namespace(self, argc, argv);
}
