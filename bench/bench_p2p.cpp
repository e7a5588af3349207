// P2P benchmark: long plays that the lab's serving peers carry, in
// scenarios, each beside a play that stays on the CDN, each play in an SDK
// process of its own, and a third SDK process without a play for
// comparison. The lab runs as in the P2P end-to-end tests
// (tests/e2e/p2p_lab.h: the doubles on the deployment settings' fixed
// addresses, the edge with its live source, a rendezvous server, four
// peers: two bkj, two skj), in a network namespace that this program makes
// for itself (the rendezvous server registers the host's addresses). The
// scenarios: healthy peers; 5 % datagram loss each way on UDP; one bkj peer
// silent 10 s every minute; one skj peer capped below the stream's chunk
// rate. Each player is ffmpeg fed by a reader that keeps every tag's
// timestamp and arrival (tests/e2e/p2p_player.h). A row per minute, a table
// per scenario, then one row per scenario against the targets.
//
// --real-player mpv|gst plays the P2P play (healthy peers) with that player
// instead (bench/real_player.h) and counts its stalls in the multi phase.
//   BUILD/bench/bench_p2p [--scenario healthy|loss|silenced|slow|all] [--minutes N] [--sdk-log]
//   BUILD/bench/bench_p2p --real-player mpv|gst [--real-seconds N] [--sdk-log]
// (default: all scenarios, 10 minutes each; 60 s of multi for a real player; as root)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "e2e/p2p_lab.h"
#include "e2e/p2p_player.h"
#include "lumora/lumora_c.h"
#include "play_lab.h"
#include "real_player.h"

namespace {

using namespace lumora::e2e;
namespace bp = lumora::bench_play;

constexpr uint16_t kCdnTrackerPort = 17511;  // the CDN-only process's tracker: multi off
constexpr int kSwitchWindowMs = 10000;       // "at the switch": this long from the multi phase on
constexpr int kBeforeSwitchMs = 1000;        // the multi phase counts from this long before the switch
constexpr int kStallMs = 500;                // a wait of the player over this is a stall
constexpr int kRealPlayerGapMs = 200;        // the same for GStreamer's buffers
constexpr double kChunkBytes = 4 + 32 * 864;  // the lab edge's chunks: id, ppc x psize
constexpr char kLossTable[] = "lumora_bench_loss";

struct Scenario {
  const char* name;
  const char* what;
  std::vector<PeerSetup> peers;
  int loss_percent = 0;
  double share_target = -1;  // peer share of get_flux, %; -1: reported only
};

std::vector<Scenario> scenarios() {
  const std::vector<PeerSetup> healthy = {
      {"bkj", {"--mix"}}, {"bkj", {"--mix"}}, {"skj", {"--mix"}}, {"skj", {"--mix"}}};
  std::vector<PeerSetup> silenced = healthy, slow = healthy;
  silenced[0].args = {"--mix", "--silence-every", "60", "--silence-for", "10"};
  // The lab edge closes about 3.7 chunks a second.
  slow[2].args = {"--mix", "--rate-cap", "2"};
  return {
      {"healthy", "4 healthy peers (2 bkj, 2 skj)", healthy, 0, 95},
      {"loss", "4 healthy peers, 5 % of the UDP datagrams lost each way", healthy, 5, 85},
      {"silenced", "one bkj peer silent 10 s every 60 s", silenced, 0, 85},
      {"slow", "one skj peer capped at 2 chunks a second", slow, 0, -1},
  };
}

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

// Loss of `percent` % of the UDP datagrams in this namespace, each way: on
// loopback every datagram passes the input hook once, whichever way it
// goes (a drop on output would not be a loss: the sender's sendto fails
// with EPERM). The CDN's TCP is not touched.
class UdpLoss {
 public:
  ~UdpLoss() { remove(); }
  bool add(int percent) {
    const std::string table = kLossTable;
    on_ = run({"nft", "add", "table", "inet", table}) == 0 &&
          run({"nft", "add", "chain", "inet", table, "in", "{ type filter hook input priority 0; policy accept; }"}) ==
              0 &&
          run({"nft", "add", "rule", "inet", table, "in", "meta", "l4proto", "udp", "counter"}) == 0 &&
          run({"nft", "add", "rule", "inet", table, "in", "meta", "l4proto", "udp", "numgen", "random", "mod", "100",
               "<", std::to_string(percent), "counter", "drop"}) == 0;
    return on_;
  }
  // The UDP datagrams that came in and those dropped, from the counters.
  bool counts(long long* seen, long long* dropped) {
    bp::Child list;
    if (!on_ || !list.start({"nft", "list", "table", "inet", kLossTable}) || !list.wait(10)) return false;
    std::vector<long long> n;
    for (size_t at = list.text.find("packets "); at != std::string::npos; at = list.text.find("packets ", at + 1))
      n.push_back(atoll(list.text.c_str() + at + 8));
    if (n.size() != 2) return false;
    *seen = n[0];
    *dropped = n[1];
    return true;
  }
  void remove() {
    if (on_) run({"nft", "delete", "table", "inet", kLossTable});
    on_ = false;
  }

 private:
  bool on_ = false;
};

// What an SDK process tells when its standard input ends: its get_flux
// counters, and its play's record of lumora_get_stats (`delivery` is
// false when the play was not listed, or the library has no such array).
struct HostEnd {
  unsigned long long cdn = 0, p2p = 0;
  bool delivery = false;
  unsigned long long longest_gap_ms = 0, gaps_over_500ms = 0;
  unsigned long long useful = 0, duplicate = 0, late = 0, test = 0, overhead = 0, rescue = 0;
  unsigned long long peer_bytes() const { return useful + duplicate + late + test + overhead; }
};

// When an SDK process's play first entered each phase, in the steady
// clock's ms (-1: not seen).
struct PhaseTimes {
  long long at[5] = {-1, -1, -1, -1, -1};  // by enum lumora_phase
  // Ms after `t0`, or -1.
  int since(int phase, Steady::time_point t0) const {
    if (at[phase] < 0) return -1;
    long long t0_ms = std::chrono::duration_cast<std::chrono::milliseconds>(t0.time_since_epoch()).count();
    return static_cast<int>(at[phase] - t0_ms);
  }
};

long long steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now().time_since_epoch()).count();
}

// The record of the play on `url` in `stats` (the only play when none has
// that URL), or -1.
int play_index(const lumora_stats& stats, const std::string& url) {
  for (uint32_t i = 0; i < stats.play_count; ++i)
    if (url == stats.plays[i].url || stats.play_count == 1) return static_cast<int>(i);
  return -1;
}

// An SDK process: this program with --sdk-host. It writes to descriptor 3
// the loopback URL of its stream, then a line "phase P MS" whenever its
// play's phase changes (enum lumora_phase; the steady clock, which other
// processes share, in ms; at the 200 ms of the statistics' refresh), and
// when its standard input ends (its play still alive) its play's
// statistics and its get_flux counters. Its standard output (the RTMFP
// stack's own lines, and the SDK's log with --sdk-log) goes to a file.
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
  auto stats = std::make_unique<lumora_stats>();
  int phase = -1;
  for (;;) {
    pollfd p{0, POLLIN, 0};
    int ready = poll(&p, 1, 100);
    char c;
    if (ready > 0 && read(0, &c, 1) <= 0) break;
    if (ready < 0 && errno != EINTR) break;
    stats->size = sizeof *stats;
    if (lumora_get_stats(stats.get(), sizeof *stats) != 0) continue;
    int i = play_index(*stats, out);
    if (i >= 0 && stats->plays[i].phase != phase) {
      phase = stats->plays[i].phase;
      dprintf(3, "phase %d %lld\n", phase, steady_ms());
    }
  }
  stats->size = sizeof *stats;
  const lumora_play_delivery* d = nullptr;
  if (lumora_get_stats(stats.get(), sizeof *stats) == 0 && stats->size >= sizeof *stats) {
    int i = play_index(*stats, out);
    if (i >= 0) d = &stats->delivery[i];
  }
  if (d)
    dprintf(3, "stats %u %u %llu %llu %llu %llu %llu %llu\n", d->longest_gap_ms, d->gaps_over_500ms,
            static_cast<unsigned long long>(d->peer_useful_bytes),
            static_cast<unsigned long long>(d->peer_duplicate_bytes),
            static_cast<unsigned long long>(d->peer_late_bytes), static_cast<unsigned long long>(d->peer_test_bytes),
            static_cast<unsigned long long>(d->peer_overhead_bytes), static_cast<unsigned long long>(d->rescue_bytes));
  else
    dprintf(3, "stats none\n");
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
  // Takes the phase lines that came so far.
  void read_phases() {
    for (std::string line = read_line(0); !line.empty(); line = read_line(0)) take_phase(line);
  }
  // Ends the process (before its player goes, so that its play is still
  // listed): it writes its statistics and counters and exits.
  HostEnd finish() {
    HostEnd e;
    if (pid < 0) return e;
    close(to_);
    std::string stats = read_line(10000);
    for (; take_phase(stats); stats = read_line(10000)) {
    }
    std::string flux = read_line(10000);
    e.delivery = sscanf(stats.c_str(), "stats %llu %llu %llu %llu %llu %llu %llu %llu", &e.longest_gap_ms,
                        &e.gaps_over_500ms, &e.useful, &e.duplicate, &e.late, &e.test, &e.overhead, &e.rescue) == 8;
    sscanf(flux.c_str(), "flux %llu %llu", &e.cdn, &e.p2p);
    kill(pid, SIGKILL);  // it has _exit()ed already, or it is stuck
    waitpid(pid, nullptr, 0);
    pid = -1;
    close(from_);
    return e;
  }
  std::string url;
  pid_t pid = -1;
  PhaseTimes phases;

 private:
  bool take_phase(const std::string& line) {
    int phase = 0;
    long long at = 0;
    if (sscanf(line.c_str(), "phase %d %lld", &phase, &at) != 2) return false;
    if (phase >= 0 && phase < 5 && phases.at[phase] < 0) phases.at[phase] = at;
    return true;
  }
  // The next line, "" when none came within the limit (0: only what is
  // there now).
  std::string read_line(int limit_ms) {
    auto t0 = Steady::now();
    for (;;) {
      size_t eol = pending_.find('\n');
      if (eol != std::string::npos) {
        std::string line = pending_.substr(0, eol);
        pending_.erase(0, eol + 1);
        return line;
      }
      pollfd p{from_, POLLIN, 0};
      if (poll(&p, 1, std::clamp(limit_ms - ms_since(t0), 0, 100)) > 0) {
        char buf[4096];
        ssize_t n = read(from_, buf, sizeof buf);
        if (n <= 0) return "";
        pending_.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (ms_since(t0) >= limit_ms) return "";
    }
  }
  int to_ = -1, from_ = -1;
  std::string pending_;
};

// The P2P lab with the benchmark's settings: the SDK's own defaults for the
// P2P phases, a statistics period of 5 s; the SDK runs in other processes.
P2pOptions lab_options(const std::vector<PeerSetup>& peers) {
  P2pOptions o;
  o.peers = peers;
  o.start_sdk = false;
  o.settings = {{"upload_interval", "5"},         {"orvo_recv_timeout", "5"},
                {"single_to_multile_time", "10"}, {"rtmfp_check_peer_list_interval", "30"},
                {"rtmfp_peer_test_cycle", "8"},   {"rtmfp_peer_cps_last_cnt", "2"}};
  return o;
}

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

// Video frames of the play in a window of arrival times [from_ms, to_ms),
// its longest wait between two of them and its waits over kStallMs (the
// wait into the window's first frame included).
struct FramesSeen {
  size_t frames = 0;
  int longest_gap_ms = 0;
  int stalls = 0;
};
FramesSeen frames_in(const std::vector<TagSeen>& tags, int from_ms, int to_ms) {
  FramesSeen f;
  int last = -1;
  for (const TagSeen& t : tags) {
    if (!t.frame || t.type != 9) continue;
    if (t.at_ms >= from_ms && t.at_ms < to_ms) {
      ++f.frames;
      if (last >= 0) {
        f.longest_gap_ms = std::max(f.longest_gap_ms, t.at_ms - last);
        f.stalls += t.at_ms - last > kStallMs;
      }
    }
    last = t.at_ms;
  }
  return f;
}

// The pieces the serving peers sent the P2P play, per chunk id, from their
// "[peer] pieces of chunk ID to ADDR: N" lines (every client of the peers
// is the P2P play's process: the others never leave the edge).
std::map<uint32_t, long> peer_pieces(const std::vector<std::string>& logs) {
  std::map<uint32_t, long> per_chunk;
  for (const std::string& log : logs) {
    size_t at = 0;
    while (at < log.size()) {
      size_t end = log.find('\n', at);
      if (end == std::string::npos) end = log.size();
      unsigned chunk = 0, n = 0;
      if (sscanf(log.substr(at, end - at).c_str(), "[peer] pieces of chunk %u to %*s %u", &chunk, &n) == 2)
        per_chunk[chunk] += n;
      at = end + 1;
    }
  }
  return per_chunk;
}

// Median, 90th percentile (nearest rank) and largest of the counts.
struct Spread {
  size_t chunks = 0;
  long median = 0, p90 = 0, max = 0;
};
Spread spread_of(const std::map<uint32_t, long>& per_chunk) {
  std::vector<long> v;
  for (const auto& [id, n] : per_chunk) v.push_back(n);
  Spread s;
  s.chunks = v.size();
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.median = v[(v.size() - 1) / 2];
  s.p90 = v[std::min(v.size() - 1, (v.size() * 9 + 9) / 10 - 1)];
  s.max = v.back();
  return s;
}

// How many chunks got at most 32, 33 to 35, 36 to 64, 65 to 96 and more
// pieces.
std::string histogram_of(const std::map<uint32_t, long>& per_chunk) {
  const long bounds[] = {32, 35, 64, 96};
  size_t n[5] = {};
  for (const auto& [id, count] : per_chunk) ++n[std::lower_bound(std::begin(bounds), std::end(bounds), count) - bounds];
  return std::to_string(n[0]) + " / " + std::to_string(n[1]) + " / " + std::to_string(n[2]) + " / " +
         std::to_string(n[3]) + " / " + std::to_string(n[4]);
}

double percent(double part, double whole) { return whole > 0 ? 100.0 * part / whole : 0.0; }

// One scenario's figures for the final table.
struct Outcome {
  std::string name;
  bool ran = false, multi = false;
  int p2p_gap_ms = 0, cdn_gap_ms = 0, p2p_stalls = 0, cdn_stalls = 0;
  double share_flux = 0, share_reports = 0, share_target = -1;
  double peer_ratio = 0;
  Spread pieces;
};

const char* verdict(bool met) { return met ? "met" : "NOT met"; }

Outcome run_scenario(const std::string& self, const Scenario& sc, double minutes, bool sdk_log) {
  Outcome result;
  result.name = sc.name;
  result.share_target = sc.share_target;
  printf("\n## %s: %s, %.1f min\n", sc.name, sc.what, minutes);
  UdpLoss loss;
  if (sc.loss_percent > 0 && !loss.add(sc.loss_percent)) {
    fprintf(stderr, "bench_p2p: cannot set up the loss with nft\n");
    return result;
  }
  P2pOptions o = lab_options(sc.peers);
  P2pLab lab;
  lab.start(o);
  if (!lab.failed.empty()) {
    fprintf(stderr, "bench_p2p: the %s double did not start\n%s", lab.failed.c_str(), lab.logs().c_str());
    return result;
  }
  P2pOptions cdn_o = o;
  cdn_o.settings.push_back({"mutile_mode_enable", "0"});
  const std::string cdn_settings = lab.dir() + "/settings-cdn.json";
  std::ofstream(cdn_settings) << P2pLab::settings_json(cdn_o);
  LabProcess cdn_tracker;
  if (!cdn_tracker.start("tracker", "127.0.0.1",
                         {"--listen", "127.0.0.1:" + std::to_string(kCdnTrackerPort), "--settings", cdn_settings})) {
    fprintf(stderr, "bench_p2p: the CDN-only tracker did not start\n");
    return result;
  }
  SdkHost p2p_host, cdn_host, idle_host;
  // With --sdk-log the SDK processes' output is kept in these files.
  const std::string logs = "/tmp/bench_p2p-" + std::to_string(getpid()) + "-" + sc.name;
  auto log_of = [&](const char* name) { return sdk_log ? logs + "-" + name + ".log" : std::string("/dev/null"); };
  if (!p2p_host.start(self, 17501, "p2p", log_of("p2p"), sdk_log) ||
      !cdn_host.start(self, kCdnTrackerPort, "cdn", log_of("cdn"), sdk_log) ||
      !idle_host.start(self, 17501, "idle", log_of("idle"), sdk_log)) {
    fprintf(stderr, "bench_p2p: an SDK process did not start\n");
    return result;
  }
  if (!wait_until([&] { return lab.tracker_requests() >= 2 && cdn_tracker.count("[tracker] GET") >= 1; }, 10000)) {
    fprintf(stderr, "bench_p2p: the SDK processes did not ask for their configuration\n");
    return result;
  }
  usleep(300000);  // the answers are applied well within this on loopback

  PipedPlayer p2p_play, cdn_play;
  if (!p2p_play.start(p2p_host.url) || !cdn_play.start(cdn_host.url)) {
    fprintf(stderr, "bench_p2p: a player did not start\n");
    return result;
  }
  auto t0 = Steady::now();
  const double cpu0[3] = {bp::pid_cpu_seconds(p2p_host.pid), bp::pid_cpu_seconds(cdn_host.pid),
                          bp::pid_cpu_seconds(idle_host.pid)};
  if (sdk_log) printf("the SDK processes' output: %s-{p2p,cdn,idle}.log\n", logs.c_str());
  printf(
      "\n| minute | P2P: video frames | P2P: longest gap, ms | P2P: missing-data requests | P2P: peer share of bytes, "
      "%% | CDN-only: video frames | CDN-only: longest gap, ms |\n");
  printf("|---|---|---|---|---|---|---|\n");
  int interested_ms = -1;
  size_t cycles_done = 0;
  for (int minute = 1; ms_since(t0) < minutes * 60000; ++minute) {
    int row_end = std::min(minute * 60000, static_cast<int>(minutes * 60000));
    while (ms_since(t0) < row_end) {
      usleep(100000);
      p2p_host.read_phases();
      if (interested_ms < 0 && lab.peer_lines("[peer] interested from ") > 0) interested_ms = ms_since(t0);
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
  const HostEnd ends[3] = {p2p_host.finish(), cdn_host.finish(), idle_host.finish()};
  // The multi phase from the SDK's statistics; without them, from the
  // first CommandFInterested a peer logged.
  const int test_ms = p2p_host.phases.since(LUMORA_PHASE_MULTI_TEST, t0);
  const int sdk_multi_ms = p2p_host.phases.since(LUMORA_PHASE_MULTI, t0);
  const int multi_ms = sdk_multi_ms >= 0 ? sdk_multi_ms : interested_ms;
  bool p2p_ended = p2p_play.finish(30000), cdn_ended = cdn_play.finish(30000);
  lab.stop_peers();
  long long udp_seen = 0, udp_dropped = 0;
  bool loss_counted = sc.loss_percent > 0 && loss.counts(&udp_seen, &udp_dropped);
  loss.remove();

  // What the P2P play's reports say, from its last cycle report's totals.
  std::vector<std::string> cycles = cycles_of(lab, "p2p");
  const std::string last = cycles.empty() ? "" : cycles.back();
  const double cdn_bytes = static_cast<double>(report_member(last, "dca"));
  const double peer_bytes = static_cast<double>(report_member(last, "dba") + report_member(last, "dsa"));
  const double test_bytes = static_cast<double>(sum_of(cycles, "ol"));
  const double waste = static_cast<double>(report_member(last, "wba"));
  const long long missdata = sum_of(cycles, "mc");
  size_t multi_exits = 0;
  for (const std::string& r : lab.reports("single")) multi_exits += r.find("/live/p2p.flv\"") != std::string::npos;
  const double multi_minutes = multi_ms < 0 ? 0 : (end_ms - multi_ms) / 60000.0;

  std::vector<TagSeen> ptags = p2p_play.tags(), ctags = cdn_play.tags();
  VideoSteps pv = video_continuity(ptags), cv = video_continuity(ctags);
  auto expected = [](const VideoSteps& v) { return v.frames ? (v.last_ts - v.first_ts) / kFrameMs + 1 : 0; };
  FramesSeen p_all = frames_in(ptags, 0, end_ms + 60000), c_all = frames_in(ctags, 0, end_ms + 60000);
  FramesSeen in_multi = multi_ms < 0 ? FramesSeen{} : frames_in(ptags, multi_ms - kBeforeSwitchMs, end_ms + 60000);
  FramesSeen at_switch =
      multi_ms < 0 ? FramesSeen{} : frames_in(ptags, multi_ms - kBeforeSwitchMs, multi_ms + kSwitchWindowMs);
  FramesSeen after = multi_ms < 0 ? FramesSeen{} : frames_in(ptags, multi_ms + kSwitchWindowMs, end_ms + 60000);

  // Pieces per chunk at the serving peers.
  const std::map<uint32_t, long> pieces = peer_pieces(lab.peer_logs());
  const Spread spread = spread_of(pieces);
  const double stream_from_peers = static_cast<double>(spread.chunks) * kChunkBytes;
  const HostEnd& pe = ends[0];
  const bool classes = pe.delivery && pe.peer_bytes() > 0;
  // Peer bytes: the play's byte classes once the SDK fills them, until then
  // the cycle reports' bkj + skj totals.
  const double peers_all = classes ? static_cast<double>(pe.peer_bytes()) : peer_bytes;
  const double peers_no_test = classes ? static_cast<double>(pe.peer_bytes() - pe.test) : peer_bytes - test_bytes;
  const double flux_share = percent(static_cast<double>(pe.p2p), static_cast<double>(pe.cdn + pe.p2p));

  printf("\nsummary of %s after %.1f min (%s)\n\n", sc.name, end_ms / 60000.0,
         p2p_ended && cdn_ended ? "both players ended" : "a player had to be killed");
  printf("| measure | P2P play | CDN-only play | target |\n|---|---|---|---|\n");
  printf("| longest gap between video frames: P2P in multi (from %d s before the switch%s), CDN-only all along | %d "
         "ms | %d ms | P2P <= CDN-only + 100 ms |\n",
         kBeforeSwitchMs / 1000, sdk_multi_ms >= 0 ? "" : ", taken as the first CommandFInterested",
         in_multi.longest_gap_ms, c_all.longest_gap_ms);
  printf("| waits over %d ms between video frames (same windows) | %d | %d | 0 |\n", kStallMs, in_multi.stalls,
         c_all.stalls);
  printf("| the SDK's own record (lumora_get_stats): longest wait between writes; writes over 500 ms | %s | %s | |\n",
         ends[0].delivery ? (std::to_string(ends[0].longest_gap_ms) + " ms; " + std::to_string(ends[0].gaps_over_500ms))
                                .c_str()
                          : "not listed",
         ends[1].delivery ? (std::to_string(ends[1].longest_gap_ms) + " ms; " + std::to_string(ends[1].gaps_over_500ms))
                                .c_str()
                          : "not listed");
  printf("| peer share of the bytes counted by get_flux (P2P / (CDN + P2P)) | %.1f %% | %.1f %% | %s |\n", flux_share,
         percent(static_cast<double>(ends[1].p2p), static_cast<double>(ends[1].cdn + ends[1].p2p)),
         sc.share_target < 0 ? "reported" : (">= " + std::to_string(static_cast<int>(sc.share_target)) + " %").c_str());
  printf("| get_flux CDN / P2P bytes | %llu / %llu | %llu / %llu | |\n", ends[0].cdn, ends[0].p2p, ends[1].cdn,
         ends[1].p2p);
  printf("| bytes received from peers, of all received (cycle reports) | %.1f %% | | |\n",
         percent(peer_bytes, peer_bytes + cdn_bytes));
  printf("| peer bytes not credited by get_flux (cycle reports' peer bytes) | %.1f %% | | |\n",
         percent(peer_bytes - static_cast<double>(pe.p2p), peer_bytes));
  printf("| peer bytes received / stream bytes from peers (%zu chunks with pieces x %.0f bytes; peer bytes from "
         "%s) | %.3f | | <= 1.10 |\n",
         spread.chunks, kChunkBytes, classes ? "the play's byte classes" : "the cycle reports",
         stream_from_peers > 0 ? peers_all / stream_from_peers : 0.0);
  printf("| the same without the test connections' bytes | %.3f | | |\n",
         stream_from_peers > 0 ? peers_no_test / stream_from_peers : 0.0);
  if (pe.delivery) {
    const double all = static_cast<double>(pe.peer_bytes());
    printf("| peer bytes by class (lumora_get_stats): useful / duplicate / late / test / overhead | %.1f / %.1f / %.1f "
           "/ %.1f / %.1f %% of %llu | | |\n",
           percent(static_cast<double>(pe.useful), all), percent(static_cast<double>(pe.duplicate), all),
           percent(static_cast<double>(pe.late), all), percent(static_cast<double>(pe.test), all),
           percent(static_cast<double>(pe.overhead), all), pe.peer_bytes());
    printf("| rescue bytes: chunks fetched from the edge in multi (lumora_get_stats) | %llu | | |\n", pe.rescue);
  }
  printf("| pieces sent per chunk at the serving peers, over the chunks the play got pieces of: median / p90 / max "
         "(chunks) | %ld / %ld / %ld (%zu) | | <= 35 |\n",
         spread.median, spread.p90, spread.max, spread.chunks);
  printf("| chunks with <= 32 / 33-35 / 36-64 / 65-96 / more pieces | %s | | |\n", histogram_of(pieces).c_str());
  if (sdk_log) {
    std::ofstream dump(logs + "-pieces.txt");
    dump << "# chunk id, pieces sent by the peers\n";
    for (const auto& [id, n] : pieces) dump << id << " " << n << "\n";
    const std::vector<std::string> peer_logs = lab.peer_logs();
    for (size_t i = 0; i < peer_logs.size(); ++i)
      std::ofstream(logs + "-peer" + std::to_string(i + 1) + ".log") << peer_logs[i];
    printf("the pieces per chunk: %s-pieces.txt; the peers' logs: %s-peerN.log\n", logs.c_str(), logs.c_str());
  }
  printf("| waste share: waste bytes of all bytes received (cycle reports) | %.1f %% | | |\n",
         percent(waste, peer_bytes + cdn_bytes));
  printf("| missing-data requests per minute in multi | %.1f | | |\n",
         multi_minutes > 0 ? missdata / multi_minutes : 0.0);
  printf("| start of the play to the multi test / the multi phase (the SDK's statistics) | %.1f / %.1f s | | |\n",
         test_ms / 1000.0, sdk_multi_ms / 1000.0);
  printf("| start of the play to the first CommandFInterested a peer logged | %.1f s | | |\n", interested_ms / 1000.0);
  printf("| multi exits (reports) / pulls from the edge | %zu / %d | | |\n", multi_exits, lab.edge_pulls());
  printf("| video frames received / expected from the stream time | %zu / %lld | %zu / %lld | equal |\n", pv.frames,
         expected(pv), cv.frames, expected(cv));
  printf("| frames lost / repeated (steps between video timestamps) | %zu / %zu | %zu / %zu | 0 / 0 |\n", pv.lost,
         pv.repeated, cv.lost, cv.repeated);
  printf("| frames decoded by ffmpeg; its error lines | %ld; %d | %ld; %d | all; 0 |\n", p2p_play.decoded_frames(),
         lines_with(p2p_play.decoder_errors(), ""), cdn_play.decoded_frames(),
         lines_with(cdn_play.decoder_errors(), ""));
  printf("| longest gap between video frames at the player, all along | %d ms | %d ms | |\n", p_all.longest_gap_ms,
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
  if (loss_counted)
    printf("\nnftables: %lld of %lld UDP datagrams dropped on input (%.2f %%)\n", udp_dropped, udp_seen,
           percent(static_cast<double>(udp_dropped), static_cast<double>(udp_seen)));
  else if (sc.loss_percent > 0)
    printf("\nnftables: the counters could not be read\n");
  if (multi_ms < 0) printf("\nthe P2P play never entered multi; the lab:\n%s", lab.logs().c_str());
  if (!pv.first_fault.empty())
    printf("\nfirst step of the P2P play's video that is not one frame: %s\n", pv.first_fault.c_str());
  if (!p2p_play.decoder_errors().empty()) printf("\nffmpeg (P2P play):\n%s", p2p_play.decoder_errors().c_str());
  cdn_tracker.stop();
  unlink(cdn_settings.c_str());

  result.ran = true;
  result.multi = multi_ms >= 0;
  result.p2p_gap_ms = in_multi.longest_gap_ms;
  result.cdn_gap_ms = c_all.longest_gap_ms;
  result.p2p_stalls = in_multi.stalls;
  result.cdn_stalls = c_all.stalls;
  result.share_flux = flux_share;
  result.share_reports = percent(peer_bytes, peer_bytes + cdn_bytes);
  result.peer_ratio = stream_from_peers > 0 ? peers_all / stream_from_peers : 0.0;
  result.pieces = spread;
  return result;
}

void print_targets(const std::vector<Outcome>& outcomes) {
  printf("\n## against the targets\n\n");
  printf(
      "| scenario | longest gap in multi: P2P / CDN-only (<= CDN-only + 100 ms) | waits over 500 ms in multi: P2P / "
      "CDN-only (P2P = 0) | P2P share, get_flux / cycle reports | peer bytes / stream bytes from peers (<= 1.10) | "
      "pieces per chunk: median / p90 / max (max <= 35) |\n");
  printf("|---|---|---|---|---|---|\n");
  for (const Outcome& o : outcomes) {
    if (!o.ran || !o.multi) {
      printf("| %s | %s | | | | |\n", o.name.c_str(), o.ran ? "never entered multi" : "did not run");
      continue;
    }
    std::string share_target =
        o.share_target < 0 ? "reported" : verdict(o.share_flux >= o.share_target) + std::string(", >= ") +
                                              std::to_string(static_cast<int>(o.share_target)) + " %";
    printf("| %s | %d / %d ms: %s | %d / %d: %s | %.1f / %.1f %%: %s | %.3f: %s | %ld / %ld / %ld: %s |\n",
           o.name.c_str(), o.p2p_gap_ms, o.cdn_gap_ms, verdict(o.p2p_gap_ms <= o.cdn_gap_ms + 100), o.p2p_stalls,
           o.cdn_stalls, verdict(o.p2p_stalls == 0), o.share_flux, o.share_reports, share_target.c_str(),
           o.peer_ratio, verdict(o.peer_ratio <= 1.10), o.pieces.median, o.pieces.p90, o.pieces.max,
           verdict(o.pieces.max <= 35));
  }
}

int measure(const std::string& self, const std::string& which, double minutes, bool sdk_log) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<Outcome> outcomes;
  printf("bench_p2p: scenario %s, %.1f min each; per scenario a P2P play, a CDN-only play and an SDK process "
         "without a play\n",
         which.c_str(), minutes);
  for (const Scenario& sc : scenarios())
    if (which == "all" || which == sc.name) outcomes.push_back(run_scenario(self, sc, minutes, sdk_log));
  print_targets(outcomes);
  for (const Outcome& o : outcomes)
    if (!o.ran) return 1;
  return 0;
}

// A real player on the P2P play (healthy peers): its stalls from 1 s
// before the switch to multi to `seconds` after it.
int real_player(const std::string& self, const std::string& kind, int seconds, bool sdk_log) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  P2pLab lab;
  lab.start(lab_options(scenarios()[0].peers));
  if (!lab.failed.empty()) {
    fprintf(stderr, "bench_p2p: the %s double did not start\n%s", lab.failed.c_str(), lab.logs().c_str());
    return 1;
  }
  SdkHost host;
  const std::string log = sdk_log ? "/tmp/bench_p2p-" + std::to_string(getpid()) + "-" + kind + ".log" : "/dev/null";
  if (!host.start(self, 17501, "p2p", log, sdk_log) ||
      !wait_until([&] { return lab.tracker_requests() >= 1; }, 10000)) {
    fprintf(stderr, "bench_p2p: the SDK process did not start\n");
    return 1;
  }
  usleep(300000);
  bp::RealPlayer player;
  if (!player.start(kind, host.url)) {
    fprintf(stderr, "bench_p2p: %s did not start\n", kind.c_str());
    return 1;
  }
  printf("bench_p2p: %s on a P2P play (4 healthy peers), %d s of multi\n", kind.c_str(), seconds);
  auto t0 = Steady::now();
  // The play enters multi after its first peer list and the peer test, as
  // its SDK process reports; two minutes is a limit only to give up.
  const bool multi = wait_until(
      [&] {
        host.read_phases();
        return host.phases.at[LUMORA_PHASE_MULTI] >= 0;
      },
      120000);
  if (multi) usleep(static_cast<useconds_t>(seconds) * 1000000);
  const int end_ms = ms_since(t0);
  const HostEnd e = host.finish();  // while its play is listed
  player.stop();
  lab.stop_peers();
  if (!multi) {
    printf("the play never entered multi; the lab:\n%s", lab.logs().c_str());
    return 1;
  }
  const int multi_ms = host.phases.since(LUMORA_PHASE_MULTI, t0);
  const std::vector<bp::StampedLine> lines = player.lines();
  const int from = multi_ms - kBeforeSwitchMs;
  if (sdk_log) {
    const std::string name = "/tmp/bench_p2p-" + std::to_string(getpid()) + "-" + kind + "-player.log";
    std::ofstream out(name);
    for (const bp::StampedLine& l : lines) out << l.at_ms << " " << l.text << "\n";
    printf("the player's lines, with their arrival in ms: %s\n", name.c_str());
  }
  printf("multi from %.1f s after the player's start; %s ran to %.1f s (status %d)\n", multi_ms / 1000.0,
         kind.c_str(), end_ms / 1000.0, player.status());
  if (kind == "mpv") {
    const int playing = bp::first_line_with(lines, "playback restart complete");
    const bp::PlayerStalls in_multi = bp::mpv_stalls(lines, from, end_ms + 1);
    const bp::PlayerStalls after_start =
        playing < 0 ? bp::PlayerStalls{} : bp::mpv_stalls(lines, playing + 1000, end_ms + 1);
    printf("mpv: playback from %.1f s; \"Enter buffering\" lines after its first second: %d; in multi: %d\n",
           playing / 1000.0, after_start.events, in_multi.events);
    printf("result mpv: %d stalls in multi (%d after the first second of playback)\n", in_multi.events,
           after_start.events);
  } else {
    const bp::PlayerStalls in_multi = bp::gst_stalls(lines, from, end_ms + 1, kRealPlayerGapMs);
    printf("gst: %d buffers at the sink in multi; waits over %d ms between two: %d; the longest %d ms\n",
           in_multi.events, kRealPlayerGapMs, in_multi.gaps_over, in_multi.longest_gap_ms);
    printf("result gst: %d gaps over %d ms in multi (longest %d ms, %d buffers)\n", in_multi.gaps_over,
           kRealPlayerGapMs, in_multi.longest_gap_ms, in_multi.events);
  }
  printf("the SDK's own record: %s\n",
         e.delivery ? ("longest wait between writes " + std::to_string(e.longest_gap_ms) + " ms, " +
                       std::to_string(e.gaps_over_500ms) + " over 500 ms")
                          .c_str()
                    : "not listed");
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
  int real_seconds = 60;
  bool sdk_log = false, bad = false;
  std::string scenario = "all", player;
  for (int i = first; i < argc && !bad; ++i) {
    std::string a = argv[i];
    bool more = i + 1 < argc;
    if (a == "--minutes" && more)
      minutes = atof(argv[++i]);
    else if (a == "--scenario" && more)
      scenario = argv[++i];
    else if (a == "--real-player" && more)
      player = argv[++i];
    else if (a == "--real-seconds" && more)
      real_seconds = atoi(argv[++i]);
    else if (a == "--sdk-log")
      sdk_log = true;
    else
      bad = true;
  }
  bool known = scenario == "all";
  for (const Scenario& sc : scenarios()) known = known || scenario == sc.name;
  if (bad || minutes <= 0 || real_seconds <= 0 || !known || (!player.empty() && player != "mpv" && player != "gst")) {
    fprintf(stderr,
            "usage: bench_p2p [--scenario healthy|loss|silenced|slow|all] [--minutes N] [--sdk-log]\n"
            "       bench_p2p --real-player mpv|gst [--real-seconds N] [--sdk-log]\n");
    return 2;
  }
  const std::string self = bp::self_path();
  if (self.empty()) return 1;
  if (!inside) return in_namespace(self, argc, argv);
  return player.empty() ? measure(self, scenario, minutes, sdk_log) : real_player(self, player, real_seconds, sdk_log);
}
