// The lab on loopback for the play benchmarks: a child-process helper and
// the set of doubles (collector, seed tracker, HTTP-DNS, origin with its
// live source, edge pulling the origin, tracker) with the SDK's deployment
// settings pointed at them and the SDK started.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "support/lab_process.h"
#include "support/raw_http.h"
#include "lumora/lumora.h"
#include "sdk/config.h"
#include "sdk/log.h"
#include "sdk/settings.h"
#include "tools/lab/lab_settings.h"

namespace lumora::bench_play {

using lumora::lab_test::LabProcess;
using lumora::test::open_get;  // the players' raw HTTP/1.0 GET
using Steady = std::chrono::steady_clock;

inline double seconds_since(Steady::time_point t) { return std::chrono::duration<double>(Steady::now() - t).count(); }

// The path of this program, for running it again as a child in another
// mode; "" when it cannot be read.
inline std::string self_path() {
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  return n > 0 ? std::string(exe, static_cast<size_t>(n)) : "";
}

// A child process with its standard output collected; stderr and stdin are
// /dev/null. Ended by its pid.
struct Child {
  pid_t pid = -1;
  int out = -1;
  int status = -1;
  std::string text;

  bool start(std::vector<std::string> args) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid = fork();
    if (pid == 0) {
      int null_fd = open("/dev/null", O_RDWR);
      dup2(null_fd, 0);
      dup2(fds[1], 1);
      dup2(null_fd, 2);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    close(fds[1]);
    out = fds[0];
    return pid > 0;
  }
  // Reads its output until it ends; false (and the child killed) after `limit_s`.
  bool wait(double limit_s) {
    auto t0 = Steady::now();
    fcntl(out, F_SETFL, O_NONBLOCK);
    for (;;) {
      char buf[4096];
      ssize_t n;
      while ((n = read(out, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
      int st = 0;
      if (waitpid(pid, &st, WNOHANG) == pid) {
        while ((n = read(out, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
        status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        pid = -1;
        close(out);
        out = -1;
        return true;
      }
      if (seconds_since(t0) > limit_s) {
        stop();
        return false;
      }
      pollfd p{out, POLLIN, 0};
      poll(&p, 1, 2);
    }
  }
  void stop() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      pid = -1;
    }
    if (out >= 0) close(out);
    out = -1;
  }
  ~Child() { stop(); }
};

// A line "KEY:   N kB" of /proc/self/status, in kB; -1 when missing.
inline long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  size_t n = strlen(key);
  while (std::getline(in, line))
    if (line.compare(0, n, key) == 0 && line.size() > n && line[n] == ':') return atol(line.c_str() + n + 1);
  return -1;
}

// The same of another process, by its pid.
inline long pid_status_kb(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  size_t n = strlen(key);
  while (std::getline(in, line))
    if (line.compare(0, n, key) == 0 && line.size() > n && line[n] == ':') return atol(line.c_str() + n + 1);
  return -1;
}

// CPU seconds (user and system) a process has used so far; -1 when its
// /proc entry cannot be read.
inline double pid_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t at = text.rfind(')');  // the command name may hold spaces
  if (at == std::string::npos) return -1;
  std::istringstream fields(text.substr(at + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = strtoull(f.c_str(), nullptr, 10);
    if (i == 15) stime = strtoull(f.c_str(), nullptr, 10);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The lab on loopback: collector, seed tracker, HTTP-DNS, origin (live
// ffmpeg source, or `origin_args`), edge pulling the origin, tracker; the
// SDK's deployment settings pointed at them and the SDK started.
struct PlayLab {
  LabProcess collector, seeds, httpdns, origin, edge, tracker;
  std::string dir, ip;

  // 127.A.B.C from the pid, A from 192 up: apart from the tests' edges.
  static std::string edge_ip() {
    unsigned pid = static_cast<unsigned>(getpid());
    return "127." + std::to_string(192 + ((pid >> 16) & 63)) + "." + std::to_string((pid >> 8) & 255) + "." +
           std::to_string(pid & 255);
  }

  std::string settings_json() const {
    auto at = [](uint16_t port) { return "127.0.0.1:" + std::to_string(port); };
    return lab::settings_json({at(httpdns.port), at(seeds.port), at(collector.port)});
  }

  // 0, or -1 after naming the double that failed.
  int start(const std::vector<std::string>& origin_args, const std::vector<std::string>& edge_args = {}) {
    dir = "/tmp/lumora-bench-" + std::to_string(getpid());
    mkdir(dir.c_str(), 0755);
    ip = edge_ip();
    auto fail = [](const char* what) {
      fprintf(stderr, "the %s double did not start\n", what);
      return -1;
    };
    if (!collector.start("collector", "127.0.0.1", {"--out", dir + "/reports.jsonl"})) return fail("collector");
    if (!seeds.start("seeds", "127.0.0.1", {})) return fail("seeds");
    if (!httpdns.start("httpdns", "127.0.0.1",
                       {"--map", "live.lumora.test=" + ip, "--map", "other.lumora.test=" + ip}))
      return fail("httpdns");
    if (!origin.start("origin", ip, origin_args) || !origin.wait_for("[source] stream ready", 30000))
      return fail("origin");
    std::vector<std::string> edge_all = {"--listen", ip + ":3105", "--source", origin_url("edge-source")};
    edge_all.insert(edge_all.end(), edge_args.begin(), edge_args.end());
    if (!edge.start("edge", "127.0.0.1", edge_all) ||
        !edge.wait_for("[edge] first chunk", 30000))
      return fail("edge");
    std::ofstream(dir + "/settings.json") << settings_json();
    if (!tracker.start("tracker", "127.0.0.1", {"--settings", dir + "/settings.json", "--uuid", "bench-uuid"}))
      return fail("tracker");
    lumora::Settings& s = lumora::settings_for_test();
    s.tracker_service = "http://127.0.0.1:" + std::to_string(tracker.port);
    s.http_dns = "http://127.0.0.1:" + std::to_string(httpdns.port);
    s.seed_tracker = "http://127.0.0.1:" + std::to_string(seeds.port);
    s.report_base = "http://127.0.0.1:" + std::to_string(collector.port);
    s.domain = "live.lumora.test";
    lumora::config_reset_defaults();
    lumora::log_mask = 0;
    Lumora::init();
    if (!tracker.wait_for("[tracker] GET /action.server.php", 5000)) return fail("tracker (no request)");
    usleep(300000);  // the answer is applied well within this on loopback
    return 0;
  }
  void stop() {
    Lumora::release();
    for (LabProcess* p : {&edge, &origin, &tracker, &httpdns, &seeds, &collector}) p->stop();
    unlink((dir + "/reports.jsonl").c_str());
    unlink((dir + "/settings.json").c_str());
    rmdir(dir.c_str());
  }

  std::string origin_url(const std::string& name) const {
    return "http://" + ip + ":" + std::to_string(origin.port) + "/live/" + name + ".flv";
  }
  // The SDK's loopback URL for a stream of the origin's port on `host`.
  std::string local_url(const std::string& name, const std::string& host) const {
    std::string stream = "http://" + host + ":" + std::to_string(origin.port) + "/live/" + name + ".flv";
    char out[2048];
    return Lumora::playurl_rewrite(stream.c_str(), out, sizeof out) == 0 ? out : "";
  }
};

// Sends all n bytes; 0 or -1.
inline int write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return -1;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

// COUNT connections to URL read as fast as they come for SECONDS; prints
// "bytes TOTAL min SMALLEST".
inline int drain_main(const std::string& url, double seconds, int count) {
  std::vector<pollfd> fds;
  std::vector<long long> got(static_cast<size_t>(count), 0);
  for (int i = 0; i < count; ++i) {
    int fd = open_get(url);
    if (fd < 0) return 1;
    fds.push_back({fd, POLLIN, 0});
  }
  static char buf[1 << 18];
  auto t0 = Steady::now();
  while (seconds_since(t0) < seconds) {
    if (poll(fds.data(), fds.size(), 50) <= 0) continue;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = recv(fds[i].fd, buf, sizeof buf, 0);
      if (n > 0) {
        got[i] += n;
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
      }
    }
  }
  long long total = 0;
  for (long long g : got) total += g;
  printf("bytes %lld min %lld\n", total, *std::min_element(got.begin(), got.end()));
  return 0;
}

}  // namespace lumora::bench_play
