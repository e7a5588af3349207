// Memory: resident memory (VmRSS, VmHWM from /proc/self/status) of the
// process that hosts the SDK while it serves 1 and then 50 concurrent
// players from the edge double (single phase), against the lab's live
// ffmpeg source on loopback. The players are plain HTTP readers in one
// child process that read everything as it comes, so the SDK holds no
// backlog for a slow player; their memory is not counted. The steady memory
// of one play and what stays after the last one are derived at the end.
//   ninja -C BUILD bench_play_memory && BUILD/bench/bench_play_memory [SECONDS]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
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
#include <cstring>
#include <fstream>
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

// --- the players: plain HTTP readers in a child process ------------------

// --- the measurement -------------------------------------------------------

struct Sample {
  std::string what;
  long rss_kb = 0, max_rss_kb = 0, hwm_kb = 0;
  long long bytes = 0, min_bytes = 0;
  int players = 0;
};

// `count` players for `seconds`; VmRSS sampled every 100 ms meanwhile.
Sample serve(const std::string& self, const std::string& url, int count, double seconds) {
  Sample s;
  s.players = count;
  s.what = std::to_string(count) + (count == 1 ? " player" : " players");
  Child readers;
  if (!readers.start({self, "--drain", url, std::to_string(seconds), std::to_string(count)})) return s;
  fcntl(readers.out, F_SETFL, O_NONBLOCK);
  auto t0 = Steady::now();
  while (seconds_since(t0) < seconds - 0.5) {
    usleep(100000);
    s.rss_kb = status_kb("VmRSS");
    s.max_rss_kb = std::max(s.max_rss_kb, s.rss_kb);
  }
  if (readers.wait(seconds + 30)) sscanf(readers.text.c_str(), "bytes %lld min %lld", &s.bytes, &s.min_bytes);
  s.hwm_kb = status_kb("VmHWM");
  return s;
}

Sample idle(const std::string& what) {
  Sample s;
  s.what = what;
  s.rss_kb = s.max_rss_kb = status_kb("VmRSS");
  s.hwm_kb = status_kb("VmHWM");
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const std::string self = self_path();
  if (self.empty()) return 1;
  if (argc == 5 && strcmp(argv[1], "--drain") == 0) return drain_main(argv[2], atof(argv[3]), atoi(argv[4]));
  double seconds = argc > 1 ? atof(argv[1]) : 20;

  std::vector<Sample> samples = {idle("before the SDK starts")};
  PlayLab lab;
  if (lab.start({}) != 0) {
    lab.stop();
    return 1;
  }
  samples.push_back(idle("SDK started, no player"));
  std::string url = lab.local_url("memory", "live.lumora.test");
  samples.push_back(serve(self, url, 1, seconds));
  usleep(2000000);
  samples.push_back(idle("2 s after the player left"));
  samples.push_back(serve(self, url, 50, seconds));
  usleep(2000000);
  samples.push_back(idle("2 s after the 50 players left"));

  printf("memory of the SDK's process, players reading the single phase from the edge for %.0f s each\n", seconds);
  printf("\n| state | VmRSS at the end, KiB | highest VmRSS sampled, KiB | VmHWM so far, KiB | stream bytes read (all players) | fewest bytes of one player |\n");
  printf("|---|---|---|---|---|---|\n");
  for (const Sample& s : samples)
    printf("| %s | %ld | %ld | %ld | %lld | %lld |\n", s.what.c_str(), s.rss_kb, s.max_rss_kb, s.hwm_kb, s.bytes,
           s.min_bytes);
  // samples: 0 before, 1 started, 2 one player, 3 after it, 4 fifty, 5 after them.
  if (samples.size() == 6 && samples[4].players > 0) {
    const long base = samples[1].rss_kb;
    printf("\nper play with 50 players: %.1f KiB at the end, %.1f KiB at the highest sample (VmRSS over \"SDK "
           "started, no player\", divided by 50)\n",
           static_cast<double>(samples[4].rss_kb - base) / samples[4].players,
           static_cast<double>(samples[4].max_rss_kb - base) / samples[4].players);
    printf("left after the last play: %ld KiB (VmRSS 2 s after the 50 players left, over \"SDK started, no "
           "player\")\n",
           samples[5].rss_kb - base);
  }
  printf("\nedge: %d orvo connections answered 200 (one per play); %d dropped as too slow\n",
         lab.edge.count("response 200 to"), lab.edge.count("too slow"));
  lab.stop();
  return 0;
}
