// Soak: one player on the SDK for a long time while the edge fails in a new
// way every 60 s. The lab runs as in the play benchmarks (bench/play_lab.h);
// at every fault period the edge double is started again with the next
// fault switch and the player opens a new play, so that each switch meets a
// play that is on the edge. Every 10 s a sample: the resident memory and
// open descriptors of this process (the SDK's host), the bytes the player
// got and its longest time without a new byte. A table of the samples and a
// summary at the end; leaks are left to LeakSanitizer at exit (scripts/soak).
//   BUILD/bench/bench_soak [MINUTES]
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "play_lab.h"

namespace {

using namespace lumora::bench_play;

constexpr double kFaultPeriodS = 60;
constexpr double kSamplePeriodS = 10;

const std::vector<std::vector<std::string>> kSwitches = {
    {"--close-after", "20"},
    {"--drop-after", "20"},
    {"--skip-after", "20"},
    {"--garbage-after", "20", "--garbage", "overrun"},
    {"--garbage-after", "20", "--garbage", "huge"},
    {"--garbage-after", "20", "--garbage", "unknown"},
    {"--garbage-after", "20", "--garbage", "piece"},
    {"--garbage-response"},
    {"--refuse", "503"},
    {"--stall-after", "20"},
    {"--stall-response"},
    {"--trickle-after", "20", "--trickle-ms", "1000"},
};

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

int open_descriptors() {
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  int n = 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n - 1;  // the directory's own descriptor
}

// The player: a plain HTTP reader of the SDK's loopback URL on a thread of
// its own. A new play on request; a play the SDK ends is opened again.
class Player {
 public:
  explicit Player(std::string url) : url_(std::move(url)) {}
  void start() { thread_ = std::thread([this] { run(); }); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  void new_play() { restart_ = true; }

  struct Window {
    long long bytes = 0;
    double longest_gap_s = 0;
    int plays = 0, ended = 0;
  };
  // What happened since the last call.
  Window take() {
    std::lock_guard<std::mutex> hold(lock_);
    Window w = w_;
    if (fd_open_) w.longest_gap_s = std::max(w.longest_gap_s, seconds_since(last_byte_));
    w_ = Window{};
    return w;
  }

 private:
  void run() {
    static char buf[1 << 16];
    int fd = -1;
    while (!stop_) {
      if (fd < 0 || restart_) {
        if (fd >= 0) close(fd);
        restart_ = false;
        fd = open_get(url_);
        std::lock_guard<std::mutex> hold(lock_);
        fd_open_ = fd >= 0;
        last_byte_ = Steady::now();  // the gap counts from the request
        ++w_.plays;
        if (fd < 0) {
          usleep(200000);
          continue;
        }
      }
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      std::lock_guard<std::mutex> hold(lock_);
      if (n <= 0) {
        ++w_.ended;
        close(fd);
        fd = -1;
        fd_open_ = false;
        continue;
      }
      w_.longest_gap_s = std::max(w_.longest_gap_s, seconds_since(last_byte_));
      last_byte_ = Steady::now();
      w_.bytes += n;
    }
    if (fd >= 0) close(fd);
  }

  std::string url_;
  std::thread thread_;
  std::atomic<bool> stop_{false}, restart_{false};
  std::mutex lock_;
  Window w_;
  bool fd_open_ = false;
  Steady::time_point last_byte_ = Steady::now();
};

bool start_edge(PlayLab& lab, const std::vector<std::string>& fault) {
  lab.edge.stop();
  std::vector<std::string> args = {"--listen", lab.ip + ":3105", "--source", lab.origin_url("edge-source")};
  args.insert(args.end(), fault.begin(), fault.end());
  return lab.edge.start("edge", "127.0.0.1", args) && lab.edge.wait_for("[edge] first chunk", 30000);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  double minutes = argc > 1 ? atof(argv[1]) : 60;
  if (minutes <= 0) {
    fprintf(stderr, "usage: bench_soak [MINUTES]\n");
    return 2;
  }
  PlayLab lab;
  if (lab.start({}) != 0 || !start_edge(lab, kSwitches[0])) {
    lab.stop();
    return 1;
  }
  const long rss_start = status_kb("VmRSS");
  const int fds_start = open_descriptors();
  Player p(lab.local_url("soak", "live.lumora.test"));
  p.start();

  printf("soak: %.0f min, a new edge fault and a new play every %.0f s, a sample every %.0f s\n", minutes,
         kFaultPeriodS, kSamplePeriodS);
  printf("SDK process at the start: VmRSS %ld KiB, %d open descriptors\n\n", rss_start, fds_start);
  printf("| time, s | edge fault switch | VmRSS, KiB | open fds | player bytes | longest gap, s | plays opened | plays ended by the SDK |\n");
  printf("|---|---|---|---|---|---|---|---|\n");

  auto t0 = Steady::now();
  size_t fault = 0;
  double next_fault = kFaultPeriodS, next_sample = kSamplePeriodS;
  long rss_max = rss_start, rss_last = rss_start;
  int fds_max = fds_start, fds_last = fds_start;
  double gap_max = 0;
  long long bytes_total = 0;
  int plays = 0, ended = 0, faults = 1, samples = 0;
  std::string current = joined(kSwitches[0]);
  while (seconds_since(t0) < minutes * 60) {
    usleep(100000);
    double now = seconds_since(t0);
    if (now >= next_sample) {
      next_sample += kSamplePeriodS;
      Player::Window w = p.take();
      rss_last = status_kb("VmRSS");
      fds_last = open_descriptors();
      rss_max = std::max(rss_max, rss_last);
      fds_max = std::max(fds_max, fds_last);
      gap_max = std::max(gap_max, w.longest_gap_s);
      bytes_total += w.bytes;
      plays += w.plays;
      ended += w.ended;
      ++samples;
      printf("| %.0f | %s | %ld | %d | %lld | %.2f | %d | %d |\n", now, current.c_str(), rss_last, fds_last, w.bytes,
             w.longest_gap_s, w.plays, w.ended);
    }
    if (now >= next_fault && now < minutes * 60 - 1) {
      next_fault += kFaultPeriodS;
      fault = (fault + 1) % kSwitches.size();
      current = joined(kSwitches[fault]);
      if (!start_edge(lab, kSwitches[fault])) {
        fprintf(stderr, "the edge did not start again with %s\n", current.c_str());
        break;
      }
      ++faults;
      p.new_play();
    }
  }
  p.stop();
  Player::Window w = p.take();
  bytes_total += w.bytes;
  plays += w.plays;
  ended += w.ended;

  printf("\nsummary after %.0f s: %d samples, %d edge fault periods, %d plays opened, %d ended by the SDK\n",
         seconds_since(t0), samples, faults, plays, ended);
  printf("VmRSS: %ld KiB at the start, %ld KiB at the last sample, %ld KiB at the highest\n", rss_start, rss_last,
         rss_max);
  printf("open descriptors: %d at the start, %d at the last sample, %d at the most\n", fds_start, fds_last, fds_max);
  printf("player: %lld bytes, longest gap %.2f s\n", bytes_total, gap_max);
  printf("the last edge: %d plays answered 200, %d dropped as too slow\n", lab.edge.count("response 200 to"),
         lab.edge.count("too slow"));
  lab.stop();
  int fds_end = open_descriptors();
  printf("after the SDK's release: VmRSS %ld KiB, %d open descriptors\n", status_kb("VmRSS"), fds_end);
  return 0;
}
