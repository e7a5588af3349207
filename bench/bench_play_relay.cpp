// Relay cost: CPU seconds of the process that hosts the SDK per GB it
// relays to a fast reader, in the single phase (orvo chunks from the edge
// double) and in the flv phase (the origin double's HTTP-FLV, a host outside
// domain_list), against a plain TCP relay of the origin's stream written
// here (read, write, nothing parsed), in one run on loopback.
//
// The lab's live ffmpeg source runs in real time (about 100 KB/s), far too
// slow for a few hundred MB, so the origin double pulls its stream (its
// --source option) from a paced HTTP-FLV server that this program runs as a
// child process: a recording of 720p H.264 + AAC made once with ffmpeg,
// looped with its timestamps moved on, at RATE MB/s. The edge double pulls
// the origin. The reader is a child process too, so that the CPU measured
// (getrusage of this process) is the SDK's, or the plain relay's, alone.
// The system calls of the process's threads but the main one are counted
// by `perf stat -e raw_syscalls:sys_enter` (when perf is there) over each
// round; the main thread only waits for the reader.
//   ninja -C BUILD bench_play_relay && BUILD/bench/bench_play_relay [RATE_MB_S [SECONDS [ROUNDS]]]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "play_lab.h"
#include "lumora/lumora.h"
#include "sdk/config.h"
#include "sdk/log.h"
#include "sdk/settings.h"

namespace {

using namespace lumora::bench_play;

// --- helpers shared by the child modes ------------------------------------

int listen_loopback(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// --- child mode: the paced HTTP-FLV source ---------------------------------

struct Recording {
  std::string head;               // file header, script tag, sequence headers
  std::string media;              // the media tags after them
  std::vector<size_t> tag_at;     // offset of each media tag in `media`
  uint32_t duration_ms = 0;       // the loop's timestamp step
};

int load_recording(const std::string& path, Recording* r) {
  std::ifstream in(path, std::ios::binary);
  std::string f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (f.size() < 13 || f.compare(0, 3, "FLV") != 0) return -1;
  auto byte = [&](size_t i) { return static_cast<uint8_t>(f[i]); };
  size_t at = 13;
  r->head = f.substr(0, 13);
  uint32_t last = 0;
  while (at + 11 <= f.size()) {
    size_t size = static_cast<size_t>(byte(at + 1) << 16 | byte(at + 2) << 8 | byte(at + 3));
    if (at + 11 + size + 4 > f.size()) break;
    int type = byte(at) & 0x1f;
    bool header = type == 18 || ((type == 8 || type == 9) && size > 1 && byte(at + 12) == 0);
    std::string tag = f.substr(at, 11 + size + 4);
    if (header && r->media.empty()) {
      r->head += tag;
    } else if (!header) {
      r->tag_at.push_back(r->media.size());
      r->media += tag;
      last = std::max(last, static_cast<uint32_t>(byte(at + 7)) << 24 | byte(at + 4) << 16 | byte(at + 5) << 8 |
                                byte(at + 6));
    }
    at += 11 + size + 4;
  }
  r->duration_ms = last + 40;
  return r->tag_at.empty() ? -1 : 0;
}

// One client: the head, then the media looped with moved timestamps, at
// `rate` bytes a second, until the client goes.
void serve_client(int fd, const Recording& r, double rate) {
  char req[4096];
  if (recv(fd, req, sizeof req, 0) <= 0) return;
  std::string head = "HTTP/1.0 200 OK\r\nContent-Type: video/x-flv\r\nConnection: close\r\n\r\n" + r.head;
  if (write_all(fd, head.data(), head.size()) != 0) return;
  auto t0 = Steady::now();
  double sent = 0;
  std::string media = r.media;
  for (uint32_t loop = 1;; ++loop) {
    for (size_t off = 0; off < media.size();) {
      size_t n = std::min<size_t>(65536, media.size() - off);
      if (write_all(fd, media.data() + off, n) != 0) return;
      off += n;
      sent += static_cast<double>(n);
      double ahead = sent / rate - seconds_since(t0);
      if (ahead > 0) usleep(static_cast<useconds_t>(ahead * 1e6));
    }
    for (size_t at : r.tag_at) {  // the next loop's timestamps
      auto* p = reinterpret_cast<uint8_t*>(media.data() + at);
      uint32_t ts = (static_cast<uint32_t>(r.media[at + 7] & 0xff) << 24 | (r.media[at + 4] & 0xff) << 16 |
                     (r.media[at + 5] & 0xff) << 8 | (r.media[at + 6] & 0xff)) +
                    loop * r.duration_ms;
      p[4] = static_cast<uint8_t>(ts >> 16);
      p[5] = static_cast<uint8_t>(ts >> 8);
      p[6] = static_cast<uint8_t>(ts);
      p[7] = static_cast<uint8_t>(ts >> 24);
    }
  }
}

int serve_main(const std::string& path, double rate) {
  Recording r;
  if (load_recording(path, &r) != 0) return 1;
  uint16_t port = 0;
  int fd = listen_loopback(&port);
  if (fd < 0) return 1;
  printf("serving on 127.0.0.1:%u\n", port);
  fflush(stdout);
  for (;;) {
    int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::thread([c, &r, rate] {
      serve_client(c, r, rate);
      close(c);
    }).detach();
  }
}

// --- child mode: the fast reader -------------------------------------------

// --- the measurement -------------------------------------------------------

// A plain relay of one HTTP-FLV connection: the reader's request goes to the
// origin as a GET of `origin_url`, the answer's bytes come back unchanged.
struct PlainRelay {
  int listen_fd = -1;
  uint16_t port = 0;
  std::thread worker;

  int start(const std::string& origin_url) {
    listen_fd = listen_loopback(&port);
    if (listen_fd < 0) return -1;
    worker = std::thread([this, origin_url] {
      int down = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      char buf[65536];
      int up = down >= 0 && recv(down, buf, sizeof buf, 0) > 0 ? open_get(origin_url) : -1;
      if (up >= 0) {
        ssize_t n;
        while ((n = recv(up, buf, sizeof buf, 0)) > 0)
          if (write_all(down, buf, static_cast<size_t>(n)) != 0) break;
      }
      if (up >= 0) close(up);
      if (down >= 0) close(down);
    });
    return 0;
  }
  void stop() {
    if (worker.joinable()) worker.join();
    if (listen_fd >= 0) close(listen_fd);
    listen_fd = -1;
  }
};

double cpu_seconds(double* user, double* sys) {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  *user = static_cast<double>(u.ru_utime.tv_sec) + static_cast<double>(u.ru_utime.tv_usec) / 1e6;
  *sys = static_cast<double>(u.ru_stime.tv_sec) + static_cast<double>(u.ru_stime.tv_usec) / 1e6;
  return *user + *sys;
}

struct Run {
  std::string mode;
  int round = 0;
  long long bytes = 0;
  double wall = 0, user = 0, sys = 0;
  long long syscalls = -1;  // -1: not counted
};

// System calls made by every thread of this process but the main one (the
// SDK's threads, or the plain relay's), counted by `perf stat` on those
// threads while a round runs. The main thread only waits for the reader.
struct SyscallCount {
  pid_t pid = -1;
  std::string out;

  void start() {
    out = "/tmp/lumora-bench-relay-perf-" + std::to_string(getpid()) + ".txt";
    std::string tids;
    for (int tid : threads())
      if (tid != getpid()) {
        // Appended piece by piece: gcc's -Wrestrict misreads "," + ... at -O3.
        if (!tids.empty()) tids += ',';
        tids += std::to_string(tid);
      }
    if (tids.empty()) return;
    pid = fork();
    if (pid == 0) {
      int null_fd = open("/dev/null", O_RDWR);
      dup2(null_fd, 0);
      dup2(null_fd, 1);
      dup2(null_fd, 2);
      execlp("perf", "perf", "stat", "--no-inherit", "-x,", "-e", "raw_syscalls:sys_enter", "-t", tids.c_str(), "-o",
             out.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    usleep(300000);  // perf attaches
  }
  // The count, or -1 when perf could not count.
  long long stop() {
    if (pid <= 0) return -1;
    kill(pid, SIGINT);
    int st = 0;
    waitpid(pid, &st, 0);
    pid = -1;
    std::ifstream in(out);
    std::string line;
    long long n = -1;
    while (std::getline(in, line))
      if (line.find("raw_syscalls:sys_enter") != std::string::npos && isdigit(static_cast<unsigned char>(line[0])))
        n = atoll(line.c_str());
    unlink(out.c_str());
    return n;  // perf ends with 130 after the interrupt
  }
  static std::vector<int> threads() {
    std::vector<int> ids;
    if (DIR* d = opendir("/proc/self/task")) {
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ids.push_back(atoi(e->d_name));
      closedir(d);
    }
    return ids;
  }
};

// One reader child on `url` for `seconds`, with this process's CPU over it
// and the system calls of its threads.
Run measure(const std::string& self, const std::string& name, int round, const std::string& url, double seconds) {
  Run r;
  r.mode = name;
  r.round = round;
  SyscallCount calls;
  calls.start();
  double u0, s0, u1, s1;
  cpu_seconds(&u0, &s0);
  auto t0 = Steady::now();
  Child reader;
  if (reader.start({self, "--drain", url, std::to_string(seconds), "1"}) && reader.wait(seconds + 30))
    sscanf(reader.text.c_str(), "bytes %lld", &r.bytes);
  r.wall = seconds_since(t0);
  cpu_seconds(&u1, &s1);
  r.user = u1 - u0;
  r.sys = s1 - s0;
  r.syscalls = calls.stop();
  return r;
}

// Median of the rounds' CPU per GB of one mode.
double median_cpu_per_gb(const std::vector<Run>& runs, const std::string& mode) {
  std::vector<double> v;
  for (const Run& r : runs)
    if (r.mode == mode && r.bytes > 0) v.push_back((r.user + r.sys) / (static_cast<double>(r.bytes) / 1e9));
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string record(const std::string& path) {
  std::string cmd =
      "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=1280x720:rate=25 "
      "-f lavfi -i sine=frequency=440:sample_rate=44100 -c:v libx264 -preset ultrafast -tune zerolatency "
      "-g 25 -pix_fmt yuv420p -b:v 4M -c:a aac -b:a 64k -t 20 -f flv " + path;
  return std::system(cmd.c_str()) == 0 ? path : "";
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const std::string self = self_path();
  if (self.empty()) return 1;
  if (argc == 4 && strcmp(argv[1], "--serve") == 0) return serve_main(argv[2], atof(argv[3]) * 1e6);
  if (argc == 5 && strcmp(argv[1], "--drain") == 0) return drain_main(argv[2], atof(argv[3]), atoi(argv[4]));
  double rate_mb = argc > 1 ? atof(argv[1]) : 60;
  double seconds = argc > 2 ? atof(argv[2]) : 10;
  int rounds = argc > 3 ? atoi(argv[3]) : 2;

  std::string file = record("/tmp/lumora-bench-relay-" + std::to_string(getpid()) + ".flv");
  if (file.empty()) {
    fprintf(stderr, "ffmpeg could not record the stream\n");
    return 1;
  }
  struct stat st{};
  stat(file.c_str(), &st);
  Child source;
  if (!source.start({self, "--serve", file, std::to_string(rate_mb)})) return 1;
  fcntl(source.out, F_SETFL, O_NONBLOCK);
  for (int i = 0; i < 100 && source.text.find('\n') == std::string::npos; ++i) {
    usleep(50000);
    char buf[256];
    ssize_t got = read(source.out, buf, sizeof buf);
    if (got > 0) source.text.append(buf, static_cast<size_t>(got));
  }
  size_t colon = source.text.find("127.0.0.1:");
  if (colon == std::string::npos) {
    fprintf(stderr, "the paced source did not start\n");
    return 1;
  }
  std::string source_url = "http://" + source.text.substr(colon, source.text.find('\n') - colon) + "/live/source.flv";

  PlayLab lab;
  if (lab.start({"--source", source_url}) != 0) {
    lab.stop();
    return 1;
  }
  printf("relay cost: recording %lld bytes (20 s of 1280x720 H.264 + AAC) looped at %.0f MB/s by the paced source;\n"
         "%d rounds of single, flv and plain relay, %.0f s each, one fast reader\n",
         static_cast<long long>(st.st_size), rate_mb, rounds, seconds);
  std::string single = lab.local_url("single", "live.lumora.test");
  std::string flv = lab.local_url("flv", "other.lumora.test");
  std::vector<Run> runs;
  for (int round = 1; round <= rounds; ++round) {
    runs.push_back(measure(self, "SDK single (edge, orvo)", round, single, seconds));
    runs.push_back(measure(self, "SDK flv (origin, HTTP-FLV)", round, flv, seconds));
    PlainRelay relay;
    if (relay.start(lab.origin_url("plain")) != 0) break;
    runs.push_back(measure(self, "plain TCP relay (origin)", round,
                           "http://127.0.0.1:" + std::to_string(relay.port) + "/live/plain.flv", seconds));
    relay.stop();
  }
  auto per_mb = [](long long calls, long long bytes) {
    return calls >= 0 && bytes > 0 ? std::to_string(static_cast<long long>(static_cast<double>(calls) /
                                                                            (static_cast<double>(bytes) / 1e6) +
                                                                        0.5))
                                   : std::string("-");
  };
  printf("\n| mode | round | MB to the reader | wall s | MB/s | user CPU s | sys CPU s | CPU s per GB | syscalls per MB |\n");
  printf("|---|---|---|---|---|---|---|---|---|\n");
  for (const Run& r : runs)
    printf("| %s | %d | %.1f | %.2f | %.1f | %.3f | %.3f | %.3f | %s |\n", r.mode.c_str(), r.round,
           static_cast<double>(r.bytes) / 1e6, r.wall, static_cast<double>(r.bytes) / 1e6 / r.wall, r.user, r.sys,
           r.bytes > 0 ? (r.user + r.sys) / (static_cast<double>(r.bytes) / 1e9) : 0.0,
           per_mb(r.syscalls, r.bytes).c_str());
  const char* modes[] = {"SDK single (edge, orvo)", "SDK flv (origin, HTTP-FLV)", "plain TCP relay (origin)"};
  for (const char* mode : modes) {
    Run all;
    all.syscalls = 0;
    for (const Run& r : runs)
      if (r.mode == mode) {
        all.bytes += r.bytes;
        all.wall += r.wall;
        all.user += r.user;
        all.sys += r.sys;
        all.syscalls = all.syscalls < 0 || r.syscalls < 0 ? -1 : all.syscalls + r.syscalls;
      }
    printf("| %s | all | %.1f | %.2f | %.1f | %.3f | %.3f | %.3f | %s |\n", mode, static_cast<double>(all.bytes) / 1e6,
           all.wall, all.wall > 0 ? static_cast<double>(all.bytes) / 1e6 / all.wall : 0.0, all.user, all.sys,
           all.bytes > 0 ? (all.user + all.sys) / (static_cast<double>(all.bytes) / 1e9) : 0.0,
           per_mb(all.syscalls, all.bytes).c_str());
  }
  double plain = median_cpu_per_gb(runs, modes[2]);
  if (plain > 0)
    printf("\nmedian CPU s per GB over the rounds, as a multiple of the plain relay's: single %.2f, flv %.2f\n",
           median_cpu_per_gb(runs, modes[0]) / plain, median_cpu_per_gb(runs, modes[1]) / plain);
  printf("\nedge: %d connections dropped as too slow; origin: %d GETs (the edge's pulls, the flv plays and the plain relays)\n",
         lab.edge.count("too slow"), lab.origin.count("[origin] GET "));
  lab.stop();
  source.stop();
  unlink(file.c_str());
  return 0;
}
