// Start-up of a play: the time from the player's start to its first decoded
// video frame (ffmpeg -frames:v 1) and to its first packet (ffprobe
// -read_intervals %+#1), through the SDK in the single phase (edge double),
// through the SDK in the flv phase (origin double, a host outside
// domain_list) and straight from the origin double, interleaved in one run
// against the lab's live ffmpeg source on loopback. Each time runs from the
// player's fork to its exit, so it also holds the player's own start-up and
// exit, which are the same in every mode; the difference between the modes
// is what the SDK adds.
//   ninja -C BUILD bench_play_startup && BUILD/bench/bench_play_startup [TRIALS [EDGE_CHUNK_MS]]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "play_lab.h"
#include "lumora/lumora.h"
#include "sdk/config.h"
#include "sdk/log.h"
#include "sdk/settings.h"

namespace {

using namespace lumora::bench_play;

// --- the measurement -------------------------------------------------------

struct Mode {
  const char* name;
  std::string url;
  std::vector<double> frame_ms, packet_ms, key_ms;
  int failures = 0;
};

// Milliseconds from fork to exit of a player that stops at its first frame
// or packet; -1 when it fails or takes more than 20 s.
double time_player(const std::vector<std::string>& args) {
  Child c;
  auto t0 = Steady::now();
  if (!c.start(args)) return -1;
  if (!c.wait(20)) return -1;
  double ms = seconds_since(t0) * 1000;
  return c.status == 0 && !c.text.empty() ? ms : -1;
}

// Milliseconds from connect() to the end of the first video key-frame tag
// of the response body, read by a plain HTTP/1.0 reader; -1 on failure.
double time_raw_key_frame(const std::string& url) {
  auto t0 = Steady::now();
  int fd = open_get(url);
  if (fd < 0) return -1;
  std::string got;
  size_t at = std::string::npos;  // the next tag's offset, once the head is read
  char buf[65536];
  double ms = -1;
  while (ms < 0 && seconds_since(t0) < 10) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    if (at == std::string::npos) {
      size_t head = got.find("\r\n\r\n");
      if (head == std::string::npos) continue;
      at = head + 4 + 13;  // the FLV file header and its first previous-tag-size
    }
    auto byte = [&](size_t i) { return static_cast<uint8_t>(got[i]); };
    while (at + 11 <= got.size()) {
      size_t size = static_cast<size_t>(byte(at + 1) << 16 | byte(at + 2) << 8 | byte(at + 3));
      if (at + 11 + size + 4 > got.size()) break;
      bool key = (byte(at) & 0x1f) == 9 && size > 1 && (byte(at + 11) >> 4) == 1 && byte(at + 12) == 1;
      if (key) {
        ms = seconds_since(t0) * 1000;
        break;
      }
      at += 11 + size + 4;
    }
  }
  close(fd);
  return ms;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  int trials = argc > 1 ? atoi(argv[1]) : 20;
  // The edge's --chunk-ms: how long a chunk may stay open (the lab's default 1000).
  std::vector<std::string> edge_args;
  if (argc > 2) edge_args = {"--chunk-ms", argv[2]};
  signal(SIGPIPE, SIG_IGN);
  PlayLab lab;
  if (lab.start({}, edge_args) != 0) {
    lab.stop();
    return 1;
  }
  std::vector<Mode> modes = {{"origin direct", lab.origin_url("direct"), {}, {}, {}, 0},
                             {"SDK single (edge)", lab.local_url("single", "live.lumora.test"), {}, {}, {}, 0},
                             {"SDK flv (origin)", lab.local_url("flv", "other.lumora.test"), {}, {}, {}, 0}};
  for (const Mode& m : modes)
    if (m.url.empty()) {
      fprintf(stderr, "playurl_rewrite failed\n");
      lab.stop();
      return 1;
    }
  printf("start-up, %d trials per mode and player, modes interleaved, a random pause of 0-1 s between trials;"
         " edge --chunk-ms %s\n", trials, argc > 2 ? argv[2] : "1000 (default)");
  std::mt19937 rng(12345);
  for (int t = 0; t < trials; ++t) {
    std::shuffle(modes.begin(), modes.end(), rng);
    for (Mode& m : modes) {
      usleep(static_cast<useconds_t>(rng() % 1000000));
      double f = time_player({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-progress", "pipe:1",
                              "-i", m.url, "-map", "0:v:0", "-frames:v", "1", "-f", "null", "-"});
      usleep(static_cast<useconds_t>(rng() % 1000000));
      double p = time_player({"ffprobe", "-v", "error", "-read_intervals", "%+#1", "-show_entries",
                              "packet=pts", "-of", "compact", m.url});
      usleep(static_cast<useconds_t>(rng() % 1000000));
      double k = time_raw_key_frame(m.url);
      if (f < 0 || p < 0 || k < 0) ++m.failures;
      if (k >= 0) m.key_ms.push_back(k);
      if (f >= 0) m.frame_ms.push_back(f);
      if (p >= 0) m.packet_ms.push_back(p);
    }
  }
  std::sort(modes.begin(), modes.end(), [](const Mode& a, const Mode& b) { return std::string(a.name) > b.name; });
  printf("\n| mode | player | median ms | p90 ms | min ms | max ms | median vs origin direct | samples |\n");
  printf("|---|---|---|---|---|---|---|---|\n");
  const std::pair<const char*, std::vector<double> Mode::*> players[] = {
      {"ffmpeg: fork to exit after the first decoded frame", &Mode::frame_ms},
      {"ffprobe: fork to exit after the first packet", &Mode::packet_ms},
      {"raw reader: connect to the first key-frame tag received", &Mode::key_ms}};
  for (const auto& [player, samples] : players)
    for (const Mode& m : modes) {
      const std::vector<double>& v = m.*samples;
      printf("| %s | %s | %.1f | %.1f | %.1f | %.1f | %+.1f | %zu |\n", m.name, player, percentile(v, 0.5),
             percentile(v, 0.9), percentile(v, 0), percentile(v, 1), percentile(v, 0.5) - percentile(modes[0].*samples, 0.5),
             v.size());
    }
  for (const Mode& m : modes) printf("%s: %d of %d trials had a failure\n", m.name, m.failures, trials);
  lab.stop();
  return 0;
}
